// The loopback forwarder of a tunnel: libpq cannot dial through SSH itself,
// so it connects to 127.0.0.1:<port> and every accepted socket is relayed
// over a channel of the tunnel's SSH client.
//
// While it listens, the forwarder is reachable by every account on this
// machine, and a stream through it rides on our SSH login. It therefore
// serves only sockets whose other end belongs to our own user id, found in
// the kernel's table of TCP sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <list>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "base/files.h"
#include "db/tunnel/tunnel.h"

namespace quelt::db {

namespace {

// "0100007F:1F90": how /proc/net/tcp writes an IPv4 address and port.
std::string ProcAddr4(const sockaddr_in& a) {
  return fmt::format("{:08X}:{:04X}", a.sin_addr.s_addr, ntohs(a.sin_port));
}
// The same address as an IPv4-mapped IPv6 one, as /proc/net/tcp6 writes it.
std::string ProcAddr6Mapped(const sockaddr_in& a) {
  return fmt::format("0000000000000000FFFF0000{:08X}:{:04X}", a.sin_addr.s_addr,
                     ntohs(a.sin_port));
}

// The owner uid of the socket whose local end is `local` and remote end
// `remote` in a /proc/net/tcp-style table; -1 when not listed.
long FindOwner(const std::string& table, const std::string& local, const std::string& remote) {
  std::istringstream in(table);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, loc, rem, st, queues, timer, retr, uid;
    if (!(f >> sl >> loc >> rem >> st >> queues >> timer >> retr >> uid)) continue;
    if (loc == local && rem == remote) {
      try {
        return std::stol(uid);
      } catch (...) {
        return -1;
      }
    }
  }
  return -1;
}

// True when the process at the other end of the accepted socket fd runs as
// our effective user id.
bool PeerIsOurs(int fd) {
  sockaddr_in peer{}, self{};
  socklen_t pl = sizeof peer, sl = sizeof self;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 || peer.sin_family != AF_INET)
    return false;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &sl) != 0) return false;
  const long me = static_cast<long>(geteuid());
  // The peer's socket has the peer address as its local end.
  if (auto t = base::ReadFile("/proc/net/tcp")) {
    long uid = FindOwner(*t, ProcAddr4(peer), ProcAddr4(self));
    if (uid >= 0) return uid == me;
  }
  if (auto t = base::ReadFile("/proc/net/tcp6")) {
    long uid = FindOwner(*t, ProcAddr6Mapped(peer), ProcAddr6Mapped(self));
    if (uid >= 0) return uid == me;
  }
  return false;
}

}  // namespace

struct Forwarder::State {
  std::shared_ptr<ClientSource> source;
  std::string host;
  int port = 0;
  int listen_fd = -1;
  int wake_fd = -1;
  base::Context ctx;             // ends rebuild dials when the forwarder stops
  std::function<void()> cancel;  // of ctx

  std::mutex mu;  // guards workers, stopping, last_error
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::list<Worker> workers;
  bool stopping = false;
  std::string last_error;
  uint64_t errors = 0;  // failures noted so far
  std::thread acceptor;
  std::once_flag joined;

  void Note(const base::Error& e) {
    std::lock_guard lk(mu);
    last_error = e.Message();
    ++errors;
  }

  // Sets up one accepted stream; fd is closed unless a relay took it.
  void Serve(int fd) {
    if (!PeerIsOurs(fd)) {
      Note(base::Error("ssh tunnel: refused a local connection from another user"));
      close(fd);
      return;
    }
    base::Error err;
    auto client = source->Current();
    if (!client || !client->Alive()) {
      auto r = source->Rebuild(client, ctx);
      if (!r) {
        Note(r.error());
        close(fd);
        return;
      }
      client = *r;
    }
    auto res = client->Relay(fd, host, port, &err);
    if (res == SSHConn::OpenResult::TransportDown) {
      // Only a failed SSH connection is replaced; a refused channel is not
      // a reason to cut every other stream of a working client.
      auto r = source->Rebuild(client, ctx);
      if (r) res = (*r)->Relay(fd, host, port, &err);
    }
    if (res != SSHConn::OpenResult::Opened) {
      Note(err);
      close(fd);
    }
  }

  void ReapLocked() {
    for (auto it = workers.begin(); it != workers.end();) {
      if (it->done) {
        it->thread.join();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
  }

  void AcceptLoop() {
    for (;;) {
      pollfd p[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      int n = poll(p, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents) return;
      if (!(p[0].revents & POLLIN)) continue;
      int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      std::lock_guard lk(mu);
      if (stopping) {
        close(fd);
        return;
      }
      ReapLocked();
      auto& w = workers.emplace_back();
      Worker* wp = &w;
      w.thread = std::thread([this, fd, wp] {
        Serve(fd);
        wp->done = true;
      });
    }
  }
};

base::Result<std::shared_ptr<Forwarder>> Forwarder::Start(std::shared_ptr<ClientSource> source,
                                                          std::string host, int port) {
  auto st = std::make_shared<State>();
  st->source = std::move(source);
  st->host = std::move(host);
  st->port = port;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::FailErrno("ssh tunnel: forwarder socket", errno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    int e = errno;
    close(fd);
    return base::FailErrno("ssh tunnel: forwarder listen", e);
  }
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    close(fd);
    return base::FailErrno("ssh tunnel: forwarder", e);
  }
  st->listen_fd = fd;
  st->wake_fd = wake;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  st->ctx = ctx;
  st->cancel = cancel;

  std::shared_ptr<Forwarder> f(new Forwarder());
  f->port_ = ntohs(a.sin_port);
  f->state_ = st;
  State* sp = st.get();
  st->acceptor = std::thread([sp] { sp->AcceptLoop(); });
  return f;
}

Forwarder::~Forwarder() {
  Cancel();
  Join();
}

void Forwarder::Cancel() {
  {
    std::lock_guard lk(state_->mu);
    if (state_->stopping) return;
    state_->stopping = true;
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(state_->wake_fd, &one, sizeof one);
  state_->cancel();
}

void Forwarder::Join() {
  std::call_once(state_->joined, [this] {
    Cancel();
    if (state_->acceptor.joinable()) state_->acceptor.join();
    // No new worker can start now; wait for those still setting up.
    std::list<State::Worker> workers;
    {
      std::lock_guard lk(state_->mu);
      workers.swap(state_->workers);
    }
    for (auto& w : workers) w.thread.join();
    close(state_->listen_fd);
    close(state_->wake_fd);
    state_->listen_fd = state_->wake_fd = -1;
  });
}

std::string Forwarder::LastError() const {
  std::lock_guard lk(state_->mu);
  return state_->last_error;
}

std::function<std::string()> Forwarder::ErrorsFromNow() const {
  uint64_t mark;
  {
    std::lock_guard lk(state_->mu);
    mark = state_->errors;
  }
  // Weak: a lease kept after its tunnel closed must not keep the state (and
  // through its source the SSH client) alive.
  return [weak = std::weak_ptr<State>(state_), mark] {
    auto st = weak.lock();
    if (!st) return std::string();
    std::lock_guard lk(st->mu);
    return st->errors > mark ? st->last_error : std::string();
  };
}

}  // namespace quelt::db
