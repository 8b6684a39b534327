// Beast lives here and nowhere else: it parses requests and frames
// responses, over a blocking socket stream of our own that knows deadlines
// and never raises SIGPIPE.
#include "server/http/http_server.h"
#include "server/http/thread_cache.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "server/http/http_conn.h"

namespace quelt::server {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// The socket stream Beast reads from and writes to.

namespace {

class FdStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  int Fd() const { return fd_; }
  void SetDeadline(std::optional<Clock::time_point> d) { deadline_ = d; }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {  // NOLINT(readability-identifier-naming): Beast's SyncReadStream
    ec = {};
    auto first = net::buffer_sequence_begin(buffers);
    auto last = net::buffer_sequence_end(buffers);
    net::mutable_buffer b;
    for (auto it = first; it != last; ++it)
      if (net::mutable_buffer(*it).size() > 0) {
        b = *it;
        break;
      }
    if (b.size() == 0) return 0;
    for (;;) {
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
      int r = poll(&p, 1, timeout);
      if (r < 0) {
        if (errno == EINTR) continue;
        ec = beast::error_code(errno, beast::system_category());
        return 0;
      }
      if (r == 0) continue;  // the deadline check above ends the wait
      ssize_t n = recv(fd_, b.data(), b.size(), 0);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        ec = net::error::eof;
        return 0;
      }
      if (errno == EINTR || errno == EAGAIN) continue;
      ec = beast::error_code(errno, beast::system_category());
      return 0;
    }
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {  // NOLINT(readability-identifier-naming): Beast's SyncReadStream
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, beast::error_code& ec) {  // NOLINT(readability-identifier-naming): Beast's SyncWriteStream
    ec = {};
    iovec iov[16];
    int cnt = 0;
    size_t total = 0;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers) && cnt < 16;
         ++it) {
      net::const_buffer cb(*it);
      if (cb.size() == 0) continue;
      iov[cnt].iov_base = const_cast<void*>(cb.data());
      iov[cnt].iov_len = cb.size();
      total += cb.size();
      ++cnt;
    }
    if (total == 0) return 0;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = cnt;
    for (;;) {
      ssize_t n = sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      ec = beast::error_code(errno, beast::system_category());
      return 0;
    }
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {  // NOLINT(readability-identifier-naming): Beast's SyncWriteStream
    beast::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  int fd_;
  std::optional<Clock::time_point> deadline_;
};

// Watches the sockets of running requests for the peer's hang-up and
// cancels their contexts, so that work blocked on the database or a child
// process ends when the browser goes away, also while nothing is written.
class HangupWatcher {
 public:
  HangupWatcher() {
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { Run(); });
  }
  ~HangupWatcher() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    Wake();
    thread_.join();
    close(wake_);
  }
  uint64_t Add(int fd, std::function<void()> cancel) {
    uint64_t gen;
    {
      std::lock_guard lk(mu_);
      gen = ++gen_;
      watched_[fd] = {gen, std::move(cancel)};
    }
    Wake();
    return gen;
  }
  void Remove(int fd, uint64_t gen) {
    {
      std::lock_guard lk(mu_);
      auto it = watched_.find(fd);
      if (it != watched_.end() && it->second.gen == gen) watched_.erase(it);
    }
    Wake();
  }

 private:
  struct Entry {
    uint64_t gen;
    std::function<void()> cancel;
  };
  void Wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
  }
  void Run() {
    std::vector<pollfd> fds;
    std::vector<uint64_t> gens;
    for (;;) {
      fds.clear();
      gens.clear();
      fds.push_back({wake_, POLLIN, 0});
      gens.push_back(0);
      {
        std::lock_guard lk(mu_);
        if (stop_) return;
        for (auto& [fd, e] : watched_) {
          fds.push_back({fd, POLLRDHUP, 0});
          gens.push_back(e.gen);
        }
      }
      int r = poll(fds.data(), fds.size(), -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (fds[0].revents) {
        uint64_t v;
        [[maybe_unused]] ssize_t n = read(wake_, &v, sizeof v);
      }
      std::vector<std::function<void()>> fire;
      {
        std::lock_guard lk(mu_);
        for (size_t i = 1; i < fds.size(); ++i) {
          if (!(fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR))) continue;
          auto it = watched_.find(fds[i].fd);
          if (it == watched_.end() || it->second.gen != gens[i]) continue;
          fire.push_back(std::move(it->second.cancel));
          watched_.erase(it);
        }
      }
      for (auto& f : fire) f();
    }
  }

  std::mutex mu_;
  std::map<int, Entry> watched_;
  uint64_t gen_ = 0;
  bool stop_ = false;
  int wake_ = -1;
  std::thread thread_;
};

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

