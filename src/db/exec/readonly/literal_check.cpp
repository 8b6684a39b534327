#include "db/exec/readonly/literal_check.h"

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include <fmt/format.h>

#include "base/utf8.h"
#include "db/exec/readonly/guard_types.h"
#include "db/exec/readonly/transaction_check_conn.h"
#include "db/pg/io.h"
#include "db/pg/sqltext.h"
#include "db/sql/plan.h"

namespace quelt::db {
namespace {

// The rewritten tree is a LOG message as the plan's print is: quieted in
// the server's log in the same way (plan_check.h). Sent as one message
// after the savepoint and the quieting; the PREPARE stands between head
// and tail, on lines of its own.
constexpr std::string_view kTreeHead =
    "set local client_min_messages = log; set local debug_print_rewritten = on; set local debug_pretty_print = off; ";
constexpr std::string_view kTreeTail =
    "\n; set local debug_print_rewritten = off; deallocate quelt_constants; "
    "rollback to savepoint quelt_plan; release savepoint quelt_plan";
// The same, leaving the savepoint and its settings for the plan that
// follows (JudgeTree's keepOpen).
constexpr std::string_view kTreeTailOpen = "\n; set local debug_print_rewritten = off; deallocate quelt_constants";
constexpr std::string_view kUndo = "rollback to savepoint quelt_plan; release savepoint quelt_plan; ";
// The results of the head's statements: the savepoint, the quieting, three
// settings; the PREPARE's follows.
constexpr int kPrepareAfter = 5;

// Whether a notice is the server's print of a statement's rewritten tree
// (not the PREPARE's own, a utility statement, nor a function's RAISE).
bool IsTreePrint(const PGresult* r) {
  const char* sev = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  const char* msg = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* detail = PQresultErrorField(r, PG_DIAG_MESSAGE_DETAIL);
  if (!sev || !msg || !detail || std::strcmp(sev, "LOG") != 0 || std::strcmp(msg, "rewritten parse tree:") != 0 ||
      PQresultErrorField(r, PG_DIAG_CONTEXT))
    return false;
  constexpr std::string_view kQuery = "({QUERY :commandType ";
  std::string_view d = detail;
  return d.starts_with(kQuery) && d.size() > kQuery.size() && d[kQuery.size()] >= '1' && d[kQuery.size()] <= '5';
}

// One PREPARE sent and read: its tree's print, the parameter types, and
// the PREPARE's error (the transaction is then aborted in the savepoint).
struct Attempt {
  std::string tree;
  PgResult error;
  long head = 0;  // the characters of the message before the PREPARE
  bool quietRefused = false;
};

base::Status SendAttempt(const base::Context& ctx, pg::Conn& c, std::string_view lead, int leadResults,
                         bool withCheck, const std::string& prepare, bool keepOpen, Attempt& a,
                         std::optional<base::Error>& checkFailure, size_t checkDone) {
  std::string sql(lead);
  if (withCheck && checkDone == 0) {
    // The run's start: the check begins its transaction.
    sql.append(kBeginReadOnlySQL);
    ++leadResults;
  }
  if (withCheck) sql.append(kReadOnlyCheckSQL).append("; ");
  sql.append("savepoint quelt_plan; ").append(QuietLogSQL(c)).append(kTreeHead);
  a.head = static_cast<long>(base::CountLeadBytes(sql));
  sql.append(prepare).append(keepOpen ? kTreeTailOpen : kTreeTail);
  const int checkAt = withCheck ? leadResults : -1;
  const int quietAt = leadResults + (withCheck ? 1 : 0) + 1;
  const int prepareAt = quietAt - 1 + kPrepareAfter;
  if (auto chk = CheckSQLText(sql); !chk) return base::Fail(chk.error());
  std::string last;
  NoticeTap tap(c, [&](const PGresult* r) {
    if (IsTreePrint(r)) last = PQresultErrorField(r, PG_DIAG_MESSAGE_DETAIL);
  });
  if (!PQsendQuery(c, sql.c_str())) return base::Fail(ConnErrorText(c));
  NoteQueued(c);
  std::optional<base::Error> leadError;
  for (int i = 0;; ++i) {
    auto r = NextResult(ctx, c);
    if (!r) return base::Fail(r.error());
    if (!*r) break;
    const auto status = PQresultStatus(r->get());
    const bool failed = status == PGRES_FATAL_ERROR || status == PGRES_NONFATAL_ERROR || status == PGRES_BAD_RESPONSE;
    if (i == checkAt) {
      if (status == PGRES_TUPLES_OK) {
        if (auto ro = ReadOnlyCheckVerdict(r->get(), checkDone); !ro) checkFailure = ro.error();
      } else {
        checkFailure = ResultError(c, r->get());
      }
      continue;
    }
    if (failed) {
      // Nothing after an error ran; only the PREPARE's is the statement's.
      if (i == prepareAt && !a.error) a.error = std::move(*r);
      else if (!leadError && !a.error) leadError = ResultError(c, r->get());
      continue;
    }
    if (i == quietAt && status == PGRES_TUPLES_OK && PQntuples(r->get()) == 0) a.quietRefused = true;
    if (i == prepareAt) a.tree = std::move(last);
  }
  if (leadError && !checkFailure) return base::Wrap("query tree", *leadError);
  return {};
}

// The parameter a "could not determine data type of parameter $n" names.
size_t IndeterminateParameter(const PGresult* r) {
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const char* msg = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  if (!state || std::strcmp(state, "42P18") != 0 || !msg) return 0;
  const char* dollar = std::strrchr(msg, '$');
  return dollar ? std::strtoul(dollar + 1, nullptr, 10) : 0;
}

// Errors that putting constants as parameters may cause where the text as
// it stands has none: a function or operator not found or not unique for
// an argument of unknown type, a mismatch or coercion refused, a syntax
// error.
bool MayComeOfParameters(const PGresult* r) {
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  if (!state) return true;
  for (const char* s : {"42883", "42725", "42804", "42846", "42601", "42P08", "42P18"})
    if (std::strcmp(state, s) == 0) return true;
  return false;
}

}  // namespace

base::Result<PlanVerdict> JudgeTree(const base::Context& ctx, pg::Conn& c, const PlanRequest& req,
                                    FunctionCatalog& functions, std::optional<size_t> checkDone,
                                    pg::NodeReach* judged, bool keepOpen) {
  PlanVerdict out;
  // What puts the transaction back as it was before the judgement, when a
  // failed PREPARE left it aborted in the savepoint.
  std::string lead;
  auto refuse = [&](std::string_view why) -> base::Result<PlanVerdict> {
    if (!lead.empty()) {
      std::optional<base::Error> err;
      if (auto u = MessageRows(ctx, c, lead, err); !u) return std::unexpected(u.error());
      if (err) return base::Wrap("query tree", *err);
    }
    out.refusal = base::Error(fmt::format("read-only: cannot check this statement: {}", why));
    return std::move(out);
  };
  // A type named with a modifier has the modifier read by the type's own
  // function as soon as the server parses the statement.
  if (req.modifiedTypes && !req.modifiedTypes->empty()) {
    auto modifiers = JudgeTypeModifiers(ctx, c, *req.modifiedTypes);
    if (!modifiers) return std::unexpected(modifiers.error());
    if (*modifiers) {
      out.refusal = std::move(*modifiers);
      return out;
    }
  }
  std::set<size_t> kept;
  bool keepAll = false;
  int leadResults = 0;
  Attempt a;
  sql::ConstantParams params;
  // Each round puts back one constant, or takes the text as it stands.
  for (int round = 0;; ++round) {
    auto made = sql::ConstantsAsParameters(req.planned, kept, keepAll);
    if (!made) return refuse(fmt::format("its constants cannot be put apart: {}", made.error().Message()));
    params = std::move(*made);
    a = Attempt{};
    std::optional<base::Error> checkFailure;
    if (auto st = SendAttempt(ctx, c, lead, leadResults, checkDone && round == 0, params.text, keepOpen, a,
                              checkFailure, checkDone.value_or(0));
        !st)
      return std::unexpected(st.error());
    if (a.quietRefused) out.tellPlanLogged = true;
    if (checkFailure) {
      out.checkFailure = std::move(checkFailure);
      return out;
    }
    if (!a.error) {
      // With keepOpen the savepoint stays: undone on a refusal.
      lead = keepOpen ? std::string(kUndo) : std::string();
      break;
    }
    lead = std::string(kUndo);
    leadResults = 2;
    if (round > static_cast<int>(params.constants.size()) + 1) return refuse("its constants' types cannot be learnt");
    // A constant read into nothing: as it stands.
    const size_t n = IndeterminateParameter(a.error.get());
    if (n >= params.firstParam && n - params.firstParam < params.constants.size()) {
      kept.insert(params.constants[n - params.firstParam]);
      continue;
    }
    if (params.constants.empty()) break;  // the text as it stands failed: its own error
    // Without a type whose input may run what is refused, the text is
    // prepared as it stands.
    std::optional<base::Error> err;
    auto hazard = MessageRows(ctx, c, std::string("rollback to savepoint quelt_plan; ").append(kTypeHazardSQL), err);
    if (!hazard) return std::unexpected(hazard.error());
    if (err || !*hazard) return base::Wrap("type check", err.value_or(base::Error("no answer")));
    lead = "release savepoint quelt_plan; ";
    leadResults = 1;
    if (std::string_view(PQgetvalue(hazard->get(), 0, 0)) != "t") {
      keepAll = true;
      continue;
    }
    if (MayComeOfParameters(a.error.get()))
      return refuse(fmt::format("the types of its constants cannot be learnt: {}",
                                ResultError(c, a.error.get()).Message()));
    break;
  }
  if (a.error) {
    // The statement's own error, its position mapped back into its text.
    const char* pos = PQresultErrorField(a.error.get(), PG_DIAG_STATEMENT_POSITION);
    const long p = pos ? std::strtol(pos, nullptr, 10) : 0;
    if (p > a.head && req.plannedAt != std::string::npos) {
      const size_t byte = base::ByteOffsetOfChar(params.text, static_cast<size_t>(p - a.head));
      const size_t at = std::min(params.origin.From(byte), req.planned.size());
      out.position = static_cast<int64_t>(base::CountLeadBytes(req.planned.substr(0, at)) + 1 +
                                          base::CountLeadBytes(req.text.substr(0, req.plannedAt)));
    }
    // With no constant put apart the text failed as it stands.
    if (params.constants.empty()) out.failAlone = PlanVerdict::FailAlone::Parse;
    // The savepoint stays for the caller to roll back to.
    out.serverError = std::move(a.error);
    return out;
  }
  if (a.tree.empty()) return refuse("the server sent no query tree");
  auto read = pg::ReadNodeDumpReach(a.tree, /*inList=*/true);
  if (!read) return refuse(read.error().Message());
  a.tree = std::string();
  pg::NodeReach reach = std::move(*read);
  // What follows is judged with the savepoint still open (keepOpen): it is
  // undone unless the plan is to follow.
  auto undo = [&]() -> base::Status {
    if (lead.empty()) return {};
    std::optional<base::Error> err;
    if (auto u = MessageRows(ctx, c, lead, err); !u) return std::unexpected(u.error());
    if (err) return base::Wrap("query tree", *err);
    return {};
  };
  if (!req.writesUndone && (reach.commandType != 1 || reach.hasModifyingCTE)) {
    if (auto st = undo(); !st) return std::unexpected(st.error());
    out.refusal = base::Error("read-only: a statement that writes is not allowed");
    return out;
  }
  if (auto st = AddTypeReach(ctx, c, reach); !st) {
    (void)undo();
    return std::unexpected(st.error());
  }
  auto verdict = functions.Judge(ctx, c, reach);
  if (!verdict) {
    (void)undo();
    return base::Fail(verdict.error());
  }
  out.refusal = std::move(*verdict);
  if (out.refusal)
    if (auto st = undo(); !st) return std::unexpected(st.error());
  if (judged) *judged = std::move(reach);
  return out;
}

}  // namespace quelt::db
