#include "db/session/session.h"

#include <cstring>

#include "db/pg/connect.h"
#include "db/pg/io.h"
#include "db/session/conn.h"
#include "db/session/engine.h"

namespace quelt::db {

namespace {
constexpr int64_t kTrimAfterDisposedRows = 10000;
}  // namespace

Session::Session(Engine* engine, std::string id, std::string owner, std::string applicationName,
                 config::Connection conn)
    : ID(std::move(id)),
      Owner(std::move(owner)),
      Conn(std::move(conn)),
      engine_(engine),
      appName_(std::move(applicationName)),
      plans_(sql::PlanOptions{.readOnly = (engine && engine->ReadOnly()) || Conn.ReadOnly || Conn.ConfirmWrites}),
      lastUsed_(std::chrono::steady_clock::now()) {}

Session::~Session() { Close(); }

// The calls of conn.h, which reach the session's private state.
struct SessionConn {
  static void NoticeReceiver(void* arg, const PGresult* r) {
    auto* s = static_cast<Session*>(arg);
    // libpq hands an error that arrives while no command runs to the notice
    // receiver: a FATAL one is the server saying why it ends the connection
    // (a terminated backend, a shutdown). libpq calls this only from inside
    // calls made under the execution lock.
    const char* sev = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (sev && (std::strcmp(sev, "FATAL") == 0 || std::strcmp(sev, "PANIC") == 0)) s->ended_ = true;
    if (s->conn_ && TapNotice(*s->conn_, r)) return;
    NoticeFn fn;
    {
      std::lock_guard lk(s->noticeMu_);
      fn = s->noticeFn_;
    }
    if (fn) fn(ReadServerMessage(r));
  }

  static void SetNoticeFn(Session& s, NoticeFn fn) {
    std::lock_guard lk(s.noticeMu_);
    s.noticeFn_ = std::move(fn);
  }

  static std::unique_ptr<ConnKeep>& Kept(Session& s) { return s.keep_; }

