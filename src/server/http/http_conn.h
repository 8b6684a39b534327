// Pieces of the connection code that need no HTTP library: the framing
// rule for Transfer-Encoding, the close after a final answer, and the log
// of what should never happen.
#pragma once

#include <string_view>

#include "server/http/http.h"

namespace quelt::server {

// A Transfer-Encoding that this server can frame: none, or exactly one
// field that says "chunked". Anything else ("identity", "chunked, identity",
// "gzip, chunked", two fields) leaves the body's length unknown, and reading
// on would take body bytes for the next request (RFC 9112: answer 400 and
// close).
bool TransferEncodingOK(const Headers& h);

// After a final answer on a connection that is to close: ends the sending
// side and reads away what the client still sends, a bounded amount for a
// bounded time (and no longer than the client keeps sending), so that
// closing with unread bytes does not reset the connection before the
// client has read the answer.
void DrainBeforeClose(int fd);

// Something went wrong that no request should cause: says so on standard
// error (secrets masked), as the process has no other log.
void LogUnexpected(std::string_view what);

}  // namespace quelt::server
