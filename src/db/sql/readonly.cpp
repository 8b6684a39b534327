// The read-only rules on one statement's tree: only statements that change
// nothing outside the session pass (sqlguard.h tells which). What a
// statement reaches (functions behind operators, casts, views) is judged
// later on what the server plans for it; the verdict says what to plan.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/ascii.h"
#include "db/pg/parse.h"
#include "db/sql/plan.h"
#include "db/sql/rules.h"

namespace quelt::db::sql {
namespace {

namespace json = boost::json;

// The nodes a harmless query's tree may hold, besides SelectStmt. A node
// not listed (a later release's syntax included) makes the statement one
// that cannot be checked.
constexpr std::string_view kQueryNodes[] = {
    "A_ArrayExpr",   "A_Const",         "A_Expr",          "A_Indices",     "A_Indirection",
    "A_Star",        "Alias",           "BitString",       "BoolExpr",      "Boolean",
    "BooleanTest",   "CTECycleClause",  "CTESearchClause", "CaseExpr",      "CaseWhen",
    "CoalesceExpr",  "CollateClause",   "ColumnDef",       "ColumnRef",     "CommonTableExpr",
    "DefElem",       "Float",           "FuncCall",        "GroupingFunc",  "GroupingSet",
    "Integer",       "JoinExpr",        "List",            "MinMaxExpr",    "NamedArgExpr",
    "NullTest",      "ParamRef",        "RangeFunction",   "RangeSubselect", "RangeTableFunc",
    "RangeTableFuncCol", "RangeTableSample", "RangeVar",   "ResTarget",     "RowExpr",
    "SQLValueFunction", "SortBy",       "String",          "SubLink",       "TypeCast",
    "TypeName",      "WindowDef",       "WithClause",      "XmlExpr",       "XmlSerialize",
};

// The nodes of a query made of constants alone: it calls no function,
// reads no relation and converts nothing but to its output.
constexpr std::string_view kConstantNodes[] = {
    "SelectStmt", "ResTarget", "A_Const", "List", "Integer", "Float", "String", "Boolean", "BitString",
};

// Settings that set_config may not change: the transaction's own, and those
// that change how the server reads the next statement's text.
constexpr std::string_view kGuardedSettings[] = {
    "transaction_read_only",  "default_transaction_read_only", "transaction_isolation",
    "default_transaction_isolation", "transaction_deferrable", "default_transaction_deferrable",
    "standard_conforming_strings", "client_encoding", "session_replication_role",
};

// Settings that loosen the session itself, which SET and RESET may not
// touch: the read-only mode of its transactions, and whether triggers and
// foreign keys act at all.
constexpr std::string_view kSessionGuards[] = {
    "transaction_read_only", "default_transaction_read_only", "session_replication_role",
};

// Whether a setting decides what the server writes to its log of the
// session (log_min_messages, log_statement, log_min_error_statement,
// log_min_duration_statement, ...): a read-only run may not hide itself
// from the DBA's log, nor hide the statements that come after it.
bool LogSetting(std::string_view lowerName) { return lowerName.starts_with("log_"); }

// Table sampling methods of the core and of tsm_system_rows/tsm_system_time.
constexpr std::string_view kSampleMethods[] = {"bernoulli", "system", "system_rows", "system_time"};

template <typename List>
bool Has(const List& list, std::string_view s) {
  return std::find(std::begin(list), std::end(list), s) != std::end(list);
}

// The statement kind as its command reads ("CreateFunctionStmt" -> "CREATE
// FUNCTION"), with the names that do not follow the node's.
std::string KindName(std::string_view kind, const json::object& body) {
  static const std::array<std::pair<std::string_view, std::string_view>, 14> kNames = {{
      {"CheckPointStmt", "CHECKPOINT"},
      {"CreateStmt", "CREATE TABLE"},
      {"CreateTableAsStmt", "CREATE TABLE AS"},
      {"CreateSeqStmt", "CREATE SEQUENCE"},
      {"AlterSeqStmt", "ALTER SEQUENCE"},
      {"CreatedbStmt", "CREATE DATABASE"},
      {"DropdbStmt", "DROP DATABASE"},
      {"ViewStmt", "CREATE VIEW"},
      {"IndexStmt", "CREATE INDEX"},
      {"RuleStmt", "CREATE RULE"},
      {"CreateTrigStmt", "CREATE TRIGGER"},
      {"ConstraintsSetStmt", "SET CONSTRAINTS"},
      {"RefreshMatViewStmt", "REFRESH MATERIALIZED VIEW"},
      {"CreateFunctionStmt", "CREATE FUNCTION"},
  }};
  if (kind == "VacuumStmt") {
    const auto* v = body.if_contains("is_vacuumcmd");
    return v && v->is_bool() && v->as_bool() ? "VACUUM" : "ANALYZE";
  }
  for (const auto& [k, name] : kNames)
    if (k == kind) return std::string(name);
  std::string_view base = kind;
  if (base.ends_with("Stmt")) base.remove_suffix(4);
  std::string out;
  for (size_t i = 0; i < base.size(); ++i) {
    char ch = base[i];
    if (i > 0 && std::isupper(static_cast<unsigned char>(ch))) out += ' ';
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  return out;
}

const json::object* Object(const json::value* v) { return v && v->is_object() ? &v->as_object() : nullptr; }

int64_t IntField(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_int64() ? v->as_int64() : 0;
}

// DECLARE ... WITH HOLD in a cursor's option bits (CURSOR_OPT_HOLD).
constexpr int64_t kCursorOptHold = 0x0020;

// The names of a list of String nodes (a qualified name), or nullopt when
// an element is something else.
std::optional<std::vector<std::string>> Names(const json::value* list) {
  if (!list || !list->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : list->as_array()) {
    if (pg::NodeKind(item) != "String") return std::nullopt;
    const auto& s = item.as_object().at("String").as_object();
    out.emplace_back(StringField(s, "sval"));
  }
  return out;
}

// The text of a string constant node, or nullopt.
std::optional<std::string> ConstantText(const json::value& node) {
  if (pg::NodeKind(node) != "A_Const") return std::nullopt;
  const auto* sval = Object(node.as_object().at("A_Const").as_object().if_contains("sval"));
  if (!sval) return std::nullopt;
  return std::string(StringField(*sval, "sval"));
}

// Whether a transaction option list (BEGIN, SET TRANSACTION) makes it
// read-write: transaction_read_only given as anything but 1.
bool MakesReadWrite(const json::value* options) {
  if (!options || !options->is_array()) return false;
  for (const auto& o : options->as_array()) {
    if (pg::NodeKind(o) != "DefElem") continue;
    const auto& d = o.as_object().at("DefElem").as_object();
    if (StringField(d, "defname") != "transaction_read_only") continue;
    const auto* arg = d.if_contains("arg");
    if (!arg || pg::NodeKind(*arg) != "A_Const") return true;
    const auto* ival = Object(arg->as_object().at("A_Const").as_object().if_contains("ival"));
    const auto* v = ival ? ival->if_contains("ival") : nullptr;
    if (!v || !v->is_int64() || v->as_int64() != 1) return true;
  }
  return false;
}

// What judging one statement found.
struct Judged {
  std::optional<base::Error> refusal;
  std::vector<std::string> executes;  // prepared statements run that this text did not prepare
  bool endsTransaction = false;
  // What the server plans for this statement (ReadOnlyVerdict::planned).
  enum class Plan { None, Whole, Inner, Table } plan = Plan::None;
  const json::object* table = nullptr;  // COPY's RangeVar
  const json::object* execute = nullptr;  // the ExecuteStmt planned
  bool prepare = false;                    // a PREPARE
  // The names of types written with a modifier (ReadOnlyVerdict).
  std::vector<std::vector<std::string>> modifiedTypes;
};

// Judges one statement's tree: its kind, and what the server will plan to
// judge what it reaches.
class Judge {
 public:
  Judge(Judged& out, std::set<std::string>& prepared) : out_(out), prepared_(prepared) {}

  void Statement(const json::value& node) {
    std::string_view kind = pg::NodeKind(node);
    if (kind.empty()) return Unchecked("unexpected statement node");
    const auto& body = node.as_object().at(kind);
    if (!body.is_object()) return Unchecked("unexpected statement node");
    const auto& o = body.as_object();
    if (kind == "SelectStmt") {
      Walk(node);
      // A query of constants alone (`select 1`) reaches nothing to plan.
      out_.plan = reaches_ ? Judged::Plan::Whole : Judged::Plan::None;
      return;
    }
    if (kind == "ExplainStmt") {
      out_.plan = Judged::Plan::Inner;
      return Inner(o.if_contains("query"));
    }
    if (kind == "CopyStmt") return Copy(o);
    if (kind == "DeclareCursorStmt") {
      // A held cursor outlives the run's transaction: its commit would
      // materialise the whole query into server temporary files kept for
      // the life of the session.
      if (IntField(o, "options") & kCursorOptHold) return Refuse("DECLARE ... WITH HOLD");
      out_.plan = Judged::Plan::Whole;
      return Inner(o.if_contains("query"));
    }
    if (kind == "PrepareStmt") {
      // Planned when it is executed.
      out_.prepare = true;
      Inner(o.if_contains("query"));
      prepared_.insert(std::string(StringField(o, "name")));
      return;
    }
    if (kind == "ExecuteStmt") {
      out_.plan = Judged::Plan::Whole;
      return Execute(o);
    }
    if (kind == "DeallocateStmt" || kind == "FetchStmt" || kind == "ClosePortalStmt" ||
        kind == "VariableShowStmt")
      return;
    if (kind == "VariableSetStmt") return Set(o);
    if (kind == "TransactionStmt") return Transaction(o);
    Refuse(KindName(kind, o));
  }

 private:
  void Refuse(std::string what) {
    if (!out_.refusal) out_.refusal = base::Error(fmt::format("read-only: {} is not allowed", what));
  }
  void Unchecked(std::string reason) {
    if (!out_.refusal)
      out_.refusal = base::Error(fmt::format("read-only: cannot check this statement: {}", reason));
  }

  // The statement inside EXPLAIN, COPY, DECLARE and PREPARE.
  void Inner(const json::value* node) {
    if (!node) return Unchecked("statement without its query");
    std::string_view kind = pg::NodeKind(*node);
    if (kind == "SelectStmt") return Walk(*node);
    if (kind == "ExecuteStmt") return Execute(node->as_object().at(kind).as_object());
    if (kind.empty()) return Unchecked("unexpected statement node");
    const auto& body = node->as_object().at(kind);
    Refuse(KindName(kind, body.is_object() ? body.as_object() : json::object()));
  }

  void Copy(const json::object& o) {
    const bool from = BoolField(o, "is_from");
    if (BoolField(o, "is_program")) return Refuse(from ? "COPY ... FROM PROGRAM" : "COPY ... TO PROGRAM");
    if (o.contains("filename")) return Refuse(from ? "COPY ... FROM a server file" : "COPY ... TO a server file");
    if (from) return Refuse("COPY ... FROM STDIN");
    if (const auto* q = o.if_contains("query")) {
      out_.plan = Judged::Plan::Inner;
      return Inner(q);
    }
    const auto* rel = Object(o.if_contains("relation"));
    if (!rel) return Unchecked("COPY without its table");
    out_.plan = Judged::Plan::Table;
    out_.table = rel;
  }

  void Execute(const json::object& o) {
    out_.execute = &o;
    if (const auto* params = o.if_contains("params")) Walk(*params);
    std::string name(StringField(o, "name"));
    if (!prepared_.contains(name)) out_.executes.push_back(name);
  }

  void Set(const json::object& o) {
    // The server finds a setting whatever the case of its name.
    const std::string name = base::Lower(StringField(o, "name"));
    const std::string_view kind = StringField(o, "kind");
    const bool reset = kind == "VAR_RESET" || kind == "VAR_RESET_ALL";
    if (name == "standard_conforming_strings") return Refuse("SET standard_conforming_strings");
    if (Has(kSessionGuards, name) || LogSetting(name))
      return Refuse(fmt::format("{} {}", reset ? "RESET" : "SET", name));
    if (kind == "VAR_SET_MULTI" && MakesReadWrite(o.if_contains("args")))
      return Refuse(name == "session characteristics" ? "SET SESSION CHARACTERISTICS ... READ WRITE"
                                                       : "SET TRANSACTION READ WRITE");
  }

  void Transaction(const json::object& o) {
    std::string_view kind = StringField(o, "kind");
    if (kind == "TRANS_STMT_BEGIN" || kind == "TRANS_STMT_START") {
      if (MakesReadWrite(o.if_contains("options"))) Refuse("BEGIN READ WRITE");
      return;
    }
    if (kind == "TRANS_STMT_SAVEPOINT" || kind == "TRANS_STMT_RELEASE" ||
        kind == "TRANS_STMT_ROLLBACK_TO")
      return;
    out_.endsTransaction = true;
  }

  // Any part of a query's tree.
  void Walk(const json::value& v) {
    if (out_.refusal) return;
    if (v.is_array()) {
      for (const auto& item : v.as_array()) Walk(item);
      return;
    }
    if (!v.is_object()) return;
    const auto& o = v.as_object();
    if (o.size() == 1 && !o.begin()->key().empty() &&
        std::isupper(static_cast<unsigned char>(o.begin()->key()[0]))) {
      return Node(o.begin()->key(), o.begin()->value());
    }
    for (const auto& [key, value] : o) {
      if (key == "intoClause") return Refuse("SELECT INTO");
      // A field that holds a type name holds it without the node's name.
      if (key == "typeName" && value.is_object()) Modified(value.as_object());
      Walk(value);
    }
  }

  void Node(std::string_view kind, const json::value& body) {
    if (!Has(kConstantNodes, kind)) reaches_ = true;
    if (kind == "SelectStmt") return Walk(body);
    if (kind == "LockingClause") return Refuse("SELECT ... FOR UPDATE/SHARE");
    if (!Has(kQueryNodes, kind)) {
      if (kind.ends_with("Stmt"))
        return Refuse(KindName(kind, body.is_object() ? body.as_object() : json::object()));
      return Unchecked(fmt::format("unknown node {}", kind));
    }
    if (!body.is_object()) return Walk(body);
    const auto& o = body.as_object();
    if (kind == "FuncCall") Call(o);
    if (kind == "RangeTableSample") Sample(o);
    if (kind == "TypeName") Modified(o);  // in a list (a function's argument types)
    Walk(body);
  }

  // set_config's first argument decides what it changes: the settings of
  // the transaction and of how the next statement's text is read stay out
  // of reach. Which function a call reaches is judged on the plan.
  void Call(const json::object& o) {
    auto names = Names(o.if_contains("funcname"));
    if (!names || names->empty()) return Unchecked("function call without a name");
    if (names->back() != "set_config") return;
    if (names->size() >= 2 && (*names)[names->size() - 2] != "pg_catalog") return;
    const auto* args = o.if_contains("args");
    std::optional<std::string> setting;
    if (args && args->is_array() && !args->as_array().empty()) setting = ConstantText(args->as_array()[0]);
    const std::string lower = base::Lower(setting.value_or(""));
    if (!setting || Has(kGuardedSettings, lower) || LogSetting(lower)) return Refuse("function set_config");
  }

  // A type written with a modifier (`mytype(5)`): the server reads the
  // modifier with the type's own function when it parses the statement.
  // The types the grammar names itself (numeric(5, 2), varchar(10), ...)
  // are the server's own, named in pg_catalog.
  void Modified(const json::object& o) {
    const auto* mods = o.if_contains("typmods");
    if (!mods || !mods->is_array() || mods->as_array().empty()) return;
    auto names = Names(o.if_contains("names"));
    if (!names || names->empty()) return Unchecked("type without a name");
    if (names->size() == 2 && (*names)[0] == "pg_catalog") return;
    out_.modifiedTypes.push_back(std::move(*names));
  }

  void Sample(const json::object& o) {
    auto names = Names(o.if_contains("method"));
    if (!names || names->empty() || !Has(kSampleMethods, names->back()))
      Refuse(fmt::format("TABLESAMPLE {}", names && !names->empty() ? names->back() : ""));
  }

  Judged& out_;
  std::set<std::string>& prepared_;
  // Whether the query holds more than constants.
  bool reaches_ = false;
};

// Judges the statement an EXECUTE runs, prepared before this text: by SQL
// PREPARE (its text is that PREPARE) or through the protocol (its text is
// the statement). Only its kind is judged here: what it reaches is judged
// on the plan of the EXECUTE.
void JudgePreparedInto(const std::string& name, const std::string& text, Judged& out) {
  auto parsed = pg::ParseStatements(text);
  const json::value* query = nullptr;
  if (parsed) {
    for (const auto& st : *parsed)
      if (pg::NodeKind(st.tree) == "PrepareStmt") {
        const auto& p = st.tree.as_object().at("PrepareStmt").as_object();
        if (StringField(p, "name") == name) query = p.if_contains("query");
      }
    if (!query && parsed->size() == 1 && pg::NodeKind((*parsed)[0].tree) != "PrepareStmt")
      query = &(*parsed)[0].tree;
  }
  if (!query) {
    if (!out.refusal)
      out.refusal = base::Error(fmt::format(
          "read-only: cannot check this statement: prepared statement {} is not readable", name));
    return;
  }
  std::set<std::string> none;
  Judged inner;
  Judge j(inner, none);
  j.Statement(json::value{{"ExplainStmt", {{"query", *query}}}});
  if (!inner.executes.empty() && !inner.refusal)
    inner.refusal = base::Error("read-only: cannot check this statement: nested EXECUTE");
  if (inner.refusal && !out.refusal) out.refusal = inner.refusal;
}

// A copy of a tree without its byte positions, so that one statement's
// tree compares equal to the same statement read at another offset (for
// small trees: an EXECUTE's arguments, a PREPARE's head).
json::value WithoutLocations(const json::value& v) {
  if (v.is_array()) {
    json::array a;
    a.reserve(v.as_array().size());
    for (const auto& item : v.as_array()) a.push_back(WithoutLocations(item));
    return a;
  }
  if (!v.is_object()) return v;
  json::object o;
  for (const auto& [key, value] : v.as_object())
    if (key != "location" && key != "stmt_location" && key != "stmt_len") o[key] = WithoutLocations(value);
  return o;
}

bool TokenIs(std::string_view text, const pg::Token& t, std::string_view word) {
  return base::Lower(text.substr(t.start, t.end - t.start)) == word;
}

// Where the query inside an EXPLAIN or a COPY (query) begins and ends in
// the statement's text, found on the server's own scanner and then proved:
// the text found must parse as the very tree the statement holds.
std::optional<pg::StatementRange> InnerRange(std::string_view text, const json::value& statement) {
  const std::string_view kind = pg::NodeKind(statement);
  const auto& body = statement.as_object().at(kind).as_object();
  const json::value* inner = body.if_contains("query");
  if (!inner) return std::nullopt;
  auto tokens = pg::ScanTokens(text);
  if (!tokens) return std::nullopt;
  std::vector<pg::Token>& ts = *tokens;
  std::erase_if(ts, [](const pg::Token& t) { return t.IsComment(); });
  auto closing = [&](size_t open) -> size_t {  // the index of the ) matching ts[open]
    int depth = 0;
    for (size_t i = open; i < ts.size(); ++i) {
      if (ts[i].Is(pg::TokenKind::OpenParen)) ++depth;
      if (ts[i].Is(pg::TokenKind::CloseParen) && --depth == 0) return i;
    }
    return ts.size();
  };
  size_t begin = 0, end = text.size();
  if (kind == "ExplainStmt") {
    size_t i = 1;
    if (ts.size() < 2) return std::nullopt;
    if (TokenIs(text, ts[i], "analyze") || TokenIs(text, ts[i], "analyse")) {
      ++i;
      if (i < ts.size() && TokenIs(text, ts[i], "verbose")) ++i;
    } else if (TokenIs(text, ts[i], "verbose")) {
      ++i;
    } else if (ts[i].Is(pg::TokenKind::OpenParen) && i + 1 < ts.size() &&
               !ts[i + 1].Is(pg::TokenKind::OpenParen) && !TokenIs(text, ts[i + 1], "select") &&
               !TokenIs(text, ts[i + 1], "values") && !TokenIs(text, ts[i + 1], "table") &&
               !TokenIs(text, ts[i + 1], "with")) {
      i = closing(i) + 1;  // the option list
    }
    if (i >= ts.size()) return std::nullopt;
    begin = ts[i].start;
  } else {
    if (ts.size() < 3 || !ts[1].Is(pg::TokenKind::OpenParen)) return std::nullopt;
    size_t close = closing(1);
    if (close >= ts.size()) return std::nullopt;
    begin = ts[2].start;
    end = ts[close].start;
  }
  // The tokens are done with before the text is parsed again.
  std::vector<pg::Token>().swap(ts);
  if (!pg::ParsesAs(text.substr(begin, end - begin), *inner)) return std::nullopt;
  return pg::StatementRange{begin, end - begin};
}

// The EXECUTE's name and the texts of its arguments, found on the server's
// own scanner in `text` (the EXECUTE statement) and then proved: `select
// (a1), (a2), ...` must parse into the very expressions the statement holds.
std::optional<ExecuteCall> ExecuteArgs(std::string_view text, const json::object& execute) {
  ExecuteCall call{std::string(StringField(execute, "name")), {}};
  const json::value* params = execute.if_contains("params");
  if (!params || !params->is_array() || params->as_array().empty()) return call;
  auto tokens = pg::ScanTokens(text);
  if (!tokens) return std::nullopt;
  std::vector<pg::Token> ts;
  for (const auto& t : *tokens)
    if (!t.IsComment()) ts.push_back(t);
  // execute <name> ( <arg>, ... )
  if (ts.size() < 4 || !ts[2].Is(pg::TokenKind::OpenParen)) return std::nullopt;
  int depth = 0;
  size_t first = 3;
  for (size_t i = 3; i < ts.size(); ++i) {
    const bool open = ts[i].Is(pg::TokenKind::OpenParen) || ts[i].Is(pg::TokenKind::OpenBracket);
    const bool close = ts[i].Is(pg::TokenKind::CloseParen) || ts[i].Is(pg::TokenKind::CloseBracket);
    if (open) ++depth;
    if (depth == 0 && (ts[i].Is(pg::TokenKind::Comma) || ts[i].Is(pg::TokenKind::CloseParen))) {
      if (i == first) return std::nullopt;
      call.args.emplace_back(text.substr(ts[first].start, ts[i - 1].end - ts[first].start));
      first = i + 1;
      if (ts[i].Is(pg::TokenKind::CloseParen)) break;
      continue;
    }
    if (close && --depth < 0) return std::nullopt;
  }
  const auto& want = params->as_array();
  if (call.args.size() != want.size()) return std::nullopt;
  std::string select = "select ";
  for (size_t i = 0; i < call.args.size(); ++i) select += (i ? "), (" : "(") + call.args[i];
  select += ")";
  auto parsed = pg::ParseStatements(select);
  if (!parsed || parsed->size() != 1 || pg::NodeKind((*parsed)[0].tree) != "SelectStmt") return std::nullopt;
  const auto* targets = (*parsed)[0].tree.as_object().at("SelectStmt").as_object().if_contains("targetList");
  if (!targets || !targets->is_array() || targets->as_array().size() != want.size()) return std::nullopt;
  for (size_t i = 0; i < want.size(); ++i) {
    const json::value& t = targets->as_array()[i];
    if (pg::NodeKind(t) != "ResTarget") return std::nullopt;
    const auto& rt = t.as_object().at("ResTarget").as_object();
    const json::value* val = rt.if_contains("val");
    if (!val || rt.contains("name") || WithoutLocations(*val) != WithoutLocations(want[i])) return std::nullopt;
  }
  return call;
}

// A name as PostgreSQL reads it back whatever it holds.
std::string Quoted(std::string_view name) {
  std::string out = "\"";
  for (char ch : name) {
    if (ch == '"') out += '"';
    out += ch;
  }
  return out + '"';
}

// Fills in what the server plans to judge the statement (see
// ReadOnlyVerdict::planned), while its tree is at hand.
void SetPlanned(ReadOnlyVerdict& g, std::string_view text, const Judged& j, const json::value& tree) {
  switch (j.plan) {
    case Judged::Plan::None:
      return;
    case Judged::Plan::Whole:
      g.planWhole = true;
      g.plannedAt = 0;
      return;
    case Judged::Plan::Inner:
      if (auto r = InnerRange(text, tree)) {
        g.planned = std::string(text.substr(r->offset, r->length));
        g.plannedAt = r->offset;
      }
      return;
    case Judged::Plan::Table: {
      // COPY of a table reads it as `select *` would, its row security
      // policies included.
      std::string name;
      for (const char* part : {"catalogname", "schemaname", "relname"}) {
        std::string_view v = StringField(*j.table, part);
        if (v.empty()) continue;
        if (!name.empty()) name += '.';
        name += Quoted(v);
      }
      if (name.empty()) return;
      g.planned = "select * from only " + name;
      g.plannedAt = std::string::npos;
      return;
    }
  }
}

}  // namespace

ReadOnlyVerdict JudgeReadOnly(std::string_view text, const boost::json::value& tree,
                              std::set<std::string>& prepared) {
  Judged j;
  Judge(j, prepared).Statement(tree);
  ReadOnlyVerdict v;
  v.executes = std::move(j.executes);
  if (!j.refusal) {
    SetPlanned(v, text, j, tree);
    const bool found = v.planWhole || !v.planned.empty();
    if (j.plan != Judged::Plan::None && !found)
      j.refusal = base::Error("read-only: cannot check this statement: its query cannot be found in its text");
    // An EXECUTE's arguments are judged apart from its plan.
    if (found && j.execute && (j.plan == Judged::Plan::Whole || j.plan == Judged::Plan::Inner)) {
      v.execute = ExecuteArgs(v.planWhole ? text : std::string_view(v.planned), *j.execute);
      if (!v.execute)
        j.refusal = base::Error("read-only: cannot check this statement: its arguments cannot be found in its text");
    }
  }
  v.constantsOnly = j.prepare && !j.refusal;
  for (const auto& names : j.modifiedTypes) {
    std::string name;
    for (const auto& n : names) name.append(name.empty() ? "" : ".").append(Quoted(n));
    if (std::find(v.modifiedTypes.begin(), v.modifiedTypes.end(), name) == v.modifiedTypes.end())
      v.modifiedTypes.push_back(std::move(name));
  }
  v.refusal = std::move(j.refusal);
  return v;
}

bool EndsTransaction(const boost::json::value& tree) {
  if (pg::NodeKind(tree) != "TransactionStmt") return false;
  const auto& o = tree.as_object().at("TransactionStmt");
  if (!o.is_object()) return false;
  std::string_view kind = StringField(o.as_object(), "kind");
  return !(kind == "TRANS_STMT_BEGIN" || kind == "TRANS_STMT_START" || kind == "TRANS_STMT_SAVEPOINT" ||
           kind == "TRANS_STMT_RELEASE" || kind == "TRANS_STMT_ROLLBACK_TO");
}

std::optional<base::Error> JudgePrepared(const std::string& name, const std::string& text) {
  Judged j;
  JudgePreparedInto(name, text, j);
  return j.refusal;
}

std::optional<std::string> PreparedStatementText(const std::string& name, const std::string& text,
                                                 const std::vector<std::string>& types) {
  auto parsed = pg::ParseStatements(text);
  if (!parsed) return std::nullopt;
  // The last of that name: the server keeps what the last one prepared.
  for (auto st = parsed->rbegin(); st != parsed->rend(); ++st)
    if (pg::NodeKind(st->tree) == "PrepareStmt" &&
        StringField(st->tree.as_object().at("PrepareStmt").as_object(), "name") == name)
      return text.substr(st->offset, st->length);
  if (parsed->size() != 1 || pg::NodeKind((*parsed)[0].tree) == "PrepareStmt") return std::nullopt;
  std::string out = "prepare " + Quoted(name);
  for (size_t i = 0; i < types.size(); ++i) out.append(i ? ", " : "(").append(types[i]);
  if (!types.empty()) out += ")";
  return out.append(" as ").append(text.substr((*parsed)[0].offset, (*parsed)[0].length));
}

namespace {

// What to prepare to learn what the server resolves for a statement: the
// statement as a PREPARE named quelt_constants. A DECLARE's query is cut
// after its FOR, a PREPARE's name is replaced, each proved to parse as what
// the statement holds.
std::optional<std::pair<std::string, TextOrigin>> Preparable(std::string_view text) {
  constexpr std::string_view kHead = "prepare quelt_constants as ";
  auto headed = [&](size_t from) {
    TextOrigin o;
    o.pieces = {{0, from}, {kHead.size(), from}};
    return std::make_pair(std::string(kHead).append(text.substr(from)), o);
  };
  auto tokens = pg::ScanTokens(text);
  if (!tokens) return std::nullopt;
  std::vector<pg::Token> ts;
  for (const auto& t : *tokens)
    if (!t.IsComment()) ts.push_back(t);
  // The text is one statement the read-only road parsed already: only a
  // DECLARE or a PREPARE (their first word) needs its tree here, so a deep
  // query is not parsed a second time.
  if (ts.empty()) return std::nullopt;
  if (ts[0].keyword == 0 || !(TokenIs(text, ts[0], "declare") || TokenIs(text, ts[0], "prepare")))
    return headed(0);
  auto parsed = pg::ParseStatements(text);
  if (!parsed || parsed->size() != 1) return std::nullopt;
  const json::value& tree = (*parsed)[0].tree;
  const std::string_view kind = pg::NodeKind(tree);
  if (kind != "DeclareCursorStmt" && kind != "PrepareStmt") return std::nullopt;
  const json::object& body = tree.as_object().at(kind).as_object();
  if (kind == "PrepareStmt") {
    if (ts.size() < 2) return std::nullopt;
    constexpr std::string_view kName = "quelt_constants";
    std::string renamed = std::string(text.substr(0, ts[1].start)).append(kName).append(text.substr(ts[1].end));
    auto again = pg::ParseStatements(renamed);
    if (!again || again->size() != 1 || pg::NodeKind((*again)[0].tree) != "PrepareStmt") return std::nullopt;
    json::object mine = WithoutLocations((*again)[0].tree).as_object().at("PrepareStmt").as_object();
    json::object theirs = WithoutLocations(tree).as_object().at("PrepareStmt").as_object();
    if (StringField(mine, "name") != kName) return std::nullopt;
    mine.erase("name");
    theirs.erase("name");
    if (mine != theirs) return std::nullopt;
    TextOrigin o;
    o.pieces = {{0, 0}, {ts[1].start, ts[1].start}, {ts[1].start + kName.size(), ts[1].end}};
    return std::make_pair(std::move(renamed), o);
  }
  const json::value* query = body.if_contains("query");
  if (!query) return std::nullopt;
  for (const auto& t : ts) {
    if (t.keyword == 0 || !TokenIs(text, t, "for")) continue;
    if (!pg::ParsesAs(text.substr(t.end), *query)) return std::nullopt;
    return headed(t.end);
  }
  return std::nullopt;
}

// Where the string constants of a parsed statement stand (their tokens'
// offsets), and of those that are typed literals (`date '...'`, made by
// the grammar as a cast without a place of its own), where the type's name
// starts and whether it is the server's own (a keyword type such as
// interval or numeric, named in pg_catalog).
struct StringConstants {
  std::set<int64_t> at;
  struct Typed {
    int64_t typeAt = 0;
    bool builtin = false;
  };
  std::map<int64_t, Typed> typed;
};

void FindStringConstants(const json::value& v, StringConstants& out) {
  if (v.is_array()) {
    for (const auto& item : v.as_array()) FindStringConstants(item, out);
    return;
  }
  if (!v.is_object()) return;
  const auto& o = v.as_object();
  if (const auto* c = Object(o.if_contains("A_Const")); c && c->contains("sval")) out.at.insert(IntField(*c, "location"));
  if (const auto* cast = Object(o.if_contains("TypeCast"))) {
    const auto* arg = Object(cast->if_contains("arg"));
    const auto* c = arg ? Object(arg->if_contains("A_Const")) : nullptr;
    const auto* type = Object(cast->if_contains("typeName"));
    const auto* loc = cast->if_contains("location");
    if (c && c->contains("sval") && type && loc && loc->is_int64() && loc->as_int64() < 0) {
      auto names = Names(type->if_contains("names"));
      out.typed[IntField(*c, "location")] = {IntField(*type, "location"),
                                             names && names->size() == 2 && (*names)[0] == "pg_catalog"};
    }
  }
  for (const auto& [key, value] : o) FindStringConstants(value, out);
}

// The origin of a text made through `outer` from a text made through
// `inner` from the first.
TextOrigin Compose(const TextOrigin& outer, const TextOrigin& inner) {
  TextOrigin out;
  for (size_t i = 0; i < outer.pieces.size(); ++i) {
    const auto& p = outer.pieces[i];
    const size_t len = i + 1 < outer.pieces.size() ? outer.pieces[i + 1].made - p.made : SIZE_MAX - p.made;
    out.pieces.push_back({p.made, inner.From(p.from)});
    for (const auto& q : inner.pieces)
      if (q.made > p.from && q.made - p.from < len) out.pieces.push_back({p.made + (q.made - p.from), q.from});
  }
  return out;
}

}  // namespace

size_t TextOrigin::From(size_t made) const {
  const Piece* at = nullptr;
  for (const auto& p : pieces)
    if (p.made <= made) at = &p;
  return at ? at->from + (made - at->made) : made;
}

base::Result<ConstantParams> ConstantsAsParameters(std::string_view statement, const std::set<size_t>& kept,
                                                   bool keepAll) {
  auto tokens = pg::ScanTokens(statement);
  if (!tokens) return base::Fail(tokens.error());
  // The constants take the numbers after the statement's own parameters.
  ConstantParams out;
  bool strings = false;
  for (const auto& t : *tokens) {
    if (t.Is(pg::TokenKind::Param))
      out.firstParam = std::max<size_t>(out.firstParam, std::strtoul(statement.data() + t.start + 1, nullptr, 10) + 1);
    strings = strings || t.Is(pg::TokenKind::SConst) || t.Is(pg::TokenKind::USConst);
  }
  std::string made;
  TextOrigin inner;
  inner.pieces.push_back({0, 0});
  if (strings && !keepAll) {
    // Only string tokens that the parser took as constants are put as
    // parameters (not a UESCAPE's character, say).
    auto parsed = pg::ParseStatements(statement);
    if (!parsed || parsed->size() != 1) return base::Fail("the statement cannot be parsed again");
    StringConstants found;
    FindStringConstants((*parsed)[0].tree, found);
    parsed->clear();  // the tree is done with
    size_t at = 0, index = 0;
    for (const auto& t : *tokens) {
      if (!(t.Is(pg::TokenKind::SConst) || t.Is(pg::TokenKind::USConst)) ||
          !found.at.contains(static_cast<int64_t>(t.start)))
        continue;
      const size_t mine = index++;
      if (kept.contains(mine)) continue;
      auto typed = found.typed.find(static_cast<int64_t>(t.start));
      // The server's own types read nothing but the text.
      if (typed != found.typed.end() && typed->second.builtin) continue;
      const size_t n = out.firstParam + out.constants.size();
      out.constants.push_back(mine);
      size_t from = t.start;
      std::string put = fmt::format(" ${} ", n);
      if (typed != found.typed.end()) {
        from = static_cast<size_t>(typed->second.typeAt);
        if (from < at || from > t.start) return base::Fail("a typed constant's type cannot be found in its text");
        put = fmt::format(" cast(${} as {}) ", n, statement.substr(from, t.start - from));
      }
      made.append(statement, at, from - at);
      inner.pieces.push_back({made.size(), from});
      made.append(put);
      inner.pieces.push_back({made.size(), t.end});
      at = t.end;
    }
    made.append(statement, at);
  } else {
    made = std::string(statement);
  }
  auto preparable = Preparable(made);
  if (!preparable) return base::Fail("its query cannot be found in its text");
  out.text = std::move(preparable->first);
  out.origin = Compose(preparable->second, inner);
  return out;
}

}  // namespace quelt::db::sql
