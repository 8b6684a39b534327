// The worker's side of the HTTP server: it reads the body of the request
// the loop handed over, runs the handler, ends the answer and, while the
// client keeps the connection alive, serves the requests that follow.
#include "server/http/http_server_impl.h"

namespace quelt::server {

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

namespace {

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

// How long a worker that has just answered waits for the same client's
// next request before the loop takes the connection back.
constexpr int kLingerMs = 2;
// How long the unread rest of a body may take to arrive after the answer
// before the connection is given up.
constexpr auto kBodyRestTimeout = std::chrono::seconds(5);

}  // namespace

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

}  // namespace quelt::server
