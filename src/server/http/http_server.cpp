// Beast lives here and nowhere else: it parses requests. The event loop,
// the connections and the hand-over to workers are ours; which connections
// are held, and the accepting, are admission.cpp's; answers are framed by
// ConnResponse (conn_response.cpp).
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

namespace {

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
bool TooLarge(const beast::error_code& ec) {
  return ec == http::error::header_limit || ec == http::error::buffer_overflow;
}

// The peer went away or went silent: there is nobody to answer.
bool PeerGone(const beast::error_code& ec) {
  return ec == net::error::eof || ec == http::error::end_of_stream || ec == beast::error::timeout ||
         ec.category() == beast::system_category();
}

// The socket as Beast's synchronous stream, for the worker that reads a
// request's body (and a pipelined request's header). The socket is
// non-blocking: a read tries first and waits only when nothing is there.
class FdStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  void SetDeadline(std::optional<Clock::time_point> d) { deadline_ = d; }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {  // NOLINT(readability-identifier-naming): Beast's SyncReadStream
    ec = {};
    net::mutable_buffer b;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it)
      if (net::mutable_buffer(*it).size() > 0) {
        b = *it;
        break;
      }
    if (b.size() == 0) return 0;
    for (;;) {
      ssize_t n = ::recv(fd_, b.data(), b.size(), MSG_DONTWAIT);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        ec = net::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = beast::error_code(errno, beast::system_category());
        return 0;
      }
      int timeout = -1;
      if (deadline_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now());
        if (left.count() <= 0) {
          ec = beast::error::timeout;
          return 0;
        }
        timeout = static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30));
      }
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, timeout);
      if (r < 0 && errno != EINTR) {
        ec = beast::error_code(errno, beast::system_category());
        return 0;
      }
    }
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {  // NOLINT(readability-identifier-naming): Beast's SyncReadStream
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  int fd_;
  std::optional<Clock::time_point> deadline_;
};

// The body of one request, read on demand through the parser.
class ConnBody : public BodyReader {
 public:
  ConnBody(FdStream& s, beast::flat_buffer& buf, RequestParser& p, std::function<void()> beforeRead)
      : s_(s), buf_(buf), p_(p), beforeRead_(std::move(beforeRead)) {}

  base::Status Read(size_t max, std::string& out, bool* more) override {
    if (failed_) return base::Fail("read request body: connection failed");
    if (!p_.is_done() && beforeRead_) {
      beforeRead_();
      beforeRead_ = nullptr;
    }
    size_t got = 0;
    char tmp[65536];
    while (!p_.is_done() && got < max) {
      size_t want = std::min(sizeof tmp, max - got);
      p_.get().body().data = tmp;
      p_.get().body().size = want;
      beast::error_code ec;
      try {
        http::read(s_, buf_, p_, ec);
      } catch (const std::exception& e) {
        LogUnexpected(fmt::format("read request body: {}", e.what()));
        failed_ = true;
        answer_ = 400;
        return base::Failf("read request body: {}", e.what());
      }
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        failed_ = true;
        answer_ = TooLarge(ec) ? 431 : PeerGone(ec) ? 0 : 400;
        return base::Failf("read request body: {}", ec.message());
      }
      size_t n = want - p_.get().body().size;
      out.append(tmp, n);
      got += n;
    }
    if (more) *more = !p_.is_done();
    return {};
  }
  bool Failed() const { return failed_; }
  bool Done() const { return p_.is_done(); }
  // The status that answers a failed read (431 for a trailer too large, 400
  // for a malformed body), or 0 when the peer is gone.
  int FailureAnswer() const { return answer_; }

 private:
  FdStream& s_;
  beast::flat_buffer& buf_;
  RequestParser& p_;
  std::function<void()> beforeRead_;
  bool failed_ = false;
  int answer_ = 0;
};

std::string PlainAnswer(int status, std::string_view text) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
      "Connection: close\r\nContent-Length: {}\r\n\r\n{}\n",
      status, StatusText(status), text.size() + 1, text);
}

// Writes the one plain answer to a connection whose request cannot be
// served (the message and a newline), after which the connection closes.
// A worker's own: it may wait for the client to take the answer.
void WritePlainAndClose(int fd, int status, std::string_view text) {
  if (SendAll(fd, PlainAnswer(status, text))) DrainBeforeClose(fd);
}

