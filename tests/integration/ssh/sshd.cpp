/*
 * Runs a private sshd out of a temporary directory that also holds its keys, config, log and a
 * fake HOME. Start prepares the files once and then tries ports through Launch, which writes the
 * config, spawns the server and waits until it answers. Restart is Kill followed by Launch, so
 * keys and port stay the same across it. pid_ is -1 while no server is running, which lets Kill be
 * called at any time, the destructor included.
 */
#include "sshd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/process.h"

namespace quelt::testing {

namespace {

// Port 0 in the zeroed address lets the kernel pick, and getsockname reads back its choice. The
// port is free again on return, so another process can take it first. 0 means failure.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

bool CanConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

bool RunOk(const std::string& program, std::vector<std::string> args,
           std::vector<std::string> env = {}) {
  base::SpawnOptions o;
  o.program = program;
  o.args = std::move(args);
  o.env = std::move(env);
  auto r = base::Run(o);
  return r && r->status == 0;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// The public key text without its comment.
std::string PublicKey(const std::string& path) {
  std::istringstream in(ReadText(path));
  std::string type, body;
  in >> type >> body;
  return type + " " + body;
}

// Walks /proc depth first, so processes forked by sshd's own children are found as well. A process
// that is already gone gives an unreadable file and adds nothing.
void CollectChildren(pid_t pid, std::vector<pid_t>& out) {
  std::ifstream f(fmt::format("/proc/{}/task/{}/children", pid, pid));
  pid_t c;
  while (f >> c) {
    out.push_back(c);
    CollectChildren(c, out);
  }
}

}  // namespace

std::unique_ptr<Sshd> Sshd::Start(std::string* why) {
  if (base::LookPath("/usr/sbin/sshd").empty() || base::LookPath("ssh-keygen").empty()) {
    *why = "sshd or ssh-keygen is not installed";
    return nullptr;
  }
  if (geteuid() != 0) {
    // sshd's privilege separation needs root.
    *why = "sshd tests need root";
    return nullptr;
  }
  // The constructor is private, so make_unique cannot call it. From here on an early return runs
  // the destructor.
  std::unique_ptr<Sshd> s(new Sshd());
  if (passwd* pw = getpwuid(geteuid())) s->user_ = pw->pw_name;
  const std::string d = s->dir();
  // host_key_foreign is never given to sshd and id_other never reaches authorized_keys: they serve
  // the mismatch and the unauthorized cases.
  for (const char* k : {"host_key", "host_key_foreign", "id_plain", "id_other"})
    if (!RunOk("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "", "-f", d + "/" + k})) {
      *why = "ssh-keygen failed";
      return nullptr;
    }
  if (!RunOk("ssh-keygen", {"-q", "-t", "ed25519", "-N", Passphrase(), "-C", "", "-f", d + "/id_enc"})) {
    *why = "ssh-keygen failed";
    return nullptr;
  }
  WriteText(d + "/authorized_keys",
            PublicKey(d + "/id_plain.pub") + "\n" + PublicKey(d + "/id_enc.pub") + "\n", 0600);
  // The result is ignored because the directory may exist already. An sshd built to use it for
  // privilege separation does not start without it.
  mkdir("/run/sshd", 0755);
  base::MakeDirs(s->Home() + "/.ssh", 0700);
  s->WriteKnownHosts("");

  // A copy of the shadow file in which our account has the test password,
  // mounted over /etc/shadow only inside sshd's own mount namespace.
  base::SpawnOptions hashOpts;
  hashOpts.program = "openssl";
  hashOpts.args = {"passwd", "-6", Password()};
  hashOpts.out = base::Stdio::Pipe;
  auto hash = base::Run(hashOpts);
  std::string shadow = ReadText("/etc/shadow");
  if (hash && hash->status == 0 && !shadow.empty() && !base::LookPath("unshare").empty()) {
    std::istringstream in(shadow);
    std::string line, out;
    while (std::getline(in, line)) {
      // The colon is part of the match, so that "root" does not also match an account such as
      // "rootless".
      if (line.rfind(s->user_ + ":", 0) == 0) {
        auto rest = line.substr(s->user_.size() + 1);
        auto colon = rest.find(':');
        // Only the second field changes: "root:*:19000:0" becomes "root:HASH:19000:0", because
        // rest is "*:19000:0" and is kept from its first colon on. Trim drops the newline that
        // openssl prints.
        line = s->user_ + ":" + Trim(hash->out) + (colon == std::string::npos ? "" : rest.substr(colon));
      }
      out += line + "\n";
    }
    WriteText(d + "/shadow", out, 0600);
    // A trial run: the mount goes away with this shell, and its success tells Launch to wrap sshd
    // in the same command.
    s->have_password_ = RunOk("unshare", {"-m", "--", "sh", "-c",
                                          "mount --bind " + d + "/shadow /etc/shadow"});
  }

  // A port can be lost between FreePort and sshd's own bind, so each attempt asks for a new one.
  for (int attempt = 0; attempt < 5; ++attempt) {
    s->port_ = FreePort();
    if (s->port_ && s->Launch(why)) return s;
  }
  return nullptr;
}

bool Sshd::Launch(std::string* why) {
  const std::string d = dir();
  std::string cfg = fmt::format(
      "Port {}\nListenAddress 127.0.0.1\nHostKey {}/host_key\nPidFile none\nUsePAM no\n"
      "StrictModes no\nPermitRootLogin yes\nPubkeyAuthentication yes\n"
      "PasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
      "AuthorizedKeysFile {}/authorized_keys\nAllowTcpForwarding yes\nMaxStartups 100\n"
      "MaxSessions 100\nMaxAuthTries 10\nLogLevel VERBOSE\n",
      port_, d, d);
  WriteText(d + "/sshd_config", cfg, 0600);
  base::SpawnOptions o;
  const std::string sshd = "/usr/sbin/sshd -D -f " + d + "/sshd_config -E " + d + "/sshd.log";
  if (have_password_) {
    o.program = "unshare";
    // exec replaces the shell and -D keeps sshd from detaching, so the spawned pid is the server
    // itself, which Kill and waitpid rely on.
    o.args = {"-m", "--", "sh", "-c", "mount --bind " + d + "/shadow /etc/shadow && exec " + sshd};
  } else {
    o.program = "sh";
    o.args = {"-c", "exec " + sshd};
  }
  auto child = base::Spawn(o);
  if (!child) {
    *why = child.error().Message();
    return false;
  }
  pid_ = child->pid;
  // Another test may have taken the same free port a moment earlier: only
  // our own server's "listening" line counts, not any answer on the port.
  const std::string listening = fmt::format("Server listening on 127.0.0.1 port {}", port_);
  // 400 rounds of 25 ms give the server about 10 seconds.
  for (int i = 0; i < 400; ++i) {
    // sshd appends to its log, so after Restart the previous run's line is still there and the
    // connect is what shows the new server is up.
    if (ReadText(d + "/sshd.log").find(listening) != std::string::npos && CanConnect(port_)) return true;
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      // waitpid has reaped the child. A stale pid could later belong to another process, which
      // Kill would then hit.
      pid_ = -1;
      *why = "sshd exited: " + ReadText(d + "/sshd.log");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  *why = "sshd did not start listening";
  Kill();
  return false;
}

Sshd::~Sshd() {
  Kill();
  if (agent_pid_ > 0) {
    kill(agent_pid_, SIGKILL);
    waitpid(agent_pid_, nullptr, 0);
  }
}

void Sshd::Kill() {
  if (pid_ <= 0) return;
  std::vector<pid_t> children;
  // Must come before the kill: once sshd dies, its children get a new parent and can no longer be
  // found from pid_. They are killed too because they hold the open SSH connections.
  CollectChildren(pid_, children);
  kill(pid_, SIGKILL);
  for (pid_t c : children) kill(c, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool Sshd::Restart() {
  Kill();
  std::string why;
  return Launch(&why);
}

std::string Sshd::HostKey() const { return PublicKey(tmp_ / "host_key.pub"); }
std::string Sshd::ForeignHostKey() const { return PublicKey(tmp_ / "host_key_foreign.pub"); }

void Sshd::WriteKnownHosts(const std::string& text) const { WriteText(KnownHosts(), text, 0600); }

std::string Sshd::KnownHostsLine() const {
  return fmt::format("[127.0.0.1]:{} {}", port_, HostKey());
}

std::string Sshd::StartAgent() {
  const std::string sock = tmp_ / "agent.sock";
  base::SpawnOptions o;
  o.program = "ssh-agent";
  // -D keeps the agent in the foreground, so agent_pid_ is the agent itself and the destructor can
  // end it.
  o.args = {"-D", "-a", sock};
  auto child = base::Spawn(o);
  if (!child) return "";
  agent_pid_ = child->pid;
  for (int i = 0; i < 200 && access(sock.c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The socket's file is there from the agent's bind, before it listens: a
  // refused first ssh-add is tried again.
  for (int i = 0; i < 100; ++i) {
    if (RunOk("ssh-add", {"-q", PlainKey()}, {"SSH_AUTH_SOCK=" + sock})) return sock;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "";
}

int Sshd::ClientConnections() const {
  // Only this process's sockets count: tests running beside us connect to
  // their own servers (or probe a port) at the same time.
  std::set<std::string> ours;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    const std::string target = std::filesystem::read_symlink(e.path(), lec).string();
    // Keeps the inode number: "socket:[12345]" has 14 characters, so 14 - 9 = 5 are taken from
    // offset 8, giving "12345".
    if (!lec && target.rfind("socket:[", 0) == 0) ours.insert(target.substr(8, target.size() - 9));
  }
  std::istringstream in(ReadText("/proc/net/tcp"));
  std::string line;
  std::getline(in, line);
  const std::string want = fmt::format(":{:04X}", port_);
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, loc, rem, st, queues, timer, retr, uid, timeout, inode;
    f >> sl >> loc >> rem >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
    // State 01 is an established connection. For port 8080 the remote address must end in ":1F90";
    // that selects the client end, and the inode ties it to this process.
    if (st == "01" && rem.size() > want.size() && rem.substr(rem.size() - want.size()) == want &&
        ours.count(inode)) {
      ++n;
    }
  }
  return n;
}

config::Connection Sshd::Tunneled(const std::string& id) const {
  config::Connection c = TestPg();
  c.ID = id;
  c.SSHEnabled = true;
  c.SSHHost = "127.0.0.1";
  c.SSHPort = port_;
  c.SSHUser = user_;
  c.SSHKeyFile = PlainKey();
  return c;
}

ScopedEnv::ScopedEnv(const char* name, const std::string* value) : name_(name) {
  if (const char* v = std::getenv(name)) {
    had_ = true;
    // Copied at once, because the setenv below may invalidate the pointer.
    old_ = v;
  }
  if (value)
    setenv(name, value->c_str(), 1);
  else
    unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

}  // namespace quelt::testing
