// Engine and sessions against the real server: connection settings, the
// environment kept out, transaction status, read-only, keepalive, reaper,
// reconnect and closing.
#include <chrono>
#include <cstdlib>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "db/exec/stream.h"
#include "db/pg/connect.h"
#include "db/pg/types.h"
#include "db/session/session_testing.h"
#include "db_fixture.h"

namespace quelt::db {
namespace {

using testing::DbTest;
using testing::Recorder;

class Sessions : public DbTest {};

TEST(ConnectSetup, ApplicationNameIsCutOnCharacterBoundaries) {
  std::string e = "\xc3\xa9";  // é, two bytes
  struct Case {
    std::string in;
    size_t want;
  };
  std::vector<Case> cases = {
      {std::string(63, 'a'), 63},
      {std::string(64, 'a'), 63},
      {std::string(62, 'a') + e, 62},  // 64 bytes: the é goes whole
      {std::string(61, 'a') + e, 63},
      {[&] { std::string s; for (int i = 0; i < 40; i++) s += e; return s; }(), 62},
  };
  for (const auto& c : cases) {
    std::string out = CutApplicationName(c.in);
    EXPECT_EQ(out.size(), c.want);
    EXPECT_EQ(out, c.in.substr(0, c.want));
  }
}

TEST(ConnectSetup, ParametersAreKeywordsNeverText) {
  config::Connection c;
  c.Host = "db.example";
  c.Port = 5433;
  c.Database = "shop host=evil.example";
  c.User = "u";
  c.SSLRootCert = "/ca.pem";
  ConnectOptions o;
  o.read_only = true;
  o.application_name = "tab one";
  ConnParams p = BuildConnParams(c, o);
  auto value = [&](const std::string& k) {
    std::string v = "<unset>";
    for (size_t i = 0; i < p.keywords.size(); i++)
      if (p.keywords[i] == k) v = p.values[i];  // the last one wins, as in libpq
    return v;
  };
  // The only connection-string text is the fixed first dbname slot.
  EXPECT_EQ(p.keywords[0], "dbname");
  EXPECT_EQ(p.values[0], "password='' hostaddr=''");
  EXPECT_EQ(value("dbname"), "shop host=evil.example");
  EXPECT_EQ(value("host"), "db.example");
  EXPECT_EQ(value("port"), "5433");
  EXPECT_EQ(value("sslmode"), "prefer");
  EXPECT_EQ(value("sslrootcert"), "/ca.pem");
  EXPECT_EQ(value("client_encoding"), "UTF8");
  EXPECT_EQ(value("application_name"), "tab one");
  EXPECT_EQ(value("options"), "-c default_transaction_read_only=on");
  EXPECT_EQ(value("password"), "<unset>");
  o.forward_port = 40001;
  p = BuildConnParams(c, o);
  EXPECT_EQ(value("host"), "db.example");  // kept for TLS name checks
  EXPECT_EQ(value("hostaddr"), "127.0.0.1");
  EXPECT_EQ(value("port"), "40001");
}

TEST(ConnectSetup, DSNEncodesEveryPart) {
  config::Connection c;
  c.Host = "db.example";
  c.Port = 5432;
  c.Database = "my db?x=1";
  c.User = "a@b";
  c.Password = "p:w/";
  EXPECT_EQ(DSN(c), "postgres://a%40b:p%3Aw%2F@db.example:5432/my%20db%3Fx%3D1?application_name=quelt&sslmode=prefer");
  c.Password.clear();
  c.Host = "::1";
  c.SSLMode = "require";
  c.SSLCert = "/c";
  EXPECT_EQ(DSN(c), "postgres://a%40b@[::1]:5432/my%20db%3Fx%3D1?application_name=quelt&sslcert=%2Fc&sslmode=require");
}

// A stand-in server that asks for a cleartext password and records what the
// client sends back.
class PasswordTrap {
 public:
  PasswordTrap() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~PasswordTrap() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::string received;

