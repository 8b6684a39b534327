// Dialling an SSH client: TCP connect with its own limit, the handshake and
// authentication under an overall limit, and the host-key check against the
// user's known_hosts file.
//
// The handshake runs libssh in blocking mode on the caller's thread. Its
// overall time limit (and the caller's context) is enforced by a watchdog
// that shuts the TCP socket down, which makes whatever libssh call is
// waiting fail at once; libssh's own per-wait timeout alone would let a
// server that trickles bytes hold the caller for ever.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/ranges.h>
#include <libssh/libssh.h>

#include "base/files.h"
#include "db/tunnel/tunnel.h"

namespace quelt::db {

namespace {

using Clock = std::chrono::steady_clock;

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// "host:port", with brackets around an IPv6 literal.
std::string JoinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

void SetKeepalive(int fd) {
  // A peer that vanished without a FIN (network gone, host powered off) is
  // found by the kernel within about a minute; the I/O thread then sees an
  // error on the socket and the tunnel is rebuilt on the next stream.
  int on = 1, idle = 30, intvl = 10, cnt = 3;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Connects to host:port, trying every address, within `limit` (and before
// `deadline`, and while ctx lives). Gives a blocking socket.
base::Result<int> DialTCP(const std::string& host, int port, std::chrono::milliseconds limit,
                          Clock::time_point deadline, const base::Context& ctx) {
  const std::string where = fmt::format("dial tcp {}", JoinHostPort(host, port));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return base::Failf("{}: {}", where, gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> hold(res, &freeaddrinfo);

  const auto end = std::min(Clock::now() + limit, deadline);
  std::string last = "no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = ErrnoText(errno);
      continue;
    }
    int err = 0;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) < 0) err = errno;
    if (err == EINPROGRESS) {
      err = ETIMEDOUT;
      // Wait in short slices so that a cancelled context ends the wait.
      while (Clock::now() < end && !ctx.Done()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        pollfd p{fd, POLLOUT, 0};
        int n = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 100)));
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) {
          socklen_t len = sizeof err;
          if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
          break;
        }
      }
    }
    if (err == 0) {
      int flags = fcntl(fd, F_GETFL);
      fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      SetKeepalive(fd);
      return fd;
    }
    close(fd);
    if (ctx.Done()) return base::Failf("{}: {}", where, ctx.Err());
    last = err == ETIMEDOUT ? std::string("i/o timeout") : ErrnoText(err);
    if (Clock::now() >= end) break;
  }
  return base::Failf("{}: {}", where, last);
}

