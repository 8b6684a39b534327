// Which connections come from this account. Anyone on the machine can
// reach a loopback port, so a connection is admitted only when the socket
// at its other end belongs to the OS user that runs the server; another
// account's is refused before its request is read. Where the owner cannot
// be found, the connection must show the per-process token instead.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <functional>

#include "base/error.h"
#include "server/http/http_server.h"

namespace quelt::server {

// Finds the owner of the socket whose own address is the first argument and
// whose peer is the second (base::TCPSocketOwner; tests put others in).
using PeerOwnerFn = std::function<base::Result<uid_t>(const sockaddr_storage& self, const sockaddr_storage& peer)>;

// The verdict on an accepted connection: its peer's socket owned by this
// process's effective user admits it, another user's refuses it, no owner
// found (a remote peer, a peer that closed already, no lookup) leaves it
// unverified.
PeerVerdict CheckPeer(int fd, const PeerOwnerFn& owner);

// Whether the process at the other end of a connection has closed its
// socket, which the kernel still lists for a while when the peer is on this
// machine. A peer that only shut its sending side (a request sent, the
// answer still awaited) is not closed; nor is one that cannot be looked
// up, such as a peer on another machine.
bool PeerClosed(int fd);

// Whether owner works here: it must find this process as the owner of a
// loopback connection made for the test.
bool PeerLookupWorks(const PeerOwnerFn& owner);

}  // namespace quelt::server
