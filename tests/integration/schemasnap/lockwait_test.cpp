// Builds and refreshes behind a table that another session holds in ACCESS
// EXCLUSIVE mode: they give up after the lock wait and name the table and
// the session, and run as usual once the lock is gone.
#include <gmock/gmock.h>

#include "fixture.h"

namespace quelt::schemasnap::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST_F(SnapDB, ReadsBehindAHeldLockNameTheTableAndItsSession) {
  Sql("create schema \"Held Out\"; create table \"Held Out\".t (y int); create table public.free (x int);"
      "create view public.v as select y from \"Held Out\".t");
  MustBuild();
  Sql("create table public.later (z int)");  // a change, so that the next build reads again

  auto holder = Dial(engine_, base::Context(), conn_, {});
  ASSERT_TRUE(holder) << holder.error().Message();
  db::pg::Conn& h = *holder->conn;
  auto locked = db::ExecSimple(base::Context(), h,
                               "set application_name = 'lock holder'; begin;"
                               "lock table \"Held Out\".t in access exclusive mode");
  ASSERT_TRUE(locked) << locked.error().Message();
  const std::string pid = std::to_string(PQbackendPID(h));

  struct Case {
    const char* what;
    std::function<base::Status()> run;
  };
  const Case cases[] = {
      {"a build", [&]() -> base::Status {
         auto r = manager_->Build(base::Context(), engine_, false, conn_);
         return r ? base::Status{} : base::Fail(r.error());
       }},
      {"a forced build", [&]() -> base::Status {
         auto r = manager_->Build(base::Context(), engine_, true, conn_);
         return r ? base::Status{} : base::Fail(r.error());
       }},
      {"an object's refresh", [&]() -> base::Status {
         auto r = manager_->RefreshObject(base::Context(), engine_, "public/views/v.sql", conn_);
         return r ? base::Status{} : base::Fail(r.error());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto st = c.run();
    ASSERT_FALSE(st);
    const std::string& m = st.error().Message();
    EXPECT_THAT(m, HasSubstr("gave up after waiting 5 s for a lock: \"Held Out\".t is locked by session " + pid +
                             " (user " + conn_.User + ", application \"lock holder\", idle in transaction)"));
    EXPECT_THAT(m, HasSubstr("55P03"));
  }
  // The snapshot built before is still there.
  EXPECT_FALSE(File("public/views/v.sql").empty());

  auto ended = db::ExecSimple(base::Context(), h, "rollback");
  ASSERT_TRUE(ended) << ended.error().Message();
  auto r = MustBuild();
  EXPECT_TRUE(r.Changed);
  EXPECT_FALSE(File("public/tables/later.sql").empty());
}

// Behind the lock that blocks it, a read names the sessions it waited
// behind as the server saw them (pg_blocking_pids of its backends): the one
// holding the table first, then the one queued ahead of it for the same
// table; never the sessions that hold other tables (committed ones whose
// names sort first, or tables just created and not yet committed), however
// many there are.
TEST_F(SnapDB, ALockWaitNamesTheSessionsItWaitedBehind) {
  Sql("create schema \"Held Out\"; create table \"Held Out\".t (y int);"
      "create view public.v as select y from \"Held Out\".t;"
      "create schema \"A Aside\"; create table \"A Aside\".a1 (x int); create table \"A Aside\".a2 (x int);"
      "create table \"A Aside\".a3 (x int); create table \"A Aside\".a4 (x int)");
  MustBuild();

  struct Held {
    db::Dialed d;
    std::string pid;
  };
  auto hold = [&](const std::string& app, const std::string& sql) {
    auto d = Dial(engine_, base::Context(), conn_, {});
    EXPECT_TRUE(d) << d.error().Message();
    auto st = db::ExecSimple(base::Context(), *d->conn, "set application_name = '" + app + "'; begin; " + sql);
    EXPECT_TRUE(st) << sql << ": " << st.error().Message();
    const std::string pid = std::to_string(PQbackendPID(*d->conn));
    return Held{std::move(*d), pid};
  };
  std::vector<Held> others;
  others.push_back(hold("aside", "lock table \"A Aside\".a1, \"A Aside\".a2, \"A Aside\".a3, \"A Aside\".a4 "
                                 "in access exclusive mode"));
  for (int i = 0; i < 4; ++i)
    others.push_back(hold("new tables", "create table public.uncommitted_" + std::to_string(i) + " (z int)"));
  Held holder = hold("lock holder", "lock table \"Held Out\".t in access exclusive mode");

  // One more session queues for the table behind the holder, and so ahead
  // of the read; its statement is left waiting.
  auto queued = Dial(engine_, base::Context(), conn_, {});
  ASSERT_TRUE(queued) << queued.error().Message();
  ASSERT_TRUE(db::ExecSimple(base::Context(), *queued->conn, "set application_name = 'in the queue'"));
  const std::string queuedPid = std::to_string(PQbackendPID(*queued->conn));
  ASSERT_EQ(PQsendQuery(*queued->conn, "begin; lock table \"Held Out\".t in access exclusive mode"), 1);
  int flushed = 1;
  for (int i = 0; i < 1000 && flushed == 1; ++i) flushed = PQflush(*queued->conn);  // a nonblocking connection
  ASSERT_EQ(flushed, 0);
  bool waiting = false;
  auto looked = WithConn(engine_, base::Context(), conn_, [&](const base::Context& cx, db::pg::Conn& c) -> base::Status {
    for (int i = 0; i < 600 && !waiting; ++i) {
      if (i) ::usleep(50000);
      auto r = db::Exec(cx, c, "select count(*) from pg_locks where pid = $1::int and not granted", {queuedPid});
      if (!r) return base::Fail(r.error());
      waiting = std::string(PQgetvalue(r->get(), 0, 0)) == "1";
    }
    return {};
  });
  ASSERT_TRUE(looked) << looked.error().Message();
  ASSERT_TRUE(waiting);

  const std::string about = " (user " + conn_.User + ", application ";
  const std::string named = "gave up after waiting 5 s for a lock: \"Held Out\".t is locked by session " + holder.pid +
                            about + "\"lock holder\", idle in transaction); session " + queuedPid +
                            " waits ahead for \"Held Out\".t" + about + "\"in the queue\", active)";
  struct Case {
    const char* what;
    std::function<base::Status()> run;
  };
  const Case cases[] = {
      {"an object's refresh", [&]() -> base::Status {
         auto r = manager_->RefreshObject(base::Context(), engine_, "public/views/v.sql", conn_);
         return r ? base::Status{} : base::Fail(r.error());
       }},
      {"a forced build", [&]() -> base::Status {
         auto r = manager_->Build(base::Context(), engine_, true, conn_);
         return r ? base::Status{} : base::Fail(r.error());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto st = c.run();
    ASSERT_FALSE(st);
    const std::string& m = st.error().Message();
    EXPECT_THAT(m, HasSubstr(named + ": "));
    for (const auto& o : others) EXPECT_THAT(m, Not(HasSubstr(o.pid))) << m;
    EXPECT_THAT(m, Not(HasSubstr("not yet committed")));
    EXPECT_THAT(m, HasSubstr("55P03"));
  }
  others.push_back(std::move(holder));
  others.push_back(Held{std::move(*queued), queuedPid});
  for (auto& o : others) {
    o.d.conn.reset();
    o.d.release();
  }
}

}  // namespace
}  // namespace quelt::schemasnap::testing
