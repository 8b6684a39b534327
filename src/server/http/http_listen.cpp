// Listening sockets and the serving-error channel: the parts of the HTTP
// server that need no HTTP library.
#include "server/http/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace quelt::server {

std::string JoinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string SockAddrText(const sockaddr* sa) {
  // Large enough for either family's text, and zeroed so that a failed conversion leaves an empty
  // host.
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return JoinHostPort(buf, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return JoinHostPort(buf, ntohs(in6->sin6_port));
  }
  return "";
}

base::Result<Listener> ListenTCP(const std::string& host, int port) {
  std::string addrText = JoinHostPort(host, port);
  if (port < 0 || port > 65535) return base::Failf("listen tcp {}: invalid port", addrText);
  std::string h = host;
  // The resolver takes an IPv6 literal without brackets, so "[::1]" becomes "::1"; "[]" becomes
  // empty and so means every address.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(h.empty() ? nullptr : h.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return base::Failf("listen tcp {}: {}", addrText, gai_strerror(rc));
  // These pointers borrow from res, so the list is freed only once an attempt has succeeded or all
  // have failed.
  std::vector<addrinfo*> order;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) order.push_back(ai);
  // Without a host, prefer the dual-stack IPv6 wildcard (it takes IPv4 too).
  if (h.empty())
    std::stable_sort(order.begin(), order.end(), [](addrinfo* a, addrinfo* b) {
      return a->ai_family == AF_INET6 && b->ai_family != AF_INET6;
    });
  int lastErr = 0;
  for (addrinfo* ai : order) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && h.empty()) {
      int zero = 0;
      // This has to be set before bind; a system default of 1 would otherwise leave IPv4 clients
      // out of the wildcard socket.
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || listen(fd, 512) != 0) {
      // errno is saved before close, which may overwrite it; the next address is then tried, so
      // only the last failure is reported.
      lastErr = errno;
      close(fd);
      continue;
    }
    // The bound address is read back from the socket because a request for port 0 ends up on a
    // port the system chose.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    freeaddrinfo(res);
    return Listener{fd, SockAddrText(reinterpret_cast<sockaddr*>(&ss))};
  }
  freeaddrinfo(res);
  return base::Failf("listen tcp {}: bind: {}", addrText, std::strerror(lastErr ? lastErr : EADDRNOTAVAIL));
}

// ---------------------------------------------------------------------------
// ServeChannel

void ServeChannel::Send(base::Error e) {
  std::lock_guard lk(mu_);
  // The first error stays; later ones, and any sent after Close, are dropped.
  if (!err_ && !closed_) err_ = std::move(e);
  cv_.notify_all();
}

void ServeChannel::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

ServeChannel::Event ServeChannel::Wait(const base::Context& ctx, base::Error* err) {
  // Registered before mu_ is taken, since the callback locks mu_ itself and would deadlock if it
  // ran on this thread. Declared before lk, reg is also destroyed after it, with mu_ already
  // released.
  auto reg = ctx.OnCancel([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  for (;;) {
    // Tested before closed_, so an error sent ahead of Close is still delivered. err_ is copied,
    // not cleared, so every later Wait returns Error again.
    if (err_) {
      if (err) *err = *err_;
      return Event::Error;
    }
    if (closed_) return Event::Closed;
    if (ctx.Done()) return Event::Cancelled;
    // The wake-up of OnCancel takes mu_, so it cannot slip in between the
    // test above and the wait; the timeout only covers deadlines.
    cv_.wait_for(lk, std::chrono::milliseconds(ctx.Deadline() ? 50 : 60000));
  }
}

}  // namespace quelt::server
