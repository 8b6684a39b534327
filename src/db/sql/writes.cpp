// What a statement writes, on its parse tree: a statement is a write unless
// it is known to change nothing outside the session, and every part of its
// tree counts (a data-modifying WITH, a function called anywhere).
#include <algorithm>
#include <cctype>

#include <boost/json.hpp>

#include "base/ascii.h"
#include "db/pg/parse.h"
#include "db/sql/builtins.h"
#include "db/sql/plan.h"
#include "db/sql/rules.h"

namespace quelt::db::sql {
namespace {

namespace json = boost::json;

// The enumerators' numeric order serves as their order of severity: None, then Write, then
// Unscoped.
WriteClass Worse(WriteClass a, WriteClass b) { return static_cast<int>(b) > static_cast<int>(a) ? b : a; }

const json::object* Body(const json::value& node, std::string_view kind) {
  const auto& b = node.as_object().at(kind);
  return b.is_object() ? &b.as_object() : nullptr;
}

// The string values of a list of String nodes (a qualified name); empty
// when an element is something else.
std::vector<std::string_view> Names(const json::value* list) {
  std::vector<std::string_view> out;
  if (!list || !list->is_array()) return out;
  for (const auto& item : list->as_array()) {
    if (pg::NodeKind(item) != "String") return {};
    const auto* s = Body(item, "String");
    out.push_back(s ? StringField(*s, "sval") : std::string_view());
  }
  return out;
}

// Settings whose change is a change of who the session is.
bool IdentitySetting(std::string_view name) {
  const std::string lower = base::Lower(name);
  return lower == "role" || lower == "session_authorization";
}

// A function call known to change nothing: a built-in that only reads,
// named bare or in pg_catalog; set_config of anything but the session's
// identity.
bool ReadingCall(const json::object& call) {
  auto names = Names(call.if_contains("funcname"));
  // What is not recognised counts as writing: lower(x) and pg_catalog.lower(x) go on to the check
  // of built-ins, while app.lower(x) and a three-part name stop here.
  if (names.empty() || names.size() > 2) return false;
  if (names.size() == 2 && names[0] != "pg_catalog") return false;
  if (!AllowedBuiltin(names.back())) return false;
  if (names.back() != "set_config") return true;
  const auto* args = call.if_contains("args");
  if (!args || !args->is_array() || args->as_array().empty()) return false;
  const auto& first = args->as_array()[0];
  // The setting has to be a bare constant to be judged. set_config('role', ...) is refused for its
  // name; a cast, a named argument or a column is refused because its value is not read here.
  if (pg::NodeKind(first) != "A_Const") return false;
  const auto* c = Body(first, "A_Const");
  const auto* sval = c ? c->if_contains("sval") : nullptr;
  if (!sval || !sval->is_object()) return false;
  return !IdentitySetting(StringField(sval->as_object(), "sval"));
}

// Whether an EXPLAIN's options run the statement (ANALYZE not set to false).
bool Analyzes(const json::object& explain) {
  const auto* options = explain.if_contains("options");
  if (!options || !options->is_array()) return false;
  for (const auto& o : options->as_array()) {
    if (pg::NodeKind(o) != "DefElem") continue;
    const auto* d = Body(o, "DefElem");
    if (!d || base::Lower(StringField(*d, "defname")) != "analyze") continue;
    const auto* arg = d->if_contains("arg");
    if (!arg) return true;
    std::string value;
    if (pg::NodeKind(*arg) == "String") {
      if (const auto* s = Body(*arg, "String")) value = base::Lower(StringField(*s, "sval"));
    } else if (pg::NodeKind(*arg) == "A_Const") {
      const auto* c = Body(*arg, "A_Const");
      if (const auto* b = c ? c->if_contains("boolval") : nullptr; b && b->is_object())
        value = BoolField(b->as_object(), "boolval") ? "true" : "false";
      else if (const auto* s = c ? c->if_contains("sval") : nullptr; s && s->is_object())
        value = base::Lower(StringField(s->as_object(), "sval"));
      else if (const auto* i = c ? c->if_contains("ival") : nullptr; i && i->is_object())
        value = i->as_object().contains("ival") ? "1" : "0";
    } else if (pg::NodeKind(*arg) == "Boolean") {
      if (const auto* b = Body(*arg, "Boolean")) value = BoolField(*b, "boolval") ? "true" : "false";
    }
    // A value of a kind not read above is empty and counts as on. One that is off does not end the
    // loop, so (ANALYZE off, ANALYZE on) still counts as running.
    if (value != "false" && value != "off" && value != "0" && value != "no") return true;
  }
  return false;
}

// Walks a statement's tree for what it writes.
class Walker {
 public:
  explicit Walker(std::map<std::string, WriteClass>& prepared) : prepared_(prepared) {}

