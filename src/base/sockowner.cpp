#include "base/sockowner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace quelt::base {
namespace {

// An address of either family in one form: IPv4-mapped IPv6 becomes IPv4.
struct Endpoint {
  int family = 0;            // AF_INET or AF_INET6
  unsigned char addr[16]{};  // 4 bytes used for AF_INET
  uint16_t port = 0;         // host order

  bool operator==(const Endpoint& o) const {
    return family == o.family && port == o.port &&
           std::memcmp(addr, o.addr, family == AF_INET ? 4 : 16) == 0;
  }
};

bool IsMapped(const unsigned char* a) {
  static const unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a, kPrefix, 12) == 0;
}

Endpoint FromBytes(int family, const void* addr, uint16_t port) {
  Endpoint e;
  e.port = port;
  const auto* a = static_cast<const unsigned char*>(addr);
  if (family == AF_INET6 && IsMapped(a)) {
    e.family = AF_INET;
    std::memcpy(e.addr, a + 12, 4);
  } else {
    e.family = family;
    std::memcpy(e.addr, a, family == AF_INET ? 4 : 16);
  }
  return e;
}

bool FromSockaddr(const sockaddr_storage& ss, Endpoint& out) {
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    out = FromBytes(AF_INET, &in->sin_addr, ntohs(in->sin_port));
    return true;
  }
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    out = FromBytes(AF_INET6, &in6->sin6_addr, ntohs(in6->sin6_port));
    return true;
  }
  return false;
}

struct Found {
  uid_t uid = 0;
  uint32_t inode = 0;
  int state = 0;
};

// A socket's entry tells its owner only while the socket is open and
// connected: a closed socket lingering in TIME_WAIT has no inode and shows
// uid 0, and a listener is no connection's end.
base::Result<uid_t> OwnerOf(const Found& f) {
  if (f.state == TCP_LISTEN) return base::Fail("the address belongs to a listening socket");
  if (f.inode == 0) return base::Fail("the socket is closed");
  return f.uid;
}

// --- NETLINK_SOCK_DIAG -------------------------------------------------

// Closes a descriptor at the end of a scope.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// *unavailable is set when the kernel interface itself cannot be used (as
// opposed to the socket not being there).
base::Result<Found> NetlinkFind(const Endpoint& self, const Endpoint& peer, bool* unavailable) {
  *unavailable = false;
  Fd nl{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (nl.fd < 0) {
    *unavailable = true;
    return base::Failf("sock_diag: {}", std::strerror(errno));
  }
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;  // one socket, found by its addresses
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<uint8_t>(self.family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = htons(self.port);
  msg.req.id.idiag_dport = htons(peer.port);
  std::memcpy(msg.req.id.idiag_src, self.addr, self.family == AF_INET ? 4 : 16);
  std::memcpy(msg.req.id.idiag_dst, peer.addr, peer.family == AF_INET ? 4 : 16);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do sent = ::sendto(nl.fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    *unavailable = true;
    return base::Failf("sock_diag: send: {}", std::strerror(errno));
  }
  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    // The kernel answers at once; the wait only guards against a kernel
    // that never does.
    pollfd p{nl.fd, POLLIN, 0};
    int r = ::poll(&p, 1, 5000);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      *unavailable = true;
      return base::Fail("sock_diag: no answer");
    }
    ssize_t n = ::recv(nl.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *unavailable = true;
      return base::Failf("sock_diag: receive: {}", n < 0 ? std::strerror(errno) : "end of data");
    }
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != 1) continue;
      if (h->nlmsg_type == NLMSG_DONE) return base::Fail("no such socket");
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        int err = -e->error;
        if (err == ENOENT) return base::Fail("no such socket");
        *unavailable = true;
        return base::Failf("sock_diag: {}", std::strerror(err));
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // The answer must be the very connection asked about.
      Endpoint src = FromBytes(d->idiag_family, d->id.idiag_src, ntohs(d->id.idiag_sport));
      Endpoint dst = FromBytes(d->idiag_family, d->id.idiag_dst, ntohs(d->id.idiag_dport));
      if (!(src == self) || !(dst == peer)) return base::Fail("no such socket");
      return Found{static_cast<uid_t>(d->idiag_uid), d->idiag_inode, d->idiag_state};
    }
  }
}

// --- /proc/net/tcp and /proc/net/tcp6 ----------------------------------

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseHex32(std::string_view s, uint32_t& out) {
  if (s.empty() || s.size() > 8) return false;
  out = 0;
  for (char c : s) {
    int d = HexDigit(c);
    if (d < 0) return false;
    out = out << 4 | static_cast<uint32_t>(d);
  }
  return true;
}

// "0100007F:1F91" or the 32-digit IPv6 form: the address is printed as the
// machine's 32-bit words of the address bytes, the port as a number.
bool ParseProcEndpoint(std::string_view s, int family, Endpoint& out) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view a = s.substr(0, colon);
  size_t words = family == AF_INET ? 1 : 4;
  if (a.size() != words * 8) return false;
  unsigned char bytes[16]{};
  for (size_t i = 0; i < words; ++i) {
    uint32_t w;
    if (!ParseHex32(a.substr(i * 8, 8), w)) return false;
    std::memcpy(bytes + i * 4, &w, 4);
  }
  uint32_t port;
  if (!ParseHex32(s.substr(colon + 1), port) || port > 0xffff) return false;
  out = FromBytes(family, bytes, static_cast<uint16_t>(port));
  return true;
}

