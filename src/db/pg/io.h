// Waiting on libpq without blocking in it: every exchange is driven by
// poll() on the connection's socket together with a wake descriptor that the
// caller's context signals, so that a cancelled context ends the wait at
// once. A wait that ends because its context was cancelled first sends the
// server a protocol cancel for the running statement (cutting the socket
// alone leaves the statement running on the server).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <libpq-fe.h>

#include "base/context.h"
#include "base/error.h"
#include "base/idle_watch.h"
#include "db/pg/conn.h"
#include "db/pg/handles.h"

namespace quelt::db {

// The fields of a server error or notice (PQresultErrorField).
struct ServerMessage {
  std::string severity;  // localised (PG_DIAG_SEVERITY)
  std::string code;      // SQLSTATE
  std::string message, detail, hint, where;
  int64_t position = 0;  // 1-based character position in the statement text; 0 when none
};
ServerMessage ReadServerMessage(const PGresult* r);
// "severity: message (SQLSTATE code)", the text of a server error.
std::string ServerErrorText(const ServerMessage& m);
// The error of a failed result: the server's text when the result carries a
// SQLSTATE, else libpq's message (trimmed), else the connection's message.
base::Error ResultError(const PGconn* c, const PGresult* r);
// The kind of a server error with SQLSTATE 55P03 (lock_not_available): a
// statement that gave up waiting for a lock (lock_timeout, NOWAIT).
inline const base::Sentinel kErrLockNotAvailable{"lock not available"};
// libpq's connection error message without its trailing newline.
std::string ConnErrorText(const PGconn* c);

// Flushes pending output and waits until a result can be taken without
// blocking (PQisBusy false) or the context ends. When the context ends:
// a protocol cancel is sent (bounded wait) and the context's error returned;
// the connection is then mid-reply and must be closed by its owner.
// onBusy, when given, runs each time libpq has parsed what arrived and is
// still waiting for more (notices delivered so far precede whatever comes
// next).
base::Status WaitReady(const base::Context& ctx, pg::Conn& c,
                       const std::function<void()>& onBusy = nullptr);

// Waits until more of the reply has arrived and been read into libpq
// (PQconsumeInput), for the COPY states in which PQisBusy says nothing, or
// until the context ends (a protocol cancel is then sent, as by WaitReady).
base::Status WaitInput(const base::Context& ctx, pg::Conn& c);

// The next result of the running command (WaitReady, then PQgetResult);
// a null PgResult at the end of the command's reply.
base::Result<PgResult> NextResult(const base::Context& ctx, pg::Conn& c,
                                  const std::function<void()>& onBusy = nullptr);

// How many NextResult calls of the whole process waited for a reply to
// something sent since the wait before: the trips to the server and back of
// every connection together (for tests; a connection's own count is
// pg::Conn::RoundTrips).
uint64_t RoundTrips();

// Reads the data of a COPY TO STDOUT that a statement of the reply started
// and drops it (whoever reads the reply has nowhere to put it), so that the
// reply can go on: the COPY's result follows. A wait that the context ended
// (a protocol cancel is then sent, as by WaitInput) or a broken connection
// is the error; the reply is then left half read.
base::Status DrainCopyOut(const base::Context& ctx, pg::Conn& c);

// Reads the reply of a sent query to its end, handing each result that is
// not an error to onResult until the first error, which is then the answer.
// COPY FROM STDIN gets no data (ending it makes the server fail it); COPY TO
// STDOUT, a failed wait or a failing onResult leaves the reply half read, so
// the connection is abandoned.
base::Status ReadReply(const base::Context& ctx, pg::Conn& c,
                       const std::function<base::Status(const PGresult*)>& onResult);

// Sends a protocol cancel for whatever runs on c. PQcancel connects to the
// server synchronously, so it runs on a helper thread and the caller waits at
// most `limit` for it. True when the server took the request within the
// limit (it has then signalled the backend).
bool SendCancel(PGconn* c, std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

// Whether everything queued on c has reached the socket. A wait (WaitReady)
// that sees libpq's send queue empty notes it on c; NoteQueued forgets it, and every sender on a session's connection calls it
// after queueing a message (Exec and ExecSimple do). Only a connection whose
// whole text was sent can be brought back after a cancel: finishing a half
// sent text later could start a statement that the cancel no longer reaches.
void NoteQueued(pg::Conn& c);
bool OutputSent(const pg::Conn& c);

// Brings a connection whose running command was cancelled back to idle:
// sends a protocol cancel, then reads and drops the rest of the reply (rows,
// COPY data, the cancel's error; in pipeline mode every statement's reply
// and sync, and the pipeline is then left) for at most `grace`. True when the reply
// ended and the connection is usable; false leaves it to be closed. Only
// for a connection whose output was all sent (OutputSent).
bool RecoverAfterCancel(pg::Conn& c, std::chrono::milliseconds grace);

// Makes a connection unusable at once (its socket is shut down), for a reply
// that was abandoned half way; the owner closes it at the next check.
void AbandonConn(pg::Conn& c);
// True when c is absent, reported bad by libpq, still inside a reply, or its
// socket has been shut down or closed by the peer.
bool ConnUnusable(PGconn* c);
// The check before sending on an idle connection: true when it is unusable
// or the server has ended it meanwhile (whatever arrived while idle is read
// first, so a terminated backend's farewell and end of stream are seen;
// notifications and parameter reports keep it alive). The look at the socket
// is spared when this thread's last wait watched the connection left idle
// under its mark (LeaveIdle) and saw nothing arrive on it.
bool EndedWhileIdle(pg::Conn& c);
// True when the last operation on c left it in no state to run another
// (ConnUnusable's word from libpq's state and whether a reply on it was
// abandoned), without a look at the socket: a connection the server closed
// after a complete reply is found by the next EndedWhileIdle.
bool UnusableAfterReply(pg::Conn& c);

// An operation that leaves c idle names it to this thread with a mark of
// its own (kept with the connection until its next operation). A wait this
// thread makes anyway while c sits idle (a worker waiting for its client's
// next request) may watch its socket beside its own: IdleWatchFd gives the
// socket (-1 when none), SawIdleWatch what that wait saw.
void LeaveIdle(pg::Conn& c);
using base::IdleWatchFd;
using base::SawIdleWatch;

// While a NoticeTap lives, the notices libpq delivers for c go to it instead
// of to the connection's receiver. Every notice receiver of ours asks
// TapNotice first. Nested ones: the innermost takes them.
class NoticeTap {
 public:
  NoticeTap(pg::Conn& c, std::function<void(const PGresult*)> fn);
  ~NoticeTap();
  NoticeTap(const NoticeTap&) = delete;
  NoticeTap& operator=(const NoticeTap&) = delete;

 private:
  pg::Conn& c_;
  std::function<void(const PGresult*)> fn_;
  NoticeTap* outer_;
  friend bool TapNotice(pg::Conn& c, const PGresult* r);
};
// Hands r to c's NoticeTap; false when none lives.
bool TapNotice(pg::Conn& c, const PGresult* r);

// Parameters of a statement in text form; nullopt binds SQL NULL.
using Params = std::vector<std::optional<std::string>>;

// Runs one statement through the extended protocol (which refuses a text of
// several statements) and reads its reply to the end. Gives the final
// result (PGRES_TUPLES_OK or PGRES_COMMAND_OK, or COPY states); a server error
// becomes its error text. Param OIDs may be given per parameter (0: the
// server infers the type).
base::Result<PgResult> Exec(const base::Context& ctx, pg::Conn& c, const std::string& sql,
                            const Params& params = {}, const std::vector<Oid>& types = {});
// Runs a text through the simple protocol and reads its reply to the end;
// gives the last result or the first error.
base::Result<PgResult> ExecSimple(const base::Context& ctx, pg::Conn& c, const std::string& sql);

}  // namespace quelt::db
