// SSH tunnels against a real sshd on a loopback port and the test cluster.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "base/context.h"
#include "base/process.h"
#include "db/exec/query.h"
#include "db/session/engine.h"
#include "db/pg/handles.h"
#include "db/tunnel/tunnel.h"
#include "sshd.h"
#include "support/support.h"

namespace quelt::db {
namespace {

using testing::ScopedEnv;
using testing::Sshd;
using Clock = std::chrono::steady_clock;

// libpq through a forwarder: the real host name for TLS, the loopback
// address and the forwarder's port for the socket.
PgConn ConnectVia(int port) {
  auto pg = testing::TestPg();
  std::string p = std::to_string(port);
  // Names and values are paired by index and both arrays end in a null, so an entry added to one
  // needs its partner in the other. hostaddr spares libpq the lookup of host, and the timeout of
  // 10 seconds bounds a connect through a forwarder that never answers.
  const char* kw[] = {"host", "hostaddr", "port", "user", "dbname", "sslmode", "connect_timeout", nullptr};
  const char* val[] = {pg.Host.c_str(), "127.0.0.1", p.c_str(), pg.User.c_str(), pg.Database.c_str(),
                       "disable", "10", nullptr};
  // A failed connect still yields a connection object that carries the error, so callers check
  // PQstatus or go through Value.
  return PgConn(PQconnectdbParams(kw, val, 0));
}

// The single value of a query, or "error: ..." text.
std::string Value(PGconn* c, const char* sql) {
  // Failures come back as text, so a mismatch in EXPECT_EQ prints the database's own message, and
  // a test that expects a failure can look for the "error: " prefix.
  if (PQstatus(c) != CONNECTION_OK) return std::string("error: ") + PQerrorMessage(c);
  PgResult r(PQexec(c, sql));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return std::string("error: ") + PQerrorMessage(c);
  // The text is copied into the returned string before r frees the result it points into. The
  // query must give at least one row.
  return PQgetvalue(r.get(), 0, 0);
}

bool PortOpen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// The count includes the descriptor that the directory iterator itself holds. It is there in each
// call, so two counts can be compared, but a single one is not exact.
int OpenFds() {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) (void)e, ++n;
  return n;
}

// Gives each test its own sshd, a HOME with a known_hosts file that lists it, and no ssh-agent.
// The environment is changed for the whole process, which is why it is held in ScopedEnv members
// that put it back when the test ends.
class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    sshd_ = Sshd::Start(&why);
    // A skip in SetUp also keeps the test body from running, so the tests use sshd_ without
    // checking it for null.
    if (!sshd_) GTEST_SKIP() << "no sshd: " << why;
    std::string home = sshd_->Home();
    home_.emplace("HOME", &home);
    // Unset so that the keys of an agent belonging to whoever runs the tests cannot make a login
    // succeed. Tests that want an agent set the variable themselves.
    agent_.emplace("SSH_AUTH_SOCK", nullptr);
    sshd_->WriteKnownHosts(sshd_->KnownHostsLine() + "\n");
  }

  // A connection to the sshd with no authentication set.
  config::Connection Bare() const {
    config::Connection c;
    c.ID = "bare";
    c.SSHEnabled = true;
    c.SSHHost = "127.0.0.1";
    c.SSHPort = sshd_->port();
    c.SSHUser = sshd_->user();
    return c;
  }

  // Members are destroyed in reverse order: the environment is restored first, then the server is
  // stopped.
  std::unique_ptr<Sshd> sshd_;
  std::optional<ScopedEnv> home_, agent_;
};

// ---- Dialling: authentication and host keys ------------------------------

