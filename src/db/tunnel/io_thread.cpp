// The I/O thread of an SSH client connection. libssh sessions are not
// thread-safe, so after the handshake every libssh call of a session is made
// here: channel opens, reads, writes and closes. The thread multiplexes the
// SSH socket, a wake descriptor and the local socket of every relay with
// poll(), runs libssh non-blocking, and moves bytes both ways until either
// side of a relay ends.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <libssh/libssh.h>

#include "db/tunnel/tunnel.h"

namespace quelt::db {

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kRelayBuffer = 64 * 1024;  // per direction and relay

std::atomic<int> g_live{0};

// One caller waiting for the answer to its channel open.
struct OpenWaiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  SSHConn::OpenResult result = SSHConn::OpenResult::TransportDown;
  base::Error err;

  void Complete(SSHConn::OpenResult r, base::Error e = base::Error()) {
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      result = r;
      err = std::move(e);
    }
    cv.notify_all();
  }
};

struct OpenRequest {
  int fd;
  std::string host;
  int port;
  std::shared_ptr<OpenWaiter> waiter;
};

// One local socket relayed over one channel. Buffers hold bytes read from
// one side and not yet taken by the other (at most kRelayBuffer each).
struct RelayState {
  int fd = -1;
  ssh_channel ch = nullptr;
  std::string host;
  int port = 0;
  bool open = false;
  Clock::time_point deadline;           // for the channel open
  std::shared_ptr<OpenWaiter> waiter;   // while opening
  std::string to_chan, to_sock;         // pending bytes; consumed from the front
  size_t to_chan_off = 0, to_sock_off = 0;
  bool local_eof = false, remote_eof = false;

  size_t ToChanPending() const { return to_chan.size() - to_chan_off; }
  size_t ToSockPending() const { return to_sock.size() - to_sock_off; }
};

void Compact(std::string& buf, size_t& off) {
  if (off == 0) return;
  buf.erase(0, off);
  off = 0;
}

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

struct SSHConn::Impl {
  ssh_session session = nullptr;
  int sock = -1;  // the TCP socket under the session (ours to close)
  unsigned long sock_ino = 0;
  ssh_event event = nullptr;
  SSHLimits limits;
  int wake_fd = -1;
  std::thread thread;

  std::mutex close_mu;  // serialises Close
  bool closed = false;  // guarded by close_mu

  std::mutex cmd_mu;  // guards queue and stop
  std::deque<OpenRequest> queue;
  bool stop = false;

  std::atomic<bool> alive{true};

  // I/O thread only (and Shutdown, after the thread was joined).
  std::list<RelayState> relays;
  bool dead = false;
  std::string dead_reason;
  bool socket_hangup = false;

