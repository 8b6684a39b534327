// The HTTP/1.1 server underneath the API. One event loop (epoll) accepts
// connections, checks their peers, reads request headers, keeps idle
// keep-alive connections and watches running requests for the client's
// hang-up (EPOLLRDHUP on the same set). Each complete request header is
// handed to a worker thread that runs the handler, which may block on
// libpq, files or a terminal for as long as its answer lasts: a long
// NDJSON stream holds its own worker and never the loop. Only the time to
// read a request's header is limited; bodies, streams and idle keep-alive
// connections may last as long as they last.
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
  // The largest body any route reads: a client that waits for "100
  // Continue" before a longer one is answered 413 at once.
  size_t maxBodyBytes = 64u << 20;
  // Where a route reads more (or less) than that: its limit by method and
  // (still percent-encoded) path. None: maxBodyBytes for every request.
  std::function<size_t(std::string_view method, std::string_view path)> bodyLimit;
  // Longer request targets are answered 414: what a redirect echoes of
  // them must fit a header field.
  size_t maxTargetBytes = 32u << 10;
  // Connections served at once; a connection past the bound is answered
  // 503 and closed. 0: chosen from the descriptor limit when serving starts.
  size_t maxConnections = 0;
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