bool TemporaryAcceptError(int e) {
  switch (e) {
    case EINTR: case ECONNABORTED: case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
    case EPROTO: case EPERM: case EAGAIN: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN:
    case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Server state shared by the accept loop and the connection threads.

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Handler handler;
  HttpServerOptions opts;
  HangupWatcher watcher;

  std::mutex mu;
  std::condition_variable cv;
  struct Conn {
    int fd;
    bool active = false;  // inside a request (header read, handler running)
    // Cancels the running request's context. Request contexts have no
    // parent: the database code checks its context for every row, and
    // each level of ancestry costs a lock there.
    std::function<void()> cancel;
  };
  std::map<uint64_t, Conn> conns;  // by connection number
  uint64_t nextConn = 0;
  size_t threads = 0;  // connection threads alive
  bool shuttingDown = false;
  bool forceClosed = false;  // the grace period is over
  int listenFd = -1;
  int acceptWake = -1;
  std::thread acceptThread;
  ThreadCache connThreads;  // each connection is served on a thread of its own

  void AcceptLoop(std::shared_ptr<ServeChannel> ch);
  // Runs on the connection's own thread; nothing it raises goes further.
  void ServeConn(uint64_t id, int fd, std::string remote);
  void ServeRequests(uint64_t id, int fd, const std::string& remote);
};

namespace {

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

class ConnResponse : public ResponseWriter {
 public:
  ConnResponse(FdStream& s, int version, bool head, bool keepAlive)
      : s_(s), version_(version), head_(head), keepAlive_(keepAlive) {}

  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ == 0 && !sent_) status_ = status;
  }
  base::Status Write(std::string_view data) override {
    if (err_) return base::Fail(*err_);
    if (!sent_) {
      buf_.append(data);
      return {};
    }
    return SendBody(data);
  }
  base::Status Flush() override {
    if (err_) return base::Fail(*err_);
    if (!sent_) {
      if (auto st = SendHeader(true, 0); !st) return st;
      std::string pending = std::move(buf_);
      buf_.clear();
      if (!pending.empty()) return SendBody(pending);
    }
    return {};
  }
  bool HeaderSent() const override { return sent_; }

  // Completes the answer after the handler returned.
  void Finish() {
    if (err_) return;
    if (!sent_) {
      if (SendHeader(false, buf_.size()) && !head_ && !buf_.empty() && BodyAllowed()) {
        beast::error_code ec;
        net::write(s_, net::buffer(buf_), ec);
        if (ec) err_ = fmt::format("write response: {}", ec.message());
      }
      return;
    }
    if (chunked_ && !head_) {
      beast::error_code ec;
      net::write(s_, http::make_chunk_last(), ec);
      if (ec) err_ = fmt::format("write response: {}", ec.message());
    }
  }
  bool Failed() const { return err_.has_value(); }
  // The connection can carry another request after this answer.
  bool Reusable() const { return !err_ && keepAlive_ && !closeDelimited_; }
  void ForceClose() { keepAlive_ = false; }
  // Sends "100 Continue" when the client waits for it before its body.
  void SendContinue() {
    if (sent_ || err_) return;
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    beast::error_code ec;
    net::write(s_, net::buffer(kContinue, sizeof kContinue - 1), ec);
    if (ec) err_ = fmt::format("write response: {}", ec.message());
  }

 private:
  bool BodyAllowed() const {
    int st = status_ ? status_ : 200;
    return st != 204 && st != 304 && st >= 200;
  }

  base::Status SendHeader(bool streaming, size_t length) {
    sent_ = true;
    int st = status_ ? status_ : 200;
    http::response<http::empty_body> res;
    res.version(version_);
    res.result(static_cast<unsigned>(st));
    res.reason(StatusText(st));
    for (const auto& f : headers_.All()) {
      if (EqualFold(f.name, "Content-Length") || EqualFold(f.name, "Transfer-Encoding") ||
          EqualFold(f.name, "Connection"))
        continue;
      res.insert(f.name, f.value);
    }
    if (streaming) {
      if (version_ >= 11) {
        chunked_ = true;
        res.set(http::field::transfer_encoding, "chunked");
      } else {
        closeDelimited_ = true;  // HTTP/1.0: the body ends with the connection
      }
    } else if (BodyAllowed()) {
      res.set(http::field::content_length, std::to_string(length));
    }
    bool keep = keepAlive_ && !closeDelimited_;
    if (!keep) res.set(http::field::connection, "close");
    else if (version_ < 11) res.set(http::field::connection, "keep-alive");
    http::response_serializer<http::empty_body> sr(res);
    beast::error_code ec;
    http::write_header(s_, sr, ec);
    if (ec) {
      err_ = fmt::format("write response: {}", ec.message());
      return base::Fail(*err_);
    }
    return {};
  }

  base::Status SendBody(std::string_view data) {
    if (head_ || data.empty() || !BodyAllowed()) return {};
    beast::error_code ec;
    if (chunked_)
      net::write(s_, http::make_chunk(net::const_buffer(data.data(), data.size())), ec);
    else
      net::write(s_, net::const_buffer(data.data(), data.size()), ec);
    if (ec) {
      err_ = fmt::format("write response: {}", ec.message());
      return base::Fail(*err_);
    }
    return {};
  }

  FdStream& s_;
  int version_;
  bool head_;
  bool keepAlive_;
  Headers headers_;
  int status_ = 0;
  std::string buf_;
  bool sent_ = false;
  bool chunked_ = false;
  bool closeDelimited_ = false;
  std::optional<std::string> err_;
};