TEST_F(TunnelTest, AuthenticationMethods) {
  // The agent holds only the plain key. In the case with an unauthorized key file, success
  // therefore shows that the dial went on to the agent after the server turned the file's key
  // down.
  std::string agent_sock = sshd_->StartAgent();
  ASSERT_FALSE(agent_sock.empty());
  struct Case {
    const char* name;
    std::string key, passphrase, password;
    bool use_agent = false;
    bool needs_password_login = false;
    std::string error;  // expected prefix; empty: success
  };
  const std::string missing = sshd_->dir() + "/no-such-key";
  // Only the case that must succeed with a password asks for the private mount namespace. The
  // wrong password has to fail with or without it, so that case is not skipped.
  std::vector<Case> cases = {
      {"plain key", sshd_->PlainKey(), "", "", false, false, ""},
      {"key with passphrase", sshd_->EncryptedKey(), Sshd::Passphrase(), "", false, false, ""},
      // The key's failure stops the dial even though a password would work.
      {"protected key without passphrase", sshd_->EncryptedKey(), "", Sshd::Password(), false, false,
       "ssh key: "},
      {"wrong passphrase", sshd_->EncryptedKey(), "wrong", "", false, false, "ssh key: "},
      {"unreadable key file", missing, "", "", false, false, "ssh key: open " + missing},
      {"password", "", "", Sshd::Password(), false, true, ""},
      {"wrong password", "", "", "not-the-password", false, false, "ssh tunnel: unable to authenticate"},
      {"unauthorized key then agent", sshd_->OtherKey(), "", "", true, false, ""},
      {"agent", "", "", "", true, false, ""},
      {"nothing", "", "", "", false, false,
       "ssh tunnel: no authentication available (key file, password or ssh agent)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (tc.needs_password_login && !sshd_->HavePassword()) {
      std::fprintf(stderr, "skipping case %s: no private mount namespace for a test password\n", tc.name);
      continue;
    }
    // Lives for one round of the loop, so the agent's socket is unset again before the next case.
    // Otherwise the "nothing" case would find an agent to log in with.
    std::optional<ScopedEnv> env;
    if (tc.use_agent) env.emplace("SSH_AUTH_SOCK", &agent_sock);
    auto c = Bare();
    c.SSHKeyFile = tc.key;
    c.SSHKeyPassphrase = tc.passphrase;
    c.SSHPassword = tc.password;
    auto r = SSHClient(c);
    if (tc.error.empty()) {
      // An ASSERT here ends the whole test and not just this case, which protects the dereference
      // on the next line.
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_TRUE((*r)->Alive());
    } else {
      ASSERT_FALSE(r);
      // rfind with position 0 can only match at the start, so this is a prefix test. What follows
      // the prefix, such as the system's reason for a failed open, is left open.
      EXPECT_EQ(r.error().Message().rfind(tc.error, 0), 0u) << r.error().Message();
    }
  }
}

// The variable names a socket that does not exist. The agent then counts as absent, and the
// message is the same as with no authentication configured at all, not one about the agent.
TEST_F(TunnelTest, UnreachableAgentSocketIsLeftOut) {
  std::string dead = sshd_->dir() + "/no-agent.sock";
  ScopedEnv env("SSH_AUTH_SOCK", &dead);
  auto r = SSHClient(Bare());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "ssh tunnel: no authentication available (key file, password or ssh agent)");
}

TEST_F(TunnelTest, HostAndUserAreRequired) {
  // Round 0 clears the host and round 1 the user. The key is valid in both, so the missing field
  // is the only thing that can explain the refusal.
  for (int i = 0; i < 2; ++i) {
    auto c = Bare();
    c.SSHKeyFile = sshd_->PlainKey();
    (i == 0 ? c.SSHHost : c.SSHUser).clear();
    auto r = SSHClient(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "ssh tunnel needs a host and a user");
  }
}

