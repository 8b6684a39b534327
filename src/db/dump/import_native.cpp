// The native import: one transaction, COPY data fed from the script.
// Plain statements go many to one simple-query message, cut by the same
// scanner as the server's; a COPY goes on its own (extended protocol: Parse
// / Bind / Execute of its text alone, which the server refuses when the
// text holds several commands), between two messages.
//
// Whether a statement takes data from the script is decided by the server's
// answer (CopyInResponse), which the statement's parse tree foretells. Every
// reply is read by the executor's loop (ReadResults, db/exec/executor.h),
// which feeds the COPY from the script.
#include <cerrno>
#include <chrono>
#include <algorithm>
#include <memory>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "db/exec/executor.h"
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

// The import's sink: it takes no rows, counts the results that ended and
// keeps the reply's error. The client's error comes first when there is
// one: a COPY refused, or fed in vain, came before the server's error that
// follows it, and a failed wait ended the reading.
class ImportSink final : public DiscardingSink {
 public:
  ImportSink(pg::Conn& c, const Rules& rules) : c_(c), rules_(rules) {}

  Rules ReplyRules() const override { return rules_; }
  base::Status End(const PGresult*) override {
    ended_++;
    return {};
  }
  base::Status Error(const PGresult* r, const base::Error* e) override {
    if (!e && !error_) position_ = ReadServerMessage(r).position;
    Keep(e ? *e : ResultError(c_, r));
    return {};
  }
  base::Status Refuse(const base::Error& e, size_t, std::string_view) override {
    Keep(e);
    return {};
  }
  base::Status PlanFailed(const PGresult* r, int64_t, size_t) override {
    Keep(ResultError(c_, r));
    return {};
  }
  bool Failed() const override { return error_.has_value(); }

  // Reads the reply of what was sent on the connection; gives its error.
  base::Status ReadReply(const base::Context& ctx) {
    ReplyTail tail;
    if (auto st = ReadResults(ctx, c_, *this, tail); !st) return st;
    if (auto st = FinishReply(*this, tail); !st) return st;
    if (error_) return base::Fail(*error_);
    return {};
  }
  // How many of the reply's results ended without an error.
  size_t Ended() const { return ended_; }
  // Where in the text sent the server placed its error (1-based, in
  // characters; 0 when it gave none).
  int64_t Position() const { return position_; }

 private:
  void Keep(const base::Error& e) {
    if (!error_) error_ = e;
  }

  pg::Conn& c_;
  const Rules rules_;
  size_t ended_ = 0;
  int64_t position_ = 0;
  std::optional<base::Error> error_;
};

// How the import's replies are read: rows are not wanted, COPY TO STDOUT is
// read and dropped, a failed wait leaves the connection to the rollback
// (which reads what is left), COPY BOTH is refused. copyInRefusal: what a
// COPY FROM STDIN is ended with when it is not fed, or its feeding fails.
ResultSink::Rules ImportRules(const char* copyInRefusal) {
  ResultSink::Rules r;
  r.singleRow = false;
  r.drainCopyOut = true;
  r.abandonOnFailedWait = false;
  r.copyInRefusal = copyInRefusal;
  r.copyBothError = "replication commands are not supported in an import";
  return r;
}

// The data of the COPY a statement starts, read from the script after the
// statement. A read error of the script is kept (ReadError).
class ScriptCopy final : public CopyInSource {
 public:
  // buf: the chunk the data is read into, made at the first COPY and kept
  // for the import's others.
  ScriptCopy(ScriptReader& reader, std::unique_ptr<char[]>& buf) : reader_(reader), buf_(buf) {}

  base::Result<std::string_view> Next() override {
    // Left unfilled: a script may hold many small COPY blocks, each of
    // which would otherwise clear the whole chunk.
    if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(kCopyChunk);
    auto n = reader_.Read(buf_.get(), kCopyChunk);
    if (!n) {
      readErr_ = n.error();
      return std::unexpected(n.error());
    }
    return std::string_view(buf_.get(), *n);
  }
  const std::optional<base::Error>& ReadError() const { return readErr_; }

