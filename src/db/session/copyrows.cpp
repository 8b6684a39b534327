#include "db/session/copyrows.h"

#include <cstring>

#include <boost/json.hpp>

#include "base/utf8.h"
#include "db/pg/parse.h"

namespace quelt::db {
namespace {

int64_t Utf8Chars(std::string_view s) { return static_cast<int64_t>(base::CountLeadBytes(s)); }

// True when the tree holds nothing COPY would refuse or run differently:
// SELECT INTO, row locks, data-modifying statements anywhere.
bool PlainTree(const boost::json::value& v) {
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
constexpr size_t kMaxPlannedText = 1 << 20;

bool SmallLimit(const boost::json::object& select) {
  const auto* limit = select.if_contains("limitCount");
  if (!limit || !limit->is_object()) return false;
  const auto* c = limit->as_object().if_contains("A_Const");
  if (!c || !c->is_object()) return false;
  const auto* ival = c->as_object().if_contains("ival");
  if (!ival || !ival->is_object()) return false;
  const auto* n = ival->as_object().if_contains("ival");
  int64_t rows = n && n->is_int64() ? n->as_int64() : 0;  // an omitted value is 0
  return rows <= kSmallLimit;
}

bool ReadsRows(const boost::json::object& select) {
  if (SmallLimit(select)) return false;
  if (const auto* from = select.if_contains("fromClause"); from && from->is_array() && !from->as_array().empty())
    return true;
  const auto* op = select.if_contains("op");
  if (!op || !op->is_string() || op->as_string() == "SETOP_NONE") return false;
  for (const char* side : {"larg", "rarg"})
    if (const auto* arm = select.if_contains(side); arm && arm->is_object() && ReadsRows(arm->as_object()))
      return true;
  return false;
}

constexpr size_t kMaxKeyHints = 256;

// The table of a query whose FROM is one table and nothing else, as the
// statement names it; no function calls anywhere (a function's notices
// would reach the records in another order when rows are read one by one).
std::optional<std::pair<std::string, std::string>> OneTable(const boost::json::object& select) {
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
  if (pg::NodeKind(cond) != "A_Expr") return {};
  const auto& e = cond.as_object().at("A_Expr").as_object();
  const auto* kind = e.if_contains("kind");
  const auto* name = e.if_contains("name");
  if (!kind || !kind->is_string() || kind->as_string() != "AEXPR_OP" || !name || !name->is_array() ||
      name->as_array().size() != 1)
    return {};
  const auto& op = name->as_array()[0];
  if (pg::NodeKind(op) != "String") return {};
  const auto* sval = op.as_object().at("String").as_object().if_contains("sval");
  if (!sval || !sval->is_string() || sval->as_string() != "=") return {};
  auto isConst = [](const boost::json::value* v) {
    if (v && pg::NodeKind(*v) == "TypeCast") v = v->as_object().at("TypeCast").as_object().if_contains("arg");
    return v && pg::NodeKind(*v) == "A_Const" && !v->as_object().at("A_Const").as_object().contains("isnull");
  };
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
  if (isConst(r)) return columnOf(l);
  if (isConst(l)) return columnOf(r);
  return {};
}

// Whether every column of the key is compared with a constant in the
// conditions AND-ed at the top of the WHERE clause.
bool PinsKey(const boost::json::object& select, const std::vector<std::string>& key) {
  const auto* where = select.if_contains("whereClause");
  if (!where || key.empty()) return false;
  std::vector<const boost::json::value*> conds;
  if (pg::NodeKind(*where) == "BoolExpr") {
    const auto& b = where->as_object().at("BoolExpr").as_object();
    const auto* op = b.if_contains("boolop");
    const auto* args = b.if_contains("args");
    if (!op || !op->is_string() || op->as_string() != "AND_EXPR" || !args || !args->is_array()) return false;
    for (const auto& a : args->as_array()) conds.push_back(&a);
  } else {
    conds.push_back(where);
  }
  for (const auto& col : key) {
    bool pinned = false;
    for (const auto* c : conds) pinned = pinned || PinnedColumn(*c) == col;
    if (!pinned) return false;
  }
  return true;
}

// Whether text holds word (lower-case ASCII), ignoring ASCII case.
bool ContainsFolded(std::string_view text, std::string_view word) {
  for (size_t i = 0; i + word.size() <= text.size(); i++) {
    size_t k = 0;
    while (k < word.size() && (text[i + k] | 0x20) == word[k]) k++;
    if (k == word.size()) return true;
  }
  return false;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The plan for st, the one statement of sql, when it is a plain query
// that reads rows (and not a lookup of a known key, read row by row).
std::optional<CopyPlan> PlanOf(std::string_view sql, const pg::ParsedStatement& st, const KeyHints* keys) {
  if (pg::NodeKind(st.tree) != "SelectStmt") return std::nullopt;
  const auto& select = st.tree.as_object().at("SelectStmt");
  if (!select.is_object() || !ReadsRows(select.as_object()) || !PlainTree(select)) return std::nullopt;
  if (keys)
    if (auto table = OneTable(select.as_object()))
      if (const auto* key = keys->Key(table->first, table->second);
          key && !HoldsCalls(select) && PinsKey(select.as_object(), *key))
        return std::nullopt;
  if (st.offset > sql.size() || st.length > sql.size() - st.offset) return std::nullopt;
  std::string_view stmt = sql.substr(st.offset, st.length);
  CopyPlan p;
  // The newline ends a trailing line comment of the statement.
  p.copySql.reserve(stmt.size() + 24);
  p.copySql.append("COPY (").append(stmt).append("\n) TO STDOUT");
  p.stmtChars = Utf8Chars(stmt);
  p.charsBefore = Utf8Chars(sql.substr(0, st.offset));
  return p;
}

}  // namespace

void KeyHints::Learn(std::string_view statement, const std::vector<std::string>& pk) {
  if (pk.empty()) return;
  auto parsed = pg::ParseStatements(statement);
  if (!parsed || parsed->size() != 1 || pg::NodeKind((*parsed)[0].tree) != "SelectStmt") return;
  const auto& select = (*parsed)[0].tree.as_object().at("SelectStmt");
  if (!select.is_object()) return;
  auto table = OneTable(select.as_object());
  if (!table) return;
  if (keys_.size() >= kMaxKeyHints && !keys_.contains(*table)) keys_.clear();
  keys_[*table] = pk;
}

const std::vector<std::string>* KeyHints::Key(const std::string& schema, const std::string& name) const {
  auto it = keys_.find({schema, name});
  return it == keys_.end() ? nullptr : &it->second;
}

std::optional<CopyPlan> CopyPlanFor(std::string_view sql, const KeyHints* keys) {
  // A long text (a script, a generated statement) goes the ordinary way
  // without being scanned and parsed here first.
  if (sql.size() > kMaxPlannedText) return std::nullopt;
  // Most small texts never name a table: they skip the parser.
  bool named = false;
  for (std::string_view w : {"from", "table", "union", "intersect", "except"})
    named = named || ContainsFolded(sql, w);
  if (!named) return std::nullopt;
  // The tree is looked at where the parser hands it over, on the parser's
  // stack; a second statement, or any error, declines the plan.
  std::optional<CopyPlan> plan;
  bool first = true;
  auto parsed = pg::ForEachStatement(sql, [&](pg::ParsedStatement&& st) -> base::Status {
    if (!first) return base::Fail("more than one statement");
    first = false;
    plan = PlanOf(sql, st, keys);
    return {};
  });
  if (!parsed) return std::nullopt;
  return plan;
}

int64_t UserPosition(const CopyPlan& plan, int64_t copyPosition) {
  constexpr int64_t kPrefix = 6;  // "COPY ("
  if (copyPosition <= kPrefix || copyPosition > kPrefix + plan.stmtChars) return 0;
  return copyPosition - kPrefix + plan.charsBefore;
}

bool DecodeCopyLine(std::string_view line, size_t ncols, std::vector<CellRef>& cells, std::string& scratch) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  cells.clear();
  // Decoded text is never longer than its escaped form.
  if (scratch.size() < line.size()) scratch.resize(line.size());
  char* out = scratch.data();
  const char* p = line.data();
  const char* end = p + line.size();
  if (ncols == 0) return line.empty();
  for (;;) {
    const char* tab = static_cast<const char*>(std::memchr(p, '\t', static_cast<size_t>(end - p)));
    const char* fend = tab ? tab : end;
    size_t len = static_cast<size_t>(fend - p);
    const char* bs = static_cast<const char*>(std::memchr(p, '\\', len));
    if (!bs) {
      cells.push_back(CellRef{p, len});
    } else if (len == 2 && p[1] == 'N') {
      cells.push_back(CellRef{nullptr, 0});
    } else {
      char* start = out;
      size_t plain = static_cast<size_t>(bs - p);
      std::memcpy(out, p, plain);
      out += plain;
      for (const char* q = bs; q < fend;) {
        if (*q != '\\' || q + 1 == fend) {
          *out++ = *q++;
          continue;
        }
        char c = q[1];
        q += 2;
        switch (c) {
          case 'b': *out++ = '\b'; break;
          case 'f': *out++ = '\f'; break;
          case 'n': *out++ = '\n'; break;
          case 'r': *out++ = '\r'; break;
          case 't': *out++ = '\t'; break;
          case 'v': *out++ = '\v'; break;
          case 'x': {
            int v = q < fend ? HexValue(*q) : -1;
            if (v < 0) {
              *out++ = 'x';
              break;
            }
            q++;
            if (q < fend && HexValue(*q) >= 0) v = v * 16 + HexValue(*q++);
            *out++ = static_cast<char>(v);
            break;
          }
          default:
            if (c >= '0' && c <= '7') {
              int v = c - '0';
              for (int k = 0; k < 2 && q < fend && *q >= '0' && *q <= '7'; k++) v = v * 8 + (*q++ - '0');
              *out++ = static_cast<char>(v);
            } else {
              *out++ = c;
            }
        }
      }
      cells.push_back(CellRef{start, static_cast<size_t>(out - start)});
    }
    if (!tab) break;
    p = tab + 1;
  }
  return cells.size() == ncols;
}

}  // namespace quelt::db