  WriteFacts Statement(const json::value& node) {
    std::string_view kind = pg::NodeKind(node);
    const json::object* o = kind.empty() ? nullptr : Body(node, kind);
    if (!o) {
      Raise(WriteClass::Write);
      return out_;
    }
    // DO and CALL belong here because the code they run is not spelled out in this tree and may
    // change the schema.
    if (kind.starts_with("Create") || kind.starts_with("Alter") || kind.starts_with("Drop") ||
        kind == "RenameStmt" || kind == "ViewStmt" || kind == "IndexStmt" || kind == "RuleStmt" ||
        kind == "CompositeTypeStmt" || kind == "DefineStmt" || kind == "ImportForeignSchemaStmt" ||
        kind == "DoStmt" || kind == "CallStmt" || kind == "CommentStmt")
      out_.changesSchema = true;
    if (kind == "SelectStmt") {
      Walk(node);
    } else if (kind == "ExplainStmt") {
      // Plain EXPLAIN only plans, so even a DELETE under it stays None.
      if (Analyzes(*o)) Inner(o->if_contains("query"));
    } else if (kind == "CopyStmt") {
      // COPY FROM fills a table, a program runs on the server, and a file name writes a file
      // there. What is left is COPY TO STDOUT, which writes only what its query does; a plain
      // table has no query and stays None.
      if (BoolField(*o, "is_from") || BoolField(*o, "is_program") || o->contains("filename"))
        Raise(WriteClass::Write);
      else if (const auto* q = o->if_contains("query"))
        Inner(q);
    } else if (kind == "DeclareCursorStmt") {
      Inner(o->if_contains("query"));
    } else if (kind == "PrepareStmt") {
      // Preparing runs nothing; executing it writes what it would.
      std::map<std::string, WriteClass> none;
      // A second Walker keeps the inner statement's writes out of out_. PREPARE p AS DELETE FROM t
      // gives None itself and stores Unscoped under p, to which a later EXECUTE p is raised. A
      // name prepared again takes the new class.
      Walker inner(none);
      WriteFacts facts = inner.Inner(o->if_contains("query"));
      prepared_[std::string(StringField(*o, "name"))] = facts.writes;
    } else if (kind == "ExecuteStmt") {
      auto it = prepared_.find(std::string(StringField(*o, "name")));
      // A name not in the map may have been prepared earlier in the session, so it counts as
      // Write. The arguments are walked too, since they can call functions.
      Raise(it == prepared_.end() ? WriteClass::Write : it->second);
      if (const auto* params = o->if_contains("params")) Walk(*params);
    } else if (kind == "VariableSetStmt") {
      if (IdentitySetting(StringField(*o, "name")) && StringField(*o, "kind") != "VAR_RESET")
        Raise(WriteClass::Write);
    } else if (kind == "TransactionStmt") {
      std::string_view k = StringField(*o, "kind");
      // These act on a transaction that outlives the session; BEGIN, COMMIT and ROLLBACK stay
      // None.
      if (k == "TRANS_STMT_PREPARE" || k == "TRANS_STMT_COMMIT_PREPARED" || k == "TRANS_STMT_ROLLBACK_PREPARED")
        Raise(WriteClass::Write);
    } else if (kind == "VariableShowStmt" || kind == "FetchStmt" || kind == "ClosePortalStmt" ||
               kind == "DeallocateStmt" || kind == "ListenStmt" || kind == "UnlistenStmt" ||
               kind == "DiscardStmt") {
      // Nothing outside the session.
    } else if (kind == "TruncateStmt") {
      Raise(WriteClass::Unscoped);
    } else {
      // DML at the top, DDL and everything else.
      Walk(node);
      // Raise never lowers the class, so this is a floor: DELETE FROM t was made Unscoped by the
      // walk and stays so.
      Raise(WriteClass::Write);
    }
    return out_;
  }

