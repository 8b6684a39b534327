// The connection level of the engine and its sessions: the calls that hand
// out a libpq connection. Only the layers that speak libpq include it
// (QUELT_PG_CLIENTS in CMakeLists.txt; the include check refuses it
// elsewhere, also through another header); every other layer sees the engine
// and its sessions through engine.h and session.h, which name no libpq.
#pragma once

#include <functional>

#include <libpq-fe.h>

#include "base/context.h"
#include "base/error.h"
#include "config/connection.h"
#include "db/pg/connect.h"
#include "db/pg/handles.h"
#include "db/pg/io.h"
#include "db/session/engine.h"
#include "db/session/session.h"

namespace quelt::db {

// Connects for a session or a one-off connection: takes the tunnel
// reference when SSH is on, connects, and gives the connection with its
// release function (close, then give the tunnel reference back). A one-off
// connection also takes its place under the engine's total bound first
// (kErrLimitReached past it) and gives it back in its release; a session's
// place is the session's own, held from its create to its close.
struct Dialed {
  std::unique_ptr<pg::Conn> conn;
  std::function<void()> release;
};
enum class DialFor { OneOff, Session };
base::Result<Dialed> Dial(Engine& engine, const base::Context& ctx, const config::Connection& c,
                          const ConnectOptions& o, DialFor kind = DialFor::OneOff);

using ConnFn = std::function<base::Status(const base::Context& ctx, pg::Conn& conn)>;
// Opens a one-off connection (SSH through the shared tunnel, read-only
// honoured, no notice sink), runs fn on it and closes it. Gives the connect
// error, or fn's error unchanged.
base::Status WithConn(Engine& engine, const base::Context& ctx, const config::Connection& c,
                      const ConnFn& fn);

// The one way anything runs on a session's connection. Holds the
// execution lock throughout; reconnects in place first when the
// connection is gone (disposing of the spools); marks the session busy and
// cancellable; runs fn with an operation context that CancelQuery cancels;
// turns the failure of a cancelled operation into "query canceled"; reads
// the transaction status; brings a cancelled connection back when its
// statement ends within kCancelGrace; and closes a connection that fn left
// unusable (mid-reply, broken, or cancelled past the grace), so that the
// next operation reconnects. A connection that the server ended while
// idle is replaced before fn runs (reconnected).
// A session closed after the caller looked it up fails with
// kErrSessionNotFound and opens nothing.
using OpFn = std::function<base::Status(const base::Context& op, pg::Conn& conn)>;
Session::UseResult Use(Session& s, const base::Context& ctx, const OpFn& fn);

// Receives one server notice.
using NoticeFn = std::function<void(const ServerMessage&)>;
// The notice sink of the session's running stream (nullptr: none; notices
// dropped).
void SetNoticeFn(Session& s, NoticeFn fn);

// What a layer above keeps with the session's current connection (Use's fn
// only, under the execution lock): null until that layer makes it.
std::unique_ptr<ConnKeep>& Kept(Session& s);

}  // namespace quelt::db
