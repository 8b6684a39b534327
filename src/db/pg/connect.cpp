#include "db/pg/connect.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/files.h"
#include "base/utf8.h"
#include "db/pg/conn.h"
#include "db/pg/io.h"

namespace quelt::db {
namespace {

void PercentEncode(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char ch : s) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
        ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
}

void DropNotice(void* arg, const PGresult* r) { TapNotice(*static_cast<pg::Conn*>(arg), r); }

}  // namespace

std::string CutApplicationName(std::string name) {
  name.resize(base::CutOnRune(name, 63).size());
  return name;
}

int ConnectTimeoutSeconds(const config::Connection& c) {
  return c.ConnectTimeout > 0 ? c.ConnectTimeout : 10;
}

std::string ConnectTimedOutText(int seconds) {
  return fmt::format("connection timed out after {} s", seconds);
}

ConnParams BuildConnParams(const config::Connection& c, const ConnectOptions& o) {
  ConnParams p;
  auto add = [&](const char* k, std::string v) {
    p.keywords.emplace_back(k);
    p.values.push_back(std::move(v));
  };
  // libpq ignores empty keyword values and then falls back to the
  // environment: PGPASSWORD would be sent to whatever host this record
  // names, and PGHOSTADDR would send the record's password elsewhere. A
  // fixed connection string in the first dbname slot, expanded by libpq,
  // sets both to empty values that neither the environment nor a service
  // named by PGSERVICE can replace (a service only fills parameters that are
  // still unset); nothing of the record ever enters that text. Later
  // keywords override it.
  add("dbname", "password='' hostaddr=''");
  if (!c.Host.empty()) add("host", c.Host);
  if (c.Port > 0) add("port", std::to_string(c.Port));
  // A later dbname is always a plain name, never expanded.
  if (!c.Database.empty()) add("dbname", c.Database);
  if (!c.User.empty()) add("user", c.User);
  if (!c.Password.empty()) add("password", c.Password);
  // The standard password file, whatever PGPASSFILE says.
  std::string home = base::HomeDir();
  add("passfile", home.empty() ? std::string("/dev/null") : home + "/.pgpass");
  add("sslmode", c.SSLMode.empty() ? std::string("prefer") : c.SSLMode);
  if (!c.SSLRootCert.empty()) add("sslrootcert", c.SSLRootCert);
  if (!c.SSLCert.empty()) add("sslcert", c.SSLCert);
  if (!c.SSLKey.empty()) add("sslkey", c.SSLKey);
  std::string app = CutApplicationName(o.application_name);
  add("application_name", app.empty() ? std::string("quelt") : app);
  add("client_encoding", "UTF8");
  add("connect_timeout", std::to_string(ConnectTimeoutSeconds(c)));
  if (o.read_only) add("options", "-c default_transaction_read_only=on");
  if (o.forward_port > 0) {
    add("hostaddr", "127.0.0.1");
    add("port", std::to_string(o.forward_port));
  }
  return p;
}

base::Error WithStreamCause(const base::Error& connectError, const std::string& streamError) {
  if (streamError.empty()) return connectError;
  std::string_view head = connectError.Message();
  head = head.substr(0, head.find('\n'));
  return base::Error::Wrap(head, base::Error(streamError));
}

namespace {

// The servers, as records name them (host, port, and the SSH hop), that
// took client_connection_check_interval on a read-only connection of this
// process: PostgreSQL 14 or later. Their next read-only connections carry
// it in the startup packet beside default_transaction_read_only (the
// `options` a pooler must already pass), which saves the SET's round trip.
// A server that refuses it there (another server now answers at that
// address) is forgotten and connected to again the plain way.
std::mutex checkAtStartupMu;
std::set<std::string>& CheckAtStartup() {
  static std::set<std::string> servers;
  return servers;
}

std::string ServerKey(const config::Connection& c) {
  return fmt::format("{}\n{}\n{}\n{}\n{}", c.Host, c.Port, c.SSHEnabled, c.SSHHost, c.SSHPort);
}

bool TakesCheckAtStartup(const std::string& server) {
  std::lock_guard lk(checkAtStartupMu);
  return CheckAtStartup().contains(server);
}

void NoteCheckAtStartup(const std::string& server, bool takes) {
  std::lock_guard lk(checkAtStartupMu);
  if (takes) CheckAtStartup().insert(server);
  else CheckAtStartup().erase(server);
}

// The server (or something between) refused the startup packet's setting.
bool RefusedAtStartup(const base::Error& e) {
  const std::string& m = e.Message();
  return m.find("client_connection_check_interval") != std::string::npos ||
         m.find("startup parameter") != std::string::npos;
}

base::Result<std::unique_ptr<pg::Conn>> Handshake(const base::Context& ctx, const config::Connection& c,
                                                  const ConnParams& p) {
  std::vector<const char*> kw, vals;
  for (size_t i = 0; i < p.keywords.size(); i++) {
    kw.push_back(p.keywords[i].c_str());
    vals.push_back(p.values[i].c_str());
  }
  kw.push_back(nullptr);
  vals.push_back(nullptr);
  PGconn* raw = PQconnectStartParams(kw.data(), vals.data(), 1);
  if (!raw) return base::Fail("connect: out of memory");
  // The connection's state lives from here on with its handle, which it
  // closes; its address is the default notice receiver's argument.
  auto conn = std::make_unique<pg::Conn>(raw);
  if (PQstatus(raw) == CONNECTION_BAD) return base::Fail(ConnErrorText(raw));
  // Wait for the handshake on the socket and on a wake pipe that the
  // context's cancel signals.
  int wake[2];
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return base::FailErrno("pipe", errno);
  struct Closer {
    int* fds;
    ~Closer() {
      close(fds[0]);
      close(fds[1]);
    }
  } closer{wake};
  // Declared after the closer, so it is unregistered before the pipe closes.
  auto reg = ctx.OnCancel([w = wake[1]] {
    ssize_t n = write(w, "x", 1);
    (void)n;
  });
  // The whole handshake (every address libpq tries, TLS and
  // authentication included) shares one deadline.
  const int timeoutS = ConnectTimeoutSeconds(c);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutS);
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  base::Status result;
  for (;;) {
    if (st == PGRES_POLLING_OK) break;
    if (st == PGRES_POLLING_FAILED) {
      result = base::Fail(ConnErrorText(raw));
      break;
    }
    if (ctx.Done()) {
      result = base::Fail(ctx.Err());
      break;
    }
    int sock = PQsocket(raw);
    if (sock < 0) {
      result = base::Fail(ConnErrorText(raw));
      break;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result = base::Fail(ConnectTimedOutText(timeoutS));
      break;
    }
    int waitMs = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
    if (int cMs = ctx.PollTimeoutMs(); cMs >= 0 && cMs < waitMs) waitMs = cMs;
    pollfd fds[2] = {{sock, static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0},
                     {wake[0], POLLIN, 0}};
    int n = poll(fds, 2, waitMs);
    if (n < 0 && errno != EINTR) {
      result = base::FailErrno("poll", errno);
      break;
    }
    if (n > 0 && fds[0].revents) st = PQconnectPoll(raw);
  }
  if (!result) return std::unexpected(result.error());
  return conn;
}

}  // namespace

