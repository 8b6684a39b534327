// The executor's transaction modes on one connection: what a text written
// in each mode leaves in the database and in the session's settings, and
// which failures the sink hears of.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/exec/executor.h"
#include "db/pg/io.h"
#include "oneshot_fixture.h"

namespace quelt::db {
namespace {

using testing::MustExec;
using testing::Scalar;
using testing::TempDatabase;

// Runs sql in mode on c; gives the first value of the last row the sink
// saw, or "error: " and the run's failure.
std::string RunIn(pg::Conn& c, const std::string& sql, TxMode mode, FunctionCatalog* functions = nullptr) {
  std::string last = "(none)";
  const base::Context ctx;  // the sink and the executor keep a reference
  ReplySink sink(
      ctx, c,
      [&](size_t, const PGresult* r) -> base::Status {
        if (PQntuples(r) > 0 && PQnfields(r) > 0)
          last = PQgetisnull(r, PQntuples(r) - 1, 0) ? "<null>" : PQgetvalue(r, PQntuples(r) - 1, 0);
        return {};
      },
      /*singleRow=*/false);
  Executor ex(ctx, c, functions);
  if (auto st = ex.Run(sql, mode, sink); !st) return "failed: " + st.error().Message();
  if (auto st = sink.Outcome(); !st) return "error: " + st.error().Message();
  return last;
}

TEST(Executor, ModesDecideWhatStaysAndWhatIsRefused) {
  QUELT_REQUIRE_PG();
  TempDatabase db;
  MustExec(db.conn(), "create table t (id int); create schema other");
  struct Case {
    TxMode mode;
    std::string sql;
    std::string answer;     // what RunIn gives
    std::string rowsAfter;  // count(*) from t afterwards, on another connection
    std::string pathAfter;  // search_path on the same connection afterwards
  };
  const std::string dflt = "\"$user\", public";
  const std::vector<Case> cases = {
      {TxMode::AsSent, "insert into t values (1); select count(*) from t", "1", "1", dflt},
      {TxMode::AsSent, "set search_path = other, public; select 2", "2", "1", "other, public"},
      // A plan that really runs: the insert is gone afterwards.
      {TxMode::RolledBack, "insert into t values (2) returning id", "2", "1", dflt},
      {TxMode::RolledBack, "select 1; select 2", "error: ERROR: cannot insert multiple commands into a prepared statement (SQLSTATE 42601)", "1", dflt},
      // A tab's read-only run keeps what it set; a one-off one does not.
      {TxMode::ReadOnlyKeep, "set search_path = other, public; select count(*) from public.t", "1", "1", "other, public"},
      {TxMode::ReadOnlyRollback, "set search_path = other, public; select count(*) from public.t", "1", "1", dflt},
      {TxMode::ReadOnlyKeep, "insert into t values (3)", "error: read-only: INSERT is not allowed", "1", dflt},
      {TxMode::ReadOnlyRollback, "select 1; commit", "error: read-only connection: statement 2 ended the transaction; transaction control is not allowed here", "1", ""},
      {TxMode::ReadOnlyKeep, "select 1; commit", "error: read-only connection: statement 2 ended the transaction; transaction control is not allowed here", "1", dflt},
      {TxMode::ReadOnlyKeep, "select pg_terminate_backend(1)", "error: read-only: function pg_terminate_backend is not allowed", "1", dflt},
  };
  for (const auto& c : cases) {
    auto conn = db.Connect();
    FunctionCatalog functions;
    EXPECT_EQ(RunIn(*conn, c.sql, c.mode, &functions), c.answer) << c.sql;
    EXPECT_EQ(Scalar(db.conn(), "select count(*) from t"), c.rowsAfter) << c.sql;
    if (c.pathAfter.empty()) {
      // Given up: nothing more runs on the connection.
      EXPECT_TRUE(ConnUnusable(*conn)) << c.sql;
      continue;
    }
    EXPECT_EQ(PQtransactionStatus(*conn), PQTRANS_IDLE) << c.sql;
    EXPECT_EQ(Scalar(*conn, "show search_path"), c.pathAfter) << c.sql;
  }
}

}  // namespace
}  // namespace quelt::db
