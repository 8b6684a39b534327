// The native import: one transaction, COPY data fed from the script.
// Plain statements go to the server in batches (one simple-query message
// each), so a script of many small statements does not pay a round trip per
// statement; a statement that may take COPY data, or that the batch could
// miscount, goes on its own.
//
// Whether a statement takes data from the script is decided by the server's
// answer (CopyInResponse), not by the statement's text: a pattern on the
// text can match a statement that is no COPY FROM STDIN (for instance
// "copy (select * from stdin_log) to stdout"), and the rest of the script
// would then be swallowed as data.
#include <cctype>
#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "db/session/engine.h"
#include "db/dump/dumpio.h"
#include "db/dump/import.h"
#include "db/pg/io.h"

namespace quelt::db {
namespace {

constexpr size_t kCopyChunk = 1024 * 1024;
// A batch ends after this many statements or bytes.
constexpr int kBatchStatements = 500;
constexpr size_t kBatchBytes = 1024 * 1024;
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

// Runs one statement of the script and reads its whole reply.
base::Status RunStatement(const base::Context& ctx, PGconn* c, const std::string& sql, ScriptReader& reader,
                          std::optional<base::Error>* readErr) {
  // libpq sends the text up to its first NUL: the server would run a
  // statement cut short instead of refusing the byte.
  if (sql.find('\0') != std::string::npos) return base::Fail("the statement holds a NUL byte");
  if (!PQsendQuery(c, sql.c_str())) return base::Fail(ConnErrorText(c));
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

// Whether a statement may share a simple-query message with others. The
// server answers each statement of such a message with one result and stops
// at the first error, which is how the failing one is found; so a statement
// goes alone when it may not give exactly one result (only a comment, or
// any mention of COPY, whose data would follow it in the script) or when it
// controls the transaction (a message's statements after a COMMIT would run
// as one implicit block instead of each on its own).
bool Batchable(const std::string& sql) {
  if (sql.find('\0') != std::string::npos) return false;
  size_t i = 0;
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) i++;
  if (i == sql.size() || !(std::isalpha(static_cast<unsigned char>(sql[i])) || sql[i] == '(')) return false;
  std::string lower(sql.size(), '\0');
  for (size_t k = 0; k < sql.size(); k++) lower[k] = static_cast<char>(std::tolower(static_cast<unsigned char>(sql[k])));
  if (lower.find("copy") != std::string::npos) return false;
  size_t end = i;
  while (end < lower.size() && std::isalpha(static_cast<unsigned char>(lower[end]))) end++;
  std::string_view word(lower.data() + i, end - i);
  for (std::string_view tc : {"begin", "start", "commit", "end", "rollback", "abort", "savepoint", "release",
                              "prepare"})
    if (word == tc) return false;
  return true;
}

// Statements waiting to go as one message; numbers as the script counts them.
struct Batch {
  std::string text;
  int first = 0;
  int count = 0;
};

// Sends a batch and reads its results. On failure *failed is the number of
// the statement that failed or was running.
base::Status RunBatch(const base::Context& ctx, PGconn* c, Batch& b, int* failed) {
  if (b.count == 0) return {};
  std::string text = std::move(b.text);
  int first = b.first, count = b.count;
  b = Batch{};
  *failed = first;
  if (!PQsendQuery(c, text.c_str())) return base::Fail(ConnErrorText(c));
  std::optional<base::Error> err;
  int done = 0;
  for (;;) {
    if (!err) *failed = first + std::min(done, count - 1);
    auto r = NextResult(ctx, c);
    if (!r) return std::unexpected(r.error());
    if (!*r) break;
    switch (PQresultStatus(r->get())) {
      case PGRES_COPY_IN:
        AbortCopy(c, "import: unexpected COPY");
        if (!err) err = base::Error("unexpected COPY in a batch of statements");
        break;
      case PGRES_COPY_OUT:
        if (auto s = DrainCopyOut(ctx, c); !s) return s;
        break;
      case PGRES_FATAL_ERROR:
      case PGRES_BAD_RESPONSE:
      case PGRES_NONFATAL_ERROR:
        if (!err) err = ResultError(c, r->get());
        break;
      default:
        done++;
        break;
    }
  }
  if (err) return base::Fail(*err);
  return {};
}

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
  int fd = ::open(inputPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::FailErrno("open " + inputPath, errno);
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  // The whole script is checked before anything runs, when it can be read
  // twice (a regular file, not a pipe).
  if (::lseek(fd, 0, SEEK_CUR) >= 0) {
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
    ScriptReader reader(fd);
    SqlSplitter splitter(reader, kScriptSplit);
    int number = 0;
    Batch batch;
    auto flush = [&]() -> base::Status {
      int failed = 0;
      if (auto s = RunBatch(cx, conn, batch, &failed); !s) {
        Rollback(conn);
        return base::Wrap(fmt::format("statement {}", failed), s.error());
      }
      return {};
    };
    for (;;) {
      auto next = splitter.Next();
      if (!next) {
        Rollback(conn);
        return std::unexpected(next.error());
      }
      if (!*next) break;
      if (!(*next)->HasTokens()) continue;
      number++;
      if (auto s = RefuseTransactionControl(**next, number); !s) {
        Rollback(conn);
        return s;
      }
      if (Batchable((*next)->text)) {
        if (batch.count == 0) batch.first = number;
        // A line feed before the separator: the statement may end in a
        // line comment.
        batch.text += (*next)->text;
        batch.text += "\n;\n";
        if (++batch.count >= kBatchStatements || batch.text.size() >= kBatchBytes)
          if (auto s = flush(); !s) return s;
        continue;
      }
      if (auto s = flush(); !s) return s;
      std::optional<base::Error> readErr;
      if (auto s = RunStatement(cx, conn, (*next)->text, reader, &readErr); !s) {
        Rollback(conn);
        if (readErr) return base::Fail(*readErr);
        return base::Wrap(fmt::format("statement {}", number), s.error());
      }
    }
    if (auto s = flush(); !s) return s;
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
