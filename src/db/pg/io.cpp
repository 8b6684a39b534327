/*
 * Runs statements over libpq's asynchronous calls and reads their replies in poll() loops that a
 * cancelled context can interrupt. Exec and ExecSimple check the text, queue it, call NoteQueued
 * and drain the reply through NextResult, which enters WaitReady when libpq has no complete result
 * buffered. Flags kept on pg::Conn carry facts between operations: the sent flag decides whether
 * RecoverAfterCancel may try, the abandoned flag is consumed by UnusableAfterReply, and the idle
 * mark from LeaveIdle is handed on by EndedWhileIdle.
 */
#include "db/pg/io.h"

#include "db/pg/sqltext.h"
#include "db/pg/wait_hook.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace quelt::db {
namespace {

std::string Field(const PGresult* r, int code) {
  const char* v = PQresultErrorField(r, code);
  return v ? std::string(v) : std::string();
}

// libpq ends its messages with a line feed. A text of nothing but blanks comes back empty, which
// the callers take as "no message" and fall back on another.
std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// The wake descriptor of this thread's waits: the context's cancel callback
// writes to it, poll() watches it next to the connection's socket. A wait
// reads it empty first only when a signal may have come since the last.
class WakeFd {
 public:
  // Non-blocking, so that Drain's loop ends with EAGAIN once the counter is empty instead of
  // hanging the thread.
  WakeFd() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~WakeFd() {
    if (fd_ >= 0) close(fd_);
  }
  int Fd() const { return fd_; }
  // Before a wait: whatever an earlier signal left.
  void DrainStale() {
    if (signaled_.exchange(false, std::memory_order_acq_rel)) Drain();
  }
  // The descriptor showed readable.
  void Drain() {
    uint64_t v;
    while (read(fd_, &v, sizeof v) > 0) {
    }
  }
  void Signal() {
    signaled_.store(true, std::memory_order_release);
    uint64_t one = 1;
    // The outcome does not matter: a write finds no room only when the counter is near its
    // maximum, and the descriptor is then readable already.
    ssize_t n = write(fd_, &one, sizeof one);
    (void)n;
  }

 private:
  int fd_;
  std::atomic<bool> signaled_{false};
};

WakeFd& ThreadWake() {
  // Created at the thread's first wait and reused by its later ones, so a wait does not pay for an
  // eventfd of its own.
  thread_local WakeFd w;
  return w;
}

std::atomic<uint64_t> roundTrips{0};
std::atomic<uint64_t> idleMarks{0};

}  // namespace

// What io.cpp keeps on a connection (pg/conn.h).
struct pg::ConnState {
  static bool& Sent(Conn& c) { return c.sent_; }
  static bool Sent(const Conn& c) { return c.sent_; }
  static bool& Abandoned(Conn& c) { return c.abandoned_; }
  static uint64_t& IdleMark(Conn& c) { return c.idleMark_; }
  static uint64_t& RoundTrips(Conn& c) { return c.roundTrips_; }
  static NoticeTap* Tap(Conn& c) { return c.tap_; }
  static void RunBeforeWait(Conn& c) {
    if (c.beforeWait_) (*c.beforeWait_)();
  }
};

using pg::ConnState;

void PgConnDeleter::operator()(PGconn* c) const {
  if (c) PQfinish(c);
}

void PgResultDeleter::operator()(PGresult* r) const {
  if (r) PQclear(r);
}

// A field the server did not send comes out empty, and a null r gives an empty message. An empty
// code is how ResultError tells a result libpq made itself from a server's error.
ServerMessage ReadServerMessage(const PGresult* r) {
  ServerMessage m;
  if (!r) return m;
  m.severity = Field(r, PG_DIAG_SEVERITY);
  m.code = Field(r, PG_DIAG_SQLSTATE);
  m.message = Field(r, PG_DIAG_MESSAGE_PRIMARY);
  m.detail = Field(r, PG_DIAG_MESSAGE_DETAIL);
  m.hint = Field(r, PG_DIAG_MESSAGE_HINT);
  m.where = Field(r, PG_DIAG_CONTEXT);
  std::string pos = Field(r, PG_DIAG_STATEMENT_POSITION);
  if (!pos.empty()) m.position = std::strtoll(pos.c_str(), nullptr, 10);
  return m;
}

