// The native import: one transaction, COPY data fed from the script.
// Every statement goes through the extended protocol (Parse / Bind /
// Execute of its text alone, which the server refuses when the text holds
// several commands). Plain statements are pipelined, so a script of many
// small statements does not pay a round trip per statement; a COPY cannot
// be pipelined and goes on its own between two pipelines.
//
// Whether a statement takes data from the script is decided by the server's
// answer (CopyInResponse), which the statement's parse tree foretells.
#include <cerrno>
#include <chrono>
#include <deque>

#include <unistd.h>

#include <fmt/format.h>

#include "db/session/engine.h"
#include "db/dump/dumpio.h"
#include "db/dump/import.h"
#include "db/dump/tools.h"
#include "db/pg/io.h"

namespace quelt::db {
namespace {

constexpr size_t kCopyChunk = 1024 * 1024;
constexpr auto kRollbackLimit = std::chrono::seconds(10);

// Sends what libpq has queued, waiting for room on the socket; input that
// arrives meanwhile is consumed so that the server never blocks on us.
base::Status FlushAll(SocketWaiter& w, PGconn* c) {
  for (;;) {
    int f = PQflush(c);
    if (f == 0) return {};
    if (f < 0) return base::Fail(ConnErrorText(c));
    if (auto s = w.Wait(c, true); !s) return s;
  }
}

// Ends a COPY IN that the import abandons, so the server aborts it.
void AbortCopy(PGconn* c, const char* why) {
  if (PQputCopyEnd(c, why) == 0) {
    // Nonblocking and the queue is full: the rollback path reads the reply
    // or the connection is closed, which aborts the COPY too.
  }
}

// Feeds one COPY's data; the statement's reply is read by the caller.
// Gives a read error of the script as *readErr.
base::Status FeedCopy(const base::Context& ctx, PGconn* c, ScriptReader& reader,
                      std::optional<base::Error>* readErr) {
  SocketWaiter waiter(ctx);
  CopyReader cr(reader);
  std::string buf(kCopyChunk, '\0');
  for (;;) {
    auto n = cr.Read(buf.data(), buf.size());
    if (!n) {
      *readErr = n.error();
      AbortCopy(c, "import: reading the script failed");
      return std::unexpected(n.error());
    }
    if (*n == 0) break;
    if (PQputCopyData(c, buf.data(), static_cast<int>(*n)) < 0) return base::Fail(ConnErrorText(c));
    if (auto s = FlushAll(waiter, c); !s) return s;
  }
  for (;;) {
    int r = PQputCopyEnd(c, nullptr);
    if (r < 0) return base::Fail(ConnErrorText(c));
    if (r == 1) break;
    if (auto s = waiter.Wait(c, true); !s) return s;
  }
  return FlushAll(waiter, c);
}

// Reads a COPY TO STDOUT that a script statement started and drops it.
base::Status DrainCopyOut(const base::Context& ctx, PGconn* c) {
  SocketWaiter waiter(ctx);
  for (;;) {
    char* buf = nullptr;
    int n = PQgetCopyData(c, &buf, 1);
    if (n > 0) {
      PQfreemem(buf);
      continue;
    }
    if (n == 0) {
      if (auto s = waiter.Wait(c, false); !s) return s;
      continue;
    }
    if (n == -1) return {};
    return base::Fail(ConnErrorText(c));
  }
}

// Runs one statement of the script on its own and reads its whole reply.
base::Status RunStatement(const base::Context& ctx, PGconn* c, const std::string& sql, ScriptReader& reader,
                          std::optional<base::Error>* readErr) {
  // libpq sends the text up to its first NUL: the server would run a
  // statement cut short instead of refusing the byte.
  if (sql.find('\0') != std::string::npos) return base::Fail("the statement holds a NUL byte");
  if (!PQsendQueryParams(c, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0))
    return base::Fail(ConnErrorText(c));
  std::optional<base::Error> err;
  for (;;) {
    auto r = NextResult(ctx, c);
    if (!r) return std::unexpected(r.error());
    if (!*r) break;
    switch (PQresultStatus(r->get())) {
      case PGRES_COPY_IN:
        if (auto s = FeedCopy(ctx, c, reader, readErr); !s) {
          if (*readErr || ctx.Done()) return s;
          if (!err) err = s.error();
        }
        break;
      case PGRES_COPY_OUT:
        if (auto s = DrainCopyOut(ctx, c); !s) return s;
        break;
      case PGRES_COPY_BOTH:
        return base::Fail("replication commands are not supported in an import");
      case PGRES_FATAL_ERROR:
      case PGRES_BAD_RESPONSE:
      case PGRES_NONFATAL_ERROR:
        if (!err) err = ResultError(c, r->get());
        break;
      default:
        break;
    }
  }
  if (err) return base::Fail(*err);
  return {};
}

// Where a statement stands in the script: its number among the non-empty
// statements and the line it begins on.
struct Place {
  int number = 0;
  int line = 0;
};

// How an error of the statement at `at` is reported.
base::Status FailedAt(Place at, const base::Error& e) {
  return base::Wrap(fmt::format("statement {} (line {})", at.number, at.line), e);
}

// Plain statements in flight on the connection's pipeline. Results are
// read as they arrive, so the server never blocks on its output while the
// import sends; the first error names its statement, and the server skips
// the rest until the pipeline's end.
class Pipeline {
 public:
  Pipeline(const base::Context& ctx, PGconn* c) : c_(c), waiter_(ctx) {}