// The plain answer for a request that could not be read.
void WriteReadFailure(int fd, int status) {
  if (status == 0) return;
  WritePlainAndClose(fd, status, fmt::format("{} {}", status, StatusText(status)));
}

// Splits an absolute-form target ("http://host:port/path?q") into its
// authority and its origin-form rest. False when the target is not absolute.
bool SplitAbsoluteTarget(std::string_view target, std::string& authority, std::string& rest) {
  size_t scheme = target.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return false;
  for (size_t i = 0; i < scheme; ++i) {
    char c = target[i];
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return false;
  }
  std::string_view after = target.substr(scheme + 3);
  size_t end = after.find_first_of("/?#");
  std::string_view auth = after.substr(0, end);
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  authority = std::string(auth);
  rest = end == std::string_view::npos ? "/" : std::string(after.substr(end));
  if (rest.empty() || rest[0] != '/') rest = "/" + rest;
  return true;
}

std::string_view TrimBlanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

constexpr uint64_t kListenKey = 0;
// How long a worker that has just answered waits for the same client's
// next request before the loop takes the connection back.
constexpr int kLingerMs = 2;
// How long the unread rest of a body may take to arrive after the answer
// before the connection is given up.
constexpr auto kBodyRestTimeout = std::chrono::seconds(5);
constexpr uint64_t kWakeKey = 1;

}  // namespace

// ---------------------------------------------------------------------------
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

void HTTPServer::Impl::Loop() {
  epoll_event evs[128];
  bool shutDone = false;
  for (;;) {
    int timeout = -1;
    auto now = Clock::now();
    auto until = [&](Clock::time_point t) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count() + 1;
      int v = static_cast<int>(std::clamp<int64_t>(ms, 0, 1 << 30));
      timeout = timeout < 0 ? v : std::min(timeout, v);
    };
    if (!deadlines.empty()) until(deadlines.begin()->first);
    if (acceptor.PausedUntil()) until(*acceptor.PausedUntil());
    if (!peerChecks.empty()) until(peerChecks.begin()->first);
    {
      std::lock_guard lk(mu);
      if (auto oldest = admission.OldestIdleLocked()) until(*oldest + opts.idleTimeout);
    }
    int n = ::epoll_wait(ep, evs, 128, timeout);
    if (n < 0 && errno != EINTR) {
      // Nothing sensible is left to do but report it.
      ch->Send(base::Error(fmt::format("event loop: {}", std::strerror(errno))));
      std::lock_guard lk(mu);
      shuttingDown = true;
    }
    // The wake-up is taken before the flags are read, so that one that
    // comes after the read is never swallowed with this one.
    for (int i = 0; i < n; ++i)
      if (evs[i].data.u64 == kWakeKey) {
        uint64_t v;
        [[maybe_unused]] ssize_t r = ::read(wake, &v, sizeof v);
      }
    bool startShutdown = false;
    {
      std::lock_guard lk(mu);
      if (stop) return;
      startShutdown = shuttingDown && !shutDone;
    }
    if (startShutdown) {
      shutDone = true;
      OnShutdown();
    }
    for (int i = 0; i < n; ++i) {
      uint64_t key = evs[i].data.u64;
      if (key == kWakeKey) continue;
      if (key == kListenKey) {
        if (!shutDone) AcceptAll();
        continue;
      }
      std::shared_ptr<Conn> c;
      std::function<void()> cancel;
      {
        std::lock_guard lk(mu);
        auto it = conns.find(key - 1);
        if (it == conns.end()) continue;
        c = it->second;
        if (c->handling) {
          // A running request's client hung up (or the socket failed): its
          // work ends. A client that only shut its sending side still
          // waits for the answer: then only a reset, a failed write or the
          // kernel's word that the peer's socket is closed ends it, and the
          // peer is looked at again a little later (it may have been
          // closing just then) and every second after. The watch is
          // one-shot; it is armed again for the hang-up alone.
          uint32_t e = evs[i].events;
          if ((e & (EPOLLHUP | EPOLLERR)) || ((e & EPOLLRDHUP) && PeerGoneLocked(*c))) {
            cancel = c->cancel;
            c->hangupWatched = false;
          } else if (e & EPOLLRDHUP) {
            c->halfClosed = true;
            Arm(*c, 0);
            c->peerCheck = Clock::now() + std::chrono::milliseconds(50);
            peerChecks.insert({*c->peerCheck, c->id});
          } else {
            c->hangupWatched = false;
          }
          c = nullptr;
        }
      }
      if (cancel) cancel();
      if (c) OnReadable(c);
    }
    now = Clock::now();
    CheckPeers(now);
    CloseIdleExpired(now);
    // Headers that took too long: the client is cut without an answer.
    while (!deadlines.empty() && deadlines.begin()->first <= now) {
      uint64_t id = deadlines.begin()->second;
      deadlines.erase(deadlines.begin());
      std::shared_ptr<Conn> c;
      {
        std::lock_guard lk(mu);
        auto it = conns.find(id);
        if (it != conns.end() && !it->second->handling) c = it->second;
      }
      if (c) {
        c->deadline.reset();
        CloseFromLoop(c);
      }
    }
    if (acceptor.PausedUntil() && *acceptor.PausedUntil() <= now && !shutDone) {
      acceptor.Resume();
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kListenKey;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, listenFd, &ev);
    }
  }
}