std::string ServerErrorText(const ServerMessage& m) {
  // For example: ERROR: relation "t" does not exist (SQLSTATE 42P01).
  return fmt::format("{}: {} (SQLSTATE {})", m.severity, m.message, m.code);
}

std::string ConnErrorText(const PGconn* c) {
  if (!c) return "no connection";
  std::string t = TrimRight(PQerrorMessage(c));
  return t.empty() ? "connection lost" : t;
}

base::Error ResultError(const PGconn* c, const PGresult* r) {
  if (r) {
    ServerMessage m = ReadServerMessage(r);
    if (m.code == "55P03") return base::Error::WithKind(kErrLockNotAvailable, ServerErrorText(m));
    if (!m.code.empty()) return base::Error(ServerErrorText(m));
    std::string t = TrimRight(PQresultErrorMessage(r));
    if (!t.empty()) return base::Error(t);
  }
  return base::Error(ConnErrorText(c));
}

// The connection holds a pointer to this guard's own fn_, so the guard must outlive the waits it
// serves. Nested guards must end in reverse order, or prev_ would put back a hook that is already
// gone.
BeforeWait::BeforeWait(pg::Conn& c, std::function<void()> fn)
    : c_(c), fn_(std::move(fn)), prev_(c.beforeWait_) {
  c_.beforeWait_ = &fn_;
}

BeforeWait::~BeforeWait() { c_.beforeWait_ = prev_; }

void NoteQueued(pg::Conn& c) { ConnState::Sent(c) = false; }

bool OutputSent(const pg::Conn& c) { return c.Raw() && ConnState::Sent(c); }

bool SendCancel(PGconn* c, std::chrono::milliseconds limit) {
  if (!c) return false;
  // Taken on the caller's thread while c is surely alive; the helper below must not touch c
  // itself.
  PGcancel* raw = PQgetCancel(c);
  if (!raw) return false;
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool ok = false;
  };
  // Owned by the caller and the helper together: when the limit passes first, the caller returns
  // and the helper still has valid memory to report into.
  auto sh = std::make_shared<Shared>();
  // The cancel object is independent of the connection, so the helper may
  // outlive both the wait and the connection.
  std::thread([raw, sh] {
    char errbuf[256];
    bool ok = PQcancel(raw, errbuf, sizeof errbuf) == 1;
    PQfreeCancel(raw);
    std::lock_guard lk(sh->mu);
    sh->done = true;
    sh->ok = ok;
    sh->cv.notify_all();
  }).detach();
  std::unique_lock lk(sh->mu);
  // The predicate is checked before sleeping, so a helper that finished before this line is not
  // missed.
  sh->cv.wait_for(lk, limit, [&] { return sh->done; });
  return sh->done && sh->ok;
}

bool RecoverAfterCancel(pg::Conn& c, std::chrono::milliseconds grace) {
  if (!c || PQstatus(c) != CONNECTION_OK || !OutputSent(c)) return false;
  // One deadline covers the cancel and the reading: with a grace of 500 ms and a cancel that took
  // 200 ms, 300 ms remain for the reply.
  const auto deadline = std::chrono::steady_clock::now() + grace;
  if (!SendCancel(c, grace)) return false;
  for (;;) {
    // Rounded up, so that 0.4 ms left polls for 1 ms; rounded down it would be 0 and end the
    // recovery early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || PQstatus(c) != CONNECTION_OK) return false;
    int f = PQflush(c);  // only a CopyFail of ours can be queued here
    if (f < 0) return false;
    bool wait = true;
    if (!PQisBusy(c)) {
      PgResult r(PQgetResult(c));
      // In pipeline mode a null result ends one statement's reply only; the
      // reply is over when nothing sent is left to answer.
      if (!r && PQpipelineStatus(c) != PQ_PIPELINE_OFF && PQexitPipelineMode(c) != 1) continue;
      if (!r) {
        // The reply is over.
        PGTransactionStatusType t = PQtransactionStatus(c);
        // An open or failed transaction counts as recovered too: the connection takes commands
        // again, but the caller still has that transaction to end.
        return t == PQTRANS_IDLE || t == PQTRANS_INTRANS || t == PQTRANS_INERROR;
      }
      wait = false;
      switch (PQresultStatus(r.get())) {
        case PGRES_COPY_IN:
          // The server is waiting for COPY data and gets a CopyFail instead; PQflush at the top of
          // the loop pushes out what the socket did not take at once.
          if (PQputCopyEnd(c, "canceled") < 0) return false;
          break;
        case PGRES_COPY_OUT:
        case PGRES_COPY_BOTH:
          for (;;) {
            char* buf = nullptr;
            int n = PQgetCopyData(c, &buf, 1);
            if (buf) PQfreemem(buf);
            if (n > 0) continue;
            if (n == -2) return false;
            wait = n == 0;  // 0: more data to wait for; -1: the COPY's result follows
            break;
          }
          break;
        default:
          break;  // rows, the cancel's error: dropped
      }
    }
    if (!wait) continue;
    int sock = PQsocket(c);
    if (sock < 0) return false;
    // POLLOUT is asked for only while output is pending; a socket that is merely writable would
    // otherwise end each poll at once and make the loop spin.
    pollfd p{sock, static_cast<short>(POLLIN | (f == 1 ? POLLOUT : 0)), 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) return false;
    if (n > 0 && !PQconsumeInput(c)) return false;
  }
}