// The login key is good in every case, so the content of known_hosts alone decides the outcome.
// Each round rewrites the file or removes it, and no case depends on the one before.
TEST_F(TunnelTest, HostKeyVerification) {
  const std::string port_name = fmt::format("[127.0.0.1]:{}", sshd_->port());
  struct Case {
    const char* name;
    std::string known_hosts;  // file content; "<none>" removes the file
    bool hash = false;        // hash the entries as Debian's OpenSSH does
    std::string error;        // expected substring; empty: success
  };
  std::vector<Case> cases = {
      {"listed with port", sshd_->KnownHostsLine() + "\n", false, ""},
      {"hashed entry", sshd_->KnownHostsLine() + "\n", true, ""},
      {"file missing", "<none>", false, "is unknown"},
      {"other hosts only", "example.org " + sshd_->HostKey() + "\n", false, "is unknown"},
      // A non-22 port is looked up as [host]:port only.
      {"listed without port", "127.0.0.1 " + sshd_->HostKey() + "\n", false, "is unknown"},
      {"changed key", port_name + " " + sshd_->ForeignHostKey() + "\n", false, "does not match"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (tc.known_hosts == "<none>") {
      unlink(sshd_->KnownHosts().c_str());
    } else {
      sshd_->WriteKnownHosts(tc.known_hosts);
      // ssh-keygen -H rewrites the file in place with hashed host names, which start with "|1|".
      // The check of that prefix makes sure the case does not quietly repeat the plain one.
      if (tc.hash) {
        base::SpawnOptions o;
        o.program = "ssh-keygen";
        o.args = {"-q", "-H", "-f", sshd_->KnownHosts()};
        auto run = base::Run(o);
        ASSERT_TRUE(run && run->status == 0);
        ASSERT_EQ(testing::ReadText(sshd_->KnownHosts()).rfind("|1|", 0), 0u);
      }
    }
    auto c = Bare();
    c.SSHKeyFile = sshd_->PlainKey();
    auto r = SSHClient(c);
    if (tc.error.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      // Both kinds of failure, unknown and mismatched, must name the server as [host]:port, the
      // form in which known_hosts lists it. The substring below then tells the two apart.
      EXPECT_EQ(r.error().Message().rfind("ssh tunnel: host key for " + port_name, 0), 0u)
          << r.error().Message();
      EXPECT_NE(r.error().Message().find(tc.error), std::string::npos) << r.error().Message();
    }
  }
}

TEST_F(TunnelTest, PortZeroDialsTheDefaultPort) {
  auto c = Bare();
  c.SSHKeyFile = sshd_->PlainKey();
  c.SSHPort = 0;
  SSHLimits limits;
  limits.default_port = sshd_->port();  // stands in for 22
  auto r = SSHClient(c, base::Context(), limits);
  EXPECT_TRUE(r) << r.error().Message();
  // Without the injected default, port 0 means 22 (nothing listens there).
  limits.default_port = 22;
  // Caps the wait at two seconds in case packets to port 22 are dropped instead of refused. The
  // check below only looks for the dialled address, so either kind of failure passes.
  limits.connect = std::chrono::milliseconds(2000);
  auto r22 = SSHClient(c, base::Context(), limits);
  ASSERT_FALSE(r22);
  EXPECT_NE(r22.error().Message().find("127.0.0.1:22"), std::string::npos) << r22.error().Message();
}

// A server whose accept queue is full drops new SYNs: the TCP connect itself
// hangs, and its own limit ends it.
TEST_F(TunnelTest, TcpConnectHasItsOwnLimit) {
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // With a backlog of 0 Linux still queues one finished connection, so the three fillers below are
  // more than the queue takes.
  ASSERT_EQ(listen(lfd, 0), 0);
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  // Fill the queue (never accepted).
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, because a connect that finds the queue full would otherwise hang the test
    // here. The sockets stay open until the end to keep the queue full.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  // Gives the kernel time to finish the first handshake, so that the queue is full before the dial
  // starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto c = Bare();
  c.SSHKeyFile = sshd_->PlainKey();
  c.SSHPort = ntohs(a.sin_port);
  SSHLimits limits;
  limits.connect = std::chrono::milliseconds(500);
  auto t0 = Clock::now();
  auto r = SSHClient(c, base::Context(), limits);
  auto took = Clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), fmt::format("ssh tunnel: dial tcp 127.0.0.1:{}: i/o timeout", c.SSHPort));
  // The lower bound shows that the dial really waited and was not refused at once; it leaves 50 ms
  // of slack below the 500 ms limit. The upper bound shows that this limit ended it and not some
  // longer one.
  EXPECT_GE(took, std::chrono::milliseconds(450));
  EXPECT_LT(took, std::chrono::seconds(3));
  for (int fd : fillers) close(fd);
  close(lfd);
}

// A server that accepts the TCP connection and never says a word.
TEST_F(TunnelTest, SilentServerFailsWithinTheHandshakeLimit) {
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Nothing here calls accept. The kernel completes the TCP handshake from the backlog by itself,
  // so the connect succeeds and the dial is left waiting for the server's first SSH message.
  ASSERT_EQ(listen(lfd, 8), 0);
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  auto c = Bare();
  c.SSHKeyFile = sshd_->PlainKey();
  c.SSHPort = ntohs(a.sin_port);

  SSHLimits limits;
  limits.handshake = std::chrono::milliseconds(800);
  auto t0 = Clock::now();
  auto r = SSHClient(c, base::Context(), limits);
  auto took = Clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("timed out"), std::string::npos) << r.error().Message();
  EXPECT_LT(took, std::chrono::seconds(4));

  // A cancelled context ends the dial as well.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  // The thread gets its own copy of the cancel function. Its sleep of 200 ms lets the dial get
  // past the TCP connect, so the cancel arrives while it waits for the silent server.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  t0 = Clock::now();
  auto rc = SSHClient(c, ctx, SSHLimits());
  took = Clock::now() - t0;
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(rc);
  EXPECT_EQ(rc.error().Message(), "ssh tunnel: context canceled");
  EXPECT_LT(took, std::chrono::seconds(4));
  close(lfd);
}

