// SSH tunnels: a Connection with sshEnabled reaches its database through an
// SSH server, and every TCP stream to the database is a channel of one SSH
// client connection (the database host name is resolved on the SSH server's
// side).
//
// libpq has no dialer hook, so each tunnel runs a loopback forwarder: a
// listener on 127.0.0.1:<free port> whose every accepted socket is relayed
// over a new direct-tcpip channel to the database's host:port. libpq then
// connects with host=<real host> (kept for TLS name checks),
// hostaddr=127.0.0.1 and the forwarder's port. The forwarder only serves
// sockets opened by our own user id: other local accounts must not ride on
// our SSH login.
//
// libssh sessions are not thread-safe: each SSHConn runs one I/O thread that
// makes every libssh call of the session after the handshake (channel opens,
// reads, writes, close), multiplexing all its channels.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "config/connection.h"

struct ssh_session_struct;

namespace quelt::db {

// A reference on a connection's shared SSH tunnel: libpq connects to
// 127.0.0.1 at `port` (the tunnel's loopback forwarder) with host= the real
// database host; `release` gives the reference back (safe to call once).
struct TunnelLease {
  int port = 0;
  std::function<void()> release;
  // The failure of the last stream the forwarder could not set up since the
  // lease was taken (the SSH server refused the channel, or the SSH
  // connection failed); empty when none. libpq only sees its socket closed,
  // so a failed connect adds this as its cause.
  std::function<std::string()> streamError;
};

// Time limits and defaults of SSH dials.
struct SSHLimits {
  // Establishing the TCP connection to the SSH server.
  std::chrono::milliseconds connect{10000};
  // The whole dial: TCP connect, key exchange, host-key check and
  // authentication. A server that accepts the connection and then stays
  // silent fails here instead of holding the caller forever.
  std::chrono::milliseconds handshake{20000};
  // Waiting for the SSH server's answer to one channel open; past it the
  // stream is dropped (the server may still be waiting on a database host
  // that does not answer, which says nothing about the SSH connection).
  std::chrono::milliseconds channel_open{15000};
  // The port dialled when sshPort is 0.
  int default_port = 22;
};

// An authenticated SSH client connection and its I/O thread. Shared by
// every forwarder that uses it; closed explicitly or when the last owner
// lets go.
class SSHConn {
 public:
  ~SSHConn();
  SSHConn(const SSHConn&) = delete;
  SSHConn& operator=(const SSHConn&) = delete;

  // False once the SSH transport has failed (the server went away, or the
  // socket reported an error; TCP keepalive finds a silent peer) or Close
  // ran.
  bool Alive() const;

  // Ends every channel (the local sockets they carry are closed) and the
  // SSH connection. Safe to call more than once and from any thread but the
  // I/O thread.
  void Close();

  // Outcome of relaying one local socket.
  enum class OpenResult {
    Opened,        // the channel is open; the socket now belongs to the relay
    Refused,       // the SSH server refused the channel (target down); transport fine
    TransportDown  // the SSH connection itself failed
  };
  // Opens a direct-tcpip channel to host:port and relays fd over it, both
  // ways, until either side ends. Blocks until the SSH server answered the
  // open (bounded by SSHLimits::channel_open). On Opened the relay owns fd;
  // otherwise fd is left to the caller and *err says why.
  OpenResult Relay(int fd, const std::string& host, int port, base::Error* err);

  // How many SSHConn objects are alive in the process (diagnostics/tests).
  static int LiveCount();

  // Takes over a connected, authenticated libssh session and the TCP socket
  // it runs on (libssh does not close a socket handed to it), and starts the
  // I/O thread. Used by SSHClient.
  static std::shared_ptr<SSHConn> Adopt(ssh_session_struct* session, int fd, unsigned long ino,
                                        const SSHLimits& limits);

  struct Impl;