// A peer is gone when the kernel lists its socket as closed.
bool HTTPServer::Impl::PeerGoneLocked(Conn& c) {
  if (c.fd < 0) return false;
  return opts.peerClosed ? opts.peerClosed(c.fd) : PeerClosed(c.fd);
}

void HTTPServer::Impl::CheckPeers(Clock::time_point now) {
  while (!peerChecks.empty() && peerChecks.begin()->first <= now) {
    auto [at, id] = *peerChecks.begin();
    peerChecks.erase(peerChecks.begin());
    std::function<void()> cancel;
    {
      std::lock_guard lk(mu);
      auto it = conns.find(id);
      if (it == conns.end()) continue;
      Conn& c = *it->second;
      if (!c.handling || !c.halfClosed || c.peerCheck != at) continue;
      c.peerCheck.reset();
      if (PeerGoneLocked(c)) {
        cancel = c.cancel;
      } else {
        c.peerCheck = now + std::chrono::seconds(1);
        peerChecks.insert({*c.peerCheck, id});
      }
    }
    if (cancel) cancel();
  }
}

// Kept-alive connections that have carried nothing for the idle time-out.
void HTTPServer::Impl::CloseIdleExpired(Clock::time_point now) {
  std::vector<std::shared_ptr<Conn>> expired;
  {
    std::lock_guard lk(mu);
    admission.EachIdleLocked([&](Clock::time_point since, const ConnAdmission::Slot& c) {
      if (since + opts.idleTimeout > now) return false;
      if (auto it = conns.find(c.id); it != conns.end()) expired.push_back(it->second);
      return true;
    });
  }
  for (auto& c : expired) CloseFromLoop(c);
}

// The access check passed a request on the connection: from now on it
// counts as the user's.
bool HTTPServer::Impl::Admit(Conn& c) {
  std::lock_guard lk(mu);
  return admission.AdmitLocked(c);
}

void HTTPServer::Impl::OnShutdown() {
  if (listenFd >= 0) {
    ::epoll_ctl(ep, EPOLL_CTL_DEL, listenFd, nullptr);
    ::close(listenFd);
    listenFd = -1;
  }
  // Idle connections and half-read headers have nothing to finish.
  std::vector<std::shared_ptr<Conn>> idle;
  {
    std::lock_guard lk(mu);
    for (auto& [id, c] : conns)
      if (!c->handling) idle.push_back(c);
  }
  for (auto& c : idle) CloseFromLoop(c);
  {
    std::lock_guard lk(mu);
    listenerClosed = true;
    cv.notify_all();
  }
  ch->Close();
}