// ---- Shared tunnels ---------------------------------------------------------

TEST_F(TunnelTest, SelectOneThroughTheTunnel) {
  QUELT_REQUIRE_PG();
  Tunnels tunnels;
  auto c = sshd_->Tunneled("conn-a");
  // The baseline is taken before Acquire, so the listener, the SSH socket and whatever else the
  // tunnel opens must be closed again for the last check to hold.
  const int fds = OpenFds();
  auto lease = tunnels.Acquire(c);
  ASSERT_TRUE(lease) << lease.error().Message();
  EXPECT_EQ(tunnels.Refs("conn-a"), 1);
  {
    auto pg = ConnectVia(lease->port);
    EXPECT_EQ(Value(pg.get(), "select 1"), "1");
    // The server sees the stream arrive from the SSH server's side.
    EXPECT_EQ(Value(pg.get(), "select count(*) > 0 from pg_stat_activity where pid = pg_backend_pid()"),
              "t");
  }
  lease->release();
  lease->release();  // a second call changes nothing
  EXPECT_EQ(tunnels.Refs("conn-a"), 0);
  // These checks follow the release with no waiting or polling, so release must not return before
  // the client is closed and the port has stopped listening.
  EXPECT_EQ(SSHConn::LiveCount(), 0);
  EXPECT_EQ(sshd_->ClientConnections(), 0);
  EXPECT_FALSE(PortOpen(lease->port));
  EXPECT_EQ(OpenFds(), fds);
}

// User plus system time of the whole process with all its threads, so work done on a background
// thread counts too. For example 1 s and 250000 us of user time plus 250000 us of system time give
// 1.5.
double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// An idle tunnel with an idle stream waits in poll() instead of spinning.
TEST_F(TunnelTest, IdleTunnelUsesNoCpu) {
  QUELT_REQUIRE_PG();
  Tunnels tunnels;
  auto lease = tunnels.Acquire(sshd_->Tunneled("conn-idle"));
  ASSERT_TRUE(lease);
  auto pg = ConnectVia(lease->port);
  ASSERT_EQ(Value(pg.get(), "select 1"), "1");
  double before = CpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // A thread that spins would use close to a full second of CPU during the sleep. 0.2 leaves room
  // for some background work without letting that pass.
  EXPECT_LT(CpuSeconds() - before, 0.2);
  pg.reset();
  lease->release();
}

// Results and statements larger than every buffer and window on the way.
TEST_F(TunnelTest, LargeTransfersBothWays) {
  QUELT_REQUIRE_PG();
  Tunnels tunnels;
  auto lease = tunnels.Acquire(sshd_->Tunneled("conn-big"));
  ASSERT_TRUE(lease) << lease.error().Message();
  auto pg = ConnectVia(lease->port);
  EXPECT_EQ(Value(pg.get(), "select md5(repeat('quelt', 2000000))"),
            Value(pg.get(), "select md5(string_agg(s, '')) from (select repeat('quelt', 2000000) s) x"));
  // Eight million bytes from the server to the client. The length check shows that the end of the
  // value arrived as well.
  PgResult big(PQexec(pg.get(), "select repeat('x', 8000000)"));
  ASSERT_EQ(PQresultStatus(big.get()), PGRES_TUPLES_OK) << PQerrorMessage(pg.get());
  EXPECT_EQ(PQgetlength(big.get(), 0, 0), 8000000);
  // The other direction: the statement itself is over six million bytes long, and the server can
  // only answer with the right length once it has received the whole literal.
  std::string sql = "select length('" + std::string(6000000, 'y') + "')";
  EXPECT_EQ(Value(pg.get(), sql.c_str()), "6000000");
  lease->release();
}