  base::Status Send(const std::string& sql, Place at) {
    if (!active_) {
      if (!PQenterPipelineMode(c_)) return base::Fail(ConnErrorText(c_));
      active_ = true;
    }
    if (!PQsendQueryParams(c_, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0))
      return base::Fail(ConnErrorText(c_));
    pending_.push_back(at);
    // libpq sends by itself once 8 KiB are queued; the socket is flushed
    // and the results at hand are read every so many statements, which
    // spares a system call or two per statement.
    unflushed_ += sql.size();
    if (++unread_ < kReadEvery && unflushed_ < kFlushBytes) return {};
    unread_ = 0;
    unflushed_ = 0;
    if (auto s = FlushAll(waiter_, c_); !s) return s;
    if (auto s = Read(false); !s) return s;
    return Failure();
  }

  // Ends the pipeline: waits for every result and leaves pipeline mode.
  base::Status Finish() {
    if (!active_) return Failure();
    if (!PQpipelineSync(c_)) return base::Fail(ConnErrorText(c_));
    syncs_++;
    if (auto s = FlushAll(waiter_, c_); !s) return s;
    if (auto s = Read(true); !s) return s;
    if (!PQexitPipelineMode(c_)) return base::Fail(ConnErrorText(c_));
    active_ = false;
    return Failure();
  }

  // Where the statement that failed or was running stands (number 0 when
  // none).
  Place Failed() const { return failed_.number ? failed_ : (pending_.empty() ? Place{} : pending_.front()); }

 private:
  base::Status Failure() const {
    if (err_) return base::Fail(*err_);
    return {};
  }

  // Takes the results at hand (all of them, through the pipeline's end,
  // when wait is set).
  base::Status Read(bool wait) {
    while (!pending_.empty() || syncs_ > 0) {
      // The socket is read only when what libpq holds makes no whole
      // result: the server's answers arrive many to a packet, and a read
      // per result would be a failed system call per statement.
      if (PQisBusy(c_)) {
        if (!PQconsumeInput(c_)) return base::Fail(ConnErrorText(c_));
        if (PQisBusy(c_)) {
          if (!wait) return {};
          if (auto s = waiter_.Wait(c_, PQflush(c_) == 1); !s) return s;
          continue;
        }
      }
      PgResult r(PQgetResult(c_));
      if (!r) {
        // The end of one statement's results.
        if (pending_.empty()) return base::Fail("pipeline: a result that belongs to no statement");
        pending_.pop_front();
        continue;
      }
      switch (PQresultStatus(r.get())) {
        case PGRES_PIPELINE_SYNC:
          syncs_--;
          break;
        case PGRES_FATAL_ERROR:
        case PGRES_BAD_RESPONSE:
        case PGRES_NONFATAL_ERROR:
          if (!err_) {
            err_ = ResultError(c_, r.get());
            failed_ = pending_.empty() ? Place{} : pending_.front();
          }
          break;
        case PGRES_COPY_IN:
        case PGRES_COPY_OUT:
        case PGRES_COPY_BOTH:
          // A COPY is never pipelined; libpq refuses one that turns up.
          if (!err_) {
            err_ = base::Error("unexpected COPY in a pipeline");
            failed_ = pending_.empty() ? Place{} : pending_.front();
          }
          break;
        default:
          break;
      }
    }
    return {};
  }

  static constexpr int kReadEvery = 128;
  static constexpr size_t kFlushBytes = 256 * 1024;

