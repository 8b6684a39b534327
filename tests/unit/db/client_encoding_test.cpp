// Values stay exact whatever a text does to client_encoding: Quelt's
// connections read and write UTF-8, so a statement that would switch the
// encoding is refused before anything runs, a switch made otherwise is
// undone after the run (whose results are then not offered for editing),
// and no result read under another encoding is offered for editing.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/exec/query_conn.h"
#include "db/exec/stream.h"
#include "db/session/engine.h"
#include "db/sql/plan.h"
#include "oneshot_fixture.h"

namespace quelt::db {
namespace {

using testing::MustExec;
using testing::Scalar;
using testing::TempDatabase;

TEST(ClientEncodingChange, WhatSwitchesTheEncoding) {
  struct Case {
    const char* sql;
    std::optional<std::string> want;
  } cases[] = {
      {"set client_encoding = 'LATIN1'", "LATIN1"},
      {"SET CLIENT_ENCODING TO win1252", "win1252"},
      {"set local client_encoding = 'WIN1252'", "WIN1252"},
      {"set session client_encoding to 'sql_ascii'", "sql_ascii"},
      {"set names 'LATIN1'", "LATIN1"},
      {"set U&\"client_encoding\" = 'LATIN1'", "LATIN1"},
      {"select pg_catalog.set_config('client_encoding', 'LATIN1', false)", "LATIN1"},
      {"select 1 from t where set_config(new_value => 'WIN1252', setting_name => 'Client_Encoding', is_local => true) "
       "is not null",
       "WIN1252"},
      {"select set_config('client_encoding', lower('LATIN1'), false)", "a value computed at run time"},
      // UTF8 by any of its names, and the connection's own value.
      {"set client_encoding = 'utf-8'", std::nullopt},
      {"set client_encoding = unicode", std::nullopt},
      {"set names 'UTF8'", std::nullopt},
      {"set client_encoding to default", std::nullopt},
      {"reset client_encoding", std::nullopt},
      {"reset all", std::nullopt},
      {"select set_config('client_encoding', 'UTF8', false)", std::nullopt},
      // Other settings, and a name computed at run time (undone after the run).
      {"set datestyle = 'German'", std::nullopt},
      {"select set_config('client_' || 'encoding', 'LATIN1', false)", std::nullopt},
      {"select 'client_encoding', 'names'", std::nullopt},
  };
  for (const auto& c : cases) {
    sql::Plan plan = sql::PlanText(c.sql, sql::PlanOptions{.readOnly = false});
    ASSERT_TRUE(plan.Parsed()) << c.sql;
    ASSERT_EQ(plan.statements.size(), 1u) << c.sql;
    EXPECT_EQ(plan.statements[0].clientEncoding, c.want) << c.sql;
  }
}

class ClientEncodingDb : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    QUELT_REQUIRE_PG();
    db_ = std::make_unique<TempDatabase>();
    MustExec(db_->conn(), "create table t (id int primary key, name text);"
                          "insert into t values (1, 'café'), (2, 'x');"
                          "create table k (name text primary key, n int);"
                          "insert into k values ('é', 1), ('e', 2)");
    auto s = engine_.CreateSession(base::Context(), "tab", "encoding-test", db_->Connection());
    ASSERT_TRUE(s) << s.error().Message();
    session_ = s->session;
  }
  void TearDown() override {
    if (session_) engine_.CloseSession(session_->ID);
  }

  struct Outcome {
    base::Status status;
    std::vector<std::string> values;  // the first column of every row, in order
    std::vector<std::string> errors;
    int editable = 0;
  };
  Outcome Run(const std::string& sql) {
    Outcome out;
    auto r = StreamQuery(
        *session_, base::Context(), sql,
        [&](const Event& e) -> base::Status {
          auto j = ToJSON(e);
          const auto& type = j.at("type").as_string();
          if (type == "rows")
            for (const auto& row : j.at("rows").as_array())
              out.values.emplace_back(row.as_array()[0].is_null() ? "<null>" : row.as_array()[0].as_string().c_str());
          if (type == "error") out.errors.emplace_back(j.at("message").as_string().c_str());
          if (type == "editable") out.editable++;
          return {};
        },
        0, SpoolCaps{});
    out.status = std::move(r.status);
    return out;
  }
  std::string ClientEncoding() {
    auto r = Run("show client_encoding");
    return r.values.empty() ? "<none>" : r.values[0];
  }

  Engine engine_;
  std::unique_ptr<TempDatabase> db_;
  std::shared_ptr<Session> session_;
};