// Two leases for the same connection share one SSH client and one forwarder port. Refs counts
// leases, not streams: the two libpq connections opened below leave it at 2.
TEST_F(TunnelTest, ConnectionsShareOneCountedClient) {
  QUELT_REQUIRE_PG();
  Tunnels tunnels;
  auto c = sshd_->Tunneled("conn-s");
  auto a = tunnels.Acquire(c);
  auto b = tunnels.Acquire(c);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(tunnels.Refs("conn-s"), 2);
  EXPECT_EQ(a->port, b->port);
  EXPECT_EQ(SSHConn::LiveCount(), 1);
  EXPECT_EQ(sshd_->ClientConnections(), 1);
  // A handle of the test's own, kept to compare identities and to ask Alive after the last
  // release. It is dropped before the final LiveCount so that the test does not keep the client
  // object in existence.
  auto client = tunnels.Client("conn-s");

  auto pa = ConnectVia(a->port);
  auto pb = ConnectVia(b->port);
  EXPECT_EQ(Value(pa.get(), "select 1"), "1");
  EXPECT_EQ(Value(pb.get(), "select 2"), "2");
  pb.reset();
  b->release();
  // The first connection keeps its client and its stream.
  EXPECT_EQ(tunnels.Refs("conn-s"), 1);
  EXPECT_EQ(tunnels.Client("conn-s"), client);
  EXPECT_TRUE(client->Alive());
  EXPECT_EQ(Value(pa.get(), "select 3"), "3");
  pa.reset();
  a->release();
  EXPECT_EQ(tunnels.Refs("conn-s"), 0);
  EXPECT_FALSE(client->Alive());
  client.reset();
  EXPECT_EQ(SSHConn::LiveCount(), 0);
  EXPECT_EQ(sshd_->ClientConnections(), 0);
}

// A database that refuses a stream is no reason to replace a working client
// (that would cut every other session on it).
TEST_F(TunnelTest, RefusedStreamKeepsTheClient) {
  QUELT_REQUIRE_PG();
  Tunnels tunnels;
  auto good = sshd_->Tunneled("conn-r");
  auto bad = good;
  bad.Port = 1;  // nothing listens there on the SSH server's side
  // Same ID but different database ports: each target gets a forwarder port of its own, while both
  // run over one SSH client, as the LiveCount of 1 below shows.
  auto lg = tunnels.Acquire(good);
  auto lb = tunnels.Acquire(bad);
  ASSERT_TRUE(lg && lb);
  EXPECT_NE(lg->port, lb->port);
  auto client = tunnels.Client("conn-r");
  auto pg = ConnectVia(lg->port);
  ASSERT_EQ(Value(pg.get(), "select 1"), "1");

  // The forwarder's port accepts the connection, but the SSH server cannot open the channel behind
  // it, so libpq reports a failed connect.
  auto refused = ConnectVia(lb->port);
  EXPECT_NE(PQstatus(refused.get()), CONNECTION_OK);
  // The same pointer means the client was neither closed nor dialled again because of the refusal.
  EXPECT_EQ(tunnels.Client("conn-r"), client);
  EXPECT_TRUE(client->Alive());
  EXPECT_EQ(Value(pg.get(), "select 2"), "2");
  EXPECT_EQ(SSHConn::LiveCount(), 1);
  lb->release();
  lg->release();
}

