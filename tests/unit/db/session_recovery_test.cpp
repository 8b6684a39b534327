// Sessions that survive what the server and the user do to them: a cancel
// keeps the connection's state, a server that ended an idle connection is
// met by a reconnect before anything is sent (and a statement that may have
// run is never sent again), a silent server ends a connect at its timeout,
// and result columns of types that are not built in carry their names.
#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "db/exec/query.h"
#include "db/pg/connect.h"
#include "db/pg/io.h"
#include "db/session/session_testing.h"
#include "db_fixture.h"

namespace quelt::db {
namespace {

using testing::DbTest;
using testing::Recorder;

class Recovery : public DbTest {
 protected:
  // Waits (generously) until the backend runs a statement matching `like`.
  bool WaitActive(uint32_t pid, const std::string& like) {
    for (int i = 0; i < 1500; i++) {
      if (Scalar(fmt::format("select count(*) from pg_stat_activity where pid = {} and state = 'active' "
                             "and query like '{}'",
                             pid, like)) == "1")
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Waits until the backend has gone from the server.
  bool WaitGone(uint32_t pid) {
    for (int i = 0; i < 1500; i++) {
      if (Scalar(fmt::format("select count(*) from pg_stat_activity where pid = {}", pid)) == "0") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // The single value of a one-row result of a run's statement `n`.
  static std::string Value(const Recorder& rec, size_t n) {
    auto rows = rec.OfType("rows");
    if (rows.size() <= n) return "<no rows>";
    const auto& v = rows[n].at("rows").as_array()[0].as_array()[0];
    return v.is_null() ? "<null>" : std::string(v.as_string());
  }
};

TEST_F(Recovery, CancelKeepsTheSessionAndItsState) {
  struct Case {
    const char* name;
    const char* before;  // run first, on the session
    const char* tx;      // the session's transaction status after the cancel
    const char* after;   // run after the cancel: ends in the session being idle
  };
  const Case cases[] = {
      {"outside a transaction", "", "idle", ""},
      {"inside a transaction", "begin", "failed", "rollback"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto s = Open("quelt cancel keeps");
    ASSERT_TRUE(s);
    uint32_t pid = s->BackendPID();
    {
      Recorder setup;
      auto r = Run(*s, setup,
                   "set search_path = quelt_kept_path, public; create temp table kept_t (a int); "
                   "insert into kept_t values (7); prepare kept_p as select 41 + 1");
      ASSERT_TRUE(r.status);
      ASSERT_TRUE(setup.OfType("error").empty()) << setup.Shape();
    }
    if (*tc.before) {
      Recorder b;
      ASSERT_TRUE(Run(*s, b, tc.before).status);
    }
    Recorder rec;
    StreamResult r;
    std::thread runner([&] { r = Run(*s, rec, "select pg_sleep(60)"); });
    bool running = WaitActive(pid, "%pg_sleep(60)%");
    EXPECT_TRUE(running);
    EXPECT_TRUE(s->CancelQuery());
    runner.join();
    ASSERT_TRUE(r.status) << r.status.error().Message();
    EXPECT_EQ(r.firstError, "query canceled");
    EXPECT_EQ(rec.Shape(), "error:1");
    // The statement ended on the server and the connection stayed.
    EXPECT_TRUE(SessionTesting::HasConn(*s));
    EXPECT_EQ(s->BackendPID(), pid);
    EXPECT_EQ(s->TxStatus(), tc.tx);
    if (*tc.after) {
      Recorder a;
      ASSERT_TRUE(Run(*s, a, tc.after).status);
    }
    Recorder next;
    auto r2 = Run(*s, next, "show search_path; select count(*) from kept_t; execute kept_p");
    ASSERT_TRUE(r2.status);
    EXPECT_FALSE(r2.reconnected);
    EXPECT_EQ(next.Shape(), "start:1 rows:0+1 end:1 start:2 rows:0+1 end:2 start:3 rows:0+1 end:3");
    EXPECT_EQ(Value(next, 0), "quelt_kept_path, public");
    EXPECT_EQ(Value(next, 1), "1");
    EXPECT_EQ(Value(next, 2), "42");
    EXPECT_EQ(s->TxStatus(), "idle");
    EXPECT_EQ(s->BackendPID(), pid);
  }
}

TEST_F(Recovery, TerminatedIdleBackendIsReplacedBeforeTheRun) {
  auto s = Open("quelt terminated");
  ASSERT_TRUE(s);
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    uint32_t pid = s->BackendPID();
    Recorder first;
    ASSERT_TRUE(Run(*s, first, "select 1").status);
    std::string rid(first.records[0].at("resultId").as_string());
    // What a restart does to every session, done to this one alone.
    ASSERT_EQ(Scalar(fmt::format("select pg_terminate_backend({})", pid)), "t");
    ASSERT_TRUE(WaitGone(pid));
    // The very next run succeeds, on a new connection, and says so.
    Recorder rec;
    auto r = Run(*s, rec, "select 'after'");
    ASSERT_TRUE(r.status) << r.status.error().Message();
    EXPECT_TRUE(r.reconnected);
    EXPECT_EQ(r.firstError, "");
    EXPECT_EQ(rec.Shape(), "start:1 rows:0+1 end:1");
    EXPECT_EQ(Value(rec, 0), "after");
    EXPECT_NE(s->BackendPID(), pid);
    EXPECT_TRUE(s->SpoolRows(rid, 0, 1).error().Is(kErrResultExpired));
    // And the one after that runs on the same new connection.
    Recorder again;
    auto r2 = Run(*s, again, "select 2");
    ASSERT_TRUE(r2.status);
    EXPECT_FALSE(r2.reconnected);
  }
}

// A thread that waits anyway after a run (as a worker waits for its client's
// next request) watches the connection the run left idle; only a watch that
// saw nothing, with no operation on the session since, spares the look
// before the next run.
TEST_F(Recovery, AWatchOfTheIdleConnectionSparesTheCheckOnlyWhenNothingCameSince) {
  struct Case {
    const char* name;
    bool terminateBeforeWatch;  // the farewell is there when the watch looks
    bool otherRunAfterWatch;    // another thread runs, then the backend ends
    bool reconnected;
  };
  const Case cases[] = {
      {"nothing came", false, false, false},
      {"the backend ended before the watch", true, false, true},
      {"the backend ended after another thread's run", false, true, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto s = Open("quelt idle watch");
    ASSERT_TRUE(s);
    Recorder first;
    ASSERT_TRUE(Run(*s, first, "select 1").status);
    uint32_t pid = s->BackendPID();  // the run left this backend idle
    if (tc.terminateBeforeWatch) {
      ASSERT_EQ(Scalar(fmt::format("select pg_terminate_backend({})", pid)), "t");
      ASSERT_TRUE(WaitGone(pid));
    }
    pollfd p{IdleWatchFd(), POLLIN | POLLRDHUP, 0};
    ASSERT_GE(p.fd, 0);
    // Generous for the farewell to show; a quiet socket just waits it out.
    int n = ::poll(&p, 1, tc.terminateBeforeWatch ? 30000 : 50);
    EXPECT_EQ(n > 0, tc.terminateBeforeWatch);
    SawIdleWatch(n == 0);
    if (tc.otherRunAfterWatch) {
      std::thread other([&] {
        Recorder rec;
        EXPECT_TRUE(Run(*s, rec, "select 2").status);
      });
      other.join();
      ASSERT_EQ(Scalar(fmt::format("select pg_terminate_backend({})", pid)), "t");
      ASSERT_TRUE(WaitGone(pid));
    }
    Recorder rec;
    auto r = Run(*s, rec, "select 'next'");
    ASSERT_TRUE(r.status) << r.status.error().Message();
    EXPECT_EQ(r.reconnected, tc.reconnected);
    EXPECT_EQ(r.firstError, "");
    EXPECT_EQ(Value(rec, 0), "next");
    EXPECT_EQ(s->BackendPID() != pid, tc.reconnected);
  }
}

TEST_F(Recovery, AStatementThatMayHaveRunIsNeverSentAgain) {
  std::string seq = "quelt_once_" + NewID().substr(0, 8);
  Scalar("create sequence " + seq);
  auto s = Open("quelt never twice");
  ASSERT_TRUE(s);
  uint32_t pid = s->BackendPID();
  Recorder rec;
  StreamResult r;
  std::thread runner([&] { r = Run(*s, rec, fmt::format("select nextval('{}'), pg_sleep(60)", seq)); });
  bool running = WaitActive(pid, "%pg_sleep(60)%");
  EXPECT_TRUE(running);
  // The server ends the connection while the statement runs.
  EXPECT_EQ(Scalar(fmt::format("select pg_terminate_backend({})", pid)), "t");
  runner.join();
  ASSERT_TRUE(r.status) << r.status.error().Message();
  EXPECT_FALSE(r.reconnected);
  ASSERT_EQ(rec.OfType("error").size(), 1u) << rec.Shape();
  EXPECT_NE(r.firstError, "");
  // Ran once: the sequence moved by one.
  EXPECT_EQ(Scalar("select last_value from " + seq), "1");
  EXPECT_EQ(Scalar("select is_called::text from " + seq), "true");
  // The next run reconnects.
  Recorder next;
  auto r2 = Run(*s, next, "select 1");
  ASSERT_TRUE(r2.status);
  EXPECT_TRUE(r2.reconnected);
  EXPECT_EQ(Scalar("select last_value from " + seq), "1");
  Scalar("drop sequence " + seq);
}

TEST_F(Recovery, ResultColumnsNameEveryType) {
  std::string sch = "quelt_ty_" + NewID().substr(0, 8);
  std::string other = sch + "_other";
  auto s = Open();
  ASSERT_TRUE(s);
  Recorder setup;
  ASSERT_TRUE(Run(*s, setup,
                  fmt::format("create schema {0}; create schema {1}; set search_path = {0}, public; "
                              "create type mood as enum ('sad', 'ok', 'happy'); "
                              "create domain posint as int check (value > 0); "
                              "create domain glad as mood check (value <> 'sad'); "
                              "create type {1}.mood as enum ('x'); "
                              "create table md (id int primary key, md mood, ms mood[], p posint, g glad); "
                              "insert into md values (1, 'ok', '{{sad,happy}}', 5, 'happy')",
                              sch, other))
                  .status);
  ASSERT_TRUE(setup.OfType("error").empty()) << setup.Shape();
  const std::string sql = fmt::format(
      "select id, md, ms, p, g, 'x'::{0}.mood as o, now() as t from md; "
      "do $$ begin raise notice 'between'; end $$; select 'happy'::mood as again",
      other);
  // The server describes a domain's column by the domain's base type.
  const std::vector<std::string> want = {"int4", "mood", "mood[]", "int4", "mood", other + ".mood", "timestamptz"};
  auto types = [](const boost::json::object& start) {
    std::vector<std::string> t;
    for (const auto& c : start.at("columns").as_array()) t.emplace_back(c.at("type").as_string());
    return t;
  };
  // The first run meets the types for the first time on this connection;
  // the second takes their names from what the first looked up. Both send
  // the same records, in the same order.
  std::string firstShape;
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    Recorder rec;
    auto r = Run(*s, rec, sql);
    ASSERT_TRUE(r.status);
    auto starts = rec.OfType("start");
    ASSERT_EQ(starts.size(), 3u) << rec.Shape();
    EXPECT_EQ(types(starts[0]), want);
    EXPECT_EQ(types(starts[2]), std::vector<std::string>{"mood"});
    ASSERT_EQ(rec.OfType("rows").size(), 2u);
    EXPECT_EQ(rec.OfType("rows")[0].at("rows").as_array()[0].as_array()[2].as_string(), "{sad,happy}");
    ASSERT_EQ(rec.OfType("editable").size(), 1u);  // md still edits like any table
    EXPECT_EQ(rec.OfType("notice").size(), 1u);
    if (round == 0) firstShape = rec.Shape();
    EXPECT_EQ(rec.Shape(), firstShape);
  }
  // A type made in the same run as the result that shows it.
  Recorder same;
  ASSERT_TRUE(Run(*s, same, "create type color as enum ('red'); select 'red'::color as c, null::color[] as cs").status);
  ASSERT_EQ(same.OfType("start").size(), 2u) << same.Shape();
  EXPECT_EQ(types(same.OfType("start")[1]), (std::vector<std::string>{"color", "color[]"}));
  // The one-shot query names them the same way.
  auto q = quelt::db::Query(engine_, base::Context(),
                         fmt::format("select md, ms, g from {}.md", sch), 10, conn_);
  ASSERT_TRUE(q) << q.error().Message();
  ASSERT_EQ(q->statements.size(), 1u);
  std::vector<std::string> qt;
  for (const auto& c : q->statements[0].columns) qt.push_back(c.type);
  EXPECT_EQ(qt, (std::vector<std::string>{sch + ".mood", sch + ".mood[]", sch + ".mood"}));
  Scalar(fmt::format("drop schema {} cascade", other));
  Scalar(fmt::format("drop schema {} cascade", sch));
}

// A listener on 127.0.0.1 that never accepts: the handshake completes in the
// kernel's backlog, and then nothing ever answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(ConnectTimeout, DefaultsToTenSecondsAndReachesLibpq) {
  config::Connection c;
  c.Host = "db.example";
  auto value = [](const ConnParams& p, const std::string& k) {
    std::string v = "<unset>";
    for (size_t i = 0; i < p.keywords.size(); i++)
      if (p.keywords[i] == k) v = p.values[i];
    return v;
  };
  EXPECT_EQ(ConnectTimeoutSeconds(c), 10);
  EXPECT_EQ(value(BuildConnParams(c, {}), "connect_timeout"), "10");
  c.ConnectTimeout = 3;
  EXPECT_EQ(ConnectTimeoutSeconds(c), 3);
  EXPECT_EQ(value(BuildConnParams(c, {}), "connect_timeout"), "3");
  EXPECT_EQ(ConnectTimedOutText(10), "connection timed out after 10 s");
  // The connection's own timeout travels with the record.
  auto back = config::ConnectionFromJSON(config::ConnectionToJSON(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ConnectTimeout, 3);
  c.ConnectTimeout = 0;
  EXPECT_FALSE(config::ConnectionToJSON(c).contains("connectTimeout"));
}

TEST(ConnectTimeout, ASilentServerEndsEveryConnectAtTheTimeout) {
  SilentListener silent;
  config::Connection c;
  c.ID = "silent";
  c.Host = "127.0.0.1";
  c.Port = silent.port();
  c.Database = "postgres";
  c.User = "postgres";
  c.SSLMode = "disable";
  c.ConnectTimeout = 2;
  Engine engine;
  struct Case {
    const char* name;
    std::function<base::Status()> connect;
  };
  const Case cases[] = {
      {"session", [&]() -> base::Status {
         auto r = engine.CreateSession(base::Context(), "tab", "x", c);
         if (!r) return std::unexpected(r.error());
         return {};
       }},
      {"one-off connection", [&]() -> base::Status {
         return WithConn(engine, base::Context(), c,
                                [](const base::Context&, quelt::db::pg::Conn& ) -> base::Status { return {}; });
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto t0 = std::chrono::steady_clock::now();
    auto run = std::async(std::launch::async, tc.connect);
    // Generous: it must end by itself, however slow the machine.
    ASSERT_EQ(run.wait_for(std::chrono::seconds(90)), std::future_status::ready);
    base::Status st = run.get();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "connection timed out after 2 s");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1900));
    EXPECT_FALSE(engine.HasSession(c.ID));
  }
}

}  // namespace
}  // namespace quelt::db