 private:
  CopyReader reader_;
  std::unique_ptr<char[]>& buf_;
  std::optional<base::Error> readErr_;
};

// Runs one statement of the script on its own and reads its whole reply,
// a COPY FROM STDIN fed from data.
base::Status RunStatement(const base::Context& ctx, pg::Conn& c, const std::string& sql, ScriptCopy& data) {
  // libpq sends the text up to its first NUL: the server would run a
  // statement cut short instead of refusing the byte.
  if (sql.find('\0') != std::string::npos) return base::Fail("the statement holds a NUL byte");
  if (!PQsendQueryParams(c, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0))
    return base::Fail(ConnErrorText(c));
  ResultSink::Rules rules = ImportRules("import: reading the script failed");
  rules.copyIn = &data;
  ImportSink sink(c, rules);
  return sink.ReadReply(ctx);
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
    gathering_.starts.push_back(gathering_.text.size());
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
    gathering_.Clear();
    (void)Await();
  }

  // Where the statement that failed or was running stands (number 0 when
  // none).
  Place Failed() const { return failed_; }

 private:
  struct Batch {
    std::string text;
    std::vector<Place> places;
    std::vector<size_t> starts;  // where each statement begins in text
    void Clear() {
      text.clear();
      places.clear();
      starts.clear();
    }
  };

  // The byte offset in text of the server's 1-based character position:
  // the server counts the characters of its own encoding, which are bytes
  // in SQL_ASCII and else the characters of the text sent (in the client
  // encoding, which a script may have changed).
  size_t ByteOfPosition(std::string_view text, size_t pos) const {
    const char* server = PQparameterStatus(c_, "server_encoding");
    if (server && std::string_view(server) == "SQL_ASCII") return std::min(pos - 1, text.size());
    const int enc = PQclientEncoding(c_);
    size_t at = 0;
    for (size_t n = 1; n < pos && at < text.size(); n++)
      at += static_cast<size_t>(std::max(1, PQmblen(text.data() + at, enc)));
    return std::min(at, text.size());
  }

  // The statement of the batch in flight that failed: the one holding the
  // position of the server's error, when it gave one (a syntax error fails
  // the whole message before any of it runs: no result tells which
  // statement it was), and never one whose result ended well.
  size_t FailedIndex(const ImportSink& sink) const {
    const auto& b = inFlight_;
    size_t at = std::min(sink.Ended(), b.places.size() - 1);
    if (const int64_t pos = sink.Position(); pos > 0) {
      const size_t byte = ByteOfPosition(b.text, static_cast<size_t>(pos));
      const size_t k = static_cast<size_t>(std::upper_bound(b.starts.begin(), b.starts.end(), byte) -
                                           b.starts.begin());
      if (k > 0) at = std::max(at, std::min(k - 1, b.places.size() - 1));
    }
    return at;
  }

  // Waits for the message in flight, then sends the one gathered.
  base::Status Flush() {
    if (auto s = Await(); !s) return s;
    if (gathering_.places.empty()) return {};
    if (!PQsendQuery(c_, gathering_.text.c_str())) return base::Fail(ConnErrorText(c_));
    std::swap(inFlight_, gathering_);
    gathering_.Clear();
    sent_ = true;
    failed_ = inFlight_.places.front();
    return FlushAll(waiter_, c_);
  }

  // Reads the results of the message in flight.
  base::Status Await() {
    if (err_) return base::Fail(*err_);
    if (!sent_) return {};
    sent_ = false;
    // A COPY always goes alone; one that turns up here is ended.
    ResultSink::Rules rules = ImportRules("import: unexpected COPY");
    rules.copyInError = "unexpected COPY among plain statements";
    ImportSink sink(c_, rules);
    if (auto st = sink.ReadReply(ctx_); !st) {
      failed_ = inFlight_.places[FailedIndex(sink)];
      err_ = st.error();
      return st;
    }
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
    std::unique_ptr<char[]> copyBuf;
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
      ScriptCopy data(reader, copyBuf);
      if (auto s = RunStatement(cx, conn, st.text, data); !s) {
        Rollback(conn);
        if (data.ReadError()) return base::Fail(*data.ReadError());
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
