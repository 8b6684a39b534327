// Beast lives here, in http_worker.cpp and in their shared state
// (http_server_impl.h), and nowhere else: it parses requests. This file is
// the event loop: the connections and the hand-over to workers are ours;
// which connections are held, and the accepting, are admission.cpp's;
// answers are framed by ConnResponse (conn_response.cpp).
#include "server/http/http_server_impl.h"

namespace quelt::server {

namespace {

constexpr uint64_t kListenKey = 0;
constexpr uint64_t kWakeKey = 1;

}  // namespace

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
