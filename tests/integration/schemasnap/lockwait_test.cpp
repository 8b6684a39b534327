// Builds and refreshes behind a table that another session holds in ACCESS
// EXCLUSIVE mode: they give up after the lock wait and name the table and
// the session, and run as usual once the lock is gone.
#include <gmock/gmock.h>

#include "fixture.h"

namespace quelt::schemasnap::testing {
namespace {

using ::testing::HasSubstr;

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

}  // namespace
}  // namespace quelt::schemasnap::testing
