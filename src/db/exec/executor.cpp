#include "db/exec/executor.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/quote.h"
#include "db/exec/readonly/plan_check_conn.h"
#include "db/exec/readonly/transaction_check_conn.h"
#include "db/pg/io.h"
#include "db/pg/pipeline.h"
#include "db/pg/sqltext.h"
#include "db/sql/settings.h"
#include "db/session/copyrows.h"
#include "db/spool/spool.h"
#include "db/exec/readonly/sqlguard.h"

namespace quelt::db {
namespace {

// Sends what libpq has queued in a COPY FROM STDIN, waiting on the socket
// while it does not take everything at once (in the COPY state WaitReady
// returns once the queue is empty).
base::Status FlushCopyIn(const base::Context& ctx, pg::Conn& c) {
  const int f = PQflush(c);
  if (f < 0) return base::Fail(ConnErrorText(c));
  if (f == 0) return {};
  return WaitReady(ctx, c);
}

// Feeds a COPY FROM STDIN the source's data and ends it. A failure of the
// source ends it with `refusal` instead and sets sourceFailed.
base::Status FeedCopyIn(const base::Context& ctx, pg::Conn& c, CopyInSource& source, const char* refusal,
                        bool& sourceFailed) {
  for (;;) {
    auto data = source.Next();
    if (!data) {
      sourceFailed = true;
      // Nonblocking and the queue is full: whoever reads the rest of the
      // reply ends the COPY, or the connection is closed, which aborts it too.
      PQputCopyEnd(c, refusal);
      return base::Fail(data.error());
    }
    if (data->empty()) break;
    int put;
    // 0: not queued (nonblocking, the queue full); sent again once there is room.
    while ((put = PQputCopyData(c, data->data(), static_cast<int>(data->size()))) == 0)
      if (auto st = WaitReady(ctx, c); !st) return st;
    if (put < 0) return base::Fail(ConnErrorText(c));
    if (auto st = FlushCopyIn(ctx, c); !st) return st;
  }
  for (;;) {
    const int end = PQputCopyEnd(c, nullptr);
    if (end < 0) return base::Fail(ConnErrorText(c));
    if (end == 1) break;
    if (auto st = WaitReady(ctx, c); !st) return st;
  }
  return FlushCopyIn(ctx, c);
}

// The rows of a COPY TO STDOUT of ncols columns, until its result follows
// (or readErr is set: the reply is abandoned).
base::Status ReadCopyRows(const base::Context& ctx, pg::Conn& c, ReplyReader& sink, size_t ncols,
                          std::optional<base::Error>& readErr) {
  struct FreeCopyData {
    void operator()(char* p) const { PQfreemem(p); }
  };
  std::vector<CellRef> cells;
  std::string scratch;  // unescaped cells
  for (;;) {
    char* raw = nullptr;
    const int n = PQgetCopyData(c, &raw, 1);
    std::unique_ptr<char, FreeCopyData> line(raw);
    if (n > 0) {
      if (!DecodeCopyLine(std::string_view(raw, static_cast<size_t>(n)), ncols, cells, scratch)) {
        readErr = base::Error("copy: a row does not match the result's columns");
        AbandonConn(c);
        return {};
      }
      if (auto st = sink.CopyRow(cells.data(), cells.size()); !st) return st;
      continue;
    }
    sink.CopyRowsRead();
    if (n == -1) return {};  // the COPY's result follows
    if (n == -2) {
      readErr = base::Error(ConnErrorText(c));
      return {};
    }
    sink.Waiting();
    if (auto st = WaitInput(ctx, c); !st) {
      readErr = st.error();
      return {};
    }
  }
}

}  // namespace

base::Status ReadResults(const base::Context& ctx, pg::Conn& c, ReplyReader& sink, ReplyTail& tail,
                         const PGresult* copyOf) {
  const ReplyReader::Rules rules = sink.ReplyRules();
  bool open = false;  // a result begun and not yet ended
  // A failure ends the open result at once; with none open it waits for the
  // reply's end (the first one, unless the sink failed already).
  auto failed = [&](PgResult r, std::optional<base::Error> e) -> base::Status {
    if (open) {
      open = false;
      return sink.Error(r.get(), e ? &*e : nullptr);
    }
    if (e) tail.client = std::move(e);
    else if (!tail.error && !sink.Failed()) tail.error = std::move(r);
    return {};
  };
  // The reply given up half way (a failed wait: cancelled or the connection
  // failed), its rest unread.
  auto giveUp = [&](base::Error e) {
    if (rules.abandonOnFailedWait) AbandonConn(c);
    return failed(nullptr, std::move(e));
  };
  auto onBusy = [&sink] { sink.Waiting(); };
  for (;;) {
    auto next = NextResult(ctx, c, onBusy);
    if (!next) return giveUp(next.error());
    PgResult res = std::move(*next);
    if (!res) {
      tail.ended = true;
      return {};
    }
    const PGresult* r = res.get();
    sink.BeforeResult();
    const ExecStatusType kind = PQresultStatus(r);
    switch (kind) {
      // A row (the result stays open) or a result's end.
      case PGRES_SINGLE_TUPLE:
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK: {
        if (!open)
          if (auto st = sink.Begin(r); !st) return st;
        open = kind == PGRES_SINGLE_TUPLE;
        if (auto st = open ? sink.Row(r) : sink.End(r); !st) return st;
        break;
      }
      case PGRES_EMPTY_QUERY:
        break;
      case PGRES_COPY_IN:
        if (rules.copyIn) {
          bool sourceFailed = false;
          if (auto st = FeedCopyIn(ctx, c, *rules.copyIn, rules.copyInRefusal, sourceFailed); !st) {
            if (sourceFailed || ctx.Done()) return giveUp(st.error());
            if (auto f = failed(nullptr, st.error()); !f) return f;
          }
          break;
        }
        PQputCopyEnd(c, rules.copyInRefusal);
        NoteQueued(c);
        if (rules.copyInError)
          if (auto st = failed(nullptr, base::Error(rules.copyInError)); !st) return st;
        break;
      case PGRES_COPY_OUT:
        if (copyOf) {
          // The rows of the query the COPY reads, as its data.
          if (!open)
            if (auto st = sink.Begin(copyOf); !st) return st;
          open = true;
          sink.AfterResult();
          std::optional<base::Error> readErr;
          if (auto st = ReadCopyRows(ctx, c, sink, static_cast<size_t>(PQnfields(copyOf)), readErr); !st)
            return st;
          if (readErr) return failed(nullptr, std::move(readErr));
          continue;
        }
        if (rules.drainCopyOut) {
          if (auto st = DrainCopyOut(ctx, c); !st) {
            tail.client = st.error();
            sink.AfterResult();
            return {};
          }
          break;
        }
        AbandonConn(c);
        return failed(nullptr, base::Error("copy to stdout is not supported here"));
      case PGRES_COPY_BOTH:
        // Replication's exchange is never read here, and libpq would hand
        // the same state back at every call: the reply is given up.
        if (rules.copyBothError) return giveUp(base::Error(rules.copyBothError));
        AbandonConn(c);
        return failed(nullptr, base::Error("copy to stdout is not supported here"));
      // Every other status (named, so that a new one is a compiler warning)
      // is an error, the statement's or the reply's.
      case PGRES_FATAL_ERROR:
      case PGRES_NONFATAL_ERROR:
      case PGRES_BAD_RESPONSE:
      case PGRES_PIPELINE_SYNC:
      case PGRES_PIPELINE_ABORTED:
        if (auto st = failed(std::move(res), std::nullopt); !st) return st;
        break;
    }
    sink.AfterResult();
  }
}

base::Status FinishReply(ReplyReader& sink, ReplyTail& tail) {
  sink.AfterResult();
  if ((tail.error || tail.client) && !sink.Failed())
    if (auto st = sink.Error(tail.error.get(), tail.client ? &*tail.client : nullptr); !st) return st;
  return sink.ReplyEnded();
}

base::Status SendAndRead(const base::Context& ctx, pg::Conn& c, ResultSink& sink, const std::string& text,
                         size_t index) {
  const bool one = index != kWholeText;
  sink.Sending(index, text);
  ReplyTail tail;
  if (auto st = CheckSQLText(text); !st) {
    tail.client = st.error();
    return FinishReply(sink, tail);
  }
  const bool sent = (one ? PQsendQueryParams(c, text.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)
                         : PQsendQuery(c, text.c_str())) == 1;
  if (sent && sink.ReplyRules().singleRow) PQsetSingleRowMode(c);
  NoteQueued(c);
  if (!sent) {
    tail.client = base::Error(ConnErrorText(c));
  } else if (auto st = ReadResults(ctx, c, sink, tail); !st) {
    return st;
  }
  return FinishReply(sink, tail);
}

namespace {

// Parses text alone (the extended protocol's Parse, which plans and runs
// nothing): its error, or a null result when it parses.
base::Result<PgResult> ParseAlone(const base::Context& ctx, pg::Conn& c, const std::string& text) {
  if (!PQsendPrepare(c, "", text.c_str(), 0, nullptr)) return base::Fail(ConnErrorText(c));
  NoteQueued(c);
  PgResult error;
  for (;;) {
    auto r = NextResult(ctx, c);
    if (!r) return base::Fail(r.error());
    if (!*r) break;
    if (PQresultStatus(r->get()) == PGRES_FATAL_ERROR && !error) error = std::move(*r);
  }
  return error;
}

int64_t ErrorPosition(const PGresult* r) {
  const char* pos = PQresultErrorField(r, PG_DIAG_STATEMENT_POSITION);
  return pos ? std::strtoll(pos, nullptr, 10) : 0;
}

// Sends text in a pipeline with the query behind it (ExecOptions::behind)
// and reads the text's reply through the loop, then the pipeline's tail:
// the text's sync, the query's reply and sync, and the pipeline left.
base::Status SendPiped(const base::Context& ctx, pg::Conn& c, ResultSink& sink, const std::string& text,
                       QueryBehind& behind) {
  sink.Sending(kWholeText, text);
  bool sent = PQsendQueryParams(c, text.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
  if (sent && sink.ReplyRules().singleRow) PQsetSingleRowMode(c);
  sent = sent && PQpipelineSync(c) == 1;
  const bool behindSent = sent && behind.Send(c) && PQpipelineSync(c) == 1;
  NoteQueued(c);
  ReplyTail tail;
  if (!sent) tail.client = base::Error(ConnErrorText(c));
  else if (auto st = ReadResults(ctx, c, sink, tail); !st) return st;
  bool ok = tail.ended && ReadPipelineSync(ctx, c);
  {
    // Past the text's sync: what the connection says now is not the text's.
    NoticeTap quiet(c, [](const PGresult*) {});
    if (ok && behindSent) ok = behind.Read(ctx, c);
    // After a cancel the connection's owner brings it back; a reply of any
    // other shape leaves the connection to be closed.
    if ((tail.ended || !ctx.Done()) && !(ok && LeavePipeline(c)) && !ctx.Done()) AbandonConn(c);
  }
  return FinishReply(sink, tail);
}

// Reads one reply of a pipeline to its sync, or the results of one of its
// statements to their null result: a server error lands in tail.error, a
// failed wait in tail.client (the reply is then abandoned). keep, when
// given, takes the command result. True when nothing failed.
bool ReadToSync(const base::Context& ctx, pg::Conn& c, ResultSink& sink, ReplyTail& tail, PgResult* keep) {
  for (;;) {
    auto next = NextResult(ctx, c, [&sink] { sink.Waiting(); });
    if (!next) {
      tail.client = next.error();
      return false;
    }
    if (!*next) return !tail.error;
    const ExecStatusType kind = PQresultStatus(next->get());
    if (kind == PGRES_COMMAND_OK) {
      if (keep) *keep = std::move(*next);
    } else if (kind == PGRES_PIPELINE_SYNC) {
      return !tail.error;
    } else if (kind != PGRES_PIPELINE_ABORTED && !tail.error) {
      tail.error = std::move(*next);
    }
  }
}

// Sends text, one plain query, as plan's COPY and reads its rows into sink.
// The statement is prepared and described first, both in one round trip:
// a failure there is the statement's own error, positioned in the text as
// the user wrote it. Leaves `handled` false, with nothing told, when the
// describe shows the text must go the ordinary way after all.
base::Status SendCopy(const base::Context& ctx, pg::Conn& c, ResultSink& sink, const std::string& text,
                      const sql::CopyPlan& plan, bool& handled) {
  handled = true;
  sink.Sending(kWholeText, text);
  ReplyTail tail;
  auto sent = [&](int ok) {
    NoteQueued(c);
    if (ok != 1) tail.client = base::Error(ConnErrorText(c));
    return ok == 1;
  };
  PgResult desc;
  bool ok = sent(PQenterPipelineMode(c)) && sent(PQsendPrepare(c, "", text.c_str(), 0, nullptr)) &&
            sent(PQsendDescribePrepared(c, "")) && sent(PQpipelineSync(c));
  // The prepare's reply, the describe's (aborted after a failed prepare),
  // then the sync; each read only while the connection still answers.
  if (ok) {
    ReadToSync(ctx, c, sink, tail, nullptr);
    if (!tail.client) ReadToSync(ctx, c, sink, tail, &desc);
    if (!tail.client) ReadToSync(ctx, c, sink, tail, nullptr);
    if (!tail.client && PQexitPipelineMode(c) != 1) tail.client = base::Error(ConnErrorText(c));
    ok = !tail.client && !tail.error;
  }
  if (ok && (!desc || PQnfields(desc.get()) == 0)) {
    handled = false;  // no columns: the ordinary way reports it
    return {};
  }
  if (ok) ok = sent(PQsendQuery(c, plan.copySql.c_str()));
  if (!ok) return FinishReply(sink, tail);
  sink.Copying(&plan);
  if (auto st = ReadResults(ctx, c, sink, tail, desc.get()); !st) return st;
  auto st = FinishReply(sink, tail);
  sink.Copying(nullptr);
  return st;
}

}  // namespace

base::Status ReplySink::Take(const PGresult* r) {
  if (error_) return {};
  if (auto st = onResult_(index_, r); !st) {
    AbandonConn(c_);
    Keep(st.error());
  }
  return {};
}

base::Status ReplySink::Error(const PGresult* r, const base::Error* e) {
  Keep(r ? ResultError(c_, r) : e ? *e : base::Error(ConnErrorText(c_)));
  return {};
}

base::Status ReplySink::PlanFailed(const PGresult* r, int64_t, size_t) {
  Keep(ResultError(c_, r));
  return {};
}

base::Status Executor::Run(const std::string& sql, TxMode mode, ResultSink& sink, const ExecOptions& o) {
  switch (mode) {
    case TxMode::AsSent:
    case TxMode::RolledBack: {
      // A read-only run checks the encoding after each statement itself.
      if (auto refused = ClientEncodingRefusal(sql, o.plan))
        return sink.Refuse(refused->second, refused->first);
      auto st = mode == TxMode::AsSent ? RunWhole(sql, sink, o) : RunRolledBack(sql, sink);
      return KeepUtf8(std::move(st), sink, o.plan ? std::max<size_t>(o.plan->statements.size(), 1) : 1);
    }
    case TxMode::ReadOnlyKeep:
    case TxMode::ReadOnlyRollback:
      break;
  }
  return RunReadOnly(sql, mode, sink, o);
}

std::optional<std::pair<size_t, base::Error>> Executor::ClientEncodingRefusal(const std::string& sql,
                                                                             const sql::Plan* plan) {
  if (!sql::MayChangeClientEncoding(sql)) return std::nullopt;
  std::optional<sql::Plan> own;
  if (!plan) plan = &own.emplace(sql::PlanText(sql, sql::PlanOptions{.readOnly = false, .copyUpTo = 0}));
  for (size_t i = 0; i < plan->statements.size(); ++i)
    if (const auto& to = plan->statements[i].clientEncoding)
      return std::pair{i + 1, base::Error(fmt::format(
                                  "client_encoding stays UTF8 on this connection: Quelt reads and writes every "
                                  "value as UTF-8, so setting it to {} is refused",
                                  base::Quote(*to)))};
  return std::nullopt;
}

base::Status Executor::KeepUtf8(base::Status st, ResultSink& sink, size_t number) {
  const char* enc = PQparameterStatus(c_, "client_encoding");
  if (!enc || std::string_view(enc) == "UTF8" || ConnUnusable(c_)) return st;
  // Something the text ran (a set_config of a computed name) switched the
  // encoding: the values read since may not be what the server holds. It
  // goes back at once (in a failed transaction only its end can do that);
  // the run fails, so that none of its results is offered for editing.
  const std::string was = enc;
  bool back = false;
  if (PQtransactionStatus(c_) != PQTRANS_INERROR && PQtransactionStatus(c_) != PQTRANS_ACTIVE) {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context(), std::chrono::seconds(5));
    back = Exec(ctx, c_, "set client_encoding = 'UTF8'").has_value();
    cancel();
  }
  base::Error e(fmt::format("the run switched client_encoding to {}: Quelt reads and writes every value as UTF-8, "
                            "so its results may not be exact; {}",
                            was, back ? "client_encoding is UTF8 again" : "it stays so until the transaction ends"));
  if (auto told = sink.Refuse(e, number); !told) return told;
  return base::Fail(e);
}

base::Status Executor::RunWhole(const std::string& sql, ResultSink& sink, const ExecOptions& o) {
  if (o.copy && std::string_view(pg_encoding_to_char(PQclientEncoding(c_))) == "UTF8") {
    bool handled = false;
    auto st = SendCopy(ctx_, c_, sink, sql, *o.copy, handled);
    if (!st || handled) return st;
  }
  if (o.behind && PQtransactionStatus(c_) == PQTRANS_IDLE && PQpipelineStatus(c_) == PQ_PIPELINE_OFF &&
      sql.find('$') == std::string::npos && PQenterPipelineMode(c_) == 1)
    return SendPiped(ctx_, c_, sink, sql, *o.behind);
  return SendAndRead(ctx_, c_, sink, sql, kWholeText);
}

base::Status Executor::RunRolledBack(const std::string& sql, ResultSink& sink) {
  // A failing begin is the run's error; no rollback follows it.
  if (auto b = Exec(ctx_, c_, "begin"); !b) return sink.Refuse(b.error(), 1);
  auto st = SendAndRead(ctx_, c_, sink, sql, 0);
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

  // The transaction begins with the first check (CheckReadOnly's done =
  // 0), in the same message as the first statement's judgement.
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
      // The statement by itself fails again in the server's own words, and
      // its failure reaches the server's log as without the judgement.
      if (verdict->failAlone != PlanVerdict::FailAlone::No &&
          ExecSimple(ctx_, c_, "rollback to savepoint quelt_plan; release savepoint quelt_plan")) {
        if (verdict->failAlone == PlanVerdict::FailAlone::Run) {
          if (auto st = SendAndRead(ctx_, c_, sink, texts[i].text, i); !st) return stop(std::move(st));
          break;
        } else if (auto again = ParseAlone(ctx_, c_, texts[i].text); again && *again) {
          if (auto st = sink.PlanFailed(again->get(), ErrorPosition(again->get()), i + 1); !st)
            return stop(std::move(st));
          break;
        }
      }
      if (auto st = sink.PlanFailed(verdict->serverError.get(), verdict->position, i + 1); !st)
        return stop(std::move(st));
      break;
    }
    if (auto st = SendAndRead(ctx_, c_, sink, texts[i].text, i); !st) return stop(std::move(st));
    if (sink.Failed() || ConnUnusable(c_)) {
      ok = false;
    } else if (PQtransactionStatus(c_) != PQTRANS_INTRANS) {
      // commit and chain, a procedure's commit...: the read-only
      // transaction is gone.
      if (auto st = ended(i + 1); !st) return stop(std::move(st));
    } else if (i + 1 < texts.size()) {
      check = i + 1;
    } else {
      // The last check goes with the transaction's ending.
      bool settings = false;
      for (const auto& t : texts) settings = settings || t.setsSession;
      return FinishReadOnly(keep && settings ? mode : TxMode::ReadOnlyRollback, i + 1, sink);
    }
  }
  EndReadOnly(mode, ok);
  return {};
}