 private:
  void Serve() {
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    ssize_t n = read(c, buf, sizeof buf);  // the startup packet
    if (n > 0) {
      const unsigned char ask[] = {'R', 0, 0, 0, 8, 0, 0, 0, 3};
      (void)!write(c, ask, sizeof ask);
      timeval tv{2, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      while ((n = read(c, buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
    }
    close(c);
  }
  int fd_ = -1, port_ = 0;
  std::thread thread_;
};

TEST(ConnectSetup, EnvironmentPasswordsNeverReachOtherConnections) {
  quelt::testing::TempDir d;
  quelt::testing::WriteText(d / "pgpass", "*:*:*:*:passfile-secret\n", 0600);
  quelt::testing::WriteText(d / "services", "[evil]\npassword=service-secret\nhostaddr=10.255.255.1\n", 0600);
  setenv("PGPASSWORD", "env-secret", 1);
  setenv("PGPASSFILE", (d / "pgpass").c_str(), 1);
  setenv("PGSERVICEFILE", (d / "services").c_str(), 1);
  setenv("PGSERVICE", "evil", 1);
  setenv("PGHOSTADDR", "10.255.255.2", 1);
  auto connectTo = [](int port, const std::string& password) {
    config::Connection c;
    c.Host = "127.0.0.1";
    c.Port = port;
    c.User = "someone";
    c.Database = "db";
    c.SSLMode = "disable";
    c.Password = password;
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context(), std::chrono::seconds(5));
    return ConnectPg(ctx, c, {});
  };
  {
    PasswordTrap trap;
    auto r = connectTo(trap.port(), "");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("no password supplied"), std::string::npos) << r.error().Message();
    EXPECT_EQ(trap.received.find("secret"), std::string::npos) << trap.received;
  }
  {
    // The record's own password is the one sent.
    PasswordTrap trap;
    (void)connectTo(trap.port(), "mine");
    EXPECT_NE(trap.received.find("mine"), std::string::npos);
    EXPECT_EQ(trap.received.find("secret"), std::string::npos);
  }
  for (const char* v : {"PGPASSWORD", "PGPASSFILE", "PGSERVICEFILE", "PGSERVICE", "PGHOSTADDR"}) unsetenv(v);
}

TEST_F(Sessions, CreateAndTransactionStatus) {
  auto created = engine_.CreateSession(base::Context(), "tab", "quelt tx", conn_);
  ASSERT_TRUE(created) << created.error().Message();
  auto s = created->session;
  EXPECT_EQ(created->serverVersion.rfind("PostgreSQL ", 0), 0u);
  EXPECT_EQ(s->ID.size(), 32u);
  EXPECT_EQ(s->ID.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(s->Owner, "tab");
  EXPECT_GT(s->BackendPID(), 0u);
  EXPECT_EQ(s->TxStatus(), "idle");
  EXPECT_EQ(Scalar(fmt::format("select application_name from pg_stat_activity where pid = {}", s->BackendPID())),
            "quelt tx");
  struct Step {
    const char* sql;
    const char* tx;
  };
  for (const auto& st : std::vector<Step>{{"begin", "tx"},
                                          {"select 1", "tx"},
                                          {"select 1/0", "failed"},
                                          {"rollback", "idle"},
                                          {"show client_encoding", "idle"}}) {
    Recorder rec;
    ASSERT_TRUE(Run(*s, rec, st.sql).status);
    EXPECT_EQ(s->TxStatus(), st.tx) << st.sql;
  }
  EXPECT_TRUE(engine_.HasSession(conn_.ID));
  EXPECT_TRUE(engine_.Session(s->ID));
  EXPECT_TRUE(engine_.Session("nope").error().Is(kErrSessionNotFound));
}

TEST_F(Sessions, ConnectFailuresRegisterNothing) {
  config::Connection bad = conn_;
  bad.Database = "quelt_no_such_db host=127.0.0.2";
  auto r = engine_.CreateSession(base::Context(), "tab", "x", bad);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("\"quelt_no_such_db host=127.0.0.2\" does not exist"), std::string::npos)
      << r.error().Message();
  EXPECT_FALSE(engine_.HasSession(bad.ID));
  // A cancelled context ends a connect at once.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  cancel();
  auto c = engine_.CreateSession(ctx, "tab", "x", conn_);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "context canceled");
}

TEST_F(Sessions, ReadOnlyRefusesWrites) {
  for (bool engineRO : {false, true}) {
    Engine e(engineRO);
    config::Connection c = conn_;
    c.ReadOnly = !engineRO;
    auto s = e.CreateSession(base::Context(), "tab", "ro", c);
    ASSERT_TRUE(s);
    Recorder rec;
    ASSERT_TRUE(quelt::db::StreamQuery(*s->session, base::Context(), "create temp table ro_t (a int)", rec.Emit(), 0,
                                        SpoolCaps{0, 0, 0, tmp_.path()})
                    .status);
    ASSERT_EQ(rec.OfType("error").size(), 1u);
    EXPECT_EQ(rec.OfType("error")[0].at("code").as_string(), "25006");
    std::string ro;
    ASSERT_TRUE(WithConn(e, base::Context(), c, [&](const base::Context& ctx, quelt::db::pg::Conn& pc) -> base::Status {
      auto r = Exec(ctx, pc, "show default_transaction_read_only");
      if (!r) return std::unexpected(r.error());
      ro = PQgetvalue(r->get(), 0, 0);
      return {};
    }));
    EXPECT_EQ(ro, "on");
  }
}

TEST_F(Sessions, NoticesWithoutASinkAreDropped) {
  // A one-off connection has no notice sink: its notices must not end up on
  // the process's standard error.
  ::testing::internal::CaptureStderr();
  auto st = WithConn(engine_, base::Context(), conn_,
                             [](const base::Context& ctx, quelt::db::pg::Conn& c) -> base::Status {
                               auto r = Exec(ctx, c,
                                             "do $$ begin raise notice 'quelt-notice-probe'; raise "
                                             "warning 'quelt-warning-probe'; end $$");
                               if (!r) return std::unexpected(r.error());
                               return {};
                             });
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(err.find("quelt-notice-probe"), std::string::npos) << err;
  EXPECT_EQ(err.find("quelt-warning-probe"), std::string::npos) << err;
  // A session's notices still reach its stream.
  auto s = Open();
  ASSERT_TRUE(s);
  Recorder rec;
  ASSERT_TRUE(Run(*s, rec, "do $$ begin raise notice 'quelt-notice-probe'; end $$").status);
  ASSERT_EQ(rec.OfType("notice").size(), 1u);
  EXPECT_EQ(rec.OfType("notice")[0].at("message").as_string(), "quelt-notice-probe");
}

TEST_F(Sessions, TouchAndReaper) {
  auto a = Open();
  auto b = Open();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(engine_.Touch({}).empty());
  EXPECT_EQ(engine_.Touch({"x", a->ID, "y", b->ID}), (std::vector<std::string>{"x", "y"}));
  auto limit = std::chrono::milliseconds(300000);
  // Exactly at the limit is kept; a moment older is reaped.
  engine_.Reap(a->LastUsed() + limit, limit);
  EXPECT_TRUE(engine_.Session(a->ID));
  // A busy session is never reaped, however old.
  std::atomic<bool> inside{false}, release{false};
  std::thread busy([&] {
    Use(*a, base::Context(), [&](const base::Context&, quelt::db::pg::Conn& ) -> base::Status {
      inside = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return {};
    });
  });
  while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  engine_.Reap(std::chrono::steady_clock::now() + std::chrono::hours(24), limit);
  EXPECT_TRUE(engine_.Session(a->ID));
  EXPECT_FALSE(engine_.Session(b->ID));
  EXPECT_FALSE(SessionTesting::HasConn(*b));
  release = true;
  busy.join();
  engine_.Reap(a->LastUsed() + limit + std::chrono::milliseconds(1), limit);
  EXPECT_FALSE(engine_.Session(a->ID));

  // The background reaper; its stop function is idempotent.
  auto c = Open();
  auto stop = engine_.StartReaper(std::chrono::milliseconds(50), std::chrono::milliseconds(20));
  for (int i = 0; i < 100 && engine_.Session(c->ID); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(engine_.Session(c->ID));
  stop();
  stop();
}

TEST_F(Sessions, ReconnectAfterTheServerDroppedTheConnection) {
  auto s = Open("quelt reconnect");
  ASSERT_TRUE(s);
  uint32_t pid = s->BackendPID();
  Recorder rec;
  ASSERT_TRUE(Run(*s, rec, "select 1").status);
  ASSERT_EQ(Scalar(fmt::format("select pg_terminate_backend({})", pid)), "t");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The broken link fails at most one operation; then the session
  // reconnects in place and disposes of the old results.
  std::string rid(rec.records[0].at("resultId").as_string());
  bool reconnected = false;
  for (int i = 0; i < 2 && !reconnected; i++) {
    Recorder again;
    auto r = Run(*s, again, "select current_setting('application_name')");
    ASSERT_TRUE(r.status);
    reconnected = r.reconnected;
  }
  EXPECT_TRUE(reconnected);
  EXPECT_NE(s->BackendPID(), pid);
  EXPECT_TRUE(s->SpoolRows(rid, 0, 1).error().Is(kErrResultExpired));
}

TEST_F(Sessions, ClosingAndClosedSessions) {
  auto a = Open("quelt closed");
  auto b = Open("quelt closed");
  ASSERT_TRUE(a && b);
  engine_.CloseSessionsFor("no-such-connection");
  EXPECT_TRUE(engine_.Session(a->ID));
  EXPECT_TRUE(engine_.CloseSession(a->ID));
  EXPECT_FALSE(engine_.CloseSession(a->ID));
  // A request that still holds the closed session opens no new backend.
  auto r = Use(*a, base::Context(), [](const base::Context&, quelt::db::pg::Conn& ) -> base::Status { return {}; });
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().Is(kErrSessionNotFound));
  EXPECT_EQ(Scalar(fmt::format("select count(*) from pg_stat_activity where pid = {}", a->BackendPID())), "0");
  // Closing a connection's sessions cancels and waits for a running query.
  Recorder rec;
  std::thread runner([&] { Run(*b, rec, "select pg_sleep(30)"); });
  while (!b->Busy()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto t0 = std::chrono::steady_clock::now();
  engine_.CloseSessionsFor(conn_.ID);
  runner.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_FALSE(engine_.HasSession(conn_.ID));
  // CloseAll forgets everything; new sessions still work.
  auto c = Open();
  std::string cid = c->ID;
  engine_.CloseAll();
  EXPECT_TRUE(engine_.Session(cid).error().Is(kErrSessionNotFound));
  EXPECT_TRUE(Open());
}

}  // namespace
}  // namespace quelt::db

namespace quelt::db {
namespace {

TEST_F(Sessions, BuiltInTypeNamesMatchTheCatalogue) {
  std::string mismatches;
  ASSERT_TRUE(WithConn(engine_, base::Context(), conn_, [&](const base::Context& ctx, quelt::db::pg::Conn& c) -> base::Status {
    auto r = Exec(ctx, c, "select oid, typname from pg_type where oid < 10000 order by oid");
    if (!r) return std::unexpected(r.error());
    for (int i = 0; i < PQntuples(r->get()); i++) {
      Oid oid = static_cast<Oid>(std::strtoul(PQgetvalue(r->get(), i, 0), nullptr, 10));
      if (TypeName(oid) != PQgetvalue(r->get(), i, 1)) mismatches += fmt::format(" {}", oid);
    }
    return {};
  }));
  EXPECT_EQ(mismatches, "");
  EXPECT_EQ(TypeName(23), "int4");
  EXPECT_EQ(TypeName(1007), "_int4");
  EXPECT_EQ(TypeName(1184), "timestamptz");
  EXPECT_EQ(TypeName(999999), "unknown");
}

}  // namespace
}  // namespace quelt::db
