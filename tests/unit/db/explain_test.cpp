#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/catalog/explain_conn.h"
#include "oneshot_fixture.h"

namespace quelt::db {
namespace {

using testing::MustExec;
using testing::Scalar;
using testing::TempDatabase;

class ExplainDb : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    QUELT_REQUIRE_PG();
    db_ = std::make_unique<TempDatabase>();
    MustExec(db_->conn(), "create table t (id int primary key, v text)");
    // The engine's read-only connections start with read-only transactions.
    conn_ = GetParam() ? db_->Connect({{"options", "-c default_transaction_read_only=on"}})
                       : db_->Connect();
  }
  base::Result<std::vector<PgResult>> Explain(const std::string& prefix, const std::string& sql) {
    return ExplainInRolledBackTx(base::Context(), *conn_, prefix + sql, GetParam());
  }
  std::unique_ptr<TempDatabase> db_;
  std::unique_ptr<pg::Conn> conn_;
};

TEST_P(ExplainDb, PlansSelectAsTextAndJSON) {
  auto text = Explain(kExplainTextPrefix, "select * from t where id = 1;");
  ASSERT_TRUE(text) << text.error().Message();
  auto plan = PlanText(*text);
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_NE(plan->find("actual time="), std::string::npos) << *plan;
  EXPECT_EQ(plan->back(), '\n');

  auto js = Explain(kExplainJSONPrefix, "select 1");
  ASSERT_TRUE(js) << js.error().Message();
  auto json = PlanJSON(*js);
  ASSERT_TRUE(json) << json.error().Message();
  auto v = boost::json::parse(*json);
  ASSERT_TRUE(v.is_array());
  EXPECT_TRUE(v.as_array().at(0).as_object().contains("Plan"));
  EXPECT_EQ(PQtransactionStatus(*conn_), PQTRANS_IDLE);
}

TEST_P(ExplainDb, StatementsAfterTheExplainNeverRun) {
  for (const std::string sql : {
           "select 1; commit; create table escaped_a ()",
           "select 1; rollback; create table escaped_b ()",
           "select 1;\ncommit;\ninsert into t values (1, 'x')",
       }) {
    auto r = Explain(kExplainTextPrefix, sql);
    ASSERT_FALSE(r) << sql;
    // Read-only, the guard refuses the text before anything is sent.
    if (GetParam())
      EXPECT_TRUE(r.error().Message().starts_with("read-only: ")) << r.error().Message();
    else
      EXPECT_NE(r.error().Message().find("42601"), std::string::npos) << r.error().Message();
  }
  EXPECT_EQ(Scalar(db_->conn(), "select to_regclass('escaped_a')::text"), "<null>");
  EXPECT_EQ(Scalar(db_->conn(), "select to_regclass('escaped_b')::text"), "<null>");
  EXPECT_EQ(Scalar(db_->conn(), "select count(*) from t"), "0");
}

TEST_P(ExplainDb, AnalyzedWritesAreRolledBack) {
  auto r = Explain(kExplainTextPrefix, "insert into t values (1, 'x')");
  if (GetParam()) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "read-only: INSERT is not allowed");
  } else {
    ASSERT_TRUE(r) << r.error().Message();
    auto plan = PlanText(*r);
    ASSERT_TRUE(plan);
    EXPECT_NE(plan->find("Insert on t"), std::string::npos) << *plan;
    EXPECT_NE(plan->find("actual"), std::string::npos) << *plan;
  }
  EXPECT_EQ(Scalar(db_->conn(), "select count(*) from t"), "0");
}

TEST_P(ExplainDb, ErrorsComeBackWithoutPlan) {
  auto r = Explain(kExplainTextPrefix, "selec 1");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("syntax error"), std::string::npos) << r.error().Message();
  EXPECT_EQ(PQtransactionStatus(*conn_), PQTRANS_IDLE);
  std::vector<PgResult> none;
  EXPECT_EQ(PlanText(none).error().Message(), "no plan returned; EXPLAIN works on a single statement");
  EXPECT_EQ(PlanJSON(none).error().Message(), "no plan returned; EXPLAIN works on a single statement");
}

// A statement whose effects outlast the rollback (a sequence moved, here
// directly and through a column's default) is planned and not run, and
// says why; what the rollback undoes runs under ANALYZE. Read-only, the
// read-only judgement refuses it before anything runs.
TEST_P(ExplainDb, EffectsARollbackKeepsAreOnlyPlanned) {
  MustExec(db_->conn(), "create sequence s; select setval('s', 42);"
                        "create table serial_t (id serial primary key, v text);"
                        "create table ident_t (id int generated always as identity, v text)");
  struct Case {
    const char* setup;  // run first, when not empty
    const char* sql;
    const char* notRun;  // empty: analysed
  };
  const Case cases[] = {
      {"", "select nextval('s')", "function nextval"},
      {"", "select id, nextval('s') from t", "function nextval"},
      {"", "insert into serial_t (v) values ('x')", "function nextval"},
      // An identity column's next value is no call in the tree, but moves
      // its sequence as nextval does.
      {"", "insert into ident_t (v) values ('x')", "function nextval"},
      {"", "insert into ident_t (v) select v from t", "function nextval"},
      {"", "insert into t values (1, 'x')", ""},
      {"", "select * from t", ""},
      // A trigger's function is not in the plan: a write is not run while
      // the database has one; a read still is.
      {"create function trig_f() returns trigger language plpgsql as "
       "$$ begin perform nextval('s'); return new; end $$;"
       "create trigger trig before insert on t for each row execute function trig_f()",
       "insert into t values (1, 'x')", "triggers or rules"},
      {"", "select * from t", ""},
  };
  for (const auto& c : cases) {
    if (*c.setup) MustExec(db_->conn(), c.setup);
    for (bool json : {false, true}) {
      auto r = ExplainSafely(base::Context(), *conn_, c.sql, json, GetParam());
      EXPECT_EQ(Scalar(db_->conn(), "select last_value from s"), "42") << c.sql;
      EXPECT_EQ(Scalar(db_->conn(), "select is_called::text from ident_t_id_seq"), "false") << c.sql;
      EXPECT_EQ(Scalar(db_->conn(), "select count(*) from t"), "0") << c.sql;
      EXPECT_EQ(PQtransactionStatus(*conn_), PQTRANS_IDLE) << c.sql;
      if (GetParam()) {
        // The read-only road judges what it may run: a read runs, anything else is refused.
        if (std::string_view(c.sql).starts_with("select * ")) {
          ASSERT_TRUE(r) << c.sql << ": " << r.error().Message();
        } else {
          EXPECT_FALSE(r) << c.sql;
        }
        continue;
      }
      ASSERT_TRUE(r) << c.sql << ": " << r.error().Message();
      auto text = json ? PlanJSON(r->results) : PlanText(r->results);
      ASSERT_TRUE(text) << c.sql;
      if (*c.notRun) {
        ASSERT_TRUE(r->notRun) << c.sql;
        EXPECT_NE(r->notRun->find(c.notRun), std::string::npos) << c.sql << ": " << *r->notRun;
        EXPECT_EQ(text->find(json ? "Actual" : "actual"), std::string::npos) << c.sql << ": " << *text;
      } else {
        EXPECT_FALSE(r->notRun) << c.sql << ": " << r->notRun.value_or("");
        EXPECT_NE(text->find(json ? "Actual" : "actual"), std::string::npos) << c.sql << ": " << *text;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engine, ExplainDb, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ReadOnly" : "Writable"; });

}  // namespace
}  // namespace quelt::db