 private:
  explicit SSHConn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Dials and authenticates a new SSH client for c (sshHost, sshPort, sshUser
// and the key file, password or ssh agent). The server's host key must be
// listed for the host (or "[host]:port" when the port is not 22) in
// ~/.ssh/known_hosts; an unknown or changed key is refused. ctx (cancel or
// deadline) ends the dial early, as does SSHLimits::handshake.
base::Result<std::shared_ptr<SSHConn>> SSHClient(const config::Connection& c,
                                                 const base::Context& ctx = base::Context(),
                                                 const SSHLimits& limits = SSHLimits());

// Closes fd when it is still the socket whose inode is ino (libssh leaves a
// socket handed to it open, but this guards against a number that was
// closed and reused meanwhile).
void CloseSSHSocket(int fd, unsigned long ino);

// Where a forwarder gets the SSH client for each stream it accepts.
class ClientSource {
 public:
  virtual ~ClientSource() = default;
  // The client to use now; null when there is none.
  virtual std::shared_ptr<SSHConn> Current() = 0;
  // Replaces `stale`, whose SSH connection failed, and gives the client to
  // use instead (one that another caller put in place meanwhile, or a new
  // one). Fails when the tunnel is gone or the dial fails.
  virtual base::Result<std::shared_ptr<SSHConn>> Rebuild(const std::shared_ptr<SSHConn>& stale,
                                                         const base::Context& ctx) = 0;
};

// A loopback listener on 127.0.0.1:<free port>. Every accepted socket whose
// peer belongs to our own user id is relayed over a new channel to
// host:port; when the SSH connection turns out to have failed, the client
// is rebuilt once and the channel opened through the new one. A refused
// channel (the database is down) closes that one socket and nothing else.
class Forwarder {
 public:
  static base::Result<std::shared_ptr<Forwarder>> Start(std::shared_ptr<ClientSource> source,
                                                        std::string host, int port);
  ~Forwarder();  // Cancel, then Join
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  int Port() const { return port_; }
  // Stops accepting and cancels rebuilds in progress; does not wait.
  void Cancel();
  // Waits for the accept thread and for every stream still being set up.
  void Join();
  // The last failure met while setting up a stream (empty when none).
  std::string LastError() const;
  // A reader of the failures met from now on: it gives the last failure
  // noted after this call, or an empty text when there was none since.
  std::function<std::string()> ErrorsFromNow() const;

  struct State;

 private:
  Forwarder() = default;
  int port_ = 0;
  std::shared_ptr<State> state_;
};

// The engine's shared SSH tunnels: one client and one forwarder per
// connection id, reference-counted over the PostgreSQL connections that use
// it. A client whose SSH connection failed is replaced on the next stream
// that needs it; a database that refuses one stream never tears down a
// working client.
class Tunnels {
 public:
  explicit Tunnels(SSHLimits limits = SSHLimits());
  ~Tunnels();  // CloseAll
  Tunnels(const Tunnels&) = delete;
  Tunnels& operator=(const Tunnels&) = delete;

  // Takes a reference on c's tunnel (keyed by c.ID), dialling the SSH client
  // when there is none, or when the entry's client is known to have failed
  // (so that the dial's error reaches the caller). The lease's port is the
  // forwarder's loopback port; its release gives the reference back
  // (idempotent), and the last one closes the forwarder and the client.
  // Nothing is counted when it fails. Errors: "ssh tunnel needs a host and
  // a user", "ssh key: ...", "ssh tunnel: ...".
  base::Result<TunnelLease> Acquire(const config::Connection& c,
                                    const base::Context& ctx = base::Context());

  // Removes every entry and closes every forwarder and client, whatever
  // their counts. Leases taken before change nothing when released.
  void CloseAll();

  // The reference count of a connection id's entry; 0 when there is none.
  int Refs(const std::string& connectionId) const;
  // The current client of a connection id's entry (null when none).
  std::shared_ptr<SSHConn> Client(const std::string& connectionId) const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

// A dedicated tunnel (connection test, export and import): its own client
// and forwarder, never shared and never rebuilt; release closes both.
base::Result<TunnelLease> DedicatedTunnel(const config::Connection& c,
                                          const base::Context& ctx = base::Context(),
                                          const SSHLimits& limits = SSHLimits());

}  // namespace quelt::db
