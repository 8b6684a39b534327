// Which texts may be read through COPY (query) TO STDOUT instead of one
// libpq result per row: a single plain query that reads rows.
#include <algorithm>
#include <set>

#include <boost/json.hpp>

#include "base/utf8.h"
#include "db/pg/parse.h"
#include "db/sql/rules.h"

namespace quelt::db::sql {
namespace {

// Counts lead bytes, so a character of several bytes counts once: "é" is two bytes and gives 1.
// CopyPathOf needs characters, because the server reports error positions in characters, not
// bytes.
int64_t Utf8Chars(std::string_view s) { return static_cast<int64_t>(base::CountLeadBytes(s)); }

// True when the tree holds nothing COPY would refuse or run differently:
// SELECT INTO, row locks, data-modifying statements anywhere.
bool PlainTree(const boost::json::value& v) {
  // Walks the whole tree and matches object keys, which are field names as well as node kinds.
  // That is why an INSERT inside a WITH, or a row lock inside a subquery, is found at whatever
  // depth it sits. Scalars end the recursion as harmless.
  if (v.is_array()) {
    for (const auto& e : v.as_array())
      if (!PlainTree(e)) return false;
    return true;
  }
  if (!v.is_object()) return true;
  for (const auto& [k, e] : v.as_object()) {
    if (k == "intoClause" || k == "lockingClause" || k == "InsertStmt" || k == "UpdateStmt" || k == "DeleteStmt" ||
        k == "MergeStmt")
      return false;
    if (!PlainTree(e)) return false;
  }
  return true;
}

// A constant LIMIT of at most this many rows: few enough rows that the
// describe would cost more than reading them one by one.
constexpr int64_t kSmallLimit = 10000;

// True only for an integer constant: LIMIT 10000 is small, LIMIT 10001 is not. An expression, a
// parameter or LIMIT NULL has no integer constant here and gives false, so such a query stays
// eligible for COPY.
bool SmallLimit(const boost::json::object& select) {
  const auto* limit = select.if_contains("limitCount");
  if (!limit || !limit->is_object()) return false;
  const auto* c = limit->as_object().if_contains("A_Const");
  if (!c || !c->is_object()) return false;
  const auto* ival = c->as_object().if_contains("ival");
  if (!ival || !ival->is_object()) return false;
  const auto* n = ival->as_object().if_contains("ival");
  // LIMIT 0 reaches this line with an empty inner object, so it counts as small instead of as a
  // missing limit.
  int64_t rows = n && n->is_int64() ? n->as_int64() : 0;  // an omitted value is 0
  return rows <= kSmallLimit;
}

// SELECT 1 gives false, for it has neither a FROM nor a set operation. For a set operation one arm
// that reads rows is enough: SELECT 1 UNION SELECT a FROM t is true through its right arm. The
// limit test applies to each arm too, so an arm with its own small LIMIT does not count, though
// the other arm still may.
bool ReadsRows(const boost::json::object& select) {
  if (SmallLimit(select)) return false;
  if (const auto* from = select.if_contains("fromClause"); from && from->is_array() && !from->as_array().empty())
    return true;
  const auto* op = select.if_contains("op");
  if (!op || !op->is_string() || op->as_string() == "SETOP_NONE") return false;
  // The arms are bare select objects without a "SelectStmt" wrapper, so they can be passed on
  // directly, and nested set operations recurse the same way.
  for (const char* side : {"larg", "rarg"})
    if (const auto* arm = select.if_contains(side); arm && arm->is_object() && ReadsRows(arm->as_object()))
      return true;
  return false;
}

// Any function call or subquery at any depth counts, aggregates such as count(*) included.
// CopyPathOf then leaves oneTable unset, so the query is never taken for a lookup by key.
bool HoldsCalls(const boost::json::value& v) {
  if (v.is_array()) {
    for (const auto& e : v.as_array())
      if (HoldsCalls(e)) return true;
    return false;
  }
  if (!v.is_object()) return false;
  for (const auto& [k, e] : v.as_object())
    if (k == "FuncCall" || k == "SubLink" || HoldsCalls(e)) return true;
  return false;
}

// The column that `column = constant` compares, or "".
std::string PinnedColumn(const boost::json::value& cond) {
  // Checking the node kind first keeps the at() call below from throwing on a tree of another
  // shape.
  if (pg::NodeKind(cond) != "A_Expr") return {};
  const auto& e = cond.as_object().at("A_Expr").as_object();
  const auto* kind = e.if_contains("kind");
  const auto* name = e.if_contains("name");
  // IN and LIKE carry other kinds, so id IN (1, 2) pins nothing although its operator name is "=".
  // A schema-qualified operator has more than one name part and is passed over as well.
  if (!kind || !kind->is_string() || kind->as_string() != "AEXPR_OP" || !name || !name->is_array() ||
      name->as_array().size() != 1)
    return {};
  const auto& op = name->as_array()[0];
  if (pg::NodeKind(op) != "String") return {};
  const auto* sval = op.as_object().at("String").as_object().if_contains("sval");
  if (!sval || !sval->is_string() || sval->as_string() != "=") return {};
  // Looks through a single cast, so '5'::int is a constant while '5'::text::int is not. NULL is
  // excluded because a comparison with it by = selects no row.
  auto isConst = [](const boost::json::value* v) {
    if (v && pg::NodeKind(*v) == "TypeCast") v = v->as_object().at("TypeCast").as_object().if_contains("arg");
    return v && pg::NodeKind(*v) == "A_Const" && !v->as_object().at("A_Const").as_object().contains("isnull");
  };
  // Takes the last name part, so both id and t.id give "id". The qualifier can be dropped because
  // the result is only used for queries with one table in FROM. A trailing star is not a String
  // node and gives "".
  auto columnOf = [](const boost::json::value* v) -> std::string {
    if (!v || pg::NodeKind(*v) != "ColumnRef") return {};
    const auto* fields = v->as_object().at("ColumnRef").as_object().if_contains("fields");
    if (!fields || !fields->is_array() || fields->as_array().empty()) return {};
    const auto& last = fields->as_array().back();
    if (pg::NodeKind(last) != "String") return {};
    const auto* s = last.as_object().at("String").as_object().if_contains("sval");
    return s && s->is_string() ? std::string(s->as_string()) : std::string();
  };
  const auto* l = e.if_contains("lexpr");
  const auto* r = e.if_contains("rexpr");
  // Accepts both id = 5 and 5 = id. With constants on both sides columnOf finds no column and the
  // answer is empty.
  if (isConst(r)) return columnOf(l);
  if (isConst(l)) return columnOf(r);
  return {};
}

// The columns compared with a constant in the conditions AND-ed at the top
// of the WHERE clause.
std::vector<std::string> PinnedColumns(const boost::json::object& select) {
  std::vector<std::string> out;
  const auto* where = select.if_contains("whereClause");
  if (!where) return out;
  std::vector<const boost::json::value*> conds;
  if (pg::NodeKind(*where) == "BoolExpr") {
    const auto& b = where->as_object().at("BoolExpr").as_object();
    const auto* op = b.if_contains("boolop");
    const auto* args = b.if_contains("args");
    // An OR or NOT at the top pins nothing: id = 1 OR id = 2 may match two rows.
    if (!op || !op->is_string() || op->as_string() != "AND_EXPR" || !args || !args->is_array()) return out;
    for (const auto& a : args->as_array()) conds.push_back(&a);
  } else {
    conds.push_back(where);
  }
  // A nested AND or OR is not an A_Expr and adds no column. Missing a pinned column only means
  // that the query keeps its COPY way.
  for (const auto* c : conds)
    if (auto col = PinnedColumn(*c); !col.empty()) out.push_back(std::move(col));
  return out;
}

}  // namespace

// PlanText calls this for the first statement and drops the result when a second one follows. The
// tree must be the one parsed from the given range, since the tree decides and the range supplies
// the text.
std::optional<CopyPath> CopyPathOf(std::string_view sql, size_t offset, size_t length,
                                   const boost::json::value& tree) {
  if (pg::NodeKind(tree) != "SelectStmt") return std::nullopt;
  const auto& select = tree.as_object().at("SelectStmt");
  if (!select.is_object() || !ReadsRows(select.as_object()) || !PlainTree(select)) return std::nullopt;
  // The offset is tested first so that the subtraction cannot wrap around.
  if (offset > sql.size() || length > sql.size() - offset) return std::nullopt;
  std::string_view stmt = sql.substr(offset, length);
  CopyPath p;
  // The newline ends a trailing line comment of the statement.
  p.plan.copySql.reserve(stmt.size() + 24);
  // "COPY (" puts six characters before the statement. Position 8 of copySql, counted from 1, is
  // therefore the statement's second character and lies at charsBefore + 2 in the user's text.
  // Changing this prefix changes that mapping.
  p.plan.copySql.append("COPY (").append(stmt).append("\n) TO STDOUT");
  p.plan.stmtChars = Utf8Chars(stmt);
  p.plan.charsBefore = Utf8Chars(sql.substr(0, offset));
  if (auto table = OneTableOf(select.as_object()); table && !HoldsCalls(select)) {
    p.oneTable = true;
    p.schema = std::move(table->first);
    p.table = std::move(table->second);
    p.pinned = PinnedColumns(select.as_object());
  }
  return p;
}

// Joins, subqueries and functions in FROM are other node kinds, and FROM a, b has two items, so
// all of these give nothing. The rest of the query is not examined: a WHERE clause may still hold
// a subquery, which callers check with HoldsCalls or ReadsTableOnce.
std::optional<std::pair<std::string, std::string>> OneTableOf(const boost::json::object& select) {
  const auto* from = select.if_contains("fromClause");
  if (!from || !from->is_array() || from->as_array().size() != 1) return std::nullopt;
  const auto& item = from->as_array()[0];
  if (pg::NodeKind(item) != "RangeVar") return std::nullopt;
  const auto& rv = item.as_object().at("RangeVar").as_object();
  const auto* name = rv.if_contains("relname");
  if (!name || !name->is_string()) return std::nullopt;
  std::string schema;
  if (const auto* s = rv.if_contains("schemaname"); s && s->is_string()) schema = std::string(s->as_string());
  return std::pair{schema, std::string(name->as_string())};
}

std::optional<std::pair<std::string, std::string>> QueryTableOf(const boost::json::value& tree) {
  if (pg::NodeKind(tree) != "SelectStmt") return std::nullopt;
  const auto& select = tree.as_object().at("SelectStmt");
  if (!select.is_object()) return std::nullopt;
  return OneTableOf(select.as_object());
}

// Parses the text afresh; with a tree at hand QueryTableOf does the same without that cost. A
// syntax error, an empty text or a second statement gives nothing.
std::optional<std::pair<std::string, std::string>> QueryTable(std::string_view statement) {
  auto parsed = pg::ParseStatements(statement);
  if (!parsed || parsed->size() != 1) return std::nullopt;
  return QueryTableOf((*parsed)[0].tree);
}

namespace {

// Nodes that read another relation, or the same one again, or run code of
// the user's (function calls), wherever they sit in a statement.
bool HoldsOtherReads(const boost::json::value& v) {
  // Must be given the parts of a select, not the whole tree: "SelectStmt" is itself refused, so a
  // tree passed whole would always answer true.
  if (const auto* a = v.if_array()) {
    for (const auto& item : *a)
      if (HoldsOtherReads(item)) return true;
    return false;
  }
  const auto* o = v.if_object();
  if (!o) return false;
  static const std::set<std::string_view> kRefused = {
      "SubLink",     "FuncCall",     "RangeSubselect", "RangeFunction", "RangeTableSample",
      "RangeTableFunc", "JoinExpr",  "WithClause",     "CommonTableExpr", "GroupingFunc",
      "SelectStmt"};
  for (const auto& [key, child] : *o) {
    if (kRefused.contains(std::string_view(key))) return true;
    if (HoldsOtherReads(child)) return true;
  }
  return false;
}

}  // namespace

bool ReadsTableOnce(const boost::json::value& tree) {
  if (pg::NodeKind(tree) != "SelectStmt") return false;
  const auto* select = tree.as_object().at("SelectStmt").if_object();
  if (!select) return false;
  // Only these parts: no DISTINCT, INTO, GROUP BY, HAVING, WINDOW, VALUES,
  // WITH, row locks or set operations.
  static const std::set<std::string_view> kParts = {"targetList", "fromClause", "whereClause", "sortClause",
                                                    "limitCount", "limitOffset", "limitOption", "op"};
  // A list of permitted parts makes an unfamiliar clause answer false instead of slipping through.
  for (const auto& [key, part] : *select)
    if (!kParts.contains(std::string_view(key))) return false;
  // The op field is permitted above only because a plain select may carry it too; here its value
  // rules out UNION, INTERSECT and EXCEPT.
  if (const auto* op = select->if_contains("op"); op && (!op->is_string() || op->get_string() != "SETOP_NONE"))
    return false;
  const auto* from = select->if_contains("fromClause");
  if (!from || !from->is_array() || from->get_array().size() != 1 ||
      pg::NodeKind(from->get_array()[0]) != "RangeVar")
    return false;
  // Catches what the list of parts cannot, such as a subquery in WHERE or a function call in the
  // select list or ORDER BY.
  for (const auto& [key, part] : *select)
    if (HoldsOtherReads(part)) return false;
  return true;
}

// Nothing means the query goes row by row, either because PlanText found no COPY way or because
// the whole key is pinned. An empty key function, a null answer or a key without columns leaves
// the COPY way in place.
std::optional<CopyPlan> CopyPlanOf(const Plan& plan, const KeyLookup& key) {
  if (!plan.copy) return std::nullopt;
  const CopyPath& p = *plan.copy;
  if (p.oneTable && key) {
    if (const auto* cols = key(p.schema, p.table); cols && !cols->empty()) {
      bool all = true;
      // Order and extra columns do not matter. With the key (a, b), pinned columns b, a, c cover
      // it and the query goes row by row; a alone may match many rows, so COPY stays.
      for (const auto& c : *cols)
        all = all && std::find(p.pinned.begin(), p.pinned.end(), c) != p.pinned.end();
      if (all) return std::nullopt;
    }
  }
  return p.plan;
}

}  // namespace quelt::db::sql