void HTTPServer::Impl::AcceptAll() {
  for (int round = 0; round < 64; ++round) {
    Acceptor::Accepted got = acceptor.Next(listenFd);
    if (got.outcome == Acceptor::Outcome::Drained) break;
    if (got.outcome == Acceptor::Outcome::Retry) continue;
    if (got.outcome == Acceptor::Outcome::Paused) {
      ::epoll_ctl(ep, EPOLL_CTL_DEL, listenFd, nullptr);
      return;
    }
    if (got.outcome == Acceptor::Outcome::Failed) {
      ch->Send(base::Error(fmt::format("accept: {}", std::strerror(got.error))));
      std::lock_guard lk(mu);
      shuttingDown = true;
      WakeLoop();
      return;
    }
    const int fd = got.fd;
    const sockaddr_storage& ss = got.peer;
    // Who is at the other end is settled before a byte of the request is
    // read, and another account's connection costs nothing past the check.
    PeerVerdict verdict = opts.checkPeer ? opts.checkPeer(fd) : PeerVerdict::Admit;
    if (verdict == PeerVerdict::Refuse) {
      AnswerAndCloseNow(fd, PlainAnswer(403, "forbidden"));
      continue;
    }
    auto c = std::make_shared<Conn>(opts.maxHeaderBytes + 65536);
    auto now = Clock::now();
    {
      std::lock_guard lk(mu);
      if (!admission.MakeRoomLocked(now)) {
        c = nullptr;
      } else {
        c->id = nextConn++;
        admission.TakeLocked(*c, now);
        conns[c->id] = c;
      }
    }
    if (!c) {
      AnswerAndCloseNow(fd, PlainAnswer(503, "too many connections; try again later"));
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    c->fd = fd;
    c->remote = SockAddrText(reinterpret_cast<const sockaddr*>(&ss));
    c->peerUnverified = verdict == PeerVerdict::Unverified;
    c->parser = NewParser();
    // The header limit runs from the connection's start for its first
    // request, from the request's first byte on a kept-alive one. A
    // connection that has yet to pass the access check gets less.
    c->deadline = now + (admission.Checked() ? std::min(opts.headerTimeout, opts.pendingTimeout)
                                             : opts.headerTimeout);
    deadlines.insert({*c->deadline, c->id});
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = c->id + 1;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  }
}

void HTTPServer::Impl::CloseFromLoop(const std::shared_ptr<Conn>& c) {
  if (c->deadline) deadlines.erase({*c->deadline, c->id});
  c->deadline.reset();
  {
    std::lock_guard lk(mu);
    admission.ForgetLocked(*c);
    conns.erase(c->id);
    ::epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
    ::close(c->fd);
    c->fd = -1;
    cv.notify_all();
  }
}

void HTTPServer::Impl::OnReadable(const std::shared_ptr<Conn>& c) {
  bool evicted;
  {
    // Bytes of a next request (or the end): no longer idle.
    std::lock_guard lk(mu);
    evicted = c->evicted;
    admission.BusyLocked(*c);
  }
  if (evicted) {
    CloseFromLoop(c);
    return;
  }
  for (;;) {
    size_t room = c->buf.max_size() - c->buf.size();
    if (room == 0) {
      c->readFailure = 431;
      Dispatch(c);
      return;
    }
    // Read into the loop's own buffer and kept at the size that came: a
    // header is small, and a buffer of the full read's size for each
    // connection would come from the loop's arena to be freed by a worker,
    // which waits on that arena's lock, and stay behind in the arena.
    ssize_t n = ::recv(c->fd, readBuf, std::min(room, sizeof readBuf), 0);
    if (n > 0) {
      auto mb = c->buf.prepare(static_cast<size_t>(n));
      std::memcpy(mb.data(), readBuf, static_cast<size_t>(n));
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      Arm(*c, EPOLLIN | EPOLLRDHUP);
      return;
    }
    if (n <= 0) {
      // Gone before a whole header arrived: nobody to answer.
      CloseFromLoop(c);
      return;
    }
    c->buf.commit(static_cast<size_t>(n));
    if (!c->deadline) {
      c->deadline = Clock::now() + opts.headerTimeout;
      deadlines.insert({*c->deadline, c->id});
    }
    beast::error_code ec;
    size_t used = c->parser->put(c->buf.data(), ec);
    c->buf.consume(used);
    if (ec == http::error::need_more) continue;
    if (ec) {
      if (PeerGone(ec)) {
        CloseFromLoop(c);
        return;
      }
      c->readFailure = TooLarge(ec) ? 431 : 400;
    } else if (!c->parser->is_header_done()) {
      continue;
    }
    Dispatch(c);
    return;
  }
}

void HTTPServer::Impl::Dispatch(const std::shared_ptr<Conn>& c) {
  if (c->deadline) deadlines.erase({*c->deadline, c->id});
  c->deadline.reset();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  bool cut;
  {
    std::lock_guard lk(mu);
    c->handling = true;
    c->hangupWatched = true;  // armed below, before anything can fire
    c->ctx = ctx;
    c->cancel = cancel;
    cut = shuttingDown && forceClosed;
  }
  if (cut) cancel();
  // While the worker has it, the loop only watches for the hang-up.
  Arm(*c, EPOLLRDHUP);
  if (!workers.Run([self = shared_from_this(), c] { self->Work(c); })) {
    // No thread to be had: the client hears so, and the connection ends.
    (void)SendAll(c->fd, PlainAnswer(503, "server busy; try again later"));
    CloseFromWorker(c);
  }
}

void HTTPServer::Impl::CloseFromWorker(const std::shared_ptr<Conn>& c) {
  std::lock_guard lk(mu);
  admission.ForgetLocked(*c);
  conns.erase(c->id);
  c->cancel = nullptr;
  ::epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
  ::shutdown(c->fd, SHUT_RDWR);
  ::close(c->fd);
  c->fd = -1;
  cv.notify_all();
}

void HTTPServer::Impl::Work(const std::shared_ptr<Conn>& c) {
  for (;;) {
    bool again = false;
    try {
      again = ServeOne(*c);
    } catch (const std::exception& e) {
      LogUnexpected(fmt::format("connection from {}: {}", c->remote, e.what()));
    } catch (...) {
      LogUnexpected(fmt::format("connection from {}: unknown exception", c->remote));
    }
    std::function<void()> cancel;
    {
      std::lock_guard lk(mu);
      cancel = std::move(c->cancel);
      c->cancel = nullptr;
      if (shuttingDown) again = false;
    }
    if (cancel) cancel();
    if (!again) {
      CloseFromWorker(c);
      return;
    }
    c->parser = NewParser();
    bool nextHere = c->buf.size() > 0;
    if (!nextHere) {
      // A client that talks request after request sends its next one about
      // as soon as it has read this answer: waiting a moment for it here
      // spares the hand-over to the loop and back for each request.
      // The database connection this request left idle is watched in the
      // same wait: when nothing arrives on it, the next run on it here need
      // not look at it again before sending.
      pollfd p[2] = {{c->fd, POLLIN, 0}, {base::IdleWatchFd(), POLLIN | POLLRDHUP, 0}};
      nfds_t n = p[1].fd >= 0 ? 2 : 1;
      auto until = Clock::now() + std::chrono::milliseconds(kLingerMs);
      for (;;) {
        int left = static_cast<int>(
            std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count());
        int r = ::poll(p, n, std::max(left, 0));
        if (r < 0 && errno == EINTR) continue;
        if (n == 2 && (r < 0 || p[1].revents != 0)) {
          base::SawIdleWatch(false);
          n = 1;  // something came from the server: the run's own check reads it
          if (r > 0 && !(p[0].revents & POLLIN) && left > 0) continue;
        }
        nextHere = r > 0 && (p[0].revents & POLLIN);
        if (nextHere && n == 2) base::SawIdleWatch(true);
        break;
      }
      if (!nextHere && n == 2) base::SawIdleWatch(false);
    }
    if (!nextHere) {
      // Idle until the next request: the loop keeps it, with the little
      // memory an idle connection needs.
      c->buf.shrink_to_fit();
      {
        std::lock_guard lk(mu);
        if (shuttingDown || !c->admitted) {
          again = false;  // a connection that never passed the check is not kept
        } else {
          c->handling = false;
          c->hangupWatched = false;
          c->halfClosed = false;
          c->peerCheck.reset();
          admission.IdleLocked(*c, Clock::now());
          Arm(*c, EPOLLIN | EPOLLRDHUP);
        }
      }
      if (!again) CloseFromWorker(c);
      return;
    }
    // The next request is here already: read its header on this worker.
    FdStream stream(c->fd);
    stream.SetDeadline(Clock::now() + opts.headerTimeout);
    beast::error_code ec;
    http::read_header(stream, c->buf, *c->parser, ec);
    if (ec) {
      if (!PeerGone(ec)) WriteReadFailure(c->fd, TooLarge(ec) ? 431 : 400);
      CloseFromWorker(c);
      return;
    }
    auto [ctx, cancelNext] = base::Context::WithCancel(base::Context());
    bool closing, rearm;
    {
      std::lock_guard lk(mu);
      closing = shuttingDown;  // no new request starts once shutdown has begun
      c->ctx = ctx;
      c->cancel = cancelNext;
      rearm = !c->hangupWatched;
      c->hangupWatched = true;
    }
    if (closing) {
      CloseFromWorker(c);
      return;
    }
    if (rearm) Arm(*c, EPOLLRDHUP);
  }
}

// Turns the header the parser holds into req: the target split into path
// and query, the fields, the peer. Answers 0, or the status that refuses
// the request before any handler sees it.
int HTTPServer::Impl::ReadRequest(Conn& c, Request& req, bool& expectContinue) {
  RequestParser& parser = *c.parser;
  auto& msg = parser.get();
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.version = msg.version() >= 11 ? 11 : 10;
  req.remoteAddr = c.remote;
  req.peerUnverified = c.peerUnverified;
  int hostCount = 0;
  bool expectUnknown = false;
  expectContinue = false;
  for (const auto& f : msg) {
    req.header.Add(f.name_string(), f.value());
    if (EqualFold(f.name_string(), "Host")) ++hostCount;
    if (EqualFold(f.name_string(), "Expect")) {
      // Every Expect field counts; the only expectation known is
      // "100-continue", and any other cannot be met.
      if (EqualFold(TrimBlanks(f.value()), "100-continue")) expectContinue = true;
      else expectUnknown = true;
    }
  }
  std::string originForm = req.target;
  std::string authority;
  bool absolute = SplitAbsoluteTarget(req.target, authority, originForm);
  if (hostCount > 1 || (!absolute && (originForm.empty() || originForm[0] != '/')) ||
      !TransferEncodingOK(req.header))
    return 400;
  if (req.target.size() > opts.maxTargetBytes) return 414;
  if (expectUnknown) return 417;
  req.host = absolute ? authority : req.header.Get("Host");
  size_t q = originForm.find('?');
  req.path = originForm.substr(0, q);
  if (size_t hash = req.path.find('#'); hash != std::string::npos) req.path.resize(hash);
  if (q != std::string::npos) {
    req.rawQuery = originForm.substr(q + 1);
    if (size_t hash = req.rawQuery.find('#'); hash != std::string::npos) req.rawQuery.resize(hash);
  }
  // No route reads that much: refuse from the header, before the body
  // (or, for a client that waits for "100 Continue", before it is sent).
  size_t bodyCap = opts.bodyLimit ? opts.bodyLimit(req) : opts.maxBodyBytes;
  if (parser.content_length() && *parser.content_length() > bodyCap) return 413;
  if (admission.Checked()) req.admit = [this, conn = &c] { return Admit(*conn); };
  std::lock_guard lk(mu);
  req.ctx = c.ctx;
  return 0;
}

// Runs the handler. A handler must not take the connection down with it:
// what it throws is logged and answered 500 when nothing went out yet, and
// the connection closes.
void HTTPServer::Impl::RunHandler(ConnResponse& res, Request& req) {
  bool raised = false;
  try {
    handler(res, req);
  } catch (const std::exception& e) {
    raised = true;
    LogUnexpected(fmt::format("{} {}: {}", req.method, req.path, e.what()));
  } catch (...) {
    raised = true;
    LogUnexpected(fmt::format("{} {}: unknown exception", req.method, req.path));
  }
  if (!raised) return;
  res.ForceClose();
  if (!res.HeaderSent()) {
    res.Header() = Headers();
    res.Header().Set("Content-Type", "text/plain; charset=utf-8");
    res.WriteHeader(500);
    (void)res.Write("internal error\n");
  }
}

// Ends the answer after the handler; true when the connection may carry
// another request.
bool HTTPServer::Impl::FinishResponse(FdStream& stream, ConnResponse& res, ConnBody& body,
                                      bool waitingForContinue) {
  bool failedInHandler = body.Failed();
  if (!body.Done() && !failedInHandler) {
    // The handler left body bytes unread. A waiting client never sent
    // them, and a refused request's are never read: close. Otherwise read
    // a modest rest, for a bounded time, so that the connection can be
    // reused, and close when there is more.
    if (waitingForContinue || res.HandlerCloses()) {
      res.ForceClose();
    } else {
      stream.SetDeadline(Clock::now() + kBodyRestTimeout);
      std::string sink;
      bool more = false;
      if (!body.Read(256 << 10, sink, &more) || more) res.ForceClose();
    }
  }
  // A rest that did not come in time still gets the handler's answer.
  int fd = res.Fd();
  if (body.Failed() && !res.HeaderSent() && (failedInHandler || body.FailureAnswer() != 0)) {
    // The request could not be read whole: its one answer says so, in
    // place of whatever the handler made of the part it got.
    WriteReadFailure(fd, body.FailureAnswer());
    return false;
  }
  res.Finish();
  return res.Reusable() && !body.Failed() && body.Done();
}

// Serves the request whose header the parser holds; true when the
// connection may carry another.
bool HTTPServer::Impl::ServeOne(Conn& c) {
  int fd = c.fd;
  if (c.readFailure) {
    WriteReadFailure(fd, c.readFailure);
    return false;
  }
  Request req;
  bool expectContinue = false;
  if (int refused = ReadRequest(c, req, expectContinue)) {
    if (refused == 413) {
      // The body is on its way: the answer goes at once, and the
      // connection ends without reading any of it.
      if (SendAll(fd, PlainAnswer(413, fmt::format("413 {}", StatusText(413))))) ::shutdown(fd, SHUT_WR);
    } else {
      WriteReadFailure(fd, refused);
    }
    return false;
  }
  auto& msg = c.parser->get();
  FdStream stream(fd);
  ConnResponse res(fd, req.version, msg.method() == http::verb::head, msg.keep_alive(), req.ctx);
  bool continued = false;
  auto body = std::make_shared<ConnBody>(stream, c.buf, *c.parser, [&] {
    if (expectContinue) {
      res.SendContinue();
      continued = true;
    }
  });
  req.body = body;
  RunHandler(res, req);
  return FinishResponse(stream, res, *body, expectContinue && !continued);
}

HTTPServer::HTTPServer(Handler handler, HTTPServerOptions opts) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->opts = opts;
  impl_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  impl_->ep = ::epoll_create1(EPOLL_CLOEXEC);
}

