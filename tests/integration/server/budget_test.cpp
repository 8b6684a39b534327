// What clients cost that hold connections without using them: those that
// never pass the guard (no token) and idle kept-alive ones. Neither may
// shut out the user's own requests.
#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <thread>

#include "fixture.h"
#include "server/http/http_server.h"

namespace quelt::testing {
namespace {

// The server's own bound on connections for this process's descriptor
// limit, and a count of connections past it.
size_t PastTheBound() {
  size_t limit = server::RaiseOpenFileLimit();
  size_t room = limit > 256 ? (limit - 128) / 3 : 64;
  return std::clamp<size_t>(room, 64, 4096) + 104;
}

// Whether n connections fit this process's descriptors, both their ends.
bool DescriptorsFor(size_t n) { return server::RaiseOpenFileLimit() > 2 * n + 512; }

// A fresh network namespace of this thread's own with its loopback device
// up: a server that listens on every address there is reachable from this
// process only. False where namespaces cannot be made (no privilege).
bool PrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
  ::close(s);
  return up;
}

// Opens n connections that each send `request` and are then left alone.
std::vector<std::unique_ptr<HttpConn>> Hold(int port, size_t n, const std::string& request) {
  std::vector<std::unique_ptr<HttpConn>> held;
  for (size_t i = 0; i < n; ++i) {
    auto c = std::make_unique<HttpConn>(port);
    if (!c->ok()) continue;
    c->Send(request);
    held.push_back(std::move(c));
  }
  return held;
}

// Listening on every address, so that every request needs the token: in a
// private network namespace, on a thread of its own. Clients that send a
// request without the token, and clients that send such a request's
// header and one byte of a long body, each hold their connection; the
// token holder is served all the same, and each of them has its refusal.
TEST(Budget, TokenlessClientsNeverShutOutTheTokenHolder) {
  size_t n = PastTheBound();
  if (!DescriptorsFor(2 * n)) GTEST_SKIP() << "too few descriptors for the clients";
  bool isolated = false;
  std::thread t([&] {
    if (!(isolated = PrivateNetwork())) return;
    OpenServer s;
    ASSERT_FALSE(s.token.empty()) << s.url;
    std::string token = s.token;
    int port = s.port;
    std::string host = fmt::format("127.0.0.1:{}", port);

    auto tokenless = Hold(port, n, RequestText("GET", "/api/meta", host));
    auto halfSent = Hold(port, n,
                         "POST /api/sessions/keepalive HTTP/1.1\r\nHost: " + host +
                             "\r\nContent-Length: 100000\r\n\r\n{");
    EXPECT_EQ(tokenless.size(), n);
    EXPECT_EQ(halfSent.size(), n);
    for (int i = 0; i < 5; ++i) {
      auto res = Fetch(port, "GET", "/api/meta?token=" + token);
      EXPECT_EQ(res.status, 200) << res.body;
    }
    for (size_t i = 0; i < n; i += n / 8) {
      SCOPED_TRACE(i);
      EXPECT_EQ(tokenless[i]->Read().status, 401);
      EXPECT_EQ(halfSent[i]->Read().status, 401);
      EXPECT_TRUE(halfSent[i]->WaitClosed(15000));
    }
  });
  t.join();
  if (!isolated) GTEST_SKIP() << "cannot make a network namespace here";
}

// The user's own idle kept-alive connections past the bound: the oldest
// idle ones make room, and the user's next request is served (bounded by
// tries, each with a wait).
TEST(Budget, IdleKeptAliveConnectionsMakeRoomForTheUsersRequest) {
  size_t n = PastTheBound();
  if (!DescriptorsFor(n)) GTEST_SKIP() << "too few descriptors for the clients";
  ServerEnv env;
  std::vector<std::unique_ptr<HttpConn>> idle;
  for (size_t i = 0; i < n; ++i) {
    auto c = std::make_unique<HttpConn>(env.port);
    ASSERT_TRUE(c->ok());
    c->Send(RequestText("GET", "/api/meta", "127.0.0.1"));
    (void)c->Read();
    idle.push_back(std::move(c));
  }
  int status = 0;
  for (int i = 0; i < 300 && status != 200; ++i) {
    status = env.Get("/api/meta").status;
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(status, 200);
}

}  // namespace
}  // namespace quelt::testing
