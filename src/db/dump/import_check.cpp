// The native import's judgement of a script's statements before they run.
// The import is one transaction, so a statement of the script that ends it
// (or starts another) would commit part of the script and leave the rest to
// fail; and the script is split as the server's scanner reads it with
// standard_conforming_strings on, so a script may not turn that off.
//
// Each statement is sent on its own through the extended protocol, where
// the server refuses a text of several commands: the server runs a
// statement only as the one command judged here. What a statement is comes
// from its parse tree; only statements whose first token can begin one of
// the kinds that matter (transaction control, SET / RESET, COPY) are
// parsed, since no other statement can be one of them.
#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/ascii.h"
#include "db/dump/import.h"
#include "db/pg/parse.h"
#include "db/sql/settings.h"

namespace quelt::db {
namespace {

namespace json = boost::json;
using pg::TokenKind;

bool LeadsWithTransactionWord(const ScriptStatement& st) {
  for (TokenKind k : {TokenKind::Abort, TokenKind::Begin, TokenKind::Commit, TokenKind::End, TokenKind::Prepare,
                      TokenKind::Release, TokenKind::Rollback, TokenKind::Savepoint, TokenKind::Start})
    if (st.Leads(k)) return true;
  return false;
}

std::string_view Str(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

bool True(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_bool() && v->get_bool();
}

// The one statement of st's text, parsed; an error when it does not parse
// as exactly one statement.
base::Result<json::value> ParseOne(const ScriptStatement& st) {
  auto parsed = pg::ParseStatements(st.text);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->size() != 1) return base::Failf("{} statements where one was expected", parsed->size());
  return std::move((*parsed)[0].tree);
}

std::optional<std::string> ControlOf(const ScriptStatement& st, const json::value& tree) {
  if (pg::NodeKind(tree) != "TransactionStmt") return std::nullopt;
  const auto& o = tree.as_object().begin()->value().as_object();
  std::string_view kind = Str(o, "kind");
  bool chain = True(o, "chain");
  if (kind == "TRANS_STMT_BEGIN") return "BEGIN";
  if (kind == "TRANS_STMT_START") return "START TRANSACTION";
  if (kind == "TRANS_STMT_COMMIT") {
    if (st.Leads(TokenKind::End)) return "END";
    return chain ? "COMMIT AND CHAIN" : "COMMIT";
  }
  if (kind == "TRANS_STMT_ROLLBACK") {
    if (st.Leads(TokenKind::Abort)) return "ABORT";
    return chain ? "ROLLBACK AND CHAIN" : "ROLLBACK";
  }
  if (kind == "TRANS_STMT_PREPARE") return "PREPARE TRANSACTION";
  if (kind == "TRANS_STMT_COMMIT_PREPARED") return "COMMIT PREPARED";
  if (kind == "TRANS_STMT_ROLLBACK_PREPARED") return "ROLLBACK PREPARED";
  // Savepoints, and any kind this list does not know, which is refused.
  if (kind == "TRANS_STMT_SAVEPOINT" || kind == "TRANS_STMT_RELEASE" || kind == "TRANS_STMT_ROLLBACK_TO")
    return std::nullopt;
  return std::string(kind.empty() ? "a transaction statement" : kind);
}

// The server looks settings up by their name folded to lower case, quoted
// or not.
bool IsStandardStrings(std::string_view name) { return sql::IsSetting(name, "standard_conforming_strings"); }

// Whether a constant node (A_Const) leaves the setting on: a text the
// server reads as true, or the integer 1. Anything else may turn it off.
bool KeepsOn(const json::value* v) {
  v = sql::Uncast(v);
  const auto* arg = v ? v->if_object() : nullptr;
  const auto* c = arg ? arg->if_contains("A_Const") : nullptr;
  if (!c || !c->is_object()) return false;
  if (const auto* sv = c->as_object().if_contains("sval"); sv && sv->is_object()) {
    const std::string t = base::Lower(Str(sv->as_object(), "sval"));
    for (std::string_view on : {"on", "true", "tru", "tr", "t", "yes", "ye", "y", "1"})
      if (t == on) return true;
    return false;
  }
  if (const auto* iv = c->as_object().if_contains("ival"); iv && iv->is_object()) {
    const auto* n = iv->as_object().if_contains("ival");
    return n && n->is_int64() && n->as_int64() == 1;
  }
  return false;
}

// Whether a SET / RESET may leave standard_conforming_strings off: any
// RESET of it (or of everything), SET ... TO DEFAULT, and any value but on.
bool SetMayTurnStandardStringsOff(const json::value& tree) {
  if (pg::NodeKind(tree) != "VariableSetStmt") return false;
  const auto& o = tree.as_object().begin()->value().as_object();
  std::string_view kind = Str(o, "kind");
  if (kind == "VAR_RESET_ALL") return true;
  if (!IsStandardStrings(Str(o, "name"))) return false;
  if (kind != "VAR_SET_VALUE") return true;
  const auto* args = o.if_contains("args");
  if (!args || !args->is_array() || args->as_array().size() != 1) return true;
  return !KeepsOn(&args->as_array()[0]);
}

// Whether a SET / RESET may change client_encoding: any of it, and RESET
// ALL.
bool SetsClientEncoding(const json::value& tree) {
  if (pg::NodeKind(tree) != "VariableSetStmt") return false;
  const auto& o = tree.as_object().begin()->value().as_object();
  return Str(o, "kind") == "VAR_RESET_ALL" || sql::IsSetting(Str(o, "name"), "client_encoding");
}

// Whether the tree calls set_config anywhere so that it may turn
// standard_conforming_strings off: its setting is that one, or not a
// constant, and its value is not a constant that keeps it on.
bool CallsMayTurnStandardStringsOff(const json::value& tree) {
  return sql::CallsSetConfig(tree, [](const sql::SetConfigArgs& call) {
    auto named = sql::ConstText(call.setting);
    if (named && !IsStandardStrings(*named)) return false;
    return !KeepsOn(call.value);
  });
}

// Whether the text may call set_config: its name written plainly (in any
// letter case), or as a Unicode-escaped identifier (U&"...").
bool MayCallSetConfig(std::string_view text) {
  return sql::HoldsFolded(text, "set_config", '_') || sql::HoldsFolded(text, "u&\"", '&');
}

std::string Where(const ScriptStatement& st) { return fmt::format("statement {} (line {})", st.number, st.line); }

}  // namespace

std::optional<std::string> TransactionControl(const ScriptStatement& st) {
  if (!LeadsWithTransactionWord(st)) return std::nullopt;
  auto tree = ParseOne(st);
  if (!tree) {
    // Transaction control holds no expressions: a statement nested too
    // deeply to parse is something else, which the server judges itself.
    if (tree.error().Is(pg::kNestedTooDeeply)) return std::nullopt;
    // The grammar of a newer server may take it; its first word is what
    // it would be.
    static constexpr std::pair<TokenKind, const char*> kWords[] = {
        {TokenKind::Abort, "ABORT"},       {TokenKind::Begin, "BEGIN"},       {TokenKind::Commit, "COMMIT"},
        {TokenKind::End, "END"},           {TokenKind::Prepare, "PREPARE"},   {TokenKind::Release, "RELEASE"},
        {TokenKind::Rollback, "ROLLBACK"}, {TokenKind::Savepoint, "SAVEPOINT"}, {TokenKind::Start, "START"}};
    for (const auto& [k, w] : kWords)
      if (st.Leads(k)) return std::string(w);
    return std::nullopt;
  }
  return ControlOf(st, *tree);
}

base::Result<ImportStep> JudgeStatement(const ScriptStatement& st) {
  ImportStep step;
  const bool copy = st.Leads(TokenKind::Copy);
  const bool setting = st.Leads(TokenKind::Set) || st.Leads(TokenKind::Reset);
  const bool calls = MayCallSetConfig(st.text);
  if (!copy && !setting && !calls && !LeadsWithTransactionWord(st)) return step;
  auto tree = ParseOne(st);
  // Neither transaction control nor SET / RESET holds expressions: a
  // statement nested too deeply to parse is neither and goes to the server
  // as it is, which refuses it or runs it. A COPY's tree says whether data
  // follows it in the script, so one that cannot be read stops the import.
  if (!tree && !copy && tree.error().Is(pg::kNestedTooDeeply)) return step;
  if (!tree) return base::Wrap(Where(st) + ": cannot check this statement", tree.error());
  if (auto what = ControlOf(st, *tree))
    return base::Failf(
        "{}: {} is not allowed in an import: the whole script runs as one transaction, which the script must not "
        "end or begin itself (savepoints are allowed)",
        Where(st), *what);
  if (SetMayTurnStandardStringsOff(*tree) || (calls && CallsMayTurnStandardStringsOff(*tree)))
    return base::Failf(
        "{}: a script that turns standard_conforming_strings off (or resets it) cannot be imported: the import "
        "reads the script with standard strings, as PostgreSQL's own dumps write it",
        Where(st));
  // The server reads a message whole in the encoding it arrives in: what
  // follows a change of client_encoding (a dump in another encoding says so
  // at its head) goes in a message after it.
  if ((setting && SetsClientEncoding(*tree)) ||
      (calls && sql::CallsSetConfig(*tree, [](const sql::SetConfigArgs& call) {
         auto named = sql::ConstText(call.setting);
         return !named || sql::IsSetting(*named, "client_encoding");
       })))
    step.alone = true;
  if (copy && pg::NodeKind(*tree) == "CopyStmt") {
    const auto& o = tree->as_object().begin()->value().as_object();
    step.alone = true;
    step.copyFromStdin = True(o, "is_from") && !o.contains("filename") && !True(o, "is_program");
  }
  return step;
}

base::Status CheckScript(const base::Context& ctx, ScriptReader& r) {
  ScriptSplitter splitter(r);
  std::string sink(64 * 1024, '\0');
  for (;;) {
    auto next = splitter.Next();
    if (!next) return std::unexpected(next.error());
    if (!*next) return {};
    if (ctx.Done()) return base::Fail(ctx.Err());
    auto step = JudgeStatement(**next);
    if (!step) return std::unexpected(step.error());
    if (step->copyFromStdin) {
      CopyReader data(r);
      for (;;) {
        auto n = data.Read(sink.data(), sink.size());
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        if (ctx.Done()) return base::Fail(ctx.Err());
      }
    }
  }
}

}  // namespace quelt::db
