// The engine's one-shot operations end to end: a one-off connection through
// WithConn (with the engine's read-only switch), the work, the close.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/catalog/activity.h"
#include "db/catalog/explain.h"
#include "db/catalog/schema.h"
#include "db/exec/query.h"
#include "db/pg/io.h"
#include "db/session/engine.h"
#include "oneshot_fixture.h"

namespace quelt::db {
namespace {

using testing::MustExec;
using testing::Scalar;
using testing::TempDatabase;

// Each call to Query opens a connection of its own, so only what was committed carries over from
// one to the next. The writable engine adds row 2, and the read-only engine must then count 2 rows
// before and after its refused writes.
TEST(EngineOneShot, QueryOnAWritableAndAReadOnlyEngine) {
  QUELT_REQUIRE_PG();
  TempDatabase db;
  MustExec(db.conn(), "create table t (id int primary key, v text); insert into t values (1, 'a')");
  Engine writable;
  auto r = quelt::db::Query(writable, base::Context(), "select * from t; insert into t values (2, 'b')", 0,
                          db.Connection());
  ASSERT_TRUE(r) << r.error().Message();
  // One text with two statements gives two results in order: the select's, tied to table t and
  // editable, then the insert's, which only reports its row count.
  ASSERT_EQ(r->statements.size(), 2u);
  EXPECT_EQ(r->statements[0].table, "t");
  EXPECT_TRUE(r->statements[0].columns[0].editable);
  EXPECT_EQ(r->statements[1].rowsAffected, 1);

  Engine readOnly(true);
  auto ok = quelt::db::Query(readOnly, base::Context(), "select count(*) from t", 0, db.Connection());
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok->statements[0].rows[0][0], "2");
  // Each text tries a different way to write: directly, by switching off the session default and
  // ending the transaction, by ending the transaction alone, and by turning the current
  // transaction read-write. The count afterwards is read on the fixture's own connection, outside
  // the engine under test.
  for (const std::string sql : {"insert into t values (3, 'c')",
                                "set default_transaction_read_only = off; commit; insert into t values (3, 'c')",
                                "commit; insert into t values (3, 'c')",
                                "set transaction read write; insert into t values (3, 'c')"}) {
    auto w = quelt::db::Query(readOnly, base::Context(), sql, 0, db.Connection());
    EXPECT_FALSE(w) << "allowed: " << sql;
  }
  EXPECT_EQ(Scalar(db.conn(), "select count(*) from t"), "2");

  // A connection marked read-only on a writable engine keeps the default
  // read-only transactions.
  config::Connection marked = db.Connection();
  marked.ReadOnly = true;
  // The same engine accepted an insert above, so the refusal here can only come from the flag on
  // the connection.
  auto refused = quelt::db::Query(writable, base::Context(), "insert into t values (4, 'd')", 0, marked);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "read-only: INSERT is not allowed");
}

// A lookup of a shape seen before takes its table's catalogue query along
// (fewer trips), and the answers kept between connections give what a
// first run gives, also after another connection changed or replaced the
// table between the runs.
TEST(EngineOneShot, LookupsOfOneShapeStayRightAcrossConnections) {
  QUELT_REQUIRE_PG();
  TempDatabase db;
  MustExec(db.conn(), "create table t (id int primary key, v text); insert into t values (1, 'a'), (2, 'b')");
  Engine e;
  // Gives the result and the round trips this one query added to the counter. A failure is
  // recorded with EXPECT and yields an empty Result, because gtest's ASSERT macros return without
  // a value and cannot be used in a lambda that returns one.
  auto run = [&](const std::string& sql) {
    const uint64_t before = RoundTrips();
    auto r = quelt::db::Query(e, base::Context(), sql, 0, db.Connection());
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().Message());
    return std::make_pair(r ? *r : Result{}, RoundTrips() - before);
  };
  // What a fresh engine answers (no guess), durations aside.
  auto fresh = [&](const std::string& sql) {
    Engine other;
    auto r = quelt::db::Query(other, base::Context(), sql, 0, db.Connection());
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().Message());
    if (!r) return std::string();
    // Durations differ from run to run, so they are zeroed on both sides before the serialized
    // results are compared.
    r->durationMs = 0;
    return boost::json::serialize(ResultToJSON(*r));
  };
  auto json = [](Result r) {
    r.durationMs = 0;
    return boost::json::serialize(ResultToJSON(r));
  };
  // The two texts differ only in the literal, 1 and then 2, so the second can use what the engine
  // kept from the first. It must take strictly fewer trips and still equal a fresh engine's
  // answer.
  auto [first, firstTrips] = run("select * from t where id = 1");
  ASSERT_EQ(first.statements.size(), 1u);
  EXPECT_EQ(first.statements[0].table, "t");
  auto [second, secondTrips] = run("select * from t where id = 2");
  EXPECT_LT(secondTrips, firstTrips);
  EXPECT_EQ(json(second), fresh("select * from t where id = 2"));

  struct Change {
    const char* ddl;
    const char* why;
  };
  // The changes build on each other, so their order matters: the key has to be dropped before it
  // can be added again, and the last entry leaves t with the single column id, which is why its
  // insert gives one value. Row id 1 exists after every step, so the lookup always has a row to
  // return.
  const Change changes[] = {
      {"comment on table t is 'kept'", "nothing the answer holds"},
      {"alter table t add column z int", "a column added"},
      {"alter table t rename column v to w", "a column renamed"},
      {"alter table t drop constraint t_pkey", "no key: not editable"},
      {"alter table t add primary key (id)", "a key again"},
      {"drop table t; create table t (id int primary key, v text); insert into t values (1, 'x')",
       "another table under the name"},
      {"create table u (id int primary key); drop table t; alter table u rename to t; insert into t values (1)",
       "another table's columns"},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.why);
    MustExec(db.conn(), c.ddl);
    // Engine e still holds answers from before this change, made on another connection. Only the
    // result is compared, since a stale guess may cost extra trips.
    auto [after, trips] = run("select * from t where id = 1");
    (void)trips;
    EXPECT_EQ(json(after), fresh("select * from t where id = 1"));
  }
}

