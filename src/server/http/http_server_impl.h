// The state of the HTTP server, shared by its event loop (http_server.cpp)
// and its workers (http_worker.cpp). Private to those two files.
#pragma once

#include "server/http/http_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <malloc.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/idle_watch.h"
#include "server/http/admission.h"
#include "server/http/conn_response.h"
#include "server/http/http_conn.h"
#include "server/http/peer.h"
#include "server/http/thread_cache.h"

namespace quelt::server {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

// Beast's field store keeps the length of a field's name and value in 16
// bits and throws std::length_error beyond that. This parser refuses such a
// field as too large instead, in the header and in a chunked body's trailer
// alike, so that the limit shows as an error code like any other.
class RequestParser : public http::request_parser<http::buffer_body> {
 private:
  void on_field_impl(http::field name, beast::string_view nameText, beast::string_view value,
                     beast::error_code& ec) override {
    constexpr size_t kFieldMax = std::numeric_limits<std::uint16_t>::max();
    if (nameText.size() + 2 > kFieldMax || value.size() + 2 > kFieldMax) {
      ec = http::error::header_limit;
      return;
    }
    ec = {};
    get().insert(name, nameText, value);
  }
};

// Too many bytes of header or trailer: answered 431.
inline bool TooLarge(const beast::error_code& ec) {
  return ec == http::error::header_limit || ec == http::error::buffer_overflow;
}

// The peer went away or went silent: there is nobody to answer.
inline bool PeerGone(const beast::error_code& ec) {
  return ec == net::error::eof || ec == http::error::end_of_stream || ec == beast::error::timeout ||
         ec.category() == beast::system_category();
}

class FdStream;
class ConnBody;

// A whole answer that closes the connection: the status line, plain text
// headers and the text with a newline.
std::string PlainAnswer(int status, std::string_view text);

// Server state shared by the loop and the workers.

struct HTTPServer::Impl : std::enable_shared_from_this<HTTPServer::Impl> {
  // The id, socket and admission of a connection are its Slot's
  // (admission.h). Owned by the loop while not handling (reading a header,
  // or idle between requests); by a worker while handling. Only the owner
  // touches buf and parser.
  struct Conn : ConnAdmission::Slot {
    std::string remote;
    bool peerUnverified = false;
    // While handling: the one-shot hang-up watch is armed and has not fired
    // (under mu). Requests that follow on the same worker keep it.
    bool hangupWatched = false;
    beast::flat_buffer buf;
    std::unique_ptr<RequestParser> parser;
    std::optional<Clock::time_point> deadline;  // of the header being read (loop)
    // The running request's context; cancel is taken under mu.
    base::Context ctx;
    std::function<void()> cancel;
    int readFailure = 0;  // a header the loop could not read: the answer's status
    // Under mu: the running request's client shut its sending side, and
    // the peer is looked at again for a close at peerCheck.
    bool halfClosed = false;
    std::optional<Clock::time_point> peerCheck;
    explicit Conn(size_t maxBuf) : buf(maxBuf) {}
  };

  Handler handler;
  HTTPServerOptions opts;
  // The handlers' threads. Once no request has ended for a moment, all but
  // a few idle threads leave (each keeps a stack and the allocator's cache
  // of its own), and the memory that the requests' threads freed in the
  // allocator's arenas (one per busy thread, up to eight per core) goes
  // back to the kernel: many clients at once leave megabytes there that no
  // idle server needs.
  ThreadCache workers{64, std::chrono::seconds(30),
                      QuietHook{std::chrono::milliseconds(500), [] { ::malloc_trim(0); }, 4}};
  int ep = -1, wake = -1, listenFd = -1;
  std::shared_ptr<ServeChannel> ch;
  std::thread loop;

  std::mutex mu;  // guards conns, admission, the flags below and each Conn's cancel and handling
  std::condition_variable cv;
  std::map<uint64_t, std::shared_ptr<Conn>> conns;
  uint64_t nextConn = 1;
  bool serving = false;
  bool shuttingDown = false;
  bool forceClosed = false;   // the grace period is over
  bool listenerClosed = false;
  bool stop = false;          // the loop ends

  // The loop's own (no lock): the buffer it reads headers into, header
  // deadlines and the accepting.
  char readBuf[65536];
  std::set<std::pair<Clock::time_point, uint64_t>> deadlines;
  Acceptor acceptor;
  // The loop's: when running requests whose clients shut their sending
  // side are looked at again.
  std::set<std::pair<Clock::time_point, uint64_t>> peerChecks;

  // Under mu: which connections are held, and which make room.
  ConnAdmission admission;

  ~Impl() {
    if (listenFd >= 0) ::close(listenFd);
    if (ep >= 0) ::close(ep);
    if (wake >= 0) ::close(wake);
  }

  std::unique_ptr<RequestParser> NewParser() const {
    auto p = std::make_unique<RequestParser>();
    p->header_limit(static_cast<std::uint32_t>(opts.maxHeaderBytes));
    p->body_limit(boost::none);
    return p;
  }
  void Arm(const Conn& c, uint32_t events) {
    epoll_event ev{};
    ev.events = events | EPOLLONESHOT;
    ev.data.u64 = c.id + 1;
    ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
  }
  void WakeLoop() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
  }

  bool Admit(Conn& c);
  bool PeerGoneLocked(Conn& c);
  void CheckPeers(Clock::time_point now);
  void CloseIdleExpired(Clock::time_point now);

  void Loop();
  void OnShutdown();
  void AcceptAll();
  void OnReadable(const std::shared_ptr<Conn>& c);
  void CloseFromLoop(const std::shared_ptr<Conn>& c);
  void Dispatch(const std::shared_ptr<Conn>& c);
  void Work(const std::shared_ptr<Conn>& c);
  bool ServeOne(Conn& c);
  int ReadRequest(Conn& c, Request& req, bool& expectContinue);
  void RunHandler(ConnResponse& res, Request& req);
  bool FinishResponse(FdStream& stream, ConnResponse& res, ConnBody& body, bool waitingForContinue);
  void CloseFromWorker(const std::shared_ptr<Conn>& c);
};

}  // namespace quelt::server
