// Turning a Connection record into a libpq connection. Every parameter is
// passed as its own keyword to PQconnectStartParams (no conninfo text is
// ever built from the record's values), and the process environment's
// PGPASSWORD and PGPASSFILE, a service's password or address (PGSERVICE), and
// PGHOSTADDR are kept from connections that did not ask for them: a saved
// connection to another host must never be sent the environment's password.
// The password comes from the record, else from the standard password file
// (~/.pgpass).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <libpq-fe.h>

#include "base/context.h"
#include "base/error.h"
#include "config/connection.h"
#include "db/pg/conn.h"
#include "db/pg/handles.h"

namespace quelt::db {

// The client_connection_check_interval of ConnectOptions::check_client.
inline constexpr const char* kClientCheckInterval = "2s";

struct ConnectOptions {
  // default_transaction_read_only=on at connect time.
  bool read_only = false;
  // After the connect, on PostgreSQL 14 and later, sets
  // client_connection_check_interval (kClientCheckInterval), so that the
  // backend of a client that died (a killed process) ends its running
  // statement and goes away instead of holding its locks until the
  // statement is done. Older servers are left as they are.
  bool check_client = false;
  // The session's application name (cut to 63 bytes on a character
  // boundary); empty gives "quelt".
  std::string application_name;
  // When non-zero, libpq connects to 127.0.0.1 at this port (the SSH
  // forwarder's) while `host` keeps the real name for TLS checks.
  int forward_port = 0;
  // Receives every server notice of this connection (PQsetNoticeReceiver);
  // arg stays owned by the caller and must outlive the connection. Without
  // one, notices are dropped.
  PQnoticeReceiver notice_receiver = nullptr;
  void* notice_arg = nullptr;
};

// The keyword/value lists given to libpq (exposed for tests; values hold
// the password, so never log them).
struct ConnParams {
  std::vector<std::string> keywords, values;
};
ConnParams BuildConnParams(const config::Connection& c, const ConnectOptions& o);

// Seconds a connect to c may take: the connection's own connect timeout, or
// 10. Also sent to libpq as connect_timeout.
int ConnectTimeoutSeconds(const config::Connection& c);
// The error of a connect that ran out of time: "connection timed out after N s".
std::string ConnectTimedOutText(int seconds);

// Connects, waiting on the socket so that ctx (cancel or deadline) ends the
// attempt, and giving up after the connect timeout (libpq leaves that to
// callers that drive the handshake themselves). Errors are libpq's text, or
// ConnectTimedOutText; nothing is registered anywhere. The
// connection is in nonblocking mode: whoever sends on it flushes through
// the waits of io.h.
base::Result<std::unique_ptr<pg::Conn>> ConnectPg(const base::Context& ctx, const config::Connection& c,
                               const ConnectOptions& o);

// A failed connect through an SSH forwarder: libpq only saw its socket
// closed, so the forwarder's reason (streamError, when not empty) becomes
// the cause, after the first line of libpq's text.
base::Error WithStreamCause(const base::Error& connectError, const std::string& streamError);

// The connection as a postgres:// URI (every part percent-encoded, the
// password only when set): the record's display form. Connections are never
// made from it.
std::string DSN(const config::Connection& c);

// The name cut to at most 63 bytes without splitting a UTF-8 character.
std::string CutApplicationName(std::string name);

}  // namespace quelt::db