// Writes the one plain answer to a connection whose request cannot be
// served (the message and a newline), after which the connection closes.
void WritePlainAndClose(FdStream& s, int status, std::string_view text) {
  std::string msg = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
      "Connection: close\r\nContent-Length: {}\r\n\r\n{}\n",
      status, StatusText(status), text.size() + 1, text);
  beast::error_code ec;
  net::write(s, net::buffer(msg), ec);
  if (!ec) DrainBeforeClose(s.Fd());
}

// The plain answer for a request that could not be read.
void WriteReadFailure(FdStream& s, int status) {
  if (status == 0) return;
  WritePlainAndClose(s, status, fmt::format("{} {}", status, StatusText(status)));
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

}  // namespace

void HttpServer::Impl::AcceptLoop(std::shared_ptr<ServeChannel> ch) {
  int backoffMs = 0;
  for (;;) {
    pollfd p[2] = {{listenFd, POLLIN, 0}, {acceptWake, POLLIN, 0}};
    int r = poll(p, 2, -1);
    {
      std::lock_guard lk(mu);
      if (shuttingDown) break;
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      ch->Send(base::Error(fmt::format("accept: {}", std::strerror(errno))));
      break;
    }
    if (!(p[0].revents & POLLIN)) {
      if (p[0].revents & (POLLERR | POLLNVAL)) {
        ch->Send(base::Error("accept: listener failed"));
        break;
      }
      continue;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (TemporaryAcceptError(e)) {
        // Out of descriptors or a connection aborted before we took it:
        // wait a little and carry on, as the condition is usually brief.
        backoffMs = backoffMs == 0 ? 5 : std::min(backoffMs * 2, 1000);
        std::unique_lock lk(mu);
        cv.wait_for(lk, std::chrono::milliseconds(backoffMs), [&] { return shuttingDown; });
        continue;
      }
      ch->Send(base::Error(fmt::format("accept: {}", std::strerror(e))));
      break;
    }
    backoffMs = 0;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string remote = SockAddrText(reinterpret_cast<sockaddr*>(&ss));
    uint64_t id;
    {
      std::lock_guard lk(mu);
      if (shuttingDown) {
        close(fd);
        break;
      }
      id = ++nextConn;
      conns[id] = Conn{fd, false, nullptr};
      ++threads;
    }
    if (!connThreads.Run([self = shared_from_this(), id, fd, remote] { self->ServeConn(id, fd, remote); })) {
      std::lock_guard lk(mu);
      conns.erase(id);
      --threads;
      close(fd);
      cv.notify_all();
    }
  }
  close(listenFd);
  listenFd = -1;
  ch->Close();
}