TEST_F(TunnelTest, RebuiltAfterTheSshServerRestarts) {
  QUELT_REQUIRE_PG();
  Tunnels tunnels;
  auto c = sshd_->Tunneled("conn-x");
  auto first = tunnels.Acquire(c);
  ASSERT_TRUE(first);
  auto old_client = tunnels.Client("conn-x");
  auto pg = ConnectVia(first->port);
  ASSERT_EQ(Value(pg.get(), "select 1"), "1");

  // Kill ends the session processes too, so the client's TCP connection drops. The client notices
  // on its own time, hence the wait of up to 200 times 10 ms.
  sshd_->Kill();
  for (int i = 0; i < 200 && old_client->Alive(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(old_client->Alive());
  // While the server is down, a new reference reports the failed dial and
  // is not counted.
  auto down = tunnels.Acquire(c);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Message().rfind("ssh tunnel: dial tcp 127.0.0.1:", 0), 0u)
      << down.error().Message();
  // The reference taken by first is still counted although its client is dead; the failed Acquire
  // neither added one nor took this one away.
  EXPECT_EQ(tunnels.Refs("conn-x"), 1);

  // The server returns on the same port with the same host key, so both known_hosts and the
  // settings in c still fit.
  ASSERT_TRUE(sshd_->Restart());
  // The stream over the dead client is gone: the next statement fails.
  EXPECT_EQ(Value(pg.get(), "select 1").rfind("error: ", 0), 0u);

  // A stream that reaches the forwarder directly (a reconnect, a protocol
  // cancel) makes it rebuild the client.
  auto direct = ConnectVia(first->port);
  // first->port is still the right address: the forwarder's listener outlives the SSH client it
  // was created with.
  EXPECT_EQ(Value(direct.get(), "select 41"), "41");
  auto new_client = tunnels.Client("conn-x");
  // old_client is still held here, so its address cannot have been reused and the pointer
  // comparison means something.
  EXPECT_NE(new_client, old_client);
  EXPECT_FALSE(old_client->Alive());
  EXPECT_TRUE(new_client->Alive());

  // A new reference counts on the rebuilt client.
  auto second = tunnels.Acquire(c);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(tunnels.Refs("conn-x"), 2);
  auto pg2 = ConnectVia(second->port);
  EXPECT_EQ(Value(pg2.get(), "select 42"), "42");
  EXPECT_EQ(tunnels.Client("conn-x"), new_client);
  // The test's own handles go before the count, so that LiveCount sees only what the leases keep
  // open.
  direct.reset();
  old_client.reset();
  new_client.reset();
  EXPECT_EQ(SSHConn::LiveCount(), 1);
  pg.reset();
  pg2.reset();
  // The two leases were taken before and after the rebuild. Both must give their reference back to
  // the same tunnel for the count below to reach 0.
  first->release();
  second->release();
  EXPECT_EQ(SSHConn::LiveCount(), 0);
}

// Callers that dial at once settle on one client; the others are closed.
TEST_F(TunnelTest, ConcurrentAcquireKeepsOneClient) {
  QUELT_REQUIRE_PG();
  Tunnels tunnels;
  auto c = sshd_->Tunneled("conn-race");
  constexpr int kCallers = 8;
  // One slot per thread, sized up front. Each thread writes only its own element, so no lock is
  // needed, and the main thread reads them after the joins.
  std::vector<std::optional<base::Result<TunnelLease>>> leases(kCallers);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i)
    threads.emplace_back([&, i] {
      // A simple starting gate: each thread spins until all eight have arrived, so that the dials
      // overlap instead of running one after another.
      ++ready;
      while (ready < kCallers) std::this_thread::yield();
      leases[i] = tunnels.Acquire(c);
    });
  for (auto& t : threads) t.join();
  for (auto& l : leases) ASSERT_TRUE(*l) << (*l).error().Message();
  EXPECT_EQ(tunnels.Refs("conn-race"), kCallers);
  // Checked right after the joins, so the surplus clients must be closed by the time the last
  // Acquire returns, not some time later.
  EXPECT_EQ(SSHConn::LiveCount(), 1);
  EXPECT_EQ(sshd_->ClientConnections(), 1);
  auto pg = ConnectVia((*leases[0])->port);
  EXPECT_EQ(Value(pg.get(), "select 1"), "1");
  pg.reset();
  for (auto& l : leases) (**l).release();
  EXPECT_EQ(tunnels.Refs("conn-race"), 0);
  EXPECT_EQ(SSHConn::LiveCount(), 0);
  EXPECT_EQ(sshd_->ClientConnections(), 0);
}

