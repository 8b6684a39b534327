// The native dump's writer: the context, the connection and the output
// buffer that every section shares, the row walk the sections read the
// catalogue with, and the sections themselves (export_sections.cpp,
// export_tables.cpp, export_views.cpp, export_comments.cpp,
// export_security.cpp).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <libpq-fe.h>

#include "base/context.h"
#include "base/error.h"
#include "db/dump/dumpio.h"
#include "db/dump/export.h"
#include "db/pg/io.h"

namespace quelt::db {

// One table of the table list.
struct TableRef {
  std::string schema, name;
  std::string partKey;    // pg_get_partkeydef, empty when not partitioned
  std::string partBound;  // partition bound expression, empty when none
  bool isPartition = false;
  bool unlogged = false;
};

class Dumper {
 public:
  Dumper(const base::Context& ctx, pg::Conn& conn, OutBuffer& out) : ctx_(ctx), conn_(conn), out_(out) {}

  using RowFn = std::function<base::Status(const std::vector<std::string>& row)>;
  // Runs sql (with params, when given) and calls fn with each row's n texts,
  // one row at a time (single-row mode). A NULL in any column is an error,
  // as is an error of fn, which stops the walk.
  base::Status ForEach(const std::string& sql, int n, const RowFn& fn, const Params& params = {});

  base::Status Write(std::string_view s) { return out_.Write(s); }
  base::Result<std::string> Ident(std::initializer_list<std::string_view> parts);

  base::Status Extensions();
  base::Status Schemas();
  // The user's collations, after the "Types" heading (export_types.cpp).
  base::Status Collations();
  base::Status EnumTypes();
  // Range types; with afterFunctions, those whose subtype_diff is a
  // function of the dump, once the functions exist (export_types.cpp).
  base::Status RangeTypes(bool afterFunctions);
  base::Status CompositeTypes();
  // Domains; with afterFunctions, those whose default or checks call a
  // function of the dump.
  base::Status Domains(bool afterFunctions);
  base::Status Sequences();
  // ALTER SEQUENCE ... OWNED BY of serial columns, after the tables.
  base::Status SequenceOwners();
  base::Result<std::vector<TableRef>> TableList();
  base::Status Tables(const std::vector<TableRef>& list);
  base::Status Data(const std::vector<TableRef>& list);
  base::Status SequenceValues();
  base::Status Constraints();
  base::Status Indexes();
  base::Status Views();
  // The functions of one stage (FunctionStage).
  base::Status Functions(int stage);
  base::Status Triggers();
  // Comments on the objects the dump writes (export_comments.cpp).
  base::Status Comments();
  // ENABLE / FORCE ROW LEVEL SECURITY and the policies, after the data so
  // that they never stand in the way of loading it (export_security.cpp).
  base::Status RowSecurity();

  // What the dump does not write: the schema's objects unless dataOnly,
  // large objects unless schemaOnly (export_leftout.cpp).
  base::Result<std::vector<LeftOutObject>> LeftOut(bool schemaOnly, bool dataOnly);

  // Where a function is written: before the sequences and tables
  // (defaults, checks, generated columns, indexes and views call it); after
  // the domains whose defaults or checks call functions, when it takes
  // one; after the tables, or the views, whose row types (or, for a body of
  // SQL statements, whose relations) it needs.
  enum FunctionStage { kBeforeTables = 0, kAfterDomains = 1, kAfterTables = 2, kAfterViews = 3 };

  // The SQL condition that the domain (pg_type alias t) has a default or a
  // check that calls a function in the user's schemas.
  static std::string CallsUserFunction(std::string_view t);

  // The SQL text " collate <schema>.<name>" of a collation (expression
  // `collation`) that is not the default of its type (expression `type`),
  // else the empty text.
  static std::string OwnCollation(std::string_view collation, std::string_view type);

  // The SQL condition that keeps a namespace alias to the user's schemas.
  static std::string UserSchema(std::string_view alias);
  // The SQL condition that an object (class catalogue, oid expression)
  // is not a member of an extension.
  static std::string NotInExtension(std::string_view catalog, std::string_view oid);

 private:
  base::Status CopyTable(const TableRef& t);
  // A partition's or an inheritance child's own defaults and NOT NULL on
  // the columns it has from its parents.
  base::Status InheritedColumns(const TableRef& t, const std::string& id);

  const base::Context& ctx_;
  pg::Conn& conn_;
  OutBuffer& out_;
};

// The order to write n objects in, each after the objects it needs
// (sources[i], by index), otherwise in their own order: depth first, an
// object marked before its sources are visited, so that a cycle cannot
// loop. Every index comes exactly once.
std::vector<size_t> DependencyOrder(const std::vector<std::vector<size_t>>& sources);

// The index query of the indexes section for materialized views.
std::string MatViewIndexQuery();

}  // namespace quelt::db
