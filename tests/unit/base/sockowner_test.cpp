#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "base/sockowner.h"

namespace quelt {
namespace {

// A loopback connection: a listener, the connecting end and the accepted
// end, with their addresses.
struct Loop {
  int listener = -1, client = -1, server = -1;
  sockaddr_storage listenAddr{}, clientAddr{}, serverAddr{};

  // fsuid: the account the connecting socket is made as (-1: ours).
  explicit Loop(int family = AF_INET, int fsuid = -1) {
    listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return;
    sockaddr_storage a{};
    socklen_t len;
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&a);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *in;
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&a);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_loopback;
      len = sizeof *in6;
    }
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener, 4) != 0) return;
    socklen_t l = sizeof listenAddr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&listenAddr), &l);
    // The socket takes its owner from the file-system user id of the
    // thread that makes it; a thread of its own keeps ours untouched.
    std::thread([&] {
      if (fsuid >= 0) ::setfsuid(static_cast<uid_t>(fsuid));
      client = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }).join();
    if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&listenAddr), l) != 0) return;
    server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    l = sizeof clientAddr;
    ::getsockname(client, reinterpret_cast<sockaddr*>(&clientAddr), &l);
    l = sizeof serverAddr;
    ::getsockname(server, reinterpret_cast<sockaddr*>(&serverAddr), &l);
  }
  bool Ok() const { return server >= 0; }
  ~Loop() {
    for (int fd : {listener, client, server})
      if (fd >= 0) ::close(fd);
  }
};

using Lookup = std::function<base::Result<uid_t>(const sockaddr_storage&, const sockaddr_storage&)>;

const std::pair<const char*, Lookup> kLookups[] = {
    {"netlink", base::TCPSocketOwner},
    {"proc", base::TCPSocketOwnerFromProc},
};

TEST(SocketOwner, BothEndsOfOurConnectionAreOurs) {
  for (int family : {AF_INET, AF_INET6}) {
    Loop loop(family);
    if (!loop.Ok()) {
      EXPECT_EQ(family, AF_INET6) << "no IPv4 loopback connection";
      continue;  // no IPv6 loopback here
    }
    for (const auto& [name, lookup] : kLookups) {
      SCOPED_TRACE(std::string(name) + (family == AF_INET ? " IPv4" : " IPv6"));
      auto client = lookup(loop.clientAddr, loop.serverAddr);
      ASSERT_TRUE(client) << client.error().Message();
      EXPECT_EQ(*client, ::geteuid());
      auto server = lookup(loop.serverAddr, loop.clientAddr);
      ASSERT_TRUE(server) << server.error().Message();
      EXPECT_EQ(*server, ::geteuid());
    }
  }
}

TEST(SocketOwner, NoConnectionNoOwner) {
  Loop loop;
  ASSERT_TRUE(loop.Ok());
  sockaddr_storage elsewhere = loop.clientAddr;
  reinterpret_cast<sockaddr_in*>(&elsewhere)->sin_port = 0;  // no socket has port 0
  sockaddr_storage unix{};
  unix.ss_family = AF_UNIX;
  for (const auto& [name, lookup] : kLookups) {
    SCOPED_TRACE(name);
    // A pair that names no connection, also one whose first address is a
    // listener's: a listening socket is no connection's end.
    EXPECT_FALSE(lookup(elsewhere, loop.serverAddr));
    EXPECT_FALSE(lookup(loop.listenAddr, elsewhere));
    EXPECT_FALSE(lookup(unix, loop.serverAddr));
  }
}

TEST(SocketOwner, AnotherAccountsSocketShowsThatAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a socket as another account needs root";
  Loop loop(AF_INET, 65534);
  ASSERT_TRUE(loop.Ok());
  for (const auto& [name, lookup] : kLookups) {
    SCOPED_TRACE(name);
    auto client = lookup(loop.clientAddr, loop.serverAddr);
    ASSERT_TRUE(client) << client.error().Message();
    EXPECT_EQ(*client, 65534u);
    auto server = lookup(loop.serverAddr, loop.clientAddr);
    ASSERT_TRUE(server) << server.error().Message();
    EXPECT_EQ(*server, 0u);
  }
}

// A closed end lingers for a while without an owner (TIME_WAIT shows uid
// 0, which must never pass for root's).
TEST(SocketOwner, AClosedEndHasNoOwner) {
  Loop loop;
  ASSERT_TRUE(loop.Ok());
  ::close(loop.client);
  loop.client = -1;
  for (const auto& [name, lookup] : kLookups) {
    SCOPED_TRACE(name);
    auto owner = lookup(loop.clientAddr, loop.serverAddr);
    EXPECT_FALSE(owner) << *owner;
  }
}

}  // namespace
}  // namespace quelt