TEST_F(TunnelTest, CloseAllEndsEverything) {
  QUELT_REQUIRE_PG();
  Tunnels tunnels;
  auto a = tunnels.Acquire(sshd_->Tunneled("conn-1"));
  auto b = tunnels.Acquire(sshd_->Tunneled("conn-2"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(SSHConn::LiveCount(), 2);
  // Called with both leases still out: it must close their clients and listeners without waiting
  // for a release.
  tunnels.CloseAll();
  EXPECT_EQ(SSHConn::LiveCount(), 0);
  EXPECT_EQ(tunnels.Refs("conn-1"), 0);
  EXPECT_FALSE(PortOpen(a->port));
  // A new tunnel works, and a lease from before CloseAll does not touch it.
  auto again = tunnels.Acquire(sshd_->Tunneled("conn-1"));
  ASSERT_TRUE(again);
  // The old and the new lease share the ID "conn-1". A release therefore has to act on the tunnel
  // it was given for and not on whatever now stands under that ID.
  a->release();
  EXPECT_EQ(tunnels.Refs("conn-1"), 1);
  auto pg = ConnectVia(again->port);
  EXPECT_EQ(Value(pg.get(), "select 1"), "1");
  pg.reset();
  again->release();
  b->release();
}

// Needs no database, because the host key check ends the dial before one is involved. Afterwards
// references, clients and descriptors must be as they were, so a caller whose Acquire failed has
// nothing to give back.
TEST_F(TunnelTest, FailedDialStoresNothing) {
  Tunnels tunnels;
  auto c = sshd_->Tunneled("conn-f");
  sshd_->WriteKnownHosts("");  // the host key is now unknown
  const int fds = OpenFds();
  auto r = tunnels.Acquire(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("ssh tunnel: host key for", 0), 0u) << r.error().Message();
  EXPECT_EQ(tunnels.Refs("conn-f"), 0);
  EXPECT_EQ(SSHConn::LiveCount(), 0);
  EXPECT_EQ(OpenFds(), fds);
}

// With identical settings the dedicated tunnel still dials a client of its own and leaves the
// shared count at 1. Releasing it closes its client and port and does not touch the shared one.
TEST_F(TunnelTest, DedicatedTunnelIsNeverShared) {
  QUELT_REQUIRE_PG();
  Tunnels tunnels;
  auto c = sshd_->Tunneled("conn-d");
  auto shared = tunnels.Acquire(c);
  auto own = DedicatedTunnel(c);
  ASSERT_TRUE(shared && own);
  EXPECT_EQ(tunnels.Refs("conn-d"), 1);
  EXPECT_EQ(SSHConn::LiveCount(), 2);
  auto pg = ConnectVia(own->port);
  EXPECT_EQ(Value(pg.get(), "select 1"), "1");
  pg.reset();
  own->release();
  EXPECT_EQ(SSHConn::LiveCount(), 1);
  EXPECT_FALSE(PortOpen(own->port));
  shared->release();
}

// The forwarder rides on our SSH login, so another local account must not
// be able to use it.
TEST_F(TunnelTest, ForwarderServesOnlyOurUser) {
  QUELT_REQUIRE_PG();
  if (geteuid() != 0 || base::LookPath("setpriv").empty())
    GTEST_SKIP() << "needs root and setpriv to act as another user";
  Tunnels tunnels;
  auto lease = tunnels.Acquire(sshd_->Tunneled("conn-u"));
  ASSERT_TRUE(lease);
  // Sends an SSLRequest and prints the server's one-byte answer ("N" or
  // "S"); prints nothing when the connection is dropped.
  const std::string probe = fmt::format(
      "exec 3<>/dev/tcp/127.0.0.1/{}; printf '\\x00\\x00\\x00\\x08\\x04\\xd2\\x16\\x2f' >&3; "
      "timeout 10 head -c1 <&3",
      lease->port);
  // Runs the probe behind a command prefix, so the same script can run under another identity. It
  // has to be bash, since /dev/tcp is a feature of that shell and not a real device.
  auto run_as = [&](std::vector<std::string> prefix) {
    base::SpawnOptions o;
    o.program = prefix.front();
    o.args.assign(prefix.begin() + 1, prefix.end());
    o.args.insert(o.args.end(), {"bash", "-c", probe});
    o.out = base::Stdio::Pipe;
    auto r = base::Run(o);
    // A failed spawn gets a text of its own: an empty string is what the check for the other user
    // expects, and it must not pass because nothing ran.
    return r ? r->out : std::string("spawn failed");
  };
  EXPECT_EQ(run_as({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}), "");
  // The control run: env changes nothing, so the same probe now runs as our own user. An answer
  // here shows that the silence above came from the forwarder and not from a broken probe.
  std::string ours = run_as({"env"});
  EXPECT_TRUE(ours == "N" || ours == "S") << ours;  // the cluster answered us
  // Turning the other user away must not cost us the SSH client.
  EXPECT_NE(tunnels.Client("conn-u"), nullptr);
  lease->release();
}

}  // namespace
}  // namespace quelt::db