// Shuts the socket down when the deadline passes or ctx is cancelled, until
// disarmed. It holds its own descriptor of the socket (libssh may close its
// copy at any time), so it never touches a descriptor number that was reused.
class Watchdog {
 public:
  Watchdog(int fd, Clock::time_point deadline, const base::Context& ctx) : fd_(dup(fd)) {
    reg_ = ctx.OnCancel([this] { Fire(true); });
    thread_ = std::thread([this, deadline] {
      std::unique_lock lk(mu_);
      if (!cv_.wait_until(lk, deadline, [this] { return disarmed_ || fired_; })) {
        lk.unlock();
        Fire(false);
      }
    });
  }
  ~Watchdog() { Disarm(); }
  // Stops the watchdog; after it returns the socket is never touched again.
  void Disarm() {
    {
      std::lock_guard lk(mu_);
      disarmed_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    reg_ = base::Context::Registration();
    std::lock_guard lk(mu_);
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  bool TimedOut() {
    std::lock_guard lk(mu_);
    return fired_ && !byCancel_;
  }
  bool Cancelled() {
    std::lock_guard lk(mu_);
    return fired_ && byCancel_;
  }

 private:
  void Fire(bool byCancel) {
    {
      std::lock_guard lk(mu_);
      if (disarmed_ || fired_) return;
      fired_ = true;
      byCancel_ = byCancel;
      if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int fd_;
  bool disarmed_ = false, fired_ = false, byCancel_ = false;
  std::thread thread_;
  base::Context::Registration reg_;
};

// A libssh session and the socket handed to it, which libssh leaves open.
struct OwnedSession {
  ssh_session s = nullptr;
  int fd = -1;
  unsigned long ino = 0;
  ~OwnedSession() {
    if (s) {
      ssh_disconnect(s);
      ssh_free(s);
    }
    if (fd >= 0) CloseSSHSocket(fd, ino);
  }
};

unsigned long InodeOf(int fd) {
  struct stat st{};
  return fstat(fd, &st) == 0 ? static_cast<unsigned long>(st.st_ino) : 0;
}

struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyFree>;

// The authentication methods of a connection, prepared before dialling.
struct AuthPlan {
  KeyPtr key;
  std::string password;
  std::string agent_socket;  // empty: no usable agent
  bool Empty() const { return !key && password.empty() && agent_socket.empty(); }
};

bool AgentReachable(const std::string& path) {
  sockaddr_un sa{};
  if (path.size() >= sizeof sa.sun_path) return false;
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

base::Result<AuthPlan> PlanAuth(const config::Connection& c) {
  AuthPlan plan;
  if (!c.SSHKeyFile.empty()) {
    auto text = base::ReadFile(c.SSHKeyFile);
    if (!text) return base::Wrap("ssh key", text.error());
    ssh_key key = nullptr;
    const char* pass = c.SSHKeyPassphrase.empty() ? nullptr : c.SSHKeyPassphrase.c_str();
    int rc = ssh_pki_import_privkey_base64(text->c_str(), pass, nullptr, nullptr, &key);
    // The key text is a secret: do not leave it in freed memory.
    explicit_bzero(text->data(), text->size());
    if (rc != SSH_OK || !key) {
      if (key) ssh_key_free(key);
      if (pass)
        return base::Failf("ssh key: cannot decode private key {} (wrong passphrase or not a private key)",
                           c.SSHKeyFile);
      return base::Failf("ssh key: cannot decode private key {} (it may need a passphrase)",
                         c.SSHKeyFile);
    }
    plan.key.reset(key);
  }
  plan.password = c.SSHPassword;
  if (const char* sock = std::getenv("SSH_AUTH_SOCK"); sock && *sock && AgentReachable(sock))
    plan.agent_socket = sock;
  if (plan.Empty())
    return base::Fail("ssh tunnel: no authentication available (key file, password or ssh agent)");
  return plan;
}

std::string SSHError(ssh_session s) {
  const char* e = ssh_get_error(s);
  std::string m = e && *e ? e : "unknown error";
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

// Host-key check against the user's known_hosts (the only file consulted).
base::Status CheckHostKey(ssh_session s, const std::string& name, const std::string& file) {
  switch (ssh_session_is_known_server(s)) {
    case SSH_KNOWN_HOSTS_OK:
      return {};
    case SSH_KNOWN_HOSTS_CHANGED:
      return base::Failf(
          "host key for {} does not match the key in {} (possible man-in-the-middle attack)", name,
          file);
    case SSH_KNOWN_HOSTS_OTHER:
      return base::Failf(
          "host key for {} does not match the key in {} (the server offered another key type)",
          name, file);
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND:
      return base::Failf("host key for {} is unknown (not listed in {})", name, file);
    case SSH_KNOWN_HOSTS_ERROR:
    default:
      return base::Failf("check host key: {}", SSHError(s));
  }
}

base::Status Authenticate(ssh_session s, const AuthPlan& plan, const config::Connection& c) {
  std::vector<std::string> tried;
  auto outcome = [&](int rc, const char* method) -> std::optional<base::Status> {
    tried.emplace_back(method);
    if (rc == SSH_AUTH_SUCCESS) return base::Status{};
    if (rc == SSH_AUTH_ERROR) return base::Failf("authenticate: {}", SSHError(s));
    return std::nullopt;  // denied or partial: try the next method
  };
  if (plan.key) {
    if (auto r = outcome(ssh_userauth_publickey(s, nullptr, plan.key.get()), "publickey")) return *r;
  }
  if (!plan.password.empty()) {
    if (auto r = outcome(ssh_userauth_password(s, nullptr, plan.password.c_str()), "password"))
      return *r;
  }
  if (!plan.agent_socket.empty()) {
    ssh_options_set(s, SSH_OPTIONS_IDENTITY_AGENT, plan.agent_socket.c_str());
    if (auto r = outcome(ssh_userauth_agent(s, nullptr), "agent")) return *r;
  }
  return base::Failf("unable to authenticate as {} (tried {})", c.SSHUser, fmt::join(tried, ", "));
}

}  // namespace

void CloseSSHSocket(int fd, unsigned long ino) {
  struct stat st{};
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) &&
      static_cast<unsigned long>(st.st_ino) == ino)
    close(fd);
}

base::Result<std::shared_ptr<SSHConn>> SSHClient(const config::Connection& c,
                                                 const base::Context& ctx,
                                                 const SSHLimits& limits) {
  if (c.SSHHost.empty() || c.SSHUser.empty())
    return base::Fail("ssh tunnel needs a host and a user");
  auto plan = PlanAuth(c);
  if (!plan) return std::unexpected(plan.error());

  const int port = c.SSHPort == 0 ? limits.default_port : c.SSHPort;
  if (port < 1 || port > 65535) return base::Failf("ssh tunnel: invalid ssh port {}", c.SSHPort);
  const auto start = Clock::now();
  auto deadline = start + limits.handshake;
  if (auto d = ctx.Deadline()) deadline = std::min(deadline, *d);

  auto fd = DialTCP(c.SSHHost, port, limits.connect, deadline, ctx);
  if (!fd) return base::Wrap("ssh tunnel", fd.error());

  OwnedSession owned;
  owned.fd = *fd;
  owned.ino = InodeOf(*fd);
  owned.s = ssh_new();
  if (!owned.s) return base::Fail("ssh tunnel: cannot allocate a session");
  ssh_session s = owned.s;
  socket_t sock = *fd;
  const std::string knownHosts = base::HomeDir() + "/.ssh/known_hosts";
  const bool no = false;
  const long waitSecs =
      std::max<long>(1, std::chrono::ceil<std::chrono::seconds>(limits.handshake).count());
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);  // no ~/.ssh/config
  ssh_options_set(s, SSH_OPTIONS_HOST, c.SSHHost.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_USER, c.SSHUser.c_str());
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, knownHosts.c_str());
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &waitSecs);
  ssh_options_set(s, SSH_OPTIONS_FD, &sock);

  Watchdog dog(sock, deadline, ctx);
  base::Status st;
  if (ssh_connect(s) != SSH_OK) {
    st = base::Fail(SSHError(s));
  } else {
    const std::string name = port == 22 ? c.SSHHost : fmt::format("[{}]:{}", c.SSHHost, port);
    st = CheckHostKey(s, name, knownHosts);
    if (st) st = Authenticate(s, *plan, c);
  }
  dog.Disarm();
  if (dog.TimedOut()) {
    auto secs = std::chrono::duration<double>(Clock::now() - start).count();
    return base::Failf("ssh tunnel: handshake with {} timed out after {:.0f}s",
                       JoinHostPort(c.SSHHost, port), secs);
  }
  if (dog.Cancelled()) return base::Failf("ssh tunnel: {}", ctx.Err());
  if (!st) return base::Wrap("ssh tunnel", st.error());

  const unsigned long ino = owned.ino;
  owned.s = nullptr;
  owned.fd = -1;
  return SSHConn::Adopt(s, sock, ino, limits);
}

}  // namespace quelt::db