  static Session::UseResult Use(Session& s, const base::Context& ctx, const OpFn& fn);
};

void SetNoticeFn(Session& s, NoticeFn fn) { SessionConn::SetNoticeFn(s, std::move(fn)); }

std::unique_ptr<ConnKeep>& Kept(Session& s) { return SessionConn::Kept(s); }

Session::UseResult Use(Session& s, const base::Context& ctx, const OpFn& fn) {
  return SessionConn::Use(s, ctx, fn);
}

base::Status Session::ReconnectLocked(const base::Context& ctx) {
  ConnectOptions o;
  o.read_only = engine_->ReadOnly() || Conn.ReadOnly;
  // A read-only tab's backend ends with the process that ran it: a run left
  // behind would keep its snapshot and locks.
  o.check_client = o.read_only || engine_->ChecksClients();
  o.application_name = appName_;
  o.notice_receiver = &SessionConn::NoticeReceiver;
  o.notice_arg = this;
  auto d = Dial(*engine_, ctx, Conn, o, DialFor::Session);
  if (!d) return std::unexpected(d.error());
  conn_ = std::move(d->conn);
  release_ = std::move(d->release);
  ended_ = false;
  keep_.reset();
  std::lock_guard lk(ctlMu_);
  pid_ = static_cast<uint32_t>(PQbackendPID(*conn_));
  return {};
}

namespace {

std::string TxText(PGconn* c) {
  if (!c || PQstatus(c) != CONNECTION_OK) return "idle";
  switch (PQtransactionStatus(c)) {
    case PQTRANS_INERROR:
      return "failed";
    case PQTRANS_INTRANS:
      return "tx";
    default:
      return "idle";
  }
}

}  // namespace

Session::UseResult SessionConn::Use(Session& s, const base::Context& ctx, const OpFn& fn) {
  std::unique_lock ex(s.execMu_);
  Session::UseResult out;
  // A session closed after the caller found it opens nothing new.
  if (s.closed_) {
    out.status = base::Fail(kErrSessionNotFound);
    return out;
  }
  // A connection that the server ended while it sat idle (a terminated
  // backend, a restart) is replaced before anything is sent, so the
  // operation runs once, on the new connection. One that breaks after the
  // text went out is never run again: the text may have run.
  if (!s.conn_ || EndedWhileIdle(*s.conn_) || s.ended_) {
    s.conn_.reset();
    if (s.release_) std::exchange(s.release_, nullptr)();
    s.DisposeSpools();
    if (auto st = s.ReconnectLocked(ctx); !st) {
      out.status = std::unexpected(st.error());
      return out;
    }
    out.reconnected = true;
  }
  auto [op, cancel] = base::Context::WithCancel(ctx);
  {
    std::lock_guard lk(s.ctlMu_);
    s.busy_ = true;
    s.cancelRequested_ = false;
    s.cancel_ = cancel;
    s.lastUsed_ = std::chrono::steady_clock::now();
  }
  pg::Conn& c = *s.conn_;
  NoteQueued(c);  // nothing of this operation has been sent yet
  base::Status st = fn(op, c);
  if (!st && op.Cancelled() && !ctx.Done()) st = base::Fail(kErrQueryCanceled);
  // A connection left inside a reply (a cancel, an abandoned stream) or
  // broken is closed here, so the next operation reconnects; a statement
  // still running on the server is cancelled there first. After a cancel,
  // a statement that ends within the grace keeps the connection, with its
  // settings, temporary tables and prepared statements.
  std::string tx = "idle";
  bool active = c && PQstatus(c) == CONNECTION_OK && PQtransactionStatus(c) == PQTRANS_ACTIVE;
  // A failed operation may have left the connection half way through a
  // reply or closed under it: its socket is looked at. After a complete
  // reply libpq's state says enough; a close by the server after it is
  // found by the next operation's check.
  bool unusable = st ? UnusableAfterReply(c) : (UnusableAfterReply(c) || ConnUnusable(c));
  bool cancelSent = false;
  if (unusable && active && op.Done() && OutputSent(c)) {
    cancelSent = true;
    unusable = !RecoverAfterCancel(c, kCancelGrace) || ConnUnusable(c);
  }
  if (unusable) {
    if (!cancelSent && active) SendCancel(c);
    s.conn_.reset();
    if (s.release_) std::exchange(s.release_, nullptr)();
  } else {
    tx = TxText(c);
    LeaveIdle(c);
  }
  {
    std::lock_guard lk(s.ctlMu_);
    s.busy_ = false;
    s.cancelRequested_ = false;
    s.cancel_ = nullptr;
    s.lastUsed_ = std::chrono::steady_clock::now();
    s.txStatus_ = tx;
  }
  cancel();
  out.status = std::move(st);
  return out;
}

bool Session::ReadOnly() const { return engine_->ReadOnly() || Conn.ReadOnly; }

std::shared_ptr<const sql::Plan> Session::Plan(std::string_view sql) {
  return plans_.Of(sql);
}

bool Session::CancelQuery() {
  std::function<void()> fn;
  {
    std::lock_guard lk(ctlMu_);
    fn = std::exchange(cancel_, nullptr);
    if (fn) cancelRequested_ = true;
  }
  if (!fn) return false;
  fn();
  return true;
}

bool Session::CancelRequested() const {
  std::lock_guard lk(ctlMu_);
  return busy_ && cancelRequested_;
}

std::string Session::TxStatus() const {
  std::lock_guard lk(ctlMu_);
  return txStatus_;
}

uint32_t Session::BackendPID() const {
  std::lock_guard lk(ctlMu_);
  return pid_;
}

std::chrono::steady_clock::time_point Session::LastUsed() const {
  std::lock_guard lk(ctlMu_);
  return lastUsed_;
}

bool Session::Busy() const {
  std::lock_guard lk(ctlMu_);
  return busy_;
}

void Session::TouchNow() {
  std::lock_guard lk(ctlMu_);
  lastUsed_ = std::chrono::steady_clock::now();
}

void Session::RegisterSpool(std::shared_ptr<ResultSpool> s) {
  std::lock_guard lk(spoolMu_);
  spools_[s->ID] = std::move(s);
}

std::shared_ptr<ResultSpool> Session::Spool(const std::string& resultId) {
  std::lock_guard lk(spoolMu_);
  auto it = spools_.find(resultId);
  return it == spools_.end() ? nullptr : it->second;
}

void Session::DropSpool(const std::string& resultId) {
  std::shared_ptr<ResultSpool> s;
  {
    std::lock_guard lk(spoolMu_);
    auto it = spools_.find(resultId);
    if (it == spools_.end()) return;
    s = std::move(it->second);
    spools_.erase(it);
  }
  s->Dispose();
}

void Session::DisposeSpools() {
  std::map<std::string, std::shared_ptr<ResultSpool>> old;
  {
    std::lock_guard lk(spoolMu_);
    old.swap(spools_);
  }
  int64_t rows = 0;
  for (auto& [id, s] : old) {
    rows += s->Rows();
    s->Dispose();
  }
  // A big result's memory rows go back to the kernel with it.
  if (rows >= kTrimAfterDisposedRows) ReleaseFreedMemory();
}

base::Result<SpoolPage> Session::SpoolRows(const std::string& resultId, int64_t offset,
                                           int64_t limit) {
  auto s = Spool(resultId);
  if (!s) return base::Fail(kErrResultExpired);
  return s->ReadRows(offset, limit);
}

void Session::Close() {
  CancelQuery();
  std::lock_guard ex(execMu_);
  closed_ = true;
  DisposeSpools();
  conn_.reset();
  if (release_) std::exchange(release_, nullptr)();
  if (giveSlot_) std::exchange(giveSlot_, nullptr)();
}

}  // namespace quelt::db
