#include "db/dump/tools.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/strings.h"
#include "db/pg/connect.h"
#include "db/session/engine.h"
#include "db/tunnel/tunnel.h"

namespace quelt::db {
namespace {

bool Unreserved(unsigned char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
         ch == '-' || ch == '.' || ch == '_' || ch == '~';
}

// Everything outside the unreserved set is written as %XX. libpq decodes
// %XX in every part of a URI but takes "+" literally, so a blank must never
// become "+" (a certificate path holding a blank would name another file).
std::string Escape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char ch : s) {
    if (Unreserved(ch)) {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

std::string SignalName(int sig) {
  const char* s = strsignal(sig);
  return base::Lower(s ? s : fmt::format("signal {}", sig));
}

}  // namespace

boost::json::object ToolsToJSON(const Tools& t) {
  boost::json::object o;
  o["pgDump"] = t.pgDump;
  o["pgRestore"] = t.pgRestore;
  o["psql"] = t.psql;
  o["version"] = t.version;
  return o;
}

Tools DetectTools() {
  Tools t;
  t.pgDump = base::LookPath("pg_dump");
  t.pgRestore = base::LookPath("pg_restore");
  t.psql = base::LookPath("psql");
  if (!t.pgDump.empty()) {
    // A tool that hangs must not hold the caller: --version answers at once.
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context(), std::chrono::seconds(10));
    base::SpawnOptions o;
    o.program = t.pgDump;
    o.args = {"--version"};
    auto r = RunChild(ctx, o, true, 64 * 1024);
    cancel();
    if (r && r->failure.empty()) t.version = base::Trim(r->out);
  }
  return t;
}

base::Result<base::Fd> OpenImportInput(const std::string& path) {
  // Without O_NONBLOCK the open of a pipe would wait for a writer.
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return base::FailErrno("open " + path, errno);
  struct stat sb;
  if (::fstat(fd.Get(), &sb) != 0) return base::FailErrno("stat " + path, errno);
  if (!S_ISREG(sb.st_mode))
    return base::Failf("{}: not a regular file (an import reads its input more than once, which a pipe or a device "
                       "does not allow)",
                       path);
  if (int fl = ::fcntl(fd.Get(), F_GETFL); fl < 0 || ::fcntl(fd.Get(), F_SETFL, fl & ~O_NONBLOCK) != 0)
    return base::FailErrno("fcntl " + path, errno);
  return fd;
}

base::Result<bool> IsCustomArchive(const std::string& path) {
  auto fd = OpenImportInput(path);
  if (!fd) return std::unexpected(fd.error());
  char b[5];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::read(fd->Get(), b + got, sizeof b - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::FailErrno("read " + path, errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < sizeof b) return false;
  return std::memcmp(b, "PGDMP", 5) == 0;
}

base::Result<ToolEndpoint> OpenToolEndpoint(const base::Context& ctx, const config::Connection& c) {
  // A NUL would cut the value where it reaches the tool's command line.
  if (auto st = config::CheckConnectionText(c); !st) return std::unexpected(st.error());
  ToolEndpoint ep;
  if (!c.SSHEnabled) {
    ep.host = c.Host;
    ep.port = c.Port;
    return ep;
  }
  auto lease = DedicatedTunnel(c, ctx);
  if (!lease) return std::unexpected(lease.error());
  // The tool dials the forwarder on the loopback address while the URI keeps
  // the database's own name: verify-full checks the certificate against it.
  ep.host = c.Host.empty() ? std::string("localhost") : c.Host;
  ep.hostaddr = "127.0.0.1";
  ep.port = lease->port;
  ep.close = lease->release;
  return ep;
}

base::Result<std::string> ToolURI(const ToolEndpoint& ep, const config::Connection& c, bool readOnly) {
  // libpq reads "," in a host, even a percent-encoded one, as the start of
  // another host, and "]" ends a bracketed one: either would let a crafted
  // host name a second server that the tool dials with the password.
  if (ep.host.find(',') != std::string::npos)
    return base::Failf("host {} holds a \",\"; the tools would read it as several hosts", ep.host);
  std::string u = "postgresql://";
  u += Escape(c.User);
  u += '@';
  // An IPv6 literal goes in brackets (its colons kept, anything else
  // percent-encoded, so a zone's "%" stays one character); anything else (a
  // name, an IPv4 address, a socket directory) is percent-encoded.
  if (!ep.host.empty() && ep.host.front() != '/' && ep.host.find(':') != std::string::npos) {
    if (ep.host.find_first_of("[]") != std::string::npos)
      return base::Failf("host {} holds a bracket; an IPv6 address is written without them", ep.host);
    u += '[';
    for (char ch : ep.host) u += ch == ':' ? std::string(":") : Escape(std::string_view(&ch, 1));
    u += ']';
  } else {
    u += Escape(ep.host);
  }
  // Port 0 means the default; ":0" would make libpq dial port 0.
  if (ep.port > 0) u += fmt::format(":{}", ep.port);
  u += '/';
  u += Escape(c.Database);
  std::map<std::string, std::string> q;  // byte order of the keys
  if (!ep.hostaddr.empty()) q["hostaddr"] = ep.hostaddr;
  if (readOnly) q["options"] = "-c default_transaction_read_only=on";
  if (!c.SSLCert.empty()) q["sslcert"] = c.SSLCert;
  if (!c.SSLKey.empty()) q["sslkey"] = c.SSLKey;
  q["sslmode"] = c.SSLMode.empty() ? std::string("prefer") : c.SSLMode;
  if (!c.SSLRootCert.empty()) q["sslrootcert"] = c.SSLRootCert;
  char sep = '?';
  for (const auto& [k, v] : q) {
    u += sep;
    u += Escape(k);
    u += '=';
    u += Escape(v);
    sep = '&';
  }
  return u;
}

void ToolEnvironment(const config::Connection& c, base::SpawnOptions& o) {
  o.env.push_back("PGPASSWORD=" + c.Password);
  o.env.push_back(fmt::format("PGCONNECT_TIMEOUT={}", ConnectTimeoutSeconds(c)));
  o.unset.push_back("PGHOSTADDR");
  o.unset.push_back("PGSERVICE");
}

base::Result<ChildRun> RunChild(const base::Context& ctx, base::SpawnOptions o, bool captureOut,
                                size_t errLimit) {
  o.in = base::Stdio::Null;
  o.out = captureOut ? base::Stdio::Pipe : base::Stdio::Null;
  o.err = base::Stdio::Pipe;
  // The wake pipe lets a cancel interrupt the wait for output.
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return base::FailErrno("pipe", errno);
  auto child = base::Spawn(o);
  if (!child) {
    ::close(wake[0]);
    ::close(wake[1]);
    return std::unexpected(child.error());
  }
  ChildRun run;
  bool killed = false;
  auto killChild = [&] {
    if (!killed) ::kill(child->pid, SIGKILL);
    killed = true;
  };
  {
    auto reg = ctx.OnCancel([w = wake[1]] {
      ssize_t n = ::write(w, "x", 1);
      (void)n;
    });
    int outFd = child->out_fd, errFd = child->err_fd;
    while (outFd >= 0 || errFd >= 0) {
      if (ctx.Done()) {
        killChild();
        break;
      }
      pollfd fds[3];
      int n = 0;
      fds[n++] = {wake[0], POLLIN, 0};
      if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
      if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
      int pr = ::poll(fds, static_cast<nfds_t>(n), ctx.PollTimeoutMs());
      if (pr < 0) {
        if (errno == EINTR) continue;
        killChild();
        break;
      }
      for (int k = 1; k < n; ++k) {
        if (!fds[k].revents) continue;
        int fd = fds[k].fd;
        char buf[16384];
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got > 0) {
          if (fd == outFd) {
            run.out.append(buf, static_cast<size_t>(got));
          } else {
            run.err.append(buf, static_cast<size_t>(got));
            // Keep the tail: a tool's summary comes last.
            if (run.err.size() > 2 * errLimit) run.err.erase(0, run.err.size() - errLimit);
          }
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          ::close(fd);
          (fd == outFd ? outFd : errFd) = -1;
        }
      }
    }
    // After a kill, take what the pipes still hold without waiting on them
    // (a grandchild could keep them open).
    for (int fd : {outFd, errFd}) {
      if (fd < 0) continue;
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
      char buf[16384];
      ssize_t got;
      while ((got = ::read(fd, buf, sizeof buf)) > 0)
        (fd == outFd ? run.out : run.err).append(buf, static_cast<size_t>(got));
      ::close(fd);
    }
  }
  ::close(wake[0]);
  ::close(wake[1]);
  if (run.err.size() > errLimit) run.err.erase(0, run.err.size() - errLimit);
  int st = 0;
  while (::waitpid(child->pid, &st, 0) < 0) {
    if (errno != EINTR) return base::FailErrno("wait", errno);
  }
  if (WIFEXITED(st)) {
    if (WEXITSTATUS(st) != 0) run.failure = fmt::format("exit status {}", WEXITSTATUS(st));
  } else if (WIFSIGNALED(st)) {
    run.failure = "signal: " + SignalName(WTERMSIG(st));
  } else {
    run.failure = "exit status unknown";
  }
  return run;
}

base::Status RunTool(const base::Context& ctx, const std::string& program,
                     const std::vector<std::string>& args, const config::Connection& c) {
  base::SpawnOptions o;
  o.program = program;
  o.args = args;
  ToolEnvironment(c, o);
  auto r = RunChild(ctx, o, false);
  if (!r) return std::unexpected(r.error());
  if (r->failure.empty()) return {};
  std::string text = base::Trim(r->err);
  return base::Fail(text.empty() ? r->failure : text);
}

}  // namespace quelt::db
