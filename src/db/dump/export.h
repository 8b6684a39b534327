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

#include <libpq-fe.h>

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

// The native plain-SQL dump: header, then the sections extensions, schemas,
// types, sequences, tables (unless dataOnly); data and sequence values
// (unless schemaOnly); constraints, indexes, views, functions, triggers
// (unless dataOnly). Reads the catalogue on one one-off connection inside
// one read-only repeatable-read transaction, so every section and every
// table's data come from the same snapshot. `format` is accepted and not
// used.
//
// Not written: owners, grants, comments, row-level security, rules other
// than views, collations of columns, sequence ownership (OWNED BY),
// table inheritance (children come out as standalone tables), foreign
// tables, aggregates, event triggers. Objects are written in fixed
// sections, so a column default, check or index that calls a function of
// the dump, a composite type that holds a domain, or an extension that must
// live in its own schema does not restore.
base::Status NativeExport(Engine& engine, const base::Context& ctx, const std::string& outputPath,
                          const std::string& format, bool schemaOnly, bool dataOnly,
                          const config::Connection& c);

// Identifier quoting of the PostgreSQL client (PQescapeIdentifier): each
// part in double quotes, inner double quotes doubled, joined by ".".
// Errors when a part is not valid in the connection's encoding.
base::Result<std::string> Ident(PGconn* conn, std::initializer_list<std::string_view> parts);

}  // namespace quelt::db