void HttpServer::Impl::ServeConn(uint64_t id, int fd, std::string remote) {
  try {
    ServeRequests(id, fd, remote);
  } catch (const std::exception& e) {
    LogUnexpected(fmt::format("connection from {}: {}", remote, e.what()));
  } catch (...) {
    LogUnexpected(fmt::format("connection from {}: unknown exception", remote));
  }
  {
    std::lock_guard lk(mu);
    conns.erase(id);
    ::shutdown(fd, SHUT_RDWR);
    close(fd);
    --threads;
    cv.notify_all();
  }
}

void HttpServer::Impl::ServeRequests(uint64_t id, int fd, const std::string& remote) {
  FdStream stream(fd);
  // Who is at the other end is settled before a byte of the request is read.
  bool peerUnverified = false;
  if (opts.checkPeer) {
    switch (opts.checkPeer(fd)) {
      case PeerVerdict::Admit: break;
      case PeerVerdict::Unverified: peerUnverified = true; break;
      case PeerVerdict::Refuse: WritePlainAndClose(stream, 403, "forbidden"); return;
    }
  }
  // Bytes that no parse can consume stay in the buffer: a header (limited
  // by the parser) or a trailer, which this bound limits.
  beast::flat_buffer buffer(opts.maxHeaderBytes + 65536);
  bool first = true;
  for (;;) {
    {
      std::lock_guard lk(mu);
      if (shuttingDown) break;
      conns[id].active = false;
    }
    // A kept-alive connection may wait for its next request as long as the
    // client likes; the header limit runs from the request's first byte.
    if (!first && buffer.size() == 0) {
      pollfd p{fd, POLLIN, 0};
      int r;
      do r = poll(&p, 1, -1);
      while (r < 0 && errno == EINTR);
      if (r < 0 || (p.revents & (POLLERR | POLLNVAL))) break;
    }
    first = false;
    stream.SetDeadline(Clock::now() + opts.headerTimeout);
    RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(opts.maxHeaderBytes));
    parser.body_limit(boost::none);
    beast::error_code ec;
    http::read_header(stream, buffer, parser, ec);
    stream.SetDeadline(std::nullopt);
    if (ec) {
      if (TooLarge(ec)) WriteReadFailure(stream, 431);
      else if (!PeerGone(ec)) WriteReadFailure(stream, 400);
      break;
    }
    {
      std::lock_guard lk(mu);
      if (shuttingDown) break;
      conns[id].active = true;
    }
    auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.version = msg.version() >= 11 ? 11 : 10;
    req.remoteAddr = remote;
    req.peerUnverified = peerUnverified;
    int hostCount = 0;
    for (const auto& f : msg) {
      req.header.Add(f.name_string(), f.value());
      if (EqualFold(f.name_string(), "Host")) ++hostCount;
    }
    std::string originForm = req.target;
    std::string authority;
    bool absolute = SplitAbsoluteTarget(req.target, authority, originForm);
    if (hostCount > 1 || (!absolute && (originForm.empty() || originForm[0] != '/')) ||
        !TransferEncodingOK(req.header)) {
      WriteReadFailure(stream, 400);
      break;
    }
    bool expectContinue = EqualFold(req.header.Get("Expect"), "100-continue");
    if (expectContinue && parser.content_length() && *parser.content_length() > opts.maxBodyBytes) {
      // No route reads that much: refuse before the client sends any of it.
      WriteReadFailure(stream, 413);
      break;
    }
    req.host = absolute ? authority : req.header.Get("Host");
    size_t q = originForm.find('?');
    req.path = originForm.substr(0, q);
    if (size_t hash = req.path.find('#'); hash != std::string::npos) req.path.resize(hash);
    if (q != std::string::npos) {
      req.rawQuery = originForm.substr(q + 1);
      if (size_t hash = req.rawQuery.find('#'); hash != std::string::npos) req.rawQuery.resize(hash);
    }
    bool head = msg.method() == http::verb::head;

    auto [ctx, cancel] = base::Context::WithCancel(base::Context());
    req.ctx = ctx;
    bool cutAlready = false;
    {
      std::lock_guard lk(mu);
      conns[id].cancel = cancel;
      cutAlready = shuttingDown && forceClosed;
    }
    if (cutAlready) cancel();
    ConnResponse res(stream, req.version, head, msg.keep_alive());
    bool continued = false;
    auto body = std::make_shared<ConnBody>(stream, buffer, parser, [&] {
      if (expectContinue) {
        res.SendContinue();
        continued = true;
      }
    });
    req.body = body;
    uint64_t gen = watcher.Add(fd, cancel);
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
    if (raised) {
      // A handler must not take the connection down with it; answer 500
      // when nothing went out yet, and close.
      res.ForceClose();
      if (!res.HeaderSent()) {
        res.Header().Set("Content-Type", "text/plain; charset=utf-8");
        res.WriteHeader(500);
        (void)res.Write("internal error\n");
      }
    }
    watcher.Remove(fd, gen);
    {
      std::lock_guard lk(mu);
      conns[id].cancel = nullptr;
    }
    cancel();
    if (!body->Done() && !body->Failed()) {
      // The handler left body bytes unread. A waiting client never sent
      // them: close. Otherwise read a modest rest so that the connection
      // can be reused, and close when there is more.
      if (expectContinue && !continued) res.ForceClose();
      else {
        std::string sink;
        bool more = false;
        if (!body->Read(256 << 10, sink, &more) || more) res.ForceClose();
      }
    }
    if (body->Failed() && !res.HeaderSent()) {
      // The request could not be read whole: its one answer says so, in
      // place of whatever the handler made of the part it got.
      WriteReadFailure(stream, body->FailureAnswer());
      break;
    }
    res.Finish();
    bool again = res.Reusable() && !body->Failed() && body->Done();
    {
      std::lock_guard lk(mu);
      if (shuttingDown) again = false;
    }
    if (!again) break;
  }
}