base::Status Executor::FinishReadOnly(TxMode mode, size_t done, ResultSink& sink) {
  // Its own time limit: the transaction ends even when the run was cancelled.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context(), std::chrono::seconds(5));
  const bool keep = mode == TxMode::ReadOnlyKeep;
  // A run that keeps its settings commits when nothing was written; one
  // that changed none ends alike either way, rolled back in this message.
  std::string sql(kReadOnlyCheckSQL);
  sql += keep ? "; select pg_catalog.txid_current_if_assigned() is null" : "; rollback";
  base::Status checked;
  bool commit = false;
  if (!PQsendQuery(c_, sql.c_str())) {
    checked = base::Fail(ConnErrorText(c_));
  } else {
    NoteQueued(c_);
    for (int i = 0;; ++i) {
      auto r = NextResult(ctx, c_);
      if (!r) {
        checked = base::Fail(r.error());
        break;
      }
      if (!*r) break;
      const bool rows = PQresultStatus(r->get()) == PGRES_TUPLES_OK;
      if (i == 0) checked = rows ? ReadOnlyCheckVerdict(r->get(), done) : base::Fail(ResultError(c_, r->get()));
      if (i == 1 && keep && rows)
        commit = PQntuples(r->get()) == 1 && !PQgetisnull(r->get(), 0, 0) &&
                 std::string_view(PQgetvalue(r->get(), 0, 0)) == "t";
    }
  }
  base::Status st;
  if (!checked) st = sink.Refuse(checked.error(), done);
  if (!ConnUnusable(c_) && PQtransactionStatus(c_) != PQTRANS_IDLE)
    if (!Exec(ctx, c_, checked && commit && PQtransactionStatus(c_) == PQTRANS_INTRANS ? "commit" : "rollback"))
      AbandonConn(c_);
  cancel();
  return st;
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
