/*
 * Sends SQL texts through QueryOnConn to a real server and checks the returned statements: kept
 * rows, row counts, command tags, error messages and the JSON built from them. The fixture makes a
 * fresh database with two small tables for each test, and its bool parameter selects both the kind
 * of connection and the readOnly argument. Texts that write are kept in a separate test without
 * the parameter.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/exec/query_conn.h"
#include "oneshot_fixture.h"

namespace quelt::db {
namespace {

using testing::MustExec;
using testing::Scalar;
using testing::TempDatabase;

// The one-shot query behaves the same on a writable engine (the whole text
// in one simple-query request) and on a read-only one (statement by
// statement inside a read-only transaction), as far as reads go.
class QueryDb : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    QUELT_REQUIRE_PG();
    db_ = std::make_unique<TempDatabase>();
    MustExec(db_->conn(),
             "create table t (id int primary key, name text, n int);"
             "insert into t values (1, 'one', 10), (2, '', null);"
             "create table u (id int primary key);");
    // The tables are made through the database's own connection, so the tested one can start with
    // read-only transactions as its default.
    conn_ = GetParam() ? db_->Connect({{"options", "-c default_transaction_read_only=on"}})
                       : db_->Connect();
  }
  base::Result<Result> Query(const std::string& sql, int cap = 0) {
    return QueryOnConn(base::Context(), *conn_, sql, cap, GetParam());
  }
  // conn_ is declared after db_ and so destroyed before it: the connection is closed when the
  // database object goes away.
  std::unique_ptr<TempDatabase> db_;
  std::unique_ptr<pg::Conn> conn_;
};

TEST_P(QueryDb, RowCapKeepsCountsAndTruncates) {
  struct Case {
    std::string sql;
    int cap;
    std::vector<size_t> kept;
    std::vector<int64_t> affected;
    std::vector<bool> truncated;
  };
  // A cap of 0 or below means 500. Exactly 500 rows are not truncated; 600 keep 500 and still
  // report 600. The cap applies to each statement separately: with 2, the statement giving 5 rows
  // keeps 2, and the later ones keep their 0 and 1.
  const std::vector<Case> cases = {
      {"select g from generate_series(1, 600) g", 0, {500}, {600}, {true}},
      {"select g from generate_series(1, 500) g", -3, {500}, {500}, {false}},
      {"select g from generate_series(1, 5) g; select 1 where false; select 'x', 'y'", 2,
       {2, 0, 1}, {5, 0, 1}, {true, false, false}},
  };
  for (const auto& c : cases) {
    auto r = Query(c.sql, c.cap);
    ASSERT_TRUE(r) << c.sql << ": " << r.error().Message();
    ASSERT_EQ(r->statements.size(), c.kept.size()) << c.sql;
    for (size_t i = 0; i < c.kept.size(); ++i) {
      const Statement& st = r->statements[i];
      EXPECT_EQ(st.rows.size(), c.kept[i]) << c.sql << " #" << i;
      EXPECT_EQ(st.rowsAffected, c.affected[i]) << c.sql << " #" << i;
      EXPECT_EQ(st.truncated, c.truncated[i]) << c.sql << " #" << i;
      // The command tag carries the full count, not the number of rows kept.
      EXPECT_EQ(st.command, "SELECT " + std::to_string(c.affected[i])) << c.sql;
    }
  }
}

TEST_P(QueryDb, AnyFailingStatementFailsTheWholeCall) {
  // The second text fails in the middle of its result: g = 1 and g = 2 give rows, then 3 - g is 0.
  for (const std::string sql : {
           "select 1; select 1 / 0",
           "select 1 / (3 - g) from generate_series(1, 5) g",
           "select 1; select * from missing_table",
           "selec 1",
       }) {
    auto r = Query(sql);
    ASSERT_FALSE(r) << sql;
    // Read-only, a text the parser rejects is refused before it is sent.
    const bool unparsed = GetParam() && sql == "selec 1";
    // rfind with position 0 tests for a prefix, since a match can start nowhere but at the
    // beginning.
    EXPECT_NE(r.error().Message().rfind(unparsed ? "read-only: cannot check this statement: " : "ERROR: ", 0),
              std::string::npos)
        << r.error().Message();
  }
  auto r = Query("select 1; select 1 / 0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "ERROR: division by zero (SQLSTATE 22012)");
}

TEST_P(QueryDb, ResultJSONWithEditableColumns) {
  auto r = Query("select id, name, n + 1 as n1 from t order by id; select 1 as one");
  ASSERT_TRUE(r) << r.error().Message();
  // Replaces the measured time, so that the whole JSON text can be compared.
  r->durationMs = 7;
  // n1 is an expression and has no editable key, and the second statement reads no table, so
  // schema, table and pk are absent there. An empty string stays "" while NULL becomes null.
  EXPECT_EQ(boost::json::serialize(ResultToJSON(*r)),
            R"j({"statements":[{"columns":[{"name":"id","type":"int4","editable":true},)j"
            R"j({"name":"name","type":"text","editable":true},{"name":"n1","type":"int4"}],)j"
            R"j("rows":[["1","one","11"],["2","",null]],"command":"SELECT 2","rowsAffected":2,)j"
            R"j("truncated":false,"schema":"public","table":"t","pk":["id"]},)j"
            R"j({"columns":[{"name":"one","type":"int4"}],"rows":[["1"]],"command":"SELECT 1",)j"
            R"j("rowsAffected":1,"truncated":false}],"durationMs":7})j");
}

TEST_P(QueryDb, EmptyTextGivesNoStatements) {
  auto r = Query("  -- nothing here\n");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->statements.empty());
}

TEST(QueryWritable, CommandsWithoutColumns) {
  QUELT_REQUIRE_PG();
  TempDatabase db;
  auto conn = db.Connect();
  auto r = QueryOnConn(base::Context(), *conn,
                       "create table k (a int); insert into k select generate_series(1, 5); "
                       "update k set a = a where a < 3",
                       0, false);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->statements.size(), 3u);
  EXPECT_EQ(boost::json::serialize(StatementToJSON(r->statements[0])),
            R"({"columns":[],"rows":[],"command":"CREATE TABLE","rowsAffected":0,"truncated":false})");
  EXPECT_EQ(r->statements[1].command, "INSERT 0 5");
  EXPECT_EQ(r->statements[1].rowsAffected, 5);
  // Of the values 1 to 5, a < 3 matches two.
  EXPECT_EQ(r->statements[2].rowsAffected, 2);

  // COPY has no data channel here: refused, and the connection is not stuck.
  auto copyIn = QueryOnConn(base::Context(), *conn, "copy k from stdin", 0, false);
  ASSERT_FALSE(copyIn);
  EXPECT_NE(copyIn.error().Message().find("not supported"), std::string::npos) << copyIn.error().Message();
  // Runs on the connection that just refused the COPY; the count of 5 also shows that no row came
  // in.
  auto after = QueryOnConn(base::Context(), *conn, "select count(*) from k", 0, false);
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(*after->statements[0].rows[0][0], "5");
}

INSTANTIATE_TEST_SUITE_P(Engine, QueryDb, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ReadOnly" : "Writable"; });

}  // namespace
}  // namespace quelt::db
