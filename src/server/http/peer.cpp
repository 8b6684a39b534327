#include "server/http/peer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include "base/sockowner.h"

namespace quelt::server {

PeerVerdict CheckPeer(int fd, const PeerOwnerFn& owner) {
  sockaddr_storage self{}, peer{};
  socklen_t selfLen = sizeof self, peerLen = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfLen) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0)
    return PeerVerdict::Unverified;
  // The peer's socket has our addresses the other way round.
  auto uid = owner(peer, self);
  if (!uid) return PeerVerdict::Unverified;
  if (*uid != ::geteuid()) return PeerVerdict::Refuse;
  // Only while our end is still connected is the socket found the one that
  // opened this connection (a peer gone in between may have left its
  // address pair to another).
  tcp_info info{};
  socklen_t infoLen = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &infoLen) != 0 ||
      (info.tcpi_state != TCP_ESTABLISHED && info.tcpi_state != TCP_CLOSE_WAIT))
    return PeerVerdict::Unverified;
  return PeerVerdict::Admit;
}

bool PeerClosed(int fd) {
  sockaddr_storage self{}, peer{};
  socklen_t selfLen = sizeof self, peerLen = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfLen) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0)
    return false;
  return base::TCPSocketClosed(peer, self);
}

bool PeerLookupWorks(const PeerOwnerFn& owner) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (lfd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bool works = false;
  int cfd = -1, afd = -1;
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(lfd, 1) == 0 &&
      ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
      (cfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) >= 0 &&
      ::connect(cfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      (afd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) {
    // The accepted end asks after the connecting one, as CheckPeer does.
    works = CheckPeer(afd, owner) == PeerVerdict::Admit;
  }
  if (afd >= 0) ::close(afd);
  if (cfd >= 0) ::close(cfd);
  ::close(lfd);
  return works;
}

}  // namespace quelt::server