namespace quelt::db {
namespace {

// The engine's sessions take and give back their tunnel references.
TEST_F(TunnelTest, EngineSessionsCountTheirTunnel) {
  QUELT_REQUIRE_PG();
  Engine engine;
  auto c = sshd_->Tunneled("conn-engine");
  // Both sessions use the same connection, so each adds a reference while they share one SSH
  // client. Closing the first must leave that client in place for the second.
  auto s1 = engine.CreateSession(base::Context(), "tab", "quelt test", c);
  ASSERT_TRUE(s1) << s1.error().Message();
  auto s2 = engine.CreateSession(base::Context(), "tab", "quelt test", c);
  ASSERT_TRUE(s2) << s2.error().Message();
  EXPECT_NE(s1->serverVersion.find("PostgreSQL"), std::string::npos);
  EXPECT_EQ(engine.SharedTunnels().Refs("conn-engine"), 2);
  EXPECT_EQ(SSHConn::LiveCount(), 1);
  EXPECT_TRUE(engine.CloseSession(s1->session->ID));
  EXPECT_EQ(engine.SharedTunnels().Refs("conn-engine"), 1);
  EXPECT_EQ(SSHConn::LiveCount(), 1);
  EXPECT_TRUE(engine.CloseSession(s2->session->ID));
  EXPECT_EQ(engine.SharedTunnels().Refs("conn-engine"), 0);
  EXPECT_EQ(SSHConn::LiveCount(), 0);

  // A connect that the database refuses gives its fresh reference back.
  auto bad = c;
  // Only the database name differs, so the SSH login works and the failure comes from the
  // database, after the tunnel has been set up.
  bad.Database = "no_such_database_for_tunnel_test";
  auto failed = engine.CreateSession(base::Context(), "tab", "quelt test", bad);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Message().find("no_such_database_for_tunnel_test"), std::string::npos)
      << failed.error().Message();
  EXPECT_EQ(engine.SharedTunnels().Refs("conn-engine"), 0);
  EXPECT_EQ(SSHConn::LiveCount(), 0);
}

// A database that the SSH server cannot reach: libpq only sees its socket
// closed, and the connect error names the refused channel as its cause.
TEST_F(TunnelTest, RefusedChannelIsTheConnectErrorsCause) {
  QUELT_REQUIRE_PG();
  Engine engine;
  auto c = sshd_->Tunneled("conn-refused");
  c.Port = 1;  // nothing listens there on the SSH server's side
  // Each case is one way of reaching the database through the engine. run reduces the different
  // result types to a plain status and passes the error on whole, so that its Cause can be checked
  // too.
  struct Case {
    const char* name;
    std::function<base::Status()> run;
  };
  const std::vector<Case> cases = {
      {"session",
       [&]() -> base::Status {
         auto r = engine.CreateSession(base::Context(), "tab", "quelt test", c);
         if (r) return {};
         return std::unexpected(r.error());
       }},
      {"ping",
       [&]() -> base::Status {
         auto r = engine.Ping(base::Context(), c);
         if (r) return {};
         return std::unexpected(r.error());
       }},
      {"one-off",
       [&]() -> base::Status {
         auto r = quelt::db::Query(engine, base::Context(), "select 1", 0, c);
         if (r) return {};
         return std::unexpected(r.error());
       }},
  };
  for (const auto& k : cases) {
    auto st = k.run();
    ASSERT_FALSE(st) << k.name;
    const std::string& m = st.error().Message();
    // The channel error must be appended to the connect error's text as well as attached as its
    // cause. libpq's messages usually end in a newline, so the next check makes sure the joined
    // text is still one line.
    EXPECT_NE(m.find(": ssh tunnel: open channel to "), std::string::npos) << k.name << ": " << m;
    EXPECT_EQ(m.find('\n'), std::string::npos) << k.name << ": " << m;
    ASSERT_NE(st.error().Cause(), nullptr) << k.name;
    EXPECT_EQ(st.error().Cause()->Message().rfind("ssh tunnel: open channel to ", 0), 0u) << k.name;
  }
  // Checked once after all three cases: a reference left behind by any of the failed connects
  // would show up here.
  EXPECT_EQ(engine.SharedTunnels().Refs("conn-refused"), 0);
  EXPECT_EQ(SSHConn::LiveCount(), 0);
}

}  // namespace
}  // namespace quelt::db
