// The native import: one transaction, COPY data fed from the script.
// Plain statements go many to one simple-query message, cut by the same
// scanner as the server's; a COPY goes on its own (extended protocol: Parse
// / Bind / Execute of its text alone, which the server refuses when the
// text holds several commands), between two messages.
//
// Whether a statement takes data from the script is decided by the server's
// answer (CopyInResponse), which the statement's parse tree foretells.
#include <cerrno>
#include <chrono>
#include <algorithm>
#include <memory>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "db/session/conn.h"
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
base::Status FlushAll(SocketWaiter& w, pg::Conn& c) {
  for (;;) {
    int f = PQflush(c);
    if (f == 0) return {};
    if (f < 0) return base::Fail(ConnErrorText(c));
    if (auto s = w.Wait(c, true); !s) return s;
  }
}

// Ends a COPY IN that the import abandons, so the server aborts it.
void AbortCopy(pg::Conn& c, const char* why) {
  if (PQputCopyEnd(c, why) == 0) {
    // Nonblocking and the queue is full: the rollback path reads the reply
    // or the connection is closed, which aborts the COPY too.
  }
}

// Feeds one COPY's data; the statement's reply is read by the caller.
// Gives a read error of the script as *readErr.
base::Status FeedCopy(const base::Context& ctx, pg::Conn& c, ScriptReader& reader,
                      std::optional<base::Error>* readErr) {
  SocketWaiter waiter(ctx);
  CopyReader cr(reader);
  // Left unfilled: a script may hold many small COPY blocks, each of which
  // would otherwise clear the whole chunk.
  auto buf = std::make_unique_for_overwrite<char[]>(kCopyChunk);
  for (;;) {
    auto n = cr.Read(buf.get(), kCopyChunk);
    if (!n) {
      *readErr = n.error();
      AbortCopy(c, "import: reading the script failed");
      return std::unexpected(n.error());
    }
    if (*n == 0) break;
    if (PQputCopyData(c, buf.get(), static_cast<int>(*n)) < 0) return base::Fail(ConnErrorText(c));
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

// Runs one statement of the script on its own and reads its whole reply.
base::Status RunStatement(const base::Context& ctx, pg::Conn& c, const std::string& sql, ScriptReader& reader,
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

// Plain statements go to the server many to one simple-query message. The
// server runs a message's statements one after the other, answers each with
// one result and skips the rest after the first error, so the results that
// came before an error name the statement that failed. The script's scanner
// is PostgreSQL's own, so the server cuts a message where the import cut
// the script. One message is in flight while the next is gathered: the
// script is read and split here while the server runs the statements
// before.
class Batches {
 public:
  Batches(const base::Context& ctx, pg::Conn& c) : ctx_(ctx), c_(c), waiter_(ctx) {}

  base::Status Send(const std::string& sql, Place at) {
    // The statement's text ends with its last token (never inside a
    // comment), so the ";" after it ends it.
    gathering_.text.append(sql).append("\n;\n");
    gathering_.places.push_back(at);
    if (gathering_.places.size() < kStatements && gathering_.text.size() < kBytes) return {};
    return Flush();
  }

  // Sends what is gathered and waits for every result.
  base::Status Finish() {
    if (auto s = Flush(); !s) return s;
    return Await();
  }

  // Drops what is gathered and reads the rest of the message in flight, so
  // that the connection can take the rollback.
  void Abandon() {
    gathering_.text.clear();
    gathering_.places.clear();
    (void)Await();
  }

  // Where the statement that failed or was running stands (number 0 when
  // none).
  Place Failed() const { return failed_; }

 private:
  struct Batch {
    std::string text;
    std::vector<Place> places;
  };

  // Waits for the message in flight, then sends the one gathered.
  base::Status Flush() {
    if (auto s = Await(); !s) return s;
    if (gathering_.places.empty()) return {};
    if (!PQsendQuery(c_, gathering_.text.c_str())) return base::Fail(ConnErrorText(c_));
    std::swap(inFlight_, gathering_);
    gathering_.text.clear();
    gathering_.places.clear();
    sent_ = true;
    failed_ = inFlight_.places.front();
    return FlushAll(waiter_, c_);
  }

  // Reads the results of the message in flight.
  base::Status Await() {
    if (err_) return base::Fail(*err_);
    if (!sent_) return {};
    sent_ = false;
    size_t done = 0;
    const auto& places = inFlight_.places;
    for (;;) {
      if (!err_) failed_ = places[std::min(done, places.size() - 1)];
      auto r = NextResult(ctx_, c_);
      if (!r) return std::unexpected(r.error());
      if (!*r) break;
      switch (PQresultStatus(r->get())) {
        case PGRES_COPY_IN:
          // A COPY always goes alone; one that turns up here is ended.
          AbortCopy(c_, "import: unexpected COPY");
          if (!err_) err_ = base::Error("unexpected COPY among plain statements");
          break;
        case PGRES_COPY_OUT:
          if (auto s = DrainCopyOut(ctx_, c_); !s) return s;
          break;
        case PGRES_COPY_BOTH:
          if (!err_) err_ = base::Error("replication commands are not supported in an import");
          break;
        case PGRES_FATAL_ERROR:
        case PGRES_BAD_RESPONSE:
        case PGRES_NONFATAL_ERROR:
          if (!err_) err_ = ResultError(c_, r->get());
          break;
        default:
          done++;
          break;
      }
    }
    if (err_) return base::Fail(*err_);
    failed_ = Place{};
    return {};
  }

  // A message ends after this many statements or bytes.
  static constexpr size_t kStatements = 500;
  static constexpr size_t kBytes = 1024 * 1024;

  const base::Context& ctx_;
  pg::Conn& c_;
  SocketWaiter waiter_;
  Batch gathering_;
  Batch inFlight_;
  bool sent_ = false;
  std::optional<base::Error> err_;
  Place failed_;
};

// Rolls back on a context of its own (the caller's may be cancelled),
// first reading whatever is left of an abandoned reply. The outcome is
// ignored: when the connection is gone, the server rolls back by itself.
void Rollback(pg::Conn& c) {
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
  return WithConn(engine, ctx, c, [&](const base::Context& cx, pg::Conn& conn) -> base::Status {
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
    Batches batches(cx, conn);
    auto fail = [&](const base::Error& e) -> base::Status {
      batches.Abandon();
      Rollback(conn);
      return base::Fail(e);
    };
    auto finish = [&]() -> base::Status {
      if (auto s = batches.Finish(); !s) {
        Place failed = batches.Failed();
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
        if (auto s = batches.Send(st.text, Place{st.number, st.line}); !s) {
          Place failed = batches.Failed();
          batches.Abandon();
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