  PGconn* c_;
  SocketWaiter waiter_;
  int unread_ = 0;
  size_t unflushed_ = 0;
  std::deque<Place> pending_;  // statements sent whose results have not all arrived
  int syncs_ = 0;
  bool active_ = false;
  std::optional<base::Error> err_;
  Place failed_;
};

// Rolls back on a context of its own (the caller's may be cancelled),
// first reading whatever is left of an abandoned reply. The outcome is
// ignored: when the connection is gone, the server rolls back by itself.
void Rollback(PGconn* c) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context(), kRollbackLimit);
  SocketWaiter waiter(ctx);
  // A reply has a handful of results; the bound only guards against a
  // connection that keeps answering COPY states.
  for (int i = 0; i < 64 && PQtransactionStatus(c) == PQTRANS_ACTIVE; i++) {
    auto r = NextResult(ctx, c);
    if (!r || !*r) break;
    ExecStatusType st = PQresultStatus(r->get());
    if (st == PGRES_COPY_IN) {
      int e;
      while ((e = PQputCopyEnd(c, "import aborted")) == 0)
        if (!waiter.Wait(c, true)) break;
      if (e != 1 || !FlushAll(waiter, c)) break;
    } else if (st == PGRES_COPY_OUT && !DrainCopyOut(ctx, c)) {
      break;
    }
  }
  (void)ExecSimple(ctx, c, "rollback");
  cancel();
}

}  // namespace

base::Status NativeImport(Engine& engine, const base::Context& ctx, const std::string& inputPath,
                          const config::Connection& c) {
  auto input = OpenImportInput(inputPath);
  if (!input) return std::unexpected(input.error());
  const int fd = input->Get();
  // The whole script is checked before anything runs.
  {
    ScriptReader check(fd);
    if (auto s = CheckScript(ctx, check); !s) return s;
    if (::lseek(fd, 0, SEEK_SET) < 0) return base::FailErrno("seek " + inputPath, errno);
  }
  return engine.WithConn(ctx, c, [&](const base::Context& cx, PGconn* conn) -> base::Status {
    // Nonblocking sends, so that COPY data waits on the socket together
    // with the context instead of blocking inside libpq.
    if (PQsetnonblocking(conn, 1) != 0) return base::Fail(ConnErrorText(conn));
    // The script's notices ("already exists, skipping", ...) are no errors
    // and must not end up on the process's standard error.
    PQsetNoticeReceiver(conn, [](void*, const PGresult*) {}, nullptr);
    if (auto r = ExecSimple(cx, conn, "begin"); !r) return std::unexpected(r.error());
    // The script is split as the server reads it with standard strings; a
    // server whose default is otherwise reads it so too.
    if (auto r = ExecSimple(cx, conn, "set local standard_conforming_strings = on"); !r) {
      Rollback(conn);
      return std::unexpected(r.error());
    }
    ScriptReader reader(fd);
    ScriptSplitter splitter(reader);
    Pipeline pipeline(cx, conn);
    auto fail = [&](const base::Error& e) -> base::Status {
      (void)pipeline.Finish();
      Rollback(conn);
      return base::Fail(e);
    };
    auto finish = [&]() -> base::Status {
      if (auto s = pipeline.Finish(); !s) {
        Place failed = pipeline.Failed();
        Rollback(conn);
        if (failed.number == 0) return s;
        return FailedAt(failed, s.error());
      }
      return {};
    };
    for (;;) {
      auto next = splitter.Next();
      if (!next) return fail(next.error());
      if (!*next) break;
      const ScriptStatement& st = **next;
      auto step = JudgeStatement(st);
      if (!step) return fail(step.error());
      if (!step->alone) {
        if (auto s = pipeline.Send(st.text, Place{st.number, st.line}); !s) {
          Place failed = pipeline.Failed();
          (void)pipeline.Finish();
          Rollback(conn);
          if (failed.number == 0) return s;
          return FailedAt(failed, s.error());
        }
        continue;
      }
      if (auto s = finish(); !s) return s;
      std::optional<base::Error> readErr;
      if (auto s = RunStatement(cx, conn, st.text, reader, &readErr); !s) {
        Rollback(conn);
        if (readErr) return base::Fail(*readErr);
        return FailedAt(Place{st.number, st.line}, s.error());
      }
    }
    if (auto s = finish(); !s) return s;
    auto r = ExecSimple(cx, conn, "commit");
    if (!r) {
      Rollback(conn);
      return std::unexpected(r.error());
    }
    // A transaction that failed without our noticing ends in ROLLBACK.
    if (std::string_view(PQcmdStatus(r->get())) == "ROLLBACK") {
      Rollback(conn);
      return base::Fail("commit: the transaction was rolled back");
    }
    return {};
  });
}

}  // namespace quelt::db
