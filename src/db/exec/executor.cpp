#include "db/exec/executor.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "db/exec/readonly/plan_check.h"
#include "db/exec/readonly/transaction_check.h"
#include "db/pg/io.h"
#include "db/pg/sqltext.h"
#include "db/exec/readonly/sqlguard.h"

namespace quelt::db {

base::Status ReplySink::Read(size_t index) {
  NoteQueued(c_);
  if (singleRow_) PQsetSingleRowMode(c_);
  if (auto st = ReadReply(ctx_, c_, [&](const PGresult* res) { return onResult_(index, res); }); !st)
    Keep(st.error());
  return {};
}

base::Status ReplySink::RunText(const std::string& sql) {
  if (auto st = CheckSQLText(sql); !st) {
    Keep(st.error());
    return {};
  }
  if (!PQsendQuery(c_, sql.c_str())) {
    Keep(base::Error(ConnErrorText(c_)));
    return {};
  }
  return Read(kWholeText);
}

base::Status ReplySink::RunStatement(size_t index, const std::string& text) {
  if (auto st = CheckSQLText(text); !st) {
    Keep(st.error());
    return {};
  }
  if (!PQsendQueryParams(c_, text.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)) {
    Keep(base::Error(ConnErrorText(c_)));
    return {};
  }
  return Read(index);
}

base::Status ReplySink::PlanFailed(const PGresult* r, int64_t, size_t) {
  Keep(ResultError(c_, r));
  return {};
}

base::Status Executor::Run(const std::string& sql, TxMode mode, ResultSink& sink, const ExecOptions& o) {
  switch (mode) {
    case TxMode::AsSent:
      return sink.RunText(sql);
    case TxMode::RolledBack:
      return RunRolledBack(sql, sink);
    case TxMode::ReadOnlyKeep:
    case TxMode::ReadOnlyRollback:
      break;
  }
  return RunReadOnly(sql, mode, sink, o);
}

base::Status Executor::RunRolledBack(const std::string& sql, ResultSink& sink) {
  // A failing begin is the run's error; no rollback follows it.
  if (auto b = Exec(ctx_, c_, "begin"); !b) return sink.Refuse(b.error(), 1);
  auto st = sink.RunStatement(0, sql);
  if (!ConnUnusable(c_)) {
    // The rollback runs even after the caller gave up.
    auto [rbCtx, cancel] = base::Context::WithTimeout(base::Context(), std::chrono::seconds(5));
    if (!Exec(rbCtx, c_, "rollback")) AbandonConn(c_);
    cancel();
  }
  return st;
}

base::Status Executor::RunReadOnly(const std::string& sql, TxMode mode, ResultSink& sink,
                                   const ExecOptions& o) {
  const bool keep = mode == TxMode::ReadOnlyKeep;
  // Nothing of an earlier operation stays open into this run (the guard
  // asks the catalogue on this connection).
  if (PQtransactionStatus(c_) != PQTRANS_IDLE) EndReadOnly(mode, false);
  size_t refused = 0;
  auto guarded = o.plan && o.plan->judgedReadOnly ? GuardReadOnly(ctx_, c_, sql, *o.plan, &refused)
                                                  : GuardReadOnly(ctx_, c_, sql, &refused);
  if (!guarded) {
    // A refusal reads as the server's own refusal in a read-only
    // transaction (read_only_sql_transaction).
    return sink.Refuse(guarded.error(), refused + 1, "25006");
  }
  const std::vector<GuardedStatement>& texts = *guarded;
  if (o.oneStatement && texts.size() != 1)
    return sink.Refuse(base::Error("read-only: one statement expected"), 1);
  if (o.texts) {
    o.texts->clear();
    for (const auto& s : texts) o.texts->push_back(s.text);
  }
  // A session's empty text runs nothing; a connection of its own still
  // shows that it starts read-only.
  if (texts.empty() && keep) return {};

  if (auto b = Exec(ctx_, c_, "begin read only"); !b) return sink.Refuse(b.error(), 1);
  bool ok = true;
  // The ending of a run that stops at a sink's failure.
  auto stop = [&](base::Status st) {
    EndReadOnly(mode, false);
    return st;
  };
  if (texts.empty())
    if (auto ro = CheckReadOnly(ctx_, c_, 0); !ro) {
      ok = false;
      if (auto st = sink.Refuse(ro.error(), 1); !st) return stop(std::move(st));
    }
  // A statement that ended (or would have ended) the transaction: a
  // connection of its own is given up.
  auto ended = [&](size_t number) {
    ok = false;
    if (!keep) AbandonConn(c_);
    return sink.Refuse(EndedTransactionError(number), number);
  };
  // The read-only check after `begin` and after each statement goes with
  // the next statement's plan when there is one (one round trip for both).
  std::optional<size_t> check = 0;
  auto checkFailed = [&](const base::Error& e, size_t done) {
    ok = false;
    return sink.Refuse(e, std::max<size_t>(done, 1));
  };
  for (size_t i = 0; ok && i < texts.size(); ++i) {
    if (texts[i].endsTransaction) {
      if (check)
        if (auto ro = CheckReadOnly(ctx_, c_, *check); !ro) {
          if (auto st = checkFailed(ro.error(), *check); !st) return stop(std::move(st));
          break;
        }
      if (auto st = ended(i + 1); !st) return stop(std::move(st));
      break;
    }
    // What the statement reaches, on the plan the server makes for it.
    auto verdict = JudgePlanned(ctx_, c_, texts[i], functions_, check);
    if (verdict && verdict->checkFailure) {
      if (auto st = checkFailed(*verdict->checkFailure, *check); !st) return stop(std::move(st));
      break;
    }
    check.reset();
    if (!verdict || verdict->refusal) {
      ok = false;
      base::Error e = verdict ? *verdict->refusal
                              : base::Error(fmt::format("read-only: cannot check this statement: {}",
                                                        verdict.error().Message()));
      if (auto st = sink.Refuse(e, i + 1, "25006"); !st) return stop(std::move(st));
      break;
    }
    if (verdict->tellPlanLogged) sink.PlanLogged(i + 1);
    if (verdict->serverError) {
      ok = false;
      if (auto st = sink.PlanFailed(verdict->serverError.get(), verdict->position, i + 1); !st)
        return stop(std::move(st));
      break;
    }
    if (auto st = sink.RunStatement(i, texts[i].text); !st) return stop(std::move(st));
    if (sink.Failed() || ConnUnusable(c_)) {
      ok = false;
    } else if (PQtransactionStatus(c_) != PQTRANS_INTRANS) {
      // commit and chain, a procedure's commit...: the read-only
      // transaction is gone.
      if (auto st = ended(i + 1); !st) return stop(std::move(st));
    } else if (i + 1 < texts.size()) {
      check = i + 1;
    } else if (auto ro = CheckReadOnly(ctx_, c_, i + 1); !ro) {
      ok = false;
      if (auto st = sink.Refuse(ro.error(), i + 1); !st) return stop(std::move(st));
    }
  }
  EndReadOnly(mode, ok);
  return {};
}

void Executor::EndReadOnly(TxMode mode, bool ok) {
  if (ConnUnusable(c_) || PQtransactionStatus(c_) == PQTRANS_IDLE) return;
  // Its own time limit: the transaction ends even when the run was cancelled.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context(), std::chrono::seconds(5));
  bool commit = false;
  if (mode == TxMode::ReadOnlyKeep && ok && PQtransactionStatus(c_) == PQTRANS_INTRANS) {
    auto r = Exec(ctx, c_, "select pg_catalog.txid_current_if_assigned() is null");
    commit = r && PQntuples(r->get()) == 1 && !PQgetisnull(r->get(), 0, 0) &&
             std::string_view(PQgetvalue(r->get(), 0, 0)) == "t";
  }
  if (!Exec(ctx, c_, commit ? "commit" : "rollback")) AbandonConn(c_);
  cancel();
}

}  // namespace quelt::db