 private:
  void Raise(WriteClass c) { out_.writes = Worse(out_.writes, c); }

  // The statement inside EXPLAIN ANALYZE, COPY, DECLARE and PREPARE.
  WriteFacts Inner(const json::value* node) {
    if (!node || pg::NodeKind(*node).empty()) {
      Raise(WriteClass::Write);
      return out_;
    }
    Walk(*node);
    if (pg::NodeKind(*node) != "SelectStmt") Raise(WriteClass::Write);
    return out_;
  }

  void Walk(const json::value& v) {
    // Both facts are at their highest, so the rest of the tree cannot change them.
    if (out_.writes == WriteClass::Unscoped && out_.changesSchema) return;
    if (v.is_array()) {
      for (const auto& item : v.as_array()) Walk(item);
      return;
    }
    if (!v.is_object()) return;
    const auto& o = v.as_object();
    // Tells a node's wrapper, such as {"FuncCall": {...}}, from a body with lower-case field
    // names: one key, starting with a capital. The cast is needed because isupper is undefined for
    // negative chars.
    if (o.size() == 1 && !o.begin()->key().empty() && std::isupper(static_cast<unsigned char>(o.begin()->key()[0])))
      return Node(o.begin()->key(), o.begin()->value());
    for (const auto& [key, value] : o) {
      // SELECT ... INTO makes a table. The clause is a plain field without a capitalised wrapper,
      // so Node would not see it.
      if (key == "intoClause") {
        Raise(WriteClass::Write);
        out_.changesSchema = true;
      }
      Walk(value);
    }
  }

  void Node(std::string_view kind, const json::value& body) {
    if (kind == "UpdateStmt" || kind == "DeleteStmt") {
      const bool scoped = body.is_object() && body.as_object().contains("whereClause");
      Raise(scoped ? WriteClass::Write : WriteClass::Unscoped);
    } else if (kind == "InsertStmt" || kind == "MergeStmt" || kind == "LockingClause") {
      // FOR UPDATE and its kin lock rows against other sessions, so a SELECT with such a clause is
      // a write.
      Raise(WriteClass::Write);
    } else if (kind == "FuncCall") {
      if (!body.is_object() || !ReadingCall(body.as_object())) Raise(WriteClass::Write);
    } else if (kind.ends_with("Stmt") && kind != "SelectStmt") {
      Raise(WriteClass::Write);
    }
    // The body is walked whatever was raised: in WITH d AS (DELETE FROM t RETURNING *) INSERT INTO
    // u SELECT * FROM d, the INSERT gives Write and the DELETE inside it then Unscoped.
    Walk(body);
  }

  std::map<std::string, WriteClass>& prepared_;
  WriteFacts out_;
};

}  // namespace

// The statements of one text have to come in their order and with the same map, or an EXECUTE does
// not find its PREPARE and counts as Write.
WriteFacts JudgeWrites(const json::value& tree, std::map<std::string, WriteClass>& prepared) {
  return Walker(prepared).Statement(tree);
}

bool ExplainRuns(std::string_view statement) {
  auto parsed = pg::ParseStatements(statement);
  // Text that does not parse, or that holds more than one statement, gives false.
  if (!parsed || parsed->size() != 1 || pg::NodeKind((*parsed)[0].tree) != "ExplainStmt") return false;
  const auto* o = Body((*parsed)[0].tree, "ExplainStmt");
  return o && Analyzes(*o);
}

}  // namespace quelt::db::sql