  void Wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_fd, &one, sizeof one);
  }

  bool TransportDown() {
    if (socket_hangup) return true;
    if (!ssh_is_connected(session)) return true;
    return (ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
  }

  void MarkDead() {
    if (dead) return;
    dead = true;
    alive = false;
    const char* e = ssh_get_error(session);
    dead_reason = e && *e ? LowerFirst(e) : "connection lost";
  }

  base::Error DownError() const {
    return base::Error(fmt::format("ssh tunnel: connection lost: {}", dead_reason));
  }

  void StartOpen(OpenRequest rq) {
    if (dead) {
      rq.waiter->Complete(OpenResult::TransportDown, DownError());
      return;
    }
    ssh_channel ch = ssh_channel_new(session);
    if (!ch) {
      rq.waiter->Complete(OpenResult::Refused,
                          base::Error("ssh tunnel: cannot allocate a channel"));
      return;
    }
    RelayState r;
    r.fd = rq.fd;
    r.ch = ch;
    r.host = std::move(rq.host);
    r.port = rq.port;
    r.deadline = Clock::now() + limits.channel_open;
    r.waiter = std::move(rq.waiter);
    relays.push_back(std::move(r));
  }

  // Ends a relay whose channel was open: the local socket is closed and the
  // channel closed and freed (libssh keeps it until the server's close).
  void FinishRelay(RelayState& r) {
    if (r.ch) {
      if (!dead) {
        if (!r.remote_eof) ssh_channel_send_eof(r.ch);
        ssh_channel_close(r.ch);
      }
      ssh_channel_free(r.ch);
      r.ch = nullptr;
    }
    if (r.fd >= 0) close(r.fd);
    r.fd = -1;
  }

  // A channel whose open did not succeed: the socket stays the caller's.
  void DropOpening(RelayState& r) {
    if (r.ch) ssh_channel_free(r.ch);
    r.ch = nullptr;
    r.fd = -1;
  }

  // Drives a pending open; true when the relay leaves the list.
  bool DriveOpen(RelayState& r, bool& progress) {
    const std::string target = fmt::format("{}:{}", r.host, r.port);
    int rc = ssh_channel_open_forward(r.ch, r.host.c_str(), r.port, "127.0.0.1", 0);
    if (rc == SSH_OK) {
      int flags = fcntl(r.fd, F_GETFL);
      fcntl(r.fd, F_SETFL, flags | O_NONBLOCK);
      r.open = true;
      r.waiter->Complete(OpenResult::Opened);
      r.waiter.reset();
      progress = true;
      return false;
    }
    if (rc == SSH_AGAIN) {
      if (Clock::now() < r.deadline) return false;
      // No answer yet. The SSH server may still be waiting on a target that
      // does not answer; that is no proof of a dead transport.
      r.waiter->Complete(OpenResult::Refused,
                         base::Error(fmt::format("ssh tunnel: open channel to {}: no answer within {}s",
                                                 target, limits.channel_open.count() / 1000)));
      DropOpening(r);
      return true;
    }
    if (TransportDown()) {
      MarkDead();
      r.waiter->Complete(OpenResult::TransportDown, DownError());
    } else {
      r.waiter->Complete(OpenResult::Refused,
                         base::Error(fmt::format("ssh tunnel: open channel to {}: {}", target,
                                                 LowerFirst(ssh_get_error(session)))));
    }
    DropOpening(r);
    progress = true;
    return true;
  }

  // Moves bytes of an open relay; true when the relay is finished.
  bool Pump(RelayState& r, bool& progress) {
    char buf[16 * 1024];
    // Local socket to channel.
    if (!r.local_eof && r.ToChanPending() < kRelayBuffer) {
      size_t room = std::min(sizeof buf, kRelayBuffer - r.ToChanPending());
      ssize_t n = recv(r.fd, buf, room, 0);
      if (n > 0) {
        Compact(r.to_chan, r.to_chan_off);
        r.to_chan.append(buf, static_cast<size_t>(n));
        progress = true;
      } else if (n == 0) {
        r.local_eof = true;
        progress = true;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return true;
      }
    }
    while (r.ToChanPending() > 0) {
      uint32_t win = ssh_channel_window_size(r.ch);
      if (win == 0) break;
      size_t w = std::min<size_t>(r.ToChanPending(), win);
      int rc = ssh_channel_write(r.ch, r.to_chan.data() + r.to_chan_off, static_cast<uint32_t>(w));
      if (rc == SSH_ERROR) return true;
      if (rc <= 0) break;
      r.to_chan_off += static_cast<size_t>(rc);
      progress = true;
    }
    // Channel to local socket.
    if (!r.remote_eof && r.ToSockPending() < kRelayBuffer) {
      size_t room = std::min(sizeof buf, kRelayBuffer - r.ToSockPending());
      int n = ssh_channel_read_nonblocking(r.ch, buf, static_cast<uint32_t>(room), 0);
      if (n > 0) {
        Compact(r.to_sock, r.to_sock_off);
        r.to_sock.append(buf, static_cast<size_t>(n));
        progress = true;
      } else if (n == SSH_EOF) {
        r.remote_eof = true;
        progress = true;
      } else if (n == SSH_ERROR) {
        return true;
      } else if (ssh_channel_is_closed(r.ch) || ssh_channel_is_eof(r.ch)) {
        r.remote_eof = true;
        progress = true;
      }
    }
    while (r.ToSockPending() > 0) {
      ssize_t n = send(r.fd, r.to_sock.data() + r.to_sock_off, r.ToSockPending(), MSG_NOSIGNAL);
      if (n > 0) {
        r.to_sock_off += static_cast<size_t>(n);
        progress = true;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
      return true;  // the local peer is gone
    }
    // Either side ending ends the relay, once what it sent was passed on.
    if (r.local_eof && r.ToChanPending() == 0) return true;
    if (r.remote_eof && r.ToSockPending() == 0) return true;
    return false;
  }

  bool Step() {
    bool progress = false;
    if (!dead && TransportDown()) MarkDead();
    for (auto it = relays.begin(); it != relays.end();) {
      RelayState& r = *it;
      bool done;
      if (!r.open) {
        if (dead) {
          r.waiter->Complete(OpenResult::TransportDown, DownError());
          DropOpening(r);
          done = true;
        } else {
          done = DriveOpen(r, progress);
        }
      } else {
        done = dead || Pump(r, progress);
        if (done) FinishRelay(r);
      }
      if (done) {
        it = relays.erase(it);
        progress = true;
      } else {
        ++it;
      }
    }
    if (!dead && TransportDown()) {
      MarkDead();
      progress = true;
    }
    return progress;
  }

  int NextTimeoutMs() const {
    std::optional<Clock::time_point> next;
    for (const auto& r : relays)
      if (!r.open && (!next || r.deadline < *next)) next = r.deadline;
    if (!next) return -1;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
    return static_cast<int>(std::max<int64_t>(ms, 0));
  }

  void Run() {
    std::vector<pollfd> pfds;
    for (;;) {
      std::deque<OpenRequest> incoming;
      {
        std::lock_guard lk(cmd_mu);
        if (stop) return;
        incoming.swap(queue);
      }
      for (auto& rq : incoming) StartOpen(std::move(rq));
      bool progress = Step() || !incoming.empty();

      pfds.clear();
      pfds.push_back({wake_fd, POLLIN, 0});
      int sfd = dead ? -1 : ssh_get_fd(session);
      if (sfd >= 0) {
        // The events libssh itself waits for; errors and hang-ups are
        // reported whatever is asked.
        const int flags = ssh_get_poll_flags(session);
        short ev = 0;
        if (flags & SSH_READ_PENDING) ev |= POLLIN;
        if (flags & SSH_WRITE_PENDING) ev |= POLLOUT;
        pfds.push_back({sfd, ev, 0});
      }
      for (const auto& r : relays) {
        if (!r.open) continue;
        short ev = 0;
        if (!r.local_eof && r.ToChanPending() < kRelayBuffer) ev |= POLLIN;
        if (r.ToSockPending() > 0) ev |= POLLOUT;
        pfds.push_back({r.fd, ev, 0});
      }
      int n = poll(pfds.data(), pfds.size(), progress ? 0 : NextTimeoutMs());
      if (n < 0 && errno != EINTR) {
        // Should not happen; avoid spinning on a persistent failure.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (n <= 0) continue;
      if (pfds[0].revents & POLLIN) {
        uint64_t v;
        [[maybe_unused]] ssize_t r = read(wake_fd, &v, sizeof v);
      }
      if (sfd >= 0 && pfds[1].revents) {
        // Let libssh read and write its socket and dispatch what arrived.
        ssh_event_dopoll(event, 0);
        // An error or hang-up on the SSH socket is final; what arrived
        // before it (a disconnect message) was read just now.
        if (pfds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) socket_hangup = true;
      }
    }
  }

  // After the thread has ended: answers every waiter, closes every relay and
  // frees the session.
  void Shutdown() {
    const base::Error closedErr("ssh tunnel: closed");
    for (auto& r : relays) {
      if (!r.open) {
        r.waiter->Complete(OpenResult::TransportDown, closedErr);
        DropOpening(r);
      } else {
        FinishRelay(r);
      }
    }
    relays.clear();
    std::deque<OpenRequest> left;
    {
      std::lock_guard lk(cmd_mu);
      left.swap(queue);
    }
    for (auto& rq : left) rq.waiter->Complete(OpenResult::TransportDown, closedErr);
    if (event) {
      ssh_event_remove_session(event, session);
      ssh_event_free(event);
      event = nullptr;
    }
    if (session) {
      ssh_disconnect(session);
      ssh_free(session);
      session = nullptr;
    }
    CloseSSHSocket(sock, sock_ino);
    sock = -1;
    if (wake_fd >= 0) close(wake_fd);
    wake_fd = -1;
  }
};

SSHConn::SSHConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { ++g_live; }

SSHConn::~SSHConn() {
  Close();
  --g_live;
}

int SSHConn::LiveCount() { return g_live.load(); }

std::shared_ptr<SSHConn> SSHConn::Adopt(ssh_session_struct* session, int fd, unsigned long ino,
                                        const SSHLimits& limits) {
  auto impl = std::make_unique<Impl>();
  impl->session = session;
  impl->sock = fd;
  impl->sock_ino = ino;
  impl->limits = limits;
  ssh_set_blocking(session, 0);
  impl->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  impl->event = ssh_event_new();
  if (impl->wake_fd < 0 || !impl->event || ssh_event_add_session(impl->event, session) != SSH_OK) {
    // Without its event loop the session cannot carry channels.
    impl->dead = true;
    impl->alive = false;
    impl->dead_reason = "cannot start the session's event loop";
  }
  std::shared_ptr<SSHConn> conn(new SSHConn(std::move(impl)));
  Impl* p = conn->impl_.get();
  if (p->wake_fd >= 0) p->thread = std::thread([p] { p->Run(); });
  return conn;
}

bool SSHConn::Alive() const { return impl_->alive.load(); }

void SSHConn::Close() {
  std::lock_guard lk(impl_->close_mu);
  if (impl_->closed) return;
  impl_->closed = true;
  impl_->alive = false;
  {
    std::lock_guard ck(impl_->cmd_mu);
    impl_->stop = true;
  }
  if (impl_->wake_fd >= 0) impl_->Wake();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->Shutdown();
}

SSHConn::OpenResult SSHConn::Relay(int fd, const std::string& host, int port, base::Error* err) {
  auto waiter = std::make_shared<OpenWaiter>();
  {
    std::lock_guard lk(impl_->cmd_mu);
    if (impl_->stop || !impl_->alive || !impl_->thread.joinable()) {
      if (err) *err = base::Error("ssh tunnel: connection lost");
      return OpenResult::TransportDown;
    }
    impl_->queue.push_back({fd, host, port, waiter});
  }
  impl_->Wake();
  std::unique_lock lk(waiter->mu);
  waiter->cv.wait(lk, [&] { return waiter->done; });
  if (err) *err = waiter->err;
  return waiter->result;
}

}  // namespace quelt::db
