// The HTTP/1.1 server underneath the API. One event loop (epoll) accepts
// connections, checks their peers, reads request headers, keeps idle
// keep-alive connections and watches running requests for the client's
// hang-up. Each complete request header is handed to a worker thread that
// runs the handler, which may block on libpq, files or a terminal for as
// long as its answer lasts: a long NDJSON stream holds its own worker and
// never the loop. The time to read a request's header is limited, and so is
// the time a kept-alive connection may sit idle; bodies and streams may last
// as long as they last.
//
// A client that shuts only its sending side after a request (RFC 9112
// allows it) still gets its answer: only a peer that is gone (a reset, a
// failed write, or a local peer whose socket the kernel lists as closed)
// ends the running request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <sys/socket.h>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "server/http/http.h"

namespace quelt::server {

// A listening TCP socket and the address it is bound to ("127.0.0.1:7433",
// "[::1]:7433").
struct Listener {
  int fd = -1;
  std::string addr;
};

// "host:port", with brackets around an IPv6 literal host.
std::string JoinHostPort(std::string_view host, int port);
// The address of an IPv4 or IPv6 socket address as "host:port".
std::string SockAddrText(const sockaddr* sa);

// Listens on host and port (port 0 lets the system pick one). A host name is
// resolved and the first address that binds is used; an empty host means
// every address.
base::Result<Listener> ListenTCP(const std::string& host, int port);

// Delivers at most one serving error, then is closed when serving ends.
class ServeChannel {
 public:
  enum class Event { Cancelled, Error, Closed };
  void Send(base::Error e);
  void Close();
  // Waits until the channel holds an error or is closed, or until ctx is
  // cancelled. On Event::Error, *err receives the error.
  Event Wait(const base::Context& ctx, base::Error* err = nullptr);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<base::Error> err_;
  bool closed_ = false;
};

// What the connection code makes of a new connection's peer before it reads
// anything from it.
enum class PeerVerdict {
  Admit,       // serve it
  Refuse,      // answer 403 "forbidden" and close
  Unverified,  // serve it, but every request must carry the token
};

struct HTTPServerOptions {
  // Limit for reading a request's line and header fields.
  std::chrono::milliseconds headerTimeout{10000};
  // The whole header (and, separately, a chunked body's trailer) may hold
  // this much; one field, name or value, less than 64 KiB. More is answered
  // 431.
  size_t maxHeaderBytes = 1 << 20;
  // The largest body of a request: a longer Content-Length is answered 413
  // from the header, before any of the body is read. bodyLimit, when set,
  // gives the limit of each request instead (from its method, path and
  // fields).
  size_t maxBodyBytes = 64u << 20;
  std::function<size_t(const Request&)> bodyLimit;
  // Longer request targets are answered 414: what a redirect echoes of
  // them must fit a header field.
  size_t maxTargetBytes = 32u << 10;
  // Connections served at once. At the bound the connection idle for the
  // longest is closed to make room for a new one, when it has been idle for
  // evictIdleAfter at least (one idle for less likely carries its client's
  // next request); else the new one is answered 503 and closed. 0: chosen
  // from the descriptor limit when serving starts.
  size_t maxConnections = 0;
  // A kept-alive connection that carries no request for this long is closed.
  std::chrono::milliseconds idleTimeout{30000};
  std::chrono::milliseconds evictIdleAfter{5000};
  // Connections that have not yet passed the handler's access check (see
  // Request::admit) are held apart from maxConnections, so that clients
  // that cannot pass it never take the room of those that do: at most
  // maxPending at once (a new one closes the oldest that is still sending
  // its first header, or is answered 503 when all are being answered), each
  // with pendingTimeout (or headerTimeout, when shorter) for that header. A
  // refused request closes its connection. 0: there is no such check, and
  // every connection counts against maxConnections from its start.
  size_t maxPending = 0;
  std::chrono::milliseconds pendingTimeout{5000};
  // Whether the peer of a connection has closed its socket (not merely shut
  // its sending side); none: PeerClosed (peer.h).
  std::function<bool(int fd)> peerClosed;
  // Judges each accepted connection by its socket (the peer's address is
  // its getpeername) on the event loop, before anything is read from it; a
  // refused one is answered and closed at once. None admits every peer.
  std::function<PeerVerdict(int fd)> checkPeer;
};

// Raises the soft limit on open descriptors to the hard one, so that many
// connections (and another account's flood of them) do not run the process
// out of descriptors. Returns the soft limit now in force.
size_t RaiseOpenFileLimit();

class HTTPServer {
 public:
  HTTPServer(Handler handler, HTTPServerOptions opts = {});
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Serves the listener on the event loop's own thread (the server takes
  // the socket). When serving ends, an error other than a normal shutdown is put
  // on the channel, which is then closed.
  void Serve(Listener l, std::shared_ptr<ServeChannel> ch);

  // Stops accepting, closes idle connections, lets running requests finish
  // for at most grace, then cancels the requests left and cuts their
  // sockets. Handlers that are still running finish on their workers.
  void Shutdown(std::chrono::milliseconds grace);

  // Waits at most timeout for every connection to end; true when none is
  // left.
  bool WaitConnections(std::chrono::milliseconds timeout);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quelt::server