// The white-space separated fields of a line.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

bool ParseDec(std::string_view s, uint32_t& out) {
  if (s.empty() || s.size() > 10) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > 0xffffffffu) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

// *readable is set when the table could be opened. The table is read a
// block at a time with plain system calls (no stream objects, which the
// sanitizers' type checks would need a descriptor for when the process is
// out of them), and reading stops at the line sought: a table of many
// connections costs only as much of it as comes before the one asked for.
base::Result<Found> ProcFind(const char* path, int family, const Endpoint& self, const Endpoint& peer,
                             bool* readable) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  *readable = fd >= 0;
  if (fd < 0) return base::Failf("{}: cannot be read", path);
  Fd closer{fd};
  // One line of the table, found or not; a state of its own per search.
  auto match = [&](std::string_view line, base::Result<Found>& out) {
    // slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode
    auto f = Fields(line);
    if (f.size() < 10) return false;
    Endpoint l, r;
    if (!ParseProcEndpoint(f[1], family, l) || !ParseProcEndpoint(f[2], family, r)) return false;
    if (!(l == self) || !(r == peer)) return false;
    uint32_t st, uid, inode;
    if (!ParseHex32(f[3], st) || !ParseDec(f[7], uid) || !ParseDec(f[9], inode)) return false;
    out = Found{static_cast<uid_t>(uid), inode, static_cast<int>(st)};
    return true;
  };
  char block[16384];
  std::string carry;  // a line cut by the end of a block
  bool titles = true;
  for (;;) {
    ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view rest(block, static_cast<size_t>(n));
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      if (nl == std::string_view::npos) {
        carry.append(rest);
        break;
      }
      std::string_view line = rest.substr(0, nl);
      rest.remove_prefix(nl + 1);
      if (!carry.empty()) {
        carry.append(line);
        line = carry;
      }
      base::Result<Found> out = base::Fail("no such socket");
      bool found = !titles && match(line, out);
      titles = false;
      carry.clear();
      if (found) return out;
    }
  }
  base::Result<Found> out = base::Fail("no such socket");
  if (!carry.empty() && !titles && match(carry, out)) return out;
  return base::Fail("no such socket");
}

bool Pair(const sockaddr_storage& selfAddr, const sockaddr_storage& peerAddr, Endpoint& self, Endpoint& peer) {
  return FromSockaddr(selfAddr, self) && FromSockaddr(peerAddr, peer) && self.family == peer.family;
}

// An IPv6 socket that talks IPv4 is listed in tcp6 under its mapped
// addresses, which compare equal to the IPv4 ones.
base::Result<Found> ProcTablesFind(const Endpoint& self, const Endpoint& peer) {
  bool readable4 = false, readable6 = false;
  if (self.family == AF_INET) {
    auto v4 = ProcFind("/proc/net/tcp", AF_INET, self, peer, &readable4);
    if (v4) return v4;
  }
  auto v6 = ProcFind("/proc/net/tcp6", AF_INET6, self, peer, &readable6);
  if (v6) return v6;
  if (!readable4 && !readable6) return base::Fail("socket owner: /proc/net/tcp cannot be read");
  return base::Fail("no such socket");
}

// The socket's entry from netlink, or where netlink refuses (a kernel
// without inet_diag, a sandbox) from the tables in /proc, which hold the
// same sockets.
base::Result<Found> FindSocket(const Endpoint& self, const Endpoint& peer) {
  bool unavailable = false;
  auto found = NetlinkFind(self, peer, &unavailable);
  if (found || !unavailable) return found;
  return ProcTablesFind(self, peer);
}

}  // namespace

base::Result<uid_t> TCPSocketOwner(const sockaddr_storage& selfAddr, const sockaddr_storage& peerAddr) {
  Endpoint self, peer;
  if (!Pair(selfAddr, peerAddr, self, peer)) return base::Fail("socket owner: not a TCP/IP address pair");
  auto found = FindSocket(self, peer);
  if (!found) return std::unexpected(found.error());
  return OwnerOf(*found);
}

base::Result<uid_t> TCPSocketOwnerFromProc(const sockaddr_storage& selfAddr, const sockaddr_storage& peerAddr) {
  Endpoint self, peer;
  if (!Pair(selfAddr, peerAddr, self, peer)) return base::Fail("socket owner: not a TCP/IP address pair");
  auto found = ProcTablesFind(self, peer);
  if (!found) return std::unexpected(found.error());
  return OwnerOf(*found);
}

bool TCPSocketClosed(const sockaddr_storage& selfAddr, const sockaddr_storage& peerAddr) {
  Endpoint self, peer;
  if (!Pair(selfAddr, peerAddr, self, peer)) return false;
  auto found = FindSocket(self, peer);
  return found && found->state != TCP_LISTEN && found->inode == 0;
}

}  // namespace quelt::base