base::Status WaitReady(const base::Context& ctx, pg::Conn& c, const std::function<void()>& onBusy) {
  WakeFd& wake = ThreadWake();
  if (wake.Fd() < 0) return base::FailErrno("eventfd", errno);
  wake.DrainStale();
  int wfd = wake.Fd();
  auto reg = ctx.OnCancel([&wake] { wake.Signal(); });
  for (;;) {
    // Checked after the callback is registered: a cancel that came earlier is seen here, and a
    // later one writes to the wake descriptor, so poll() does not sleep through either.
    if (ctx.Done()) {
      SendCancel(c);
      return base::Fail(ctx.Err());
    }
    int f = PQflush(c);
    if (f < 0) return base::Fail(ConnErrorText(c));
    // PQflush gives 0 when its queue is empty and 1 when the socket took only part, so the flag
    // stays false while any of the text is still here.
    ConnState::Sent(c) = f == 0;
    if (f == 0 && !PQisBusy(c)) return {};
    if (onBusy) onBusy();
    ConnState::RunBeforeWait(c);
    int sock = PQsocket(c);
    if (sock < 0) return base::Fail(ConnErrorText(c));
    pollfd fds[2] = {{sock, static_cast<short>(POLLIN | (f == 1 ? POLLOUT : 0)), 0},
                     {wfd, POLLIN, 0}};
    int n = poll(fds, 2, ctx.PollTimeoutMs());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::FailErrno("poll", errno);
    }
    // Errors and hang-ups go through PQconsumeInput as well, so that libpq records the message
    // ConnErrorText returns. POLLOUT alone needs nothing here: the next PQflush does the writing.
    if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
      if (!PQconsumeInput(c)) return base::Fail(ConnErrorText(c));
    }
    // Left readable, the descriptor would make each following poll() return at once.
    if (fds[1].revents & POLLIN) wake.Drain();
  }
}

// Returns after one successful read, which may not complete a row, so callers must loop as
// DrainCopyOut does. Unlike WaitReady it does not flush pending output.
base::Status WaitInput(const base::Context& ctx, pg::Conn& c) {
  WakeFd& wake = ThreadWake();
  if (wake.Fd() < 0) return base::FailErrno("eventfd", errno);
  wake.DrainStale();
  int wfd = wake.Fd();
  auto reg = ctx.OnCancel([&wake] { wake.Signal(); });
  for (;;) {
    if (ctx.Done()) {
      SendCancel(c);
      return base::Fail(ctx.Err());
    }
    ConnState::RunBeforeWait(c);
    int sock = PQsocket(c);
    if (sock < 0) return base::Fail(ConnErrorText(c));
    pollfd fds[2] = {{sock, POLLIN, 0}, {wfd, POLLIN, 0}};
    int n = poll(fds, 2, ctx.PollTimeoutMs());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::FailErrno("poll", errno);
    }
    if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
      if (!PQconsumeInput(c)) return base::Fail(ConnErrorText(c));
      return {};
    }
    if (fds[1].revents & POLLIN) wake.Drain();
  }
}

uint64_t RoundTrips() { return roundTrips.load(std::memory_order_relaxed); }