HttpServer::HttpServer(Handler handler, HttpServerOptions opts) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->opts = opts;
  impl_->acceptWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

HttpServer::~HttpServer() {
  Shutdown(std::chrono::milliseconds(0));
  if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
  // Connection threads hold their own reference to impl_.
}

void HttpServer::Serve(Listener l, std::shared_ptr<ServeChannel> ch) {
  impl_->listenFd = l.fd;
  impl_->acceptThread = std::thread([self = impl_, ch] {
    try {
      self->AcceptLoop(ch);
    } catch (const std::exception& e) {
      // Out of memory, most likely: serving ends as after any accept error.
      ch->Send(base::Error(fmt::format("accept: {}", e.what())));
      ch->Close();
    }
  });
}

void HttpServer::Shutdown(std::chrono::milliseconds grace) {
  auto& m = *impl_;
  {
    std::lock_guard lk(m.mu);
    if (!m.shuttingDown) {
      m.shuttingDown = true;
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = write(m.acceptWake, &one, sizeof one);
    }
    // Idle connections have nothing to finish.
    for (auto& [id, c] : m.conns)
      if (!c.active) ::shutdown(c.fd, SHUT_RDWR);
    m.cv.notify_all();
  }
  if (m.acceptThread.joinable() && m.acceptThread.get_id() != std::this_thread::get_id())
    m.acceptThread.join();
  std::unique_lock lk(m.mu);
  m.cv.wait_for(lk, grace, [&] { return m.conns.empty(); });
  if (!m.conns.empty()) {
    m.forceClosed = true;
    std::vector<std::function<void()>> cancels;
    for (auto& [id, c] : m.conns) {
      ::shutdown(c.fd, SHUT_RDWR);
      if (c.cancel) cancels.push_back(c.cancel);
    }
    lk.unlock();
    for (auto& c : cancels) c();
  }
}

bool HttpServer::WaitConnections(std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->threads == 0; });
}

size_t HttpServer::OpenConnections() {
  std::lock_guard lk(impl_->mu);
  return impl_->conns.size();
}

}  // namespace quelt::server