base::Result<std::unique_ptr<pg::Conn>> ConnectPg(const base::Context& ctx, const config::Connection& c,
                               const ConnectOptions& o) {
  const std::string server = ServerKey(c);
  bool atStartup = o.check_client && o.read_only && TakesCheckAtStartup(server);
  ConnParams p = BuildConnParams(c, o);
  if (atStartup) {
    auto at = std::find(p.keywords.begin(), p.keywords.end(), "options");
    p.values[static_cast<size_t>(at - p.keywords.begin())] +=
        fmt::format(" -c client_connection_check_interval={}", kClientCheckInterval);
  }
  auto made = Handshake(ctx, c, p);
  if (!made && atStartup && RefusedAtStartup(made.error())) {
    NoteCheckAtStartup(server, false);
    atStartup = false;
    made = Handshake(ctx, c, BuildConnParams(c, o));
  }
  if (!made) return made;
  std::unique_ptr<pg::Conn> conn = std::move(*made);
  PGconn* raw = conn->Raw();
  // libpq never waits inside a send: a long text to a server that stopped
  // reading stays queued and is flushed by the waits of io.h, which a
  // cancel ends, and closing the connection never blocks on unsent data.
  if (PQsetnonblocking(raw, 1) != 0) return base::Fail(ConnErrorText(raw));
  // Without a sink, notices go nowhere: libpq's default would print them on
  // our standard error.
  if (o.notice_receiver)
    PQsetNoticeReceiver(raw, o.notice_receiver, o.notice_arg);
  else
    PQsetNoticeReceiver(raw, DropNotice, conn.get());
  if (o.check_client && !atStartup && PQserverVersion(raw) >= 140000) {
    // A SET after the connect rather than a startup option, until this
    // server took it: a server that does not know the setting would refuse
    // the whole connection. Its failure (a pooler in between, say) costs
    // only the check.
    auto r = Exec(ctx, *conn,
                  fmt::format("set client_connection_check_interval = '{}'", kClientCheckInterval));
    if (!r && ctx.Done()) return base::Fail(ctx.Err());
    if (r && o.read_only) NoteCheckAtStartup(server, true);
  }
  return conn;
}

std::string DSN(const config::Connection& c) {
  std::string u = "postgres://";
  PercentEncode(u, c.User);
  if (!c.Password.empty()) {
    u += ':';
    PercentEncode(u, c.Password);
  }
  u += '@';
  if (c.Host.find(':') != std::string::npos) {
    u += '[';
    u += c.Host;  // an IPv6 literal: hex digits and colons only
    u += ']';
  } else {
    PercentEncode(u, c.Host);
  }
  u += ':';
  u += std::to_string(c.Port);
  u += '/';
  PercentEncode(u, c.Database);
  // Query parameters in name order.
  u += "?application_name=quelt";
  auto param = [&](const char* k, const std::string& v) {
    if (v.empty()) return;
    u += '&';
    u += k;
    u += '=';
    PercentEncode(u, v);
  };
  param("sslcert", c.SSLCert);
  param("sslkey", c.SSLKey);
  param("sslmode", c.SSLMode.empty() ? std::string("prefer") : c.SSLMode);
  param("sslrootcert", c.SSLRootCert);
  return u;
}

}  // namespace quelt::db