// A read-only one-off connection checks for its client from the first
// statement on, whether the setting went with the connect or after it.
TEST(EngineOneShot, ReadOnlyConnectionsCheckForTheirClient) {
  QUELT_REQUIRE_PG();
  TempDatabase db;
  Engine e(true);
  // Three connections from one engine, so that later ones are checked as well as the first. The
  // at() calls throw on a missing row or column, which fails the test instead of reading out of
  // bounds.
  for (int i = 0; i < 3; i++) {
    auto r = quelt::db::Query(e, base::Context(), "show client_connection_check_interval", 0, db.Connection());
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r->statements.at(0).rows.at(0).at(0), "2s") << "connection " << i;
  }
}

// Runs the catalogue operations on a writable and then a read-only engine against the same
// database, expecting the same outcome from both.
TEST(EngineOneShot, PlansSchemaAndMonitor) {
  QUELT_REQUIRE_PG();
  TempDatabase db;
  MustExec(db.conn(), "create table t (id int primary key)");
  for (bool ro : {false, true}) {
    Engine e(ro);
    auto text = db::ExplainAnalyze(e, base::Context(), "select * from t", db.Connection());
    ASSERT_TRUE(text) << text.error().Message();
    EXPECT_NE(text->find("actual"), std::string::npos);
    auto json = db::ExplainJSON(e, base::Context(), "select 1", db.Connection());
    ASSERT_TRUE(json) << json.error().Message();
    EXPECT_EQ(json->front(), '[');
    // The commit tries to end the surrounding transaction so that the create table would last. The
    // call must fail, and to_regclass, which gives null for an unknown name, must show that no
    // table was made.
    auto esc = db::ExplainAnalyze(e, base::Context(), "select 1; commit; create table escaped ()", db.Connection());
    EXPECT_FALSE(esc);
    EXPECT_EQ(Scalar(db.conn(), "select to_regclass('escaped')::text"), "<null>");

    auto tree = db::SchemaTree(e, base::Context(), db.Connection());
    ASSERT_TRUE(tree) << tree.error().Message();
    ASSERT_EQ(tree->size(), 1u);

    auto act = db::Activity(e, base::Context(), db.Connection());
    ASSERT_TRUE(act) << act.error().Message();
    int selves = 0;
    // Adds up the flags: exactly one listed backend may be marked as the connection that asked.
    for (const auto& b : *act) selves += b.self;
    EXPECT_EQ(selves, 1);

    // Process 1 is not a server backend, so the call itself succeeds and its value, false, says
    // that nothing was signalled.
    auto no = db::CancelBackend(e, base::Context(), 1, false, db.Connection());
    ASSERT_TRUE(no) << no.error().Message();
    EXPECT_FALSE(*no);

    // Missing statistics are reported differently by the two calls: reading succeeds with
    // available false, while resetting fails.
    auto stats = db::StatStatements(e, base::Context(), "calls", 10, db.Connection());
    ASSERT_TRUE(stats) << stats.error().Message();
    EXPECT_FALSE(stats->available);
    EXPECT_FALSE(db::ResetStatStatements(e, base::Context(), db.Connection()));
  }
}

TEST(EngineOneShot, PingGivesTheVersion) {
  QUELT_REQUIRE_PG();
  Engine e(true);
  config::Connection c = quelt::testing::TestPg();
  c.ReadOnly = true;
  auto v = e.Ping(base::Context(), c);
  ASSERT_TRUE(v) << v.error().Message();
  // rfind with start position 0 can only match at the beginning, so this is a prefix test.
  EXPECT_EQ(v->rfind("PostgreSQL ", 0), 0u) << *v;

  config::Connection wrongDb = c;
  wrongDb.Database = "dbquery_no_such_database";
  auto bad = e.Ping(base::Context(), wrongDb);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("does not exist"), std::string::npos) << bad.error().Message();
}

// The kernel completes the TCP handshake for a listening socket even though accept is never
// called. The client therefore connects and then waits for a reply that does not come, which only
// a deadline can end.
TEST(EngineOneShot, PingOfASilentServerEndsAtTheDeadline) {
  // A listener that accepts and never answers.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero from the initializer, so the system picks a free one, and getsockname
  // below reads it back for the connection.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  config::Connection c;
  c.ID = "silent";
  c.Host = "127.0.0.1";
  c.Port = ntohs(a.sin_port);
  c.User = "nobody";
  c.Database = "nothing";
  c.SSLMode = "disable";

  Engine e;
  // A caller deadline shorter than Ping's own 15 s shows that both bound it.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context(), std::chrono::seconds(2));
  auto t0 = std::chrono::steady_clock::now();
  auto r = e.Ping(ctx, c);
  auto took = std::chrono::steady_clock::now() - t0;
  cancel();
  // The listener stays open until Ping has returned; closed earlier, the connection could fail at
  // once and the deadline would go untested.
  close(fd);
  EXPECT_FALSE(r);
  // The limit lies between the caller's 2 s and Ping's own 15 s, so passing shows that the shorter
  // one applied, with 3 s to spare for a slow machine.
  EXPECT_LT(took, std::chrono::seconds(5));
}

}  // namespace
}  // namespace quelt::db
