/*
 * Checks that a SQL text can run read-only and cuts it into the statements to run, refusing
 * whatever it does not recognise. Each statement's parse tree goes through a Judge, which either
 * refuses it or collects in a Judged the functions, operators and earlier prepared statements it
 * uses. The server is asked only after the whole text has parsed: first for the text of those
 * prepared statements, which is judged in turn, then for the catalogue's verdict on the collected
 * calls in one lookup. A last pass in statement order turns the verdicts into a refusal or the
 * finished list. The first refusal wins throughout, and once one is set the rest of the tree and
 * the later statements are not judged.
 */
#include "db/session/sqlguard.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <set>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/ascii.h"
#include "db/pg/io.h"
#include "db/pg/parse.h"

namespace quelt::db {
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

// Settings that set_config may not change: the transaction's own, and those
// that change how the server reads the next statement's text.
constexpr std::string_view kGuardedSettings[] = {
    "transaction_read_only",  "default_transaction_read_only", "transaction_isolation",
    "default_transaction_isolation", "transaction_deferrable", "default_transaction_deferrable",
    "standard_conforming_strings", "client_encoding",
};

// Table sampling methods of the core and of tsm_system_rows/tsm_system_time.
constexpr std::string_view kSampleMethods[] = {"bernoulli", "system", "system_rows", "system_time"};

template <typename List>
bool Has(const List& list, std::string_view s) {
  return std::find(std::begin(list), std::end(list), s) != std::end(list);
}

// The statement kind as its command reads ("CreateFunctionStmt" -> "CREATE
// FUNCTION"), with the names that do not follow the node's.
std::string KindName(std::string_view kind, const json::object& body) {
  // Names the general rule below would get wrong: CreateStmt would read "CREATE" and ViewStmt
  // "VIEW". The array size must match the number of entries, since a larger one would leave empty
  // pairs at the end.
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
  // VACUUM and ANALYZE share one node and differ only in this flag; a missing flag reads as
  // ANALYZE.
  if (kind == "VacuumStmt") {
    const auto* v = body.if_contains("is_vacuumcmd");
    return v && v->is_bool() && v->as_bool() ? "VACUUM" : "ANALYZE";
  }
  for (const auto& [k, name] : kNames)
    if (k == kind) return std::string(name);
  // General rule: drop the "Stmt" suffix and put a space before each later capital, so
  // "AlterTableStmt" becomes "ALTER TABLE" and "InsertStmt" becomes "INSERT".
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

// A missing field and one that is not a string both read as "". The view points into the tree, so
// it must not outlive it.
std::string_view StringField(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string_view(v->as_string()) : std::string_view();
}

// An absent flag counts as false, as does a value of another type.
bool BoolField(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_bool() && v->as_bool();
}

// The names of a list of String nodes (a qualified name), or nullopt when
// an element is something else.
std::optional<std::vector<std::string>> Names(const json::value* list) {
  // An empty array gives an empty vector, not nullopt, so callers test for both before they take
  // the last name.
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
  // The text sits two levels down, as in {"A_Const": {"sval": {"sval": "x"}}}. A number, a cast
  // such as 'x'::text or a parameter gives nullopt, while an inner object without its text gives
  // "".
  if (pg::NodeKind(node) != "A_Const") return std::nullopt;
  const auto* sval = Object(node.as_object().at("A_Const").as_object().if_contains("sval"));
  if (!sval) return std::nullopt;
  return std::string(StringField(*sval, "sval"));
}

// Whether a transaction option list (BEGIN, SET TRANSACTION) makes it
// read-write: transaction_read_only given as anything but 1.
bool MakesReadWrite(const json::value* options) {
  // No options means the mode is left as it is. One offending entry is enough, even when another
  // entry of the same list says READ ONLY.
  if (!options || !options->is_array()) return false;
  for (const auto& o : options->as_array()) {
    if (pg::NodeKind(o) != "DefElem") continue;
    const auto& d = o.as_object().at("DefElem").as_object();
    if (StringField(d, "defname") != "transaction_read_only") continue;
    const auto* arg = d.if_contains("arg");
    if (!arg || pg::NodeKind(*arg) != "A_Const") return true;
    const auto* ival = Object(arg->as_object().at("A_Const").as_object().if_contains("ival"));
    const auto* v = ival ? ival->if_contains("ival") : nullptr;
    // Only an explicit integer 1 counts as read-only. A missing value is treated like 0, so an
    // empty ival object makes the result true.
    if (!v || !v->is_int64() || v->as_int64() != 1) return true;
  }
  return false;
}

// What judging one statement found.
struct Judged {
  // The first reason found; later ones do not replace it.
  std::optional<base::Error> refusal;
  std::vector<CalledName> calls;
  std::vector<std::string> executes;  // prepared statements run that this text did not prepare
  // Set for transaction statements other than BEGIN, START and the savepoint ones. It is no
  // refusal: it is handed to the caller with the statement.
  bool endsTransaction = false;
};

// Judges one statement's tree, collecting the functions and operators it
// calls for the catalogue's verdict.
class Judge {
 public:
  // Both references must outlive the Judge. The prepared set is shared by the judges of one text,
  // which is how an EXECUTE recognises a PREPARE from an earlier statement.
  Judge(Judged& out, std::set<std::string>& prepared) : out_(out), prepared_(prepared) {}

  // Works as a list of what is permitted: a kind that matches no branch falls through to the final
  // Refuse, so a new statement kind stays refused until a branch is added for it.
  void Statement(const json::value& node) {
    std::string_view kind = pg::NodeKind(node);
    if (kind.empty()) return Unchecked("unexpected statement node");
    const auto& body = node.as_object().at(kind);
    if (!body.is_object()) return Unchecked("unexpected statement node");
    const auto& o = body.as_object();
    if (kind == "SelectStmt") return Walk(node);
    if (kind == "ExplainStmt") return Inner(o.if_contains("query"));
    if (kind == "CopyStmt") return Copy(o);
    if (kind == "DeclareCursorStmt") return Inner(o.if_contains("query"));
    // The query is judged here, at its PREPARE, so a later EXECUTE of this name in the same text
    // needs no lookup on the server, which does not know the statement yet.
    if (kind == "PrepareStmt") {
      Inner(o.if_contains("query"));
      prepared_.insert(std::string(StringField(o, "name")));
      return;
    }
    if (kind == "ExecuteStmt") return Execute(o);
    if (kind == "DeallocateStmt" || kind == "FetchStmt" || kind == "ClosePortalStmt" ||
        kind == "VariableShowStmt")
      return;
    if (kind == "VariableSetStmt") return Set(o);
    if (kind == "TransactionStmt") return Transaction(o);
    Refuse(KindName(kind, o));
  }

 private:
  // For what is recognised and forbidden; Unchecked is for what cannot be understood. Both keep an
  // earlier refusal.
  void Refuse(std::string what) {
    if (!out_.refusal) out_.refusal = base::Error(fmt::format("read-only: {} is not allowed", what));
  }
  void Unchecked(std::string reason) {
    if (!out_.refusal)
      out_.refusal = base::Error(fmt::format("read-only: cannot check this statement: {}", reason));
  }

  // The statement inside EXPLAIN, COPY, DECLARE and PREPARE.
  void Inner(const json::value* node) {
    // Only SELECT and EXECUTE may stand inside another statement. EXPLAIN ANALYZE really runs its
    // statement, so EXPLAIN of a DELETE is refused as "DELETE".
    if (!node) return Unchecked("statement without its query");
    std::string_view kind = pg::NodeKind(*node);
    if (kind == "SelectStmt") return Walk(*node);
    if (kind == "ExecuteStmt") return Execute(node->as_object().at(kind).as_object());
    if (kind.empty()) return Unchecked("unexpected statement node");
    const auto& body = node->as_object().at(kind);
    Refuse(KindName(kind, body.is_object() ? body.as_object() : json::object()));
  }

  // Programs and server files are refused in both directions, because a read-only transaction does
  // not stop the server from running a program or writing a file. What remains is COPY ... TO
  // STDOUT: with a query, that query is judged; with a plain table there is nothing more to look
  // at.
  void Copy(const json::object& o) {
    const bool from = BoolField(o, "is_from");
    if (BoolField(o, "is_program")) return Refuse(from ? "COPY ... FROM PROGRAM" : "COPY ... TO PROGRAM");
    if (o.contains("filename")) return Refuse(from ? "COPY ... FROM a server file" : "COPY ... TO a server file");
    if (from) return Refuse("COPY ... FROM STDIN");
    if (const auto* q = o.if_contains("query")) Inner(q);
  }

  // The parameters are expressions the server evaluates, so functions called in them count too. A
  // name this text did not prepare is left for GuardReadOnly to look up.
  void Execute(const json::object& o) {
    if (const auto* params = o.if_contains("params")) Walk(*params);
    std::string name(StringField(o, "name"));
    if (!prepared_.contains(name)) out_.executes.push_back(name);
  }

  void Set(const json::object& o) {
    std::string_view name = StringField(o, "name");
    // This setting decides whether a backslash in a plain string literal is an escape. Changing it
    // midway would let the server read later statements differently from the parser that has
    // already cut and judged them.
    if (name == "standard_conforming_strings") return Refuse("SET standard_conforming_strings");
    // The multi form carries a transaction option list, as SET TRANSACTION and SET SESSION
    // CHARACTERISTICS do.
    if (StringField(o, "kind") == "VAR_SET_MULTI" && MakesReadWrite(o.if_contains("args")))
      return Refuse("SET TRANSACTION READ WRITE");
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
    // What is left, such as COMMIT and ROLLBACK, is allowed but flagged, as the transaction the
    // statements run in is over after it.
    out_.endsTransaction = true;
  }

  // Any part of a query's tree.
  void Walk(const json::value& v) {
    // Makes a refusal end the whole recursion, since each further call returns at once.
    if (out_.refusal) return;
    if (v.is_array()) {
      for (const auto& item : v.as_array()) Walk(item);
      return;
    }
    if (!v.is_object()) return;
    const auto& o = v.as_object();
    // A node is wrapped in an object whose single key is its capitalised kind, as in {"FuncCall":
    // {...}}; field names start in lower case. Objects that do not look like this are plain groups
    // of fields, walked below.
    if (o.size() == 1 && !o.begin()->key().empty() &&
        std::isupper(static_cast<unsigned char>(o.begin()->key()[0]))) {
      return Node(o.begin()->key(), o.begin()->value());
    }
    for (const auto& [key, value] : o) {
      // The target of SELECT INTO appears as a field and not as a wrapped node, so the node list
      // would not catch it.
      if (key == "intoClause") return Refuse("SELECT INTO");
      Walk(value);
    }
  }

  void Node(std::string_view kind, const json::value& body) {
    // Handled ahead of the list so that subqueries and the queries of a WITH clause are walked
    // like the outer one.
    if (kind == "SelectStmt") return Walk(body);
    if (kind == "LockingClause") return Refuse("SELECT ... FOR UPDATE/SHARE");
    if (!Has(kQueryNodes, kind)) {
      // A statement nested in a query, such as WITH x AS (INSERT ...), is reported by its command
      // name, here "INSERT".
      if (kind.ends_with("Stmt"))
        return Refuse(KindName(kind, body.is_object() ? body.as_object() : json::object()));
      return Unchecked(fmt::format("unknown node {}", kind));
    }
    if (!body.is_object()) return Walk(body);
    const auto& o = body.as_object();
    if (kind == "FuncCall") Call(o);
    if (kind == "A_Expr") Operator(o);
    if (kind == "RangeTableSample") Sample(o);
    // ORDER BY ... USING op, and x op ANY (subquery).
    if (kind == "SortBy") OperatorNamed(o.if_contains("useOp"));
    if (kind == "SubLink") OperatorNamed(o.if_contains("operName"));
    // The arguments are walked even when the node itself was recorded, so in lower(f(x)) both
    // lower and f are collected.
    Walk(body);
  }

  // Keeps the last name and the one before it as schema: pg_catalog.lower gives schema pg_catalog
  // and name lower, and an unqualified call leaves the schema unset. The verdict comes later, from
  // the catalogue.
  void Call(const json::object& o) {
    auto names = Names(o.if_contains("funcname"));
    if (!names || names->empty()) return Unchecked("function call without a name");
    CalledName n;
    n.name = names->back();
    if (names->size() >= 2) n.schema = (*names)[names->size() - 2];
    // The setting must be a string constant in first place, since a computed name is known only
    // when the query runs; a cast or a named argument is therefore refused as well. Setting names
    // ignore case, hence the lowering: 'Client_Encoding' matches client_encoding. With another
    // setting the call still goes to the catalogue.
    if (n.name == "set_config") {
      const auto* args = o.if_contains("args");
      std::optional<std::string> setting;
      if (args && args->is_array() && !args->as_array().empty())
        setting = ConstantText(args->as_array()[0]);
      const std::string lower = base::Lower(setting.value_or(""));
      if (!setting || Has(kGuardedSettings, lower)) return Refuse("function set_config");
    }
    out_.calls.push_back(std::move(n));
  }

  void Operator(const json::object& o) {
    auto names = Names(o.if_contains("name"));
    if (!names || names->empty()) return Unchecked("operator without a name");
    std::string_view kind = StringField(o, "kind");
    // The tree names this construct by its keyword, which is no operator to look up, so
    // comparisons are recorded in its place: x BETWEEN 1 AND 5 gives >= and <=.
    if (kind.starts_with("AEXPR_BETWEEN") || kind.starts_with("AEXPR_NOT_BETWEEN")) {
      out_.calls.push_back({"", ">=", true});
      out_.calls.push_back({"", "<=", true});
      return;
    }
    out_.calls.push_back({"", names->back(), true});
  }

  void OperatorNamed(const json::value* list) {
    // A plain ORDER BY or an EXISTS subquery names no operator, which is no error.
    if (!list) return;
    auto names = Names(list);
    if (!names || names->empty()) return Unchecked("operator without a name");
    out_.calls.push_back({"", names->back(), true});
  }

  // A sampling method is a function on the server that extensions can add, so only the known names
  // pass; a schema before the name is not looked at.
  void Sample(const json::object& o) {
    auto names = Names(o.if_contains("method"));
    if (!names || names->empty() || !Has(kSampleMethods, names->back()))
      Refuse(fmt::format("TABLESAMPLE {}", names && !names->empty() ? names->back() : ""));
  }

  Judged& out_;
  std::set<std::string>& prepared_;
};

// The text of a statement prepared earlier on c, as the server keeps it, or
// "" when there is none of that name.
base::Result<std::string> PreparedText(const base::Context& ctx, PGconn* c, const std::string& name) {
  // Prepared statements belong to one connection, so this must run on the connection that will run
  // the EXECUTE. The pg_catalog prefix keeps the search path from leading to another relation.
  auto r = Exec(ctx, c, "select statement from pg_catalog.pg_prepared_statements where name = $1",
                Params{name});
  if (!r) return base::Wrap("prepared statement lookup", r.error());
  if (PQntuples(r->get()) < 1 || PQgetisnull(r->get(), 0, 0)) return std::string();
  return std::string(PQgetvalue(r->get(), 0, 0));
}

// Judges the statement an EXECUTE runs, prepared before this text: by SQL
// PREPARE (its text is that PREPARE) or through the protocol (its text is
// the statement).
void JudgePrepared(const std::string& name, const std::string& text, Judged& out) {
  // The kept text may hold several statements, so the PREPARE is looked for by name, the last
  // match winning. Without a match, a text of exactly one statement that is not itself a PREPARE
  // is taken as the query. Anything else, a text that does not parse included, is refused as
  // unreadable.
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
  // With an empty set, an EXECUTE inside the prepared statement ends up in inner.executes and is
  // refused below, so no chain of lookups can arise.
  std::set<std::string> none;
  Judged inner;
  Judge j(inner, none);
  // Wrapping the query as if under EXPLAIN sends it through Inner, which lets only SELECT and
  // EXECUTE pass, where Statement alone would also accept SET or COMMIT.
  j.Statement(json::value{{"ExplainStmt", {{"query", *query}}}});
  if (!inner.executes.empty() && !inner.refusal)
    inner.refusal = base::Error("read-only: cannot check this statement: nested EXECUTE");
  if (inner.refusal && !out.refusal) out.refusal = inner.refusal;
  // The calls join those of the EXECUTE itself, so the catalogue judges them under that
  // statement's index.
  out.calls.insert(out.calls.end(), inner.calls.begin(), inner.calls.end());
}

}  // namespace

// Gives all statements in order or fails with the first refusal, so nothing of the text is handed
// out when a part of it is refused. On a refusal *refused is the index of the statement; it stays
// 0 when the text does not parse.
base::Result<std::vector<GuardedStatement>> GuardReadOnly(const base::Context& ctx, PGconn* c,
                                                          std::string_view sql,
                                                          FunctionCatalog& functions,
                                                          size_t* refused) {
  if (refused) *refused = 0;
  // Statement by statement as the parser hands them over (one tree at a
  // time): its range, and what judging it found when it found anything (a
  // call, an EXECUTE, a refusal, the end of the transaction), so that a long
  // text of plain statements keeps little more than their ranges.
  constexpr size_t kNothing = SIZE_MAX;
  struct Cut {
    pg::StatementRange range;
    size_t judged = kNothing;  // its index in judged
  };
  std::vector<Cut> cuts;
  std::vector<Judged> judged;
  std::set<std::string> prepared;
  bool judging = true;
  auto parsed = pg::ForEachStatement(sql, [&](pg::ParsedStatement&& st) -> base::Status {
    // Later statements never run after a refusal, but a text that does not
    // parse is still refused as a whole.
    if (!judging) return {};
    Judged found;
    Judge(found, prepared).Statement(st.tree);
    Cut cut{{st.offset, st.length}};
    if (found.refusal || !found.calls.empty() || !found.executes.empty() || found.endsTransaction) {
      // The refused statement is still added to cuts, so the last pass reaches it and reports its
      // index.
      judging = !found.refusal;
      cut.judged = judged.size();
      judged.push_back(std::move(found));
    }
    cuts.push_back(cut);
    return {};
  });
  // A parse error takes precedence over a refusal already found, because the judged statements are
  // looked at only after this.
  if (!parsed) return base::Failf("read-only: cannot check this statement: {}", parsed.error().Message());

  std::vector<CalledName> all;
  for (auto& j : judged) {
    // Entries after a refusal need no lookup, as the last pass returns before it gets to them. The
    // calls of earlier statements are still checked, since one of those may be refused first.
    if (j.refusal) break;
    for (const auto& name : j.executes) {
      auto text = PreparedText(ctx, c, name);
      if (!text) {
        j.refusal = base::Error(fmt::format("read-only: cannot check this statement: {}",
                                            text.error().Message()));
        break;
      }
      // An empty text means the server has no statement of that name, so there is nothing to
      // judge; running such an EXECUTE is an error on the server.
      if (!text->empty()) JudgePrepared(name, *text, j);
    }
    if (j.refusal) break;
    all.insert(all.end(), j.calls.begin(), j.calls.end());
  }
  // The error is held back because it concerns only statements that call something: a text without
  // calls still passes when the lookup fails.
  std::optional<base::Error> lookupError;
  if (auto st = functions.Lookup(ctx, c, all); !st) lookupError = st.error();

  std::vector<GuardedStatement> out;
  out.reserve(cuts.size());
  Judged plain;  // what a statement that calls nothing is found to do
  for (size_t i = 0; i < cuts.size(); ++i) {
    // Statements without findings share one empty Judged. The reference can be written through,
    // but both assignments below need a call in the list, so the shared one stays unchanged.
    auto& j = cuts[i].judged == kNothing ? plain : judged[cuts[i].judged];
    if (!j.refusal && !j.calls.empty() && lookupError)
      j.refusal = base::Error(
          fmt::format("read-only: cannot check this statement: {}", lookupError->Message()));
    if (!j.refusal)
      for (const auto& call : j.calls)
        if (!functions.Allowed(call)) {
          j.refusal = base::Error(fmt::format("read-only: {} {} is not allowed",
                                              call.isOperator ? "operator" : "function", call.name));
          break;
        }
    if (j.refusal) {
      // Statements before this one passed each check. With three statements whose second calls a
      // function that is not allowed, *refused becomes 1.
      if (refused) *refused = i;
      return base::Fail(*j.refusal);
    }
    const auto& p = cuts[i].range;
    // The text is copied out of sql by its byte range, so the result does not depend on the
    // caller's buffer.
    out.push_back({std::string(sql.substr(p.offset, p.length)), j.endsTransaction});
  }
  return out;
}

}  // namespace quelt::db
