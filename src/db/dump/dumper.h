// The native dump's writer: the context, the connection and the output
// buffer that every section shares, the row walk the sections read the
// catalogue with, the sections themselves (export_sections.cpp,
// export_types.cpp, export_tables.cpp, export_views.cpp,
// export_comments.cpp, export_security.cpp), and the order the schema's
// pieces are written in (export_graph.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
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

// A catalogue object: the OID of its catalogue (pg_class for tables,
// pg_type for types, ...) and its own OID.
struct ObjKey {
  uint32_t cls = 0, oid = 0;
  auto operator<=>(const ObjKey&) const = default;
};

// The fixed OIDs of the system catalogues that objects are keyed by.
namespace cat {
constexpr uint32_t kAm = 2601, kAttrdef = 2604, kCast = 2605, kConstraint = 2606, kType = 1247, kProc = 1255,
                   kClass = 1259, kNamespace = 2615, kRewrite = 2618, kTrigger = 2620, kExtension = 3079,
                   kPolicy = 3256, kCollation = 3456;
}  // namespace cat

// One object of the schema as the dump writes it: its statements, the
// catalogue objects it stands for (others' dependencies on them put it
// first), what else it needs written before it, and its kind and name for
// the left-out list should it not be written.
struct Piece {
  std::string text;
  std::vector<ObjKey> keys;
  std::vector<ObjKey> needs;
  std::string kind, name;
};

// The server's dependencies between the catalogue objects of the user's
// (pg_depend rows of kinds normal, automatic and internal), and the objects
// that the dump does not write, with everything that needs them.
struct DepGraph {
  struct Edge {
    ObjKey dep, ref;
    bool internal = false;
    // Whether dep must be made after ref: not so for a sequence owned by a
    // column (OWNED BY), which the column's default needs first.
    bool order = true;
  };
  std::vector<Edge> edges;
  // An extension's members, each to its extension.
  std::map<ObjKey, ObjKey> members;
  // What is not written: the kinds the dump never writes and, found
  // through the edges, everything that needs one of them.
  std::set<ObjKey> leftOut;
  bool Left(ObjKey k) const { return leftOut.count(k) != 0; }
};

// An OID in its text form; 0 for what is not one.
uint32_t ToOid(const std::string& s);
// OIDs in a text, separated by blanks.
std::vector<uint32_t> OidList(const std::string& s);

// One table of the table list.
struct TableRef {
  uint32_t oid = 0;
  std::string schema, name;
  std::string partKey;    // pg_get_partkeydef, empty when not partitioned
  std::string partBound;  // partition bound expression, empty when none
  bool isPartition = false;
  bool unlogged = false;
  std::string ofType;   // the composite type of a typed table (OF type), else empty
  std::string with;     // " with (...)": the storage options, the TOAST table's as toast.*
  std::string using_;   // " using am" for a table access method other than heap
  std::string replident;  // "full" or "nothing" where it is not the default
  // Made on its own with all its columns in their order, then attached: a
  // partition whose columns stand in another order than its parent's, and
  // an inheritance child all of whose columns are its own as well as
  // inherited (one that was made and then joined its parents), which
  // INHERITS would give another column order or, before PostgreSQL 16,
  // not take with its own generated columns.
  bool ownOrder = false;
  std::vector<ObjKey> keys;  // the table and its row type (and that type's array)
};

class Dumper {
 public:
  Dumper(const base::Context& ctx, pg::Conn& conn, OutBuffer& out) : ctx_(ctx), conn_(conn), out_(out) {}

  using RowFn = std::function<base::Status(const std::vector<std::string>& row)>;
  // Runs sql (with params, when given) and calls fn with each row's n texts,
  // one row at a time (single-row mode). A NULL in any column is an error,
  // as is an error of fn, which stops the walk.
  base::Status ForEach(const std::string& sql, int n, const RowFn& fn, const Params& params = {});

  // Writes to the file, or while pieces are collected, to the piece begun
  // last.
  base::Status Write(std::string_view s) {
    if (collect_) {
      if (collect_->empty()) collect_->push_back(Piece{});
      collect_->back().text += s;
      return {};
    }
    return out_.Write(s);
  }
  // A section heading: a piece of its own, which needs nothing.
  base::Status Heading(std::string_view title);
  // Begins the piece the next writes go to (while collecting).
  void Begin(std::string kind, std::string name, std::vector<ObjKey> keys, std::vector<ObjKey> needs = {});
  // Statements go to `pieces` until Collect(nullptr).
  void Collect(std::vector<Piece>* pieces) { collect_ = pieces; }

  // Reads the server's dependencies and works out what is left out.
  base::Status LoadGraph();
  const DepGraph& Graph() const { return graph_; }
  // Writes the pieces of the schema, each after the pieces it needs:
  // first those of `before` (and what they need of `after`), then the
  // data (writeData), then the rest of `after`. Pieces that need what is
  // left out are not written; they are named in LeftOut.
  base::Status WriteOrdered(std::vector<Piece>& before, std::vector<Piece>& after,
                            const std::function<base::Status()>& writeData);
  base::Result<std::string> Ident(std::initializer_list<std::string_view> parts);

  base::Status Extensions();
  base::Status Schemas();
  // The user's collations, after the "Types" heading (export_types.cpp).
  base::Status Collations();
  base::Status EnumTypes();
  // Shell types: those left so by the user, and those of base types, which
  // their input and output functions need (BaseTypes writes the type).
  base::Status ShellTypes();
  base::Status BaseTypes();
  // CREATE ACCESS METHOD for the access methods of the user's.
  base::Status AccessMethods();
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
  // Properties that need the table's indexes and constraints: CLUSTER ON,
  // REPLICA IDENTITY USING INDEX, the statistics targets of index columns
  // (export_tables.cpp).
  base::Status TableIndexProperties();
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
  // One piece per index of an IndexQuery (definition, OID, name).
  base::Status IndexRows(const std::string& sql);
  // A partition's or an inheritance child's own defaults and NOT NULL on
  // the columns it has from its parents.
  base::Status InheritedColumns(const TableRef& t, const std::string& id);
  // The properties of a table's columns and of the table itself that its
  // CREATE TABLE does not carry: storage, compression, statistics targets,
  // attribute options, replica identity.
  base::Status TableProperties(const TableRef& t, const std::string& id);

  const base::Context& ctx_;
  pg::Conn& conn_;
  OutBuffer& out_;
  std::vector<Piece>* collect_ = nullptr;
  DepGraph graph_;
  // What the dump left out because it needs what is left out.
  std::vector<LeftOutObject> dependents_;
};

// The order to write n objects in, each after the objects it needs
// (sources[i], by index), otherwise in their own order: depth first, an
// object marked before its sources are visited, so that a cycle cannot
// loop. Every index comes exactly once.
std::vector<size_t> DependencyOrder(const std::vector<std::vector<size_t>>& sources);

// The index query of the indexes section for materialized views.
std::string MatViewIndexQuery();

}  // namespace quelt::db
