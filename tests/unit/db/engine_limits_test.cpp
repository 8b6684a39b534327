// The engine's bounds on the connections it holds: sessions per connection
// and in all, one-off connections under the total, and, on a cluster of
// the test's own with few slots, the server's own bounds (half of what it
// allows to one connection's sessions, and its last free connections left
// to others). Past each bound the refusal is of kind kErrLimitReached, says
// what is held, and the server sees no connection beyond it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/session/conn.h"
#include "db/session/engine.h"
#include "oneshot_fixture.h"
#include "support/small_cluster.h"

namespace quelt::db {
namespace {

using ::testing::HasSubstr;
using testing::Scalar;

// The server's backends of this test's application name once they are
// want: a backend whose client closed leaves the server a moment later, so
// the count is read again (a few hundred times at most) until it is want.
int Backends(const config::Connection& c, const std::string& app, int want) {
  std::string info = fmt::format("host={} port={} user={} dbname={}", c.Host, c.Port, c.User, c.Database);
  PgConn pc(PQconnectdb(info.c_str()));
  if (PQstatus(pc.get()) != CONNECTION_OK) return -1;
  int n = -1;
  for (int i = 0; i < 600 && n != want; ++i) {
    if (i) ::usleep(50000);
    n = std::atoi(
        Scalar(pc.get(), "select count(*) from pg_stat_activity where application_name = '" + app + "'").c_str());
  }
  return n;
}

config::Connection WithID(config::Connection c, const std::string& id) {
  c.ID = id;
  return c;
}

struct Opened {
  Engine& engine;
  std::vector<std::string> ids;
  ~Opened() {
    for (const auto& id : ids) engine.CloseSession(id);
  }
  base::Status Open(const config::Connection& c, const std::string& app) {
    auto s = engine.CreateSession(base::Context(), "tab", app, c);
    if (!s) return base::Fail(s.error());
    ids.push_back(s->session->ID);
    return {};
  }
};

TEST(EngineLimits, SessionsAndOneOffsStopAtTheirBounds) {
  QUELT_REQUIRE_PG();
  const std::string app = "quelt-limits-" + std::to_string(::getpid());
  const config::Connection a = WithID(quelt::testing::TestPg(), "a");
  const config::Connection b = WithID(quelt::testing::TestPg(), "b");
  Engine engine;
  // 3 sessions per connection; 9 connections in all, of which sessions
  // may take 5.
  engine.SetLimitSource([] { return ConnectionLimits{3, 9}; });
  Opened opened{engine, {}};

  struct Step {
    const char* what;
    const config::Connection& conn;
    const char* refusal;  // nullptr: opens
  };
  const Step steps[] = {
      {"a 1", a, nullptr},
      {"a 2", a, nullptr},
      {"a 3", a, nullptr},
      {"a past its bound", a,
       "too many database sessions for this connection: 3 are open, the most the setting connection.maxSessions "
       "allows (3); close some of its tabs or disconnect it to free them"},
      {"b 1", b, nullptr},
      {"b 2", b, nullptr},
      {"b past the sessions' share of the total", b,
       "too many database connections: Quelt holds 5 (5 sessions of tabs and the schema browser, 0 one-off), and "
       "sessions may use 5 of the 9 the setting connection.maxConnections allows; close some tabs or disconnect a "
       "connection to free them"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    auto st = opened.Open(s.conn, app);
    if (!s.refusal) {
      ASSERT_TRUE(st) << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(base::kErrLimitReached));
    EXPECT_EQ(st.error().Message(), s.refusal);
  }
  EXPECT_EQ(engine.Held().sessions, 5);
  EXPECT_EQ(engine.SessionsOf("a"), 3);
  EXPECT_EQ(engine.SessionsOf("b"), 2);
  EXPECT_EQ(Backends(a, app, 5), 5);  // the refused ones left nothing on the server

  // One-off connections take the rest of the total: four nested ones open,
  // a fifth is refused.
  std::function<base::Status(int)> nest = [&](int depth) -> base::Status {
    return WithConn(engine, base::Context(), a, [&](const base::Context&, pg::Conn&) -> base::Status {
      if (depth == 4) {
        EXPECT_EQ(engine.Held().oneOffs, 4);
        return nest(depth + 1);
      }
      return depth < 4 ? nest(depth + 1) : base::Status{};
    });
  };
  auto deep = nest(1);
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().Is(base::kErrLimitReached));
  EXPECT_THAT(deep.error().Message(),
              HasSubstr("Quelt holds 9 (5 sessions of tabs and the schema browser, 4 one-off), the most the "
                        "setting connection.maxConnections allows (9)"));
  EXPECT_EQ(engine.Held().oneOffs, 0);

  // A closed session frees its place, for any connection; a failed connect
  // gives its place back at once.
  ASSERT_TRUE(engine.CloseSession(opened.ids.front()));
  opened.ids.erase(opened.ids.begin());
  EXPECT_EQ(engine.SessionsOf("a"), 2);
  auto again = opened.Open(b, app);
  EXPECT_TRUE(again) << again.error().Message();
  ASSERT_TRUE(engine.CloseSession(opened.ids.back()));
  opened.ids.pop_back();
  config::Connection dead = b;
  dead.Port = 1;
  EXPECT_FALSE(opened.Open(dead, app));
  EXPECT_EQ(engine.Held().sessions, 4);
  EXPECT_EQ(engine.SessionsOf("b"), 2);

  engine.CloseAll();
  EXPECT_EQ(engine.Held().sessions, 0);
  EXPECT_EQ(engine.SessionsOf("a"), 0);
  opened.ids.clear();
}

TEST(EngineLimits, AServersOwnSlotsBoundItsSessions) {
  QUELT_REQUIRE_PG();
  // 16 connections, 3 of them reserved to superusers: 13 usable, so one
  // connection's sessions stop at 6, and at least 2 stay free.
  quelt::testing::SmallCluster cluster(16);
  ASSERT_TRUE(cluster.Ok()) << cluster.Error();
  const config::Connection c = cluster.Connection();
  const std::string app = "quelt-room";
  Engine engine;
  engine.SetLimitSource([] { return ConnectionLimits{100, 1000}; });
  {
    Opened opened{engine, {}};
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(opened.Open(c, app)) << i;
    auto past = opened.Open(c, app);
    ASSERT_FALSE(past);
    EXPECT_TRUE(past.error().Is(base::kErrLimitReached));
    EXPECT_EQ(past.error().Message(),
              "too many database sessions for this connection: 6 are open, half of the 13 connections its server "
              "allows (max_connections 16 less 3 reserved); close some of its tabs or disconnect it to free them");
    EXPECT_EQ(Backends(c, app, 6), 6);
    EXPECT_EQ(engine.SessionsOf(c.ID), 6);
  }
  EXPECT_EQ(Backends(c, app, 0), 0);

  // Other clients hold 10 of the 13: a session of another connection id
  // still leaves 2 free and opens, one more would leave 1 and is refused.
  std::vector<PgConn> others;
  std::string info = fmt::format("host={} port={} user=postgres dbname=postgres application_name=other", c.Host,
                                 c.Port);
  for (int i = 0; i < 10; ++i) {
    others.emplace_back(PQconnectdb(info.c_str()));
    ASSERT_EQ(PQstatus(others.back().get()), CONNECTION_OK) << i;
  }
  Opened opened{engine, {}};
  ASSERT_TRUE(opened.Open(WithID(c, "other id"), app));
  auto past = opened.Open(WithID(c, "a third id"), app);
  ASSERT_FALSE(past);
  EXPECT_TRUE(past.error().Is(base::kErrLimitReached));
  EXPECT_EQ(past.error().Message(),
            "another session would leave the database server 1 of its 13 connections free (max_connections 16 "
            "less 3 reserved), and Quelt leaves at least 2 to its other clients; close some tabs, disconnect a "
            "connection or end other clients' sessions to free some");
  EXPECT_EQ(Backends(c, app, 1), 1);
  EXPECT_EQ(engine.Held().sessions, 1);
}

}  // namespace
}  // namespace quelt::db
