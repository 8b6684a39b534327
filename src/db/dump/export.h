// Exporting a database to a file: through pg_dump in its custom archive
// format (Export), or by the engine itself as one plain SQL script
// (NativeExport) that the native import, or psql, runs back.
//
// Both write the output under a temporary name beside the target and move
// it over the target only when the export succeeded, so a failed export
// never destroys an earlier file at that path. The path is used as given
// (a relative path is relative to the working directory).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "db/pg/handles.h"
#include "base/context.h"
#include "base/error.h"
#include "config/connection.h"

namespace quelt::db {

class Engine;

// pg_dump of the connection's database into outputPath: "--format=custom"
// when format is exactly "custom", else "--format=plain"; schemaOnly and
// dataOnly pass --schema-only and --data-only (both when both are set, and
// pg_dump refuses that). With SSH the tool goes through a dedicated tunnel.
// Errors: "pg_dump not found; install the PostgreSQL client tools",
// "an output path is required", the tunnel's error, or pg_dump's own error
// output.
base::Status Export(Engine& engine, const base::Context& ctx, const std::string& outputPath,
                    const std::string& format, bool schemaOnly, bool dataOnly,
                    const config::Connection& c);

// The arguments Export gives pg_dump, in order (exposed for tests).
std::vector<std::string> ExportArgs(const std::string& outputPath, const std::string& format,
                                    bool schemaOnly, bool dataOnly, const std::string& uri);

// What the native dump does not carry: an object (or a property of one,
// such as its owner or its grants) named by its kind and its qualified name.
struct LeftOutObject {
  std::string kind;  // "aggregate", "rule", "owner of table", "grants on schema", ...
  std::string name;  // schema-qualified where the object lives in a schema
  bool operator==(const LeftOutObject&) const = default;
};

// The native plain-SQL dump: header, the session settings the file is to
// be read with (and, where the database holds money, a check that the
// reading session shows money as the source does), then the schema: every
// object after the objects it needs, by the server's dependencies
// (pg_depend), within the sections' order of schemas, extensions, access
// methods, collations, types, functions, sequences and tables (unless
// dataOnly); data and sequence values (unless schemaOnly); constraints,
// indexes, views, triggers, row security and comments (unless dataOnly).
// Reads the catalogue on one one-off connection inside one read-only
// repeatable-read transaction, so every section and every table's data
// come from the same snapshot; the connection reads values in forms that
// every session reads back the same (ISO dates, shortest exact floats,
// intervals in the postgres style) and money in the database's own
// lc_monetary. `format` is accepted and not used.
//
// What the dump does not write is named in the answer, kind by kind in
// this order: aggregates, window functions, operators, operator classes and
// families, rules other than views, text search objects, extended
// statistics, range types with a canonical function, casts, conversions,
// foreign tables, foreign-data wrappers and servers, procedural languages,
// publications, subscriptions, event triggers, transforms, tablespaces of
// relations, inheritance children's column order where INHERITS cannot
// give it, the database's settings; then every object that needs one of
// them (and so is not written either: a view, a function, a column's
// default, a constraint, an index, ...); grants, default privileges,
// owners other than the database's owner (unless dataOnly), and large
// objects (unless schemaOnly). Objects of extensions come back with their
// extension and are not named. The custom format (pg_dump) is the complete
// copy.
base::Result<std::vector<LeftOutObject>> NativeExport(Engine& engine, const base::Context& ctx,
                                                      const std::string& outputPath, const std::string& format,
                                                      bool schemaOnly, bool dataOnly, const config::Connection& c);

}  // namespace quelt::db