base::Result<PgResult> NextResult(const base::Context& ctx, pg::Conn& c,
                                  const std::function<void()>& onBusy) {
  if (!PQisBusy(c)) return PgResult(PQgetResult(c));
  // A wait with something sent since the last one is a new trip to the
  // server and back.
  if (!OutputSent(c)) {
    // A reply that takes five waits counts once: the first WaitReady to succeed leaves the sent
    // flag true, and only NoteQueued clears it.
    ++ConnState::RoundTrips(c);
    roundTrips.fetch_add(1, std::memory_order_relaxed);
  }
  if (auto st = WaitReady(ctx, c, onBusy); !st) return std::unexpected(st.error());
  return PgResult(PQgetResult(c));
}

base::Status DrainCopyOut(const base::Context& ctx, pg::Conn& c) {
  for (;;) {
    char* buf = nullptr;
    // The last argument asks for no blocking: a positive result is a row's length, 0 means wait
    // for more, -1 the end of the data and -2 an error.
    int n = PQgetCopyData(c, &buf, 1);
    if (buf) PQfreemem(buf);
    if (n > 0) continue;
    if (n == -1) return {};
    if (n == -2) return base::Fail(ConnErrorText(c));
    if (auto st = WaitInput(ctx, c); !st) return st;
  }
}

base::Status ReadReply(const base::Context& ctx, pg::Conn& c,
                       const std::function<base::Status(const PGresult*)>& onResult) {
  std::optional<base::Error> err;
  for (;;) {
    auto r = NextResult(ctx, c);
    if (!r) {
      AbandonConn(c);
      return base::Fail(r.error());
    }
    if (!*r) break;
    const PGresult* res = r->get();
    switch (PQresultStatus(res)) {
      case PGRES_COPY_IN:
        // Ending the COPY with a message makes the server answer with an error, which a later turn
        // of this loop records as the reply's error.
        PQputCopyEnd(c, "copy from stdin is not supported here");
        continue;
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        AbandonConn(c);
        return base::Fail("copy to stdout is not supported here");
      case PGRES_FATAL_ERROR:
      case PGRES_BAD_RESPONSE:
      case PGRES_NONFATAL_ERROR:
        // Only the first error is kept, but reading goes on to the null result, since the
        // connection takes no new command before that.
        if (!err) err = ResultError(c, res);
        continue;
      default:
        break;
    }
    if (err) continue;
    if (auto st = onResult(res); !st) {
      AbandonConn(c);
      return st;
    }
  }
  if (err) return base::Fail(*err);
  return {};
}

