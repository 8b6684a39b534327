/*
 * Runs the activity and statement-statistics queries against a real PostgreSQL server, each test
 * in a temporary database of its own. Extra connections are put into known states (idle, in a
 * transaction, sleeping), and the monitoring connection then has to report, cancel or end them,
 * matched by backend pid. The statistics tests cover a missing extension, an empty one, and
 * ordering with limits. Server-wide activity goes on meanwhile, so the checks allow for it where
 * it can show.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/catalog/activity_conn.h"
#include "oneshot_fixture.h"

namespace quelt::db {
namespace {

using testing::MustExec;
using testing::Scalar;
using testing::TempDatabase;

// Returns a pointer into the caller's list, valid only while that list lives and is not changed,
// or null if the pid is absent.
const Backend* ByPid(const std::vector<Backend>& list, int pid) {
  for (const auto& b : list)
    if (b.pid == pid) return &b;
  return nullptr;
}

TEST(Activity, ListsThisDatabaseOnly) {
  QUELT_REQUIRE_PG();
  TempDatabase db;
  auto idle = db.Connect({{"application_name", "dbq-idle"}});
  MustExec(*idle, "select 'marker-idle-query'");
  auto intx = db.Connect();
  // The transaction is left open on purpose: with its statement finished, the backend sits "idle
  // in transaction".
  MustExec(*intx, "begin; select 1");
  // A connection to a different database on the same server, which the list must leave out.
  auto other = testing::RawConnect(quelt::testing::TestPg().Database);

  auto list = ActivityOnConn(base::Context(), db.conn());
  ASSERT_TRUE(list) << list.error().Message();
  // The asking connection appears in its own list, and as "active", because it is running the
  // listing query at that moment.
  const Backend* self = ByPid(*list, PQbackendPID(db.conn()));
  ASSERT_NE(self, nullptr);
  EXPECT_TRUE(self->self);
  EXPECT_EQ(self->state, "active");
  EXPECT_EQ(self->clientAddr, "127.0.0.1");
  EXPECT_EQ(self->user, quelt::testing::TestPg().User);
  EXPECT_EQ(&(*list)[0], self);  // the only active backend comes first

  const Backend* i = ByPid(*list, PQbackendPID(*idle));
  ASSERT_NE(i, nullptr);
  EXPECT_FALSE(i->self);
  EXPECT_EQ(i->state, "idle");
  EXPECT_EQ(i->application, "dbq-idle");
  EXPECT_EQ(i->query, "select 'marker-idle-query'");
  // An idle backend still reports the start of its last query, but it has no open transaction and
  // so no transaction age.
  EXPECT_TRUE(i->querySeconds.has_value());
  EXPECT_FALSE(i->xactSeconds.has_value());
  EXPECT_EQ(i->waitEvent, "Client ClientRead");

  const Backend* t = ByPid(*list, PQbackendPID(*intx));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->state, "idle in transaction");
  EXPECT_TRUE(t->xactSeconds.has_value());

  EXPECT_EQ(ByPid(*list, PQbackendPID(other.get())), nullptr);

  // Pid and query age differ from run to run, so they are pinned before the JSON is compared as
  // text. The unset transaction age has to appear as null, not be left out.
  Backend fixed = *i;
  fixed.pid = 42;
  fixed.querySeconds = 3;
  EXPECT_EQ(boost::json::serialize(BackendToJSON(fixed)),
            R"({"pid":42,"user":"postgres","application":"dbq-idle","clientAddr":"127.0.0.1","state":"idle",)"
            R"("waitEvent":"Client ClientRead","querySeconds":3,"xactSeconds":null,"query":"select 'marker-idle-query'","self":false})");
}

TEST(Activity, UnixSocketBackendIsLocal) {
  QUELT_REQUIRE_PG();
  TempDatabase db;
  std::string dirs = Scalar(db.conn(), "show unix_socket_directories");
  // The setting can list several directories separated by commas, and the first is used. Without a
  // comma, find returns npos and substr keeps the whole string. libpq takes a host that is a
  // directory path as a Unix socket.
  std::string dir = dirs.substr(0, dirs.find(','));
  auto sock = db.Connect({{"host", dir}});
  if (PQstatus(*sock) != CONNECTION_OK) GTEST_SKIP() << "no socket access: " << PQerrorMessage(*sock);
  auto list = ActivityOnConn(base::Context(), *sock);
  ASSERT_TRUE(list) << list.error().Message();
  const Backend* self = ByPid(*list, PQbackendPID(*sock));
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->clientAddr, "local");
}

TEST(Activity, CancelAndTerminate) {
  QUELT_REQUIRE_PG();
  TempDatabase db;
  // Not a backend: false, no error.
  auto none = CancelBackendOnConn(base::Context(), db.conn(), 1, false);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(*none);

  auto busy = db.Connect();
  int pid = PQbackendPID(*busy);
  std::string outcome;
  // PQexec blocks until the sleep ends or is cancelled, so it needs its own thread. A libpq
  // connection must not be used by two threads at once, so the test leaves busy alone until the
  // join.
  std::thread runner([&] {
    PgResult r(PQexec(*busy, "select pg_sleep(30)"));
    // PQresultErrorField returns null when the result has no such field, and a std::string cannot
    // be assigned from null.
    outcome = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) ? PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) : "";
  });
  // Wait until the sleep runs.
  for (int i = 0; i < 200; ++i) {
    // A cancel that arrives before the statement starts has no effect, so the test polls for up to
    // 200 times 20 ms, about 4 seconds.
    if (Scalar(db.conn(), "select state from pg_stat_activity where pid = " + std::to_string(pid)) == "active") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto cancelled = CancelBackendOnConn(base::Context(), db.conn(), pid, false);
  // Joined before any assertion: an early return with a joinable thread would terminate the
  // program, and outcome may be read only once the thread is done.
  runner.join();
  ASSERT_TRUE(cancelled) << cancelled.error().Message();
  EXPECT_TRUE(*cancelled);
  EXPECT_EQ(outcome, "57014");  // query_canceled
  EXPECT_EQ(PQstatus(*busy), CONNECTION_OK);

  // With true the whole backend is ended, whereas the cancel above stopped the statement and left
  // the connection usable.
  auto ended = CancelBackendOnConn(base::Context(), db.conn(), pid, true);
  ASSERT_TRUE(ended) << ended.error().Message();
  EXPECT_TRUE(*ended);
  PgResult after(PQexec(*busy, "select 1"));
  EXPECT_NE(PQresultStatus(after.get()), PGRES_TUPLES_OK);
}

TEST(StatStatements, SortKeysAndLimits) {
  struct Case {
    std::string key;
    const char* column;
  };
  // Keys match exactly, including case. Anything else, such as an empty key or one with SQL in it,
  // falls back to total_exec_time.
  for (const auto& c : std::vector<Case>{{"total", "total_exec_time"}, {"mean", "mean_exec_time"},
                                         {"calls", "calls"}, {"rows", "rows"}, {"", "total_exec_time"},
                                         {"calls; drop table x", "total_exec_time"}, {"TOTAL", "total_exec_time"}})
    EXPECT_STREQ(StatSortColumn(c.key), c.column) << c.key;
  // Values outside 1 to 200 become the default of 50; they are not clamped, so 201 gives 50 and
  // not 200.
  for (auto [in, want] : std::vector<std::pair<int, int>>{{0, 50}, {-1, 50}, {1, 1}, {200, 200}, {201, 50}, {500, 50}})
    EXPECT_EQ(StatLimit(in), want) << in;
}

TEST(StatStatements, MissingExtensionIsAClearAnswer) {
  QUELT_REQUIRE_PG();
  TempDatabase db;
  // Listing without the extension succeeds with available false and a null list, so a caller can
  // show the note. The reset below is an error instead, with SQLSTATE 42883 for the undefined
  // function.
  auto r = StatStatementsOnConn(base::Context(), db.conn(), "total", 50);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(boost::json::serialize(StatStatementsResultToJSON(*r)),
            std::string(R"({"available":false,"note":")") + kStatStatementsMissingNote +
                R"(","statements":null})");
  auto reset = ResetStatStatementsOnConn(base::Context(), db.conn());
  ASSERT_FALSE(reset);
  EXPECT_NE(reset.error().Message().find("42883"), std::string::npos) << reset.error().Message();
}

TEST(StatStatements, ExtensionWithoutStatementsGivesEmptyList) {
  QUELT_REQUIRE_PG();
  TempDatabase db;
  // Nothing of this database is ever recorded.
  auto admin = testing::RawConnect(quelt::testing::TestPg().Database);
  MustExec(admin.get(), "alter database " + db.name() + " set pg_stat_statements.track = none");
  // A database-level setting takes effect only in sessions started after it, so this connection
  // has to be opened after the alter.
  auto c = db.Connect();
  MustExec(*c, "create extension pg_stat_statements");
  auto r = StatStatementsOnConn(base::Context(), *c, "calls", 50);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(boost::json::serialize(StatStatementsResultToJSON(*r)), R"({"available":true,"statements":[]})");
}

TEST(StatStatements, OrdersAndLimitsThisDatabase) {
  QUELT_REQUIRE_PG();
  TempDatabase db;
  auto c = db.Connect();
  MustExec(*c, "create extension pg_stat_statements;"
                    "create table hits (a int); insert into hits values (1)");
  // Warms the table's and the catalogue's pages into shared buffers under
  // another statement's entry, so the measured ones find them there.
  MustExec(*c, "select count(*) from hits");
  // The seven literals, 0 to 6, are normalised to $1 and share one entry with 7 calls. Only the
  // value 1 matches the single row, so its row total is 1.
  for (int i = 0; i < 7; ++i) MustExec(*c, "select a from hits where a = " + std::to_string(i));
  for (int i = 0; i < 3; ++i) MustExec(*c, "select " + std::to_string(i) + " as constant");

  // The limit 0 turns into 50, which the size check below relies on.
  auto byCalls = StatStatementsOnConn(base::Context(), *c, "calls", 0);
  ASSERT_TRUE(byCalls) << byCalls.error().Message();
  ASSERT_TRUE(byCalls->available);
  const auto& list = *byCalls->statements;
  ASSERT_GE(list.size(), 2u);
  EXPECT_LE(list.size(), 50u);
  for (size_t i = 1; i < list.size(); ++i) EXPECT_GE(list[i - 1].calls, list[i].calls);
  EXPECT_EQ(list[0].query, "select a from hits where a = $1");
  EXPECT_EQ(list[0].calls, 7);
  EXPECT_EQ(list[0].rows, 1);
  // Read from shared buffers, unless a busy server evicted a page meanwhile.
  ASSERT_TRUE(list[0].hitPct.has_value());
  EXPECT_GT(*list[0].hitPct, 50.0);
  EXPECT_LE(*list[0].hitPct, 100.0);
  bool sawConstant = false;
  for (const auto& s : list)
    if (s.query == "select $1 as constant") {
      sawConstant = true;
      EXPECT_EQ(s.calls, 3);
      EXPECT_FALSE(s.hitPct.has_value());  // no shared block touched
    }
  EXPECT_TRUE(sawConstant);

  // An unknown key sorts by total time, so this single row can be compared with the full "total"
  // list fetched next.
  auto one = StatStatementsOnConn(base::Context(), *c, "no such key", 1);
  ASSERT_TRUE(one) << one.error().Message();
  ASSERT_EQ(one->statements->size(), 1u);
  auto byTotal = StatStatementsOnConn(base::Context(), *c, "total", 200);
  ASSERT_TRUE(byTotal);
  // The monitor's own queries gain time between the two calls and may pass
  // the one taken first; nothing else may rank above it.
  const std::string& top = (*one->statements)[0].query;
  bool found = false;
  // Walks down from the top until it meets the earlier leader; whatever ranks above it has to be
  // one of the monitor's own queries.
  for (const auto& s : *byTotal->statements) {
    if (s.query == top) {
      found = true;
      break;
    }
    EXPECT_TRUE(s.query.starts_with("select coalesce(query, ")) << s.query;
  }
  EXPECT_TRUE(found) << top;
  for (size_t i = 1; i < byTotal->statements->size(); ++i)
    EXPECT_GE((*byTotal->statements)[i - 1].totalMs, (*byTotal->statements)[i].totalMs);
}

}  // namespace
}  // namespace quelt::db
