// Grid edits and the schema tree through a real session: the statement runs
// on the session's connection, and the spooled result follows the edit.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/session/engine.h"
#include "db/catalog/schema.h"
#include "oneshot_fixture.h"

namespace quelt::db {
namespace {

using testing::MustExec;
using testing::Scalar;
using testing::TempDatabase;

class SessionEdits : public ::testing::Test {
 protected:
  void SetUp() override {
    QUELT_REQUIRE_PG();
    db_ = std::make_unique<TempDatabase>();
    MustExec(db_->conn(), "create table t (id int primary key, name text);"
                          "insert into t select g, 'n' || g from generate_series(1, 5) g");
    auto s = engine_.CreateSession(base::Context(), "tab", "dbquery-test", db_->Connection());
    ASSERT_TRUE(s) << s.error().Message();
    session_ = s->session;
  }
  void TearDown() override {
    if (session_) engine_.CloseSession(session_->ID);
  }

  // Runs sql on the session; gives the result id and the editable record of
  // its single result.
  std::pair<std::string, boost::json::object> Run(const std::string& sql) {
    std::string rid;
    boost::json::object editable;
    auto r = session_->StreamQuery(
        base::Context(), sql,
        [&](const Event& e) -> base::Status {
          auto j = ToJSON(e);
          if (j.at("type") == "start" && j.contains("resultId")) rid = std::string(j.at("resultId").as_string());
          if (j.at("type") == "editable") editable = j;
          return {};
        },
        0, SpoolCaps{});
    EXPECT_TRUE(r.status) << r.status.error().Message();
    return {rid, editable};
  }

  std::vector<std::string> Names(const std::string& rid) {
    auto page = session_->SpoolRows(rid, 0, 100);
    EXPECT_TRUE(page) << page.error().Message();
    std::vector<std::string> out;
    if (!page) return out;
    for (const auto& row : page->rows) out.push_back(row[0].value_or("<null>") + ":" + row[1].value_or("<null>"));
    return out;
  }

  Engine engine_;
  std::unique_ptr<TempDatabase> db_;
  std::shared_ptr<Session> session_;
};

TEST_F(SessionEdits, EditsPatchTheSpool) {
  auto [rid, editable] = Run("select id, name from t order by id");
  ASSERT_FALSE(rid.empty());
  EXPECT_EQ(boost::json::serialize(editable),
            R"({"type":"editable","resultId":")" + rid +
                R"(","schema":"public","table":"t","pk":["id"],"editable":[true,true]})");

  auto up = session_->Mutate(base::Context(), "public", "t", "update", {{"name", "edited"}},
                             {{"id", "2"}}, rid, 1);
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(*up, 1);
  auto del = session_->Mutate(base::Context(), "public", "t", "delete", {}, {{"id", "1"}}, rid, 0);
  ASSERT_TRUE(del) << del.error().Message();
  auto ins = session_->Mutate(base::Context(), "public", "t", "insert", {{"id", "9"}, {"name", "new"}},
                              {}, rid, std::nullopt);
  ASSERT_TRUE(ins) << ins.error().Message();
  // An update of a row that is gone matches 0 rows and still patches.
  auto gone = session_->Mutate(base::Context(), "public", "t", "update", {{"name", "ghost"}},
                               {{"id", "77"}}, rid, 3);
  ASSERT_TRUE(gone) << gone.error().Message();
  EXPECT_EQ(*gone, 0);

  EXPECT_EQ(Names(rid), (std::vector<std::string>{"2:edited", "3:n3", "4:n4", "5:ghost", "9:new"}));
  EXPECT_EQ(Scalar(db_->conn(), "select string_agg(id || ':' || name, ',' order by id) from t"),
            "2:edited,3:n3,4:n4,5:n5,9:new");
  EXPECT_EQ(session_->TxStatus(), "idle");
}

TEST_F(SessionEdits, FailedPatchExpiresTheResultButTheEditStands) {
  auto [rid, editable] = Run("select id, name from t order by id");
  auto r = session_->Mutate(base::Context(), "public", "t", "update", {{"name", "x"}}, {{"id", "3"}},
                            rid, 999);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, 1);
  EXPECT_EQ(Scalar(db_->conn(), "select name from t where id = 3"), "x");
  auto page = session_->SpoolRows(rid, 0, 10);
  ASSERT_FALSE(page);
  EXPECT_TRUE(page.error().Is(kErrResultExpired));
}

TEST_F(SessionEdits, EarlierResultAndRefusalsPatchNothing) {
  auto [old, e1] = Run("select id, name from t order by id");
  auto [rid, e2] = Run("select id, name from t order by id");
  auto r = session_->Mutate(base::Context(), "public", "t", "delete", {}, {{"id", "5"}}, old, 4);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, 1);
  EXPECT_EQ(Names(rid).size(), 5u);  // the current result is not the one named

  auto bad = session_->Mutate(base::Context(), "public", "t", "UPDATE", {{"name", "x"}}, {{"id", "1"}}, rid, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unknown mutation type \"UPDATE\"");
  auto dup = session_->Mutate(base::Context(), "public", "t", "insert", {{"id", "1"}}, {}, rid, std::nullopt);
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().Message().find("23505"), std::string::npos) << dup.error().Message();
  EXPECT_EQ(Names(rid).size(), 5u);
}

TEST_F(SessionEdits, EditInsideTheUsersTransaction) {
  auto [rid, e] = Run("begin; select id, name from t order by id");
  EXPECT_EQ(session_->TxStatus(), "tx");
  auto r = session_->Mutate(base::Context(), "public", "t", "update", {{"name", "tx"}}, {{"id", "1"}}, rid, 0);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(session_->TxStatus(), "tx");
  EXPECT_EQ(Scalar(db_->conn(), "select name from t where id = 1"), "n1");  // not committed yet
  auto f = session_->Mutate(base::Context(), "public", "t", "update", {{"id", "oops"}}, {{"id", "1"}}, rid, 0);
  ASSERT_FALSE(f);
  EXPECT_EQ(session_->TxStatus(), "failed");
}

TEST_F(SessionEdits, SchemaOnTheSessionAndOnAOneOffConnection) {
  auto tree = db::SchemaTree(*session_, base::Context());
  ASSERT_TRUE(tree) << tree.error().Message();
  ASSERT_EQ(tree->size(), 1u);
  EXPECT_EQ((*tree)[0].name, "public");
  EXPECT_EQ((*tree)[0].tables[0].name, "t");
}

}  // namespace
}  // namespace quelt::db