void AbandonConn(pg::Conn& c) {
  if (!c.Raw()) return;
  // libpq does not notice the shutdown until it next uses the socket, so the flag tells
  // UnusableAfterReply meanwhile. The descriptor is shut down rather than closed because libpq
  // still owns it and closes it in PQfinish.
  ConnState::Abandoned(c) = true;
  int fd = PQsocket(c);
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

namespace {

// What libpq itself knows of c, without asking the socket.
bool UnusableByState(PGconn* c) {
  if (!c || PQstatus(c) != CONNECTION_OK) return true;
  PGTransactionStatusType t = PQtransactionStatus(c);
  return t == PQTRANS_ACTIVE || t == PQTRANS_UNKNOWN || PQsocket(c) < 0;
}

}  // namespace

bool ConnUnusable(PGconn* c) {
  if (UnusableByState(c)) return true;
  char b;
  // MSG_PEEK leaves the byte for libpq to read. A quiet open socket answers EAGAIN, which counts
  // as usable, and so does waiting data.
  ssize_t n = recv(PQsocket(c), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;  // shut down by us or closed by the server
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
  return false;
}

bool UnusableAfterReply(pg::Conn& c) {
  // Reading the flag also clears it, so an abandoned reply is reported by one call only.
  bool abandoned = std::exchange(ConnState::Abandoned(c), false);
  return abandoned || UnusableByState(c);
}

void LeaveIdle(pg::Conn& c) {
  // The counter is shared by the whole process and starts at 1, so a mark from an earlier idle
  // spell, or from another connection, does not match this one.
  uint64_t mark = idleMarks.fetch_add(1, std::memory_order_relaxed) + 1;
  ConnState::IdleMark(c) = mark;
  base::SetIdleWatch(&c, mark, c.Raw() ? PQsocket(c) : -1);
}

namespace {

bool EndedWhileIdleLooked(PGconn* c);

}  // namespace

bool EndedWhileIdle(pg::Conn& c) {
  if (base::TakeQuietIdleWatch(&c, ConnState::IdleMark(c))) return UnusableByState(c);
  return EndedWhileIdleLooked(c);
}

namespace {

bool EndedWhileIdleLooked(PGconn* c) {
  if (UnusableByState(c)) return true;
  // One look at the socket: an idle connection that is still open has
  // nothing to read, no hang-up and no error.
  pollfd p{PQsocket(c), POLLIN | POLLRDHUP, 0};
  int n = poll(&p, 1, 0);
  if (n == 0) return false;
  if (n < 0) return ConnUnusable(c);
  if (p.revents & POLLNVAL) return true;
  if (!PQconsumeInput(c) || PQstatus(c) != CONNECTION_OK) return true;
  // PQconsumeInput only buffers; PQisBusy parses what came, so a farewell
  // error reaches the connection's notice receiver now, even when the end of
  // stream behind it has not arrived yet.
  (void)PQisBusy(c);
  if (PQstatus(c) != CONNECTION_OK) return true;
  // After a mere notification nothing is left to read, recv gives EAGAIN and the connection stays
  // in use.
  return ConnUnusable(c);  // end of stream right behind what was read
}

// Reads a reply to its end: the last result, or the first error. COPY
// states are handed to the caller at once.
base::Result<PgResult> DrainReply(const base::Context& ctx, pg::Conn& c) {
  PgResult last;
  std::optional<base::Error> err;
  for (;;) {
    auto r = NextResult(ctx, c);
    // Unlike ReadReply, this does not abandon the connection. After a cancel libpq still reports
    // it as active, which UnusableAfterReply sees, and RecoverAfterCancel can still bring it back.
    if (!r) return std::unexpected(r.error());
    if (!*r) break;
    ExecStatusType st = PQresultStatus(r->get());
    if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) return std::move(*r);
    if (st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE || st == PGRES_NONFATAL_ERROR) {
      if (!err) err = ResultError(c, r->get());
      continue;
    }
    last = std::move(*r);
  }
  if (err) return std::unexpected(*err);
  if (!last) return base::Fail(ConnErrorText(c));
  return last;
}

}  // namespace

base::Result<PgResult> Exec(const base::Context& ctx, pg::Conn& c, const std::string& sql,
                            const Params& params, const std::vector<Oid>& types) {
  if (auto st = CheckSQLText(sql); !st) return base::Fail(st.error());
  // Values go to libpq as C strings without lengths, so a NUL byte would silently cut one short.
  // The message counts from $1, as the SQL does.
  for (size_t i = 0; i < params.size(); ++i)
    if (params[i])
      if (auto st = CheckNoNul(*params[i], fmt::format("parameter ${}", i + 1)); !st) return base::Fail(st.error());
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  std::vector<Oid> oids(params.size(), 0);
  // Missing types stay 0 and surplus ones are ignored: three parameters with types {23} give {23,
  // 0, 0}.
  for (size_t i = 0; i < types.size() && i < oids.size(); i++) oids[i] = types[i];
  if (!PQsendQueryParams(c, sql.c_str(), static_cast<int>(params.size()),
                         params.empty() ? nullptr : oids.data(),
                         params.empty() ? nullptr : values.data(), nullptr, nullptr, 0))
    return base::Fail(ConnErrorText(c));
  NoteQueued(c);
  return DrainReply(ctx, c);
}

// The text may hold several statements: "select 1; select 2" gives the second result, and the
// first is freed when the second replaces it.
base::Result<PgResult> ExecSimple(const base::Context& ctx, pg::Conn& c, const std::string& sql) {
  if (auto st = CheckSQLText(sql); !st) return base::Fail(st.error());
  if (!PQsendQuery(c, sql.c_str())) return base::Fail(ConnErrorText(c));
  NoteQueued(c);
  return DrainReply(ctx, c);
}

// Taps form a chain through outer_, and the connection points at the innermost. They must be
// destroyed innermost first, or the connection would be left pointing at a dead tap.
NoticeTap::NoticeTap(pg::Conn& c, std::function<void(const PGresult*)> fn)
    : c_(c), fn_(std::move(fn)), outer_(c.tap_) {
  c_.tap_ = this;
}
NoticeTap::~NoticeTap() { c_.tap_ = outer_; }

bool TapNotice(pg::Conn& c, const PGresult* r) {
  NoticeTap* tap = ConnState::Tap(c);
  if (!tap) return false;
  tap->fn_(r);
  return true;
}

}  // namespace quelt::db