TEST_P(ClientEncodingDb, ASetIsRefusedAndValuesAndEditsStayExact) {
  const std::string enc = GetParam();
  for (const std::string& set : {"set client_encoding = '" + enc + "'", "set names '" + enc + "'",
                                 "select 1; select set_config('client_encoding', '" + enc + "', false)"}) {
    SCOPED_TRACE(set);
    auto r = Run(set + "; select name from t order by id");
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0], "client_encoding stays UTF8 on this connection: Quelt reads and writes every value as "
                           "UTF-8, so setting it to \"" + enc + "\" is refused");
    EXPECT_TRUE(r.values.empty());  // nothing ran
    EXPECT_EQ(ClientEncoding(), "UTF8");
  }
  auto r = Run("select name, id from t order by id");
  EXPECT_EQ(r.values, (std::vector<std::string>{"café", "x"}));
  EXPECT_EQ(r.editable, 1);
  auto up = session_->Mutate(base::Context(), "public", "t", "update", {{"name", "résumé"}}, {{"id", "2"}}, "", {});
  ASSERT_TRUE(up) << up.error().Message();
  auto key = session_->Mutate(base::Context(), "public", "k", "update", {{"n", "10"}}, {{"name", "é"}}, "", {});
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(*key, 1);
  EXPECT_EQ(Scalar(db_->conn(), "select string_agg(name, ',' order by id) from t"), "café,résumé");
  EXPECT_EQ(Scalar(db_->conn(), "select n from k where name = 'é'"), "10");
}

// A switch the text makes where no statement shows it (a name computed at
// run time) fails the run, offers none of its results for editing and is
// undone; in a failed transaction, as soon as the transaction goes on
// (ROLLBACK TO SAVEPOINT).
TEST_P(ClientEncodingDb, ASwitchMadeAtRunTimeIsUndoneAndNothingIsEdited) {
  const std::string enc = GetParam();
  const std::string sw = "select set_config('client_' || 'encoding', '" + enc + "', false)";
  const std::string want = "the run switched client_encoding to " + enc +
                           ": Quelt reads and writes every value as UTF-8, so its results may not be exact; "
                           "client_encoding is UTF8 again";
  auto r = Run(sw + "; select name, id from t order by id");
  EXPECT_FALSE(r.status);
  ASSERT_FALSE(r.errors.empty());
  EXPECT_EQ(r.errors.back(), want);
  EXPECT_EQ(r.editable, 0);
  EXPECT_EQ(ClientEncoding(), "UTF8");
  r = Run("select name, id from t order by id");
  EXPECT_EQ(r.values, (std::vector<std::string>{"café", "x"}));
  EXPECT_EQ(r.editable, 1);

  // A failed transaction takes no SET: the encoding holds until it goes on.
  r = Run("begin; " + sw + "; savepoint s; select 1/0");
  ASSERT_EQ(r.errors.size(), 2u);
  EXPECT_NE(r.errors[0].find("division by zero"), std::string::npos) << r.errors[0];
  EXPECT_EQ(r.errors[1], "the run switched client_encoding to " + enc +
                             ": Quelt reads and writes every value as UTF-8, so its results may not be exact; "
                             "it stays so until the transaction ends");
  r = Run("rollback to savepoint s; select name, id from t order by id");
  EXPECT_FALSE(r.status);
  ASSERT_FALSE(r.errors.empty());
  EXPECT_EQ(r.errors.back(), want);
  EXPECT_EQ(r.editable, 0);
  EXPECT_EQ(ClientEncoding(), "UTF8");
  auto up = session_->Mutate(base::Context(), "public", "t", "update", {{"name", "résumé"}}, {{"id", "2"}}, "", {});
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_TRUE(Run("commit").status);
  EXPECT_EQ(ClientEncoding(), "UTF8");
  EXPECT_EQ(Scalar(db_->conn(), "select string_agg(name, ',' order by id) from t"), "café,résumé");
}

// A one-shot query (an agent's run_query) is refused the same way and
// fails when the switch is made at run time: it never returns bent values.
TEST_P(ClientEncodingDb, AOneShotQueryNeverReturnsBentValues) {
  const std::string enc = GetParam();
  auto c = db_->Connect();
  auto r = QueryOnConn(base::Context(), *c, "set client_encoding = '" + enc + "'; select name from t", 0, false);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("setting it to \"" + enc + "\" is refused"), std::string::npos)
      << r.error().Message();
  r = QueryOnConn(base::Context(), *c,
                  "select set_config('client_' || 'encoding', '" + enc + "', false); select name from t", 0, false);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("the run switched client_encoding to " + enc), std::string::npos)
      << r.error().Message();
  r = QueryOnConn(base::Context(), *c, "select name from t order by id", 0, false);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->statements.size(), 1u);
  EXPECT_EQ(r->statements[0].rows.at(0).at(0), std::optional<std::string>("café"));
}

INSTANTIATE_TEST_SUITE_P(Encodings, ClientEncodingDb, ::testing::Values("LATIN1", "WIN1252"));

}  // namespace
}  // namespace quelt::db
