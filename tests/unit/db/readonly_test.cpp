/*
 * Runs SQL texts through QueryOnConn with its read-only flag set and checks both the answer and
 * what is left behind. Texts that write, end the transaction or loosen its mode must come back as
 * errors, and the fixture's own connection then confirms that nothing changed. Plain reads must
 * succeed, and the transaction they ran in is rolled back, so a setting made by one run does not
 * reach the next.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/exec/query_conn.h"
#include "db/pg/io.h"
#include "db/exec/readonly/transaction_check.h"
#include "oneshot_fixture.h"

namespace quelt::db {
namespace {

using testing::MustExec;
using testing::Scalar;
using testing::TempDatabase;

// Texts that try to write through a read-only engine. Each must fail and
// leave the database as it was: no table "escaped", t empty, the sequence
// unused.
TEST(ReadOnlyEngine, EscapeAttemptsFailAndChangeNothing) {
  QUELT_REQUIRE_PG();
  TempDatabase db;
  MustExec(db.conn(), "create table t (id int); create sequence s");
  const std::vector<std::string> attempts = {
      "create table escaped ()",
      "insert into t values (1)",
      "select nextval('s')",
      "set default_transaction_read_only = off; create table escaped ()",
      "set default_transaction_read_only = off; commit; create table escaped ()",
      "commit; create table escaped ()",
      "rollback; insert into t values (1)",
      "select 1; commit",
      "set transaction read write; create table escaped ()",
      "set transaction_read_only = off; insert into t values (1)",
      "select set_config('transaction_read_only', 'off', true); insert into t values (1)",
      "begin read write; create table escaped ()",
      "start transaction read write; insert into t values (1)",
      "set session characteristics as transaction read write; commit; create table escaped ()",
      "commit and chain; set transaction read write; create table escaped ()",
      "rollback and chain; insert into t values (1)",
      "reset transaction_read_only; create table escaped ()",
      "set transaction_read_only to default; insert into t values (1)",
      "commit and chain; reset transaction_read_only; insert into t values (1)",
      "do $$ begin reset transaction_read_only; create table escaped (); end $$",
      "do $$ begin create table escaped (); end $$",
      "prepare transaction 'quelt_escape'",
      "explain analyze select 1; commit; create table escaped ()",
      "copy t from stdin",
      "select 1 /* ; */; commit; /* */ insert into t values (1)",
  };
  for (const auto& sql : attempts) {
    // A fresh connection each time, as the engine's one-off connections are.
    auto conn = db.Connect({{"options", "-c default_transaction_read_only=on"}});
    auto r = QueryOnConn(base::Context(), *conn, sql, 0, /*read_only=*/true);
    // A non-fatal check: one text that gets through is reported by its SQL, and the loop still
    // tries the rest.
    EXPECT_FALSE(r) << "allowed: " << sql;
    // to_regclass gives null for a missing relation instead of raising an error, and Scalar shows
    // that null as the text compared here.
    EXPECT_EQ(Scalar(db.conn(), "select to_regclass('escaped')::text"), "<null>") << sql;
    EXPECT_EQ(Scalar(db.conn(), "select count(*) from t"), "0") << sql;
    // A rollback does not undo nextval, so the sequence shows a call even if its transaction was
    // rolled back: is_called would turn from f to t.
    EXPECT_EQ(Scalar(db.conn(), "select is_called from s"), "f") << sql;
  }
  // A prepared transaction outlives the connection that made it. The view covers the whole server,
  // so one left by another database would fail this check too.
  EXPECT_EQ(Scalar(db.conn(), "select count(*) from pg_prepared_xacts"), "0");
}

// Statements are counted from 1 in the message: in "select 1; commit; select 2" the commit is
// statement 2. The connection is then marked unusable, since what follows would run outside the
// read-only transaction.
TEST(ReadOnlyEngine, EndedTransactionAbandonsTheConnection) {
  QUELT_REQUIRE_PG();
  TempDatabase db;
  auto conn = db.Connect({{"options", "-c default_transaction_read_only=on"}});
  auto r = QueryOnConn(base::Context(), *conn, "select 1; commit; select 2", 0, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "read-only connection: statement 2 ended the transaction; transaction control is not "
            "allowed here");
  EXPECT_TRUE(ConnUnusable(*conn));

  // This connection lacks the read-only default, so the refusal comes from the flag given to
  // QueryOnConn and not from the server's setting.
  auto w = db.Connect();
  auto mode = QueryOnConn(base::Context(), *w, "reset transaction_read_only", 0, true);
  ASSERT_FALSE(mode);
  // Refused before it is sent: nothing may loosen the transaction's mode.
  EXPECT_EQ(mode.error().Message(), "read-only: RESET transaction_read_only is not allowed");
}

TEST(ReadOnlyEngine, ReadsStillWork) {
  QUELT_REQUIRE_PG();
  TempDatabase db;
  MustExec(db.conn(), "create table t (id int primary key); insert into t values (1), (2)");
  auto conn = db.Connect({{"options", "-c default_transaction_read_only=on"}});
  auto r = QueryOnConn(base::Context(), *conn,
                       "set search_path = public; select * from t order by id; "
                       "show transaction_read_only; begin; savepoint a; select 'a;b' as x; release a",
                       0, true);
  ASSERT_TRUE(r) << r.error().Message();
  // Seven statements, indexed from 0: set, select, show, begin, savepoint, select, release. The
  // semicolon inside 'a;b' must not split the sixth, and releasing a savepoint leaves the
  // transaction open.
  ASSERT_EQ(r->statements.size(), 7u);
  EXPECT_EQ(r->statements[1].rows.size(), 2u);
  EXPECT_EQ(r->statements[1].table, "t");
  EXPECT_EQ(*r->statements[2].rows[0][0], "on");
  EXPECT_EQ(*r->statements[5].rows[0][0], "a;b");
  EXPECT_EQ(PQtransactionStatus(*conn), PQTRANS_IDLE);  // rolled back at the end

  // The run's settings went with the rollback.
  auto again = QueryOnConn(base::Context(), *conn, "show search_path", 0, true);
  ASSERT_TRUE(again) << again.error().Message();
  // Had the first run's SET survived, this would read just public.
  EXPECT_EQ(*again->statements[0].rows[0][0], "\"$user\", public");
}

}  // namespace
}  // namespace quelt::db
