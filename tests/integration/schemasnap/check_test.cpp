// The unchanged check: "unchanged" while nothing changed (also from a new
// manager, as after a restart, through the summary beside the metadata),
// "changed" after one DDL statement, and a transaction that was in progress
// at a check is never missed when it commits later.
#include <chrono>
#include <filesystem>
#include <thread>

#include <libpq-fe.h>

#include "fixture.h"
#include "schemasnap/check.h"

namespace quelt::schemasnap::testing {
namespace {

namespace fs = std::filesystem;

// A connection of its own that keeps a transaction open.
class OpenTx {
 public:
  explicit OpenTx(const config::Connection& c) {
    std::string info = fmt::format("host={} port={} user={} dbname={}", c.Host, c.Port, c.User, c.Database);
    pg_ = PQconnectdb(info.c_str());
  }
  ~OpenTx() { PQfinish(pg_); }
  std::string Exec(const std::string& sql) {
    if (PQstatus(pg_) != CONNECTION_OK) return PQerrorMessage(pg_);
    PGresult* r = PQexec(pg_, sql.c_str());
    std::string err;
    if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) err = PQerrorMessage(pg_);
    PQclear(r);
    return err;
  }

 private:
  PGconn* pg_ = nullptr;
};

class Check : public SnapDB {
 protected:
  // Autovacuum may touch pg_class between two checks (which counts as a
  // change): a few tries settle on the answer for an idle catalogue.
  schemasnap::Result Settled(Manager& m) {
    schemasnap::Result r;
    for (int i = 0; i < 5; ++i) {
      auto b = m.Build(base::Context(), engine_, false, conn_);
      EXPECT_TRUE(b) << (b ? "" : b.error().Message());
      if (!b) return {};
      r = *b;
      if (!r.Changed) break;
    }
    return r;
  }
};

TEST_F(Check, UnchangedThenChangedAfterOneStatement) {
  Sql(kFixtureSQL);
  auto built = MustBuild();
  ASSERT_TRUE(built.Changed);
  auto idle = Settled(*manager_);
  ASSERT_FALSE(idle.Changed);
  // Asked again with nothing in between: unchanged, the same build.
  auto again = MustBuild();
  EXPECT_FALSE(again.Changed);
  EXPECT_EQ(again.GeneratedAt, idle.GeneratedAt);

  // The summary beside the metadata names the same build.
  auto sum = ReadSummary(manager_->Dir(key_) + "/_check.json");
  ASSERT_TRUE(sum) << sum.error().Message();
  auto meta = manager_->Meta(key_);
  ASSERT_TRUE(meta && *meta);
  EXPECT_EQ(sum->Fingerprint, (*meta)->Fingerprint);
  EXPECT_EQ(sum->GeneratedAt, (*meta)->GeneratedAt);
  EXPECT_EQ(sum->ObjectCount, (*meta)->ObjectCount);

  // A new manager over the same directory answers from it.
  Manager restarted(tmp_.path());
  auto after = Settled(restarted);
  EXPECT_FALSE(after.Changed);
  EXPECT_EQ(after.GeneratedAt, idle.GeneratedAt);
  EXPECT_EQ(after.ObjectCount, idle.ObjectCount);

  // A write to table data moves the horizon, not the fingerprint.
  Sql("insert into public.customers (name) values ('x')");
  EXPECT_FALSE(Settled(*manager_).Changed);

  // One DDL statement: changed, for both managers.
  Sql("alter table public.customers rename column email to mail");
  auto changed = MustBuild();
  EXPECT_TRUE(changed.Changed);
  EXPECT_NE(File("public/tables/customers.sql").find("mail text"), std::string::npos);
  auto other = restarted.Build(base::Context(), engine_, false, conn_);
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_TRUE(other->Changed);
}

TEST_F(Check, TransactionInProgressAtACheckIsSeenWhenItCommits) {
  Sql("create table public.a (x int)");
  MustBuild();
  ASSERT_FALSE(Settled(*manager_).Changed);

  OpenTx tx(conn_);
  ASSERT_EQ(tx.Exec("begin"), "");
  ASSERT_EQ(tx.Exec("create table public.late (x int)"), "");
  // A later transaction ends first, so the horizon moves past the open one.
  Sql("insert into public.a values (1)");
  auto during = Settled(*manager_);
  EXPECT_FALSE(during.Changed);  // the open transaction is not visible yet
  ASSERT_EQ(tx.Exec("commit"), "");
  auto after = MustBuild();
  EXPECT_TRUE(after.Changed);
  EXPECT_TRUE(fs::exists(Cur() + "/public/tables/late.sql"));
}

}  // namespace
}  // namespace quelt::schemasnap::testing

namespace quelt::schemasnap::testing {
namespace {

TEST_F(Check, ChecksShareOneConnectionAndOutliveItsLoss) {
  Sql("create table public.t (x int)");
  ASSERT_TRUE(MustBuild().Changed);
  const std::string who =
      "select string_agg(pid::text, ',' order by pid) from pg_stat_activity where datname = '" + dbName_ +
      "' and pid <> pg_backend_pid()";
  // The build's connection stays for the checks that follow.
  std::string kept = Scalar(admin_, who);
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.find(','), std::string::npos) << kept;
  for (int i = 0; i < 3; ++i) (void)Settled(*manager_);
  EXPECT_EQ(Scalar(admin_, who), kept);

  // The kept connection is killed: the next check opens another and still
  // answers, and still sees a change.
  (void)Scalar(admin_, "select pg_terminate_backend(" + kept + ", 20000)");
  for (int i = 0; i < 100 && !Scalar(admin_, who).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(Settled(*manager_).Changed);
  Sql("alter table public.t add column y int");
  EXPECT_TRUE(MustBuild().Changed);
  auto r = manager_->RefreshObject(base::Context(), engine_, "public/tables/t.sql", conn_);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_NE(r->Content.find("y integer"), std::string::npos);
  std::string now = Scalar(admin_, who);
  EXPECT_NE(now, kept);
  EXPECT_EQ(now.find(','), std::string::npos) << now;

  // Removing the key closes its connection.
  manager_->Remove(key_);
  for (int i = 0; i < 100 && !Scalar(admin_, who).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Scalar(admin_, who), "");
}

}  // namespace
}  // namespace quelt::schemasnap::testing