HTTPServer::~HTTPServer() {
  Shutdown(std::chrono::milliseconds(0));
  {
    std::lock_guard lk(impl_->mu);
    impl_->stop = true;
  }
  impl_->WakeLoop();
  if (impl_->loop.joinable()) impl_->loop.join();
  // Workers still running hold their own reference to impl_.
}

void HTTPServer::Serve(Listener l, std::shared_ptr<ServeChannel> ch) {
  auto& m = *impl_;
  m.listenFd = l.fd;
  m.ch = std::move(ch);
  int flags = ::fcntl(l.fd, F_GETFL);
  ::fcntl(l.fd, F_SETFL, flags | O_NONBLOCK);
  m.admission.Start(m.opts);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeKey;
  ::epoll_ctl(m.ep, EPOLL_CTL_ADD, m.wake, &ev);
  ev.data.u64 = kListenKey;
  ::epoll_ctl(m.ep, EPOLL_CTL_ADD, m.listenFd, &ev);
  {
    std::lock_guard lk(m.mu);
    m.serving = true;
  }
  m.loop = std::thread([self = impl_] {
    try {
      self->Loop();
    } catch (const std::exception& e) {
      // Out of memory, most likely: serving ends as after any accept error.
      self->ch->Send(base::Error(fmt::format("event loop: {}", e.what())));
      self->ch->Close();
    }
  });
}

void HTTPServer::Shutdown(std::chrono::milliseconds grace) {
  auto& m = *impl_;
  std::unique_lock lk(m.mu);
  if (!m.shuttingDown) {
    m.shuttingDown = true;
    m.WakeLoop();
  }
  if (m.serving && std::this_thread::get_id() != m.loop.get_id())
    m.cv.wait(lk, [&] { return m.listenerClosed || m.stop; });
  m.cv.wait_for(lk, grace, [&] { return m.conns.empty(); });
  if (!m.conns.empty()) {
    m.forceClosed = true;
    std::vector<std::function<void()>> cancels;
    for (auto& [id, c] : m.conns) {
      ::shutdown(c->fd, SHUT_RDWR);
      if (c->cancel) cancels.push_back(c->cancel);
    }
    lk.unlock();
    for (auto& c : cancels) c();
  }
}

bool HTTPServer::WaitConnections(std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->conns.empty(); });
}

}  // namespace quelt::server
