#include "db/session/readonly.h"

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "db/pg/io.h"
#include "db/session/plan_check.h"
#include "db/session/sqlguard.h"
#include "db/pg/sqltext.h"

namespace quelt::db {

// Asks whether the open transaction is still read-only. Being a query, it
// also takes the transaction's first snapshot, after which PostgreSQL
// refuses `set transaction read write` in it. It runs after `begin read
// only` and again after every statement: a statement such as `reset
// transaction_read_only` (which PostgreSQL 15 accepts even after the first
// snapshot) or `commit and chain` (a fresh transaction whose mode is not
// fixed yet) is caught before anything else runs. The client encoding is
// asked too: in another encoding (SJIS, for one) the server would read the
// bytes of the next statement differently from the check that passed them;
// so is standard_conforming_strings, without which backslashes in plain
// strings would be escapes to the server but not to the parser that judged
// the text.
base::Status CheckReadOnly(const base::Context& ctx, PGconn* c, size_t done) {
  auto r = Exec(ctx, c, std::string(kReadOnlyCheckSQL));
  if (!r) return base::Fail(r.error());
  return ReadOnlyCheckVerdict(r->get(), done);
}

base::Status ReadOnlyCheckVerdict(const PGresult* res, size_t done) {
  if (PQntuples(res) != 1 || PQnfields(res) != 3 || PQgetisnull(res, 0, 0) ||
      std::string_view(PQgetvalue(res, 0, 0)) != "on") {
    if (done == 0) return base::Fail("read-only connection: the transaction did not start read-only");
    return base::Failf("read-only connection: statement {} made the transaction writable", done);
  }
  if (PQgetisnull(res, 0, 1) || std::string_view(PQgetvalue(res, 0, 1)) != "UTF8")
    return base::Failf("read-only connection: statement {} changed the client encoding", done);
  // The guard reads strings as the server does with this on.
  if (PQgetisnull(res, 0, 2) || std::string_view(PQgetvalue(res, 0, 2)) != "on") {
    if (done == 0) return base::Fail("read-only connection: standard_conforming_strings is off");
    return base::Failf("read-only connection: statement {} turned standard_conforming_strings off",
                       done);
  }
  return {};
}

base::Status RefuseWhenReadOnly(bool readOnly, std::string_view what) {
  if (readOnly) return base::Failf("read-only: {} is not allowed", what);
  return {};
}

base::Error EndedTransactionError(size_t number) {
  return base::Error(fmt::format(
      "read-only connection: statement {} ended the transaction; transaction control is not "
      "allowed here",
      number));
}

namespace {

// The final rollback. It runs even when the caller has given up (a context
// of its own, with a time limit); a failure leaves the connection unusable,
// so that nothing ever runs after a transaction that did not end.
void Rollback(PGconn* c) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context(), std::chrono::seconds(5));
  if (!Exec(ctx, c, "rollback")) AbandonConn(c);
  cancel();
}

// Runs one statement and hands its results to onResult. Gives the first
// error of its reply (the statement's, or the callback's).
base::Status RunOne(const base::Context& ctx, PGconn* c, size_t index, const std::string& sql,
                    const StatementResultFn& onResult, bool singleRow) {
  if (auto st = CheckSQLText(sql); !st) return st;
  if (!PQsendQueryParams(c, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0))
    return base::Fail(ConnErrorText(c));
  NoteQueued(c);
  if (singleRow) PQsetSingleRowMode(c);
  return ReadReply(ctx, c, [&](const PGresult* res) { return onResult(index, res); });
}

}  // namespace

base::Status RunReadOnly(const base::Context& ctx, PGconn* c, std::string_view sql,
                         const StatementResultFn& onResult, const ReadOnlyRun& how,
                         FunctionCatalog* functions) {
  FunctionCatalog local;
  FunctionCatalog& catalog = functions ? *functions : local;
  auto guarded = GuardReadOnly(ctx, c, sql);
  if (!guarded) return base::Fail(guarded.error());
  const auto& statements = *guarded;
  if (how.oneStatement && statements.size() != 1)
    return base::Fail("read-only: one statement expected");
  if (how.texts) {
    how.texts->clear();
    for (const auto& s : statements) how.texts->push_back(s.text);
  }
  if (auto b = Exec(ctx, c, "begin read only"); !b) return base::Fail(b.error());
  if (statements.empty()) {
    if (auto st = CheckReadOnly(ctx, c, 0); !st) {
      Rollback(c);
      return st;
    }
  }
  // The check after `begin` and after each statement goes with the next
  // statement's plan (one round trip for both).
  std::optional<size_t> check = 0;
  for (size_t i = 0; i < statements.size(); ++i) {
    if (statements[i].endsTransaction) {
      AbandonConn(c);
      return base::Fail(EndedTransactionError(i + 1));
    }
    // What the statement reaches, on the plan the server makes for it.
    auto verdict = JudgePlanned(ctx, c, statements[i], catalog, check);
    if (verdict && verdict->checkFailure) {
      if (!ConnUnusable(c)) Rollback(c);
      return base::Fail(*verdict->checkFailure);
    }
    if (!verdict || verdict->refusal || verdict->serverError) {
      base::Error e = !verdict ? base::Error(fmt::format("read-only: cannot check this statement: {}",
                                                         verdict.error().Message()))
                      : verdict->refusal ? *verdict->refusal
                                         : ResultError(c, verdict->serverError.get());
      if (!ConnUnusable(c)) Rollback(c);
      return base::Fail(e);
    }
    auto st = RunOne(ctx, c, i, statements[i].text, onResult, how.singleRow);
    if (!st) {
      if (!ConnUnusable(c)) Rollback(c);
      return st;
    }
    if (PQtransactionStatus(c) != PQTRANS_INTRANS) {
      // commit, rollback, prepare transaction...: the read-only transaction
      // is gone. Nothing more is sent on this connection, not even the
      // rollback; its owner closes it.
      AbandonConn(c);
      return base::Fail(EndedTransactionError(i + 1));
    }
    check = i + 1;
    if (i + 1 == statements.size())
      if (auto ro = CheckReadOnly(ctx, c, i + 1); !ro) {
        if (!ConnUnusable(c)) Rollback(c);
        return ro;
      }
  }
  Rollback(c);
  return {};
}

}  // namespace quelt::db
