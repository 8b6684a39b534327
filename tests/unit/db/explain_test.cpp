#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/catalog/explain.h"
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
    return ExplainInRolledBackTx(base::Context(), conn_.get(), prefix + sql, GetParam());
  }
  std::unique_ptr<TempDatabase> db_;
  PgConn conn_;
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
  EXPECT_EQ(PQtransactionStatus(conn_.get()), PQTRANS_IDLE);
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
  EXPECT_EQ(PQtransactionStatus(conn_.get()), PQTRANS_IDLE);
  std::vector<PgResult> none;
  EXPECT_EQ(PlanText(none).error().Message(), "no plan returned; EXPLAIN works on a single statement");
  EXPECT_EQ(PlanJSON(none).error().Message(), "no plan returned; EXPLAIN works on a single statement");
}

INSTANTIATE_TEST_SUITE_P(Engine, ExplainDb, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ReadOnly" : "Writable"; });

}  // namespace
}  // namespace quelt::db
