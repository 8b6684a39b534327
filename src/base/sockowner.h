// Which account owns the other end of a local TCP connection. Linux keeps
// both ends of a loopback connection in one table, each with the user id
// of the process that made it; the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG, inet_diag) look one up by its address pair, and
// /proc/net/tcp and /proc/net/tcp6 list the same table where netlink is
// not available.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include "base/error.h"

namespace quelt::base {

// The user id of the local TCP socket whose own address is `self` and that
// is connected to `peer` (IPv4 or IPv6; IPv4-mapped IPv6 addresses count as
// IPv4). Fails when no such socket is found: a remote peer, one that has
// closed already, or a system where neither table can be read. Only a
// connected socket counts: never a listening one that happens to have the
// address, nor a closed one lingering in TIME_WAIT (which has no owner).
base::Result<uid_t> TCPSocketOwner(const sockaddr_storage& self, const sockaddr_storage& peer);

// Whether the local TCP socket whose own address is `self` and that is
// connected to `peer` has been closed by its process: the kernel still
// lists it (finishing its close, or in TIME_WAIT) but no descriptor holds it
// any more. False while it is open, also when it only shut its sending side,
// and when it is not found (a remote peer) or cannot be looked up.
bool TCPSocketClosed(const sockaddr_storage& self, const sockaddr_storage& peer);

// The same from /proc/net/tcp and /proc/net/tcp6 alone: what
// TCPSocketOwner falls back on when netlink cannot be used.
base::Result<uid_t> TCPSocketOwnerFromProc(const sockaddr_storage& self, const sockaddr_storage& peer);

}  // namespace quelt::base
