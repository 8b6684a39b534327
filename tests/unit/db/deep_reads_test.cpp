// Deep and long texts on every read-only road a text takes to the server: a
// tab's stream, a one-shot query (MCP's run_query), EXPLAIN ANALYZE as text
// (MCP's explain_query) and as JSON (the assistant's explain). Reads as
// deep as PostgreSQL itself runs at its default settings pass everywhere;
// texts beyond what the judgement takes are refused with the same message
// everywhere.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/exec/stream.h"
#include "db/catalog/explain.h"
#include "db/exec/query.h"
#include "db/session/engine.h"
#include "db/session/session.h"
#include "db_fixture.h"
#include "oneshot_fixture.h"
#include "support/support.h"

namespace quelt::db {
namespace {

using quelt::testing::Nest;
using testing::MustExec;
using testing::Recorder;
using testing::TempDatabase;

// n copies of unit joined by sep.
std::string Joined(const std::string& unit, const std::string& sep, size_t n) {
  std::string out;
  out.reserve((unit.size() + sep.size()) * n);
  for (size_t i = 0; i < n; i++) {
    if (i > 0) out += sep;
    out += unit;
  }
  return out;
}

struct Road {
  std::string name;
  // The run's error, "" when it ran.
  std::function<std::string(const std::string&)> run;
};

// Each road is a test of its own (the param), so the roads run side by side.
class DeepReads : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!quelt::testing::HavePg()) GTEST_SKIP() << "no test cluster (run ./scripts/test)";
    db_ = std::make_unique<TempDatabase>();
    MustExec(db_->conn(), "create table t (id int primary key); insert into t values (1)");
    conn_ = db_->Connection();
    conn_.ReadOnly = true;
    auto s = engine_.CreateSession(base::Context(), "tab", "ro", conn_);
    ASSERT_TRUE(s) << s.error().Message();
    tab_ = s->session;
  }

  // The road this test takes.
  Road Taken() {
    for (auto& r : Roads())
      if (r.name == GetParam()) return r;
    ADD_FAILURE() << "no road " << GetParam();
    return {};
  }

  std::vector<Road> Roads() {
    return {
        {"tab",
         [&](const std::string& sql) -> std::string {
           Recorder rec;
           auto r = quelt::db::StreamQuery(*tab_, base::Context(), sql, rec.Emit(), 0, SpoolCaps{0, 0, 0, tmp_.path()});
           if (!r.status) return r.status.error().Message();
           auto errs = rec.OfType("error");
           return errs.empty() ? "" : std::string(errs[0].at("message").as_string());
         }},
        {"one-shot",
         [&](const std::string& sql) -> std::string {
           auto r = quelt::db::Query(engine_, base::Context(), sql, 10, conn_);
           return r ? "" : r.error().Message();
         }},
        {"explain as text",
         [&](const std::string& sql) -> std::string {
           auto r = ExplainAnalyze(engine_, base::Context(), sql, conn_);
           return r ? "" : r.error().Message();
         }},
        {"explain as JSON",
         [&](const std::string& sql) -> std::string {
           auto r = ExplainJSON(engine_, base::Context(), sql, conn_);
           return r ? "" : r.error().Message();
         }},
    };
  }

  std::unique_ptr<TempDatabase> db_;
  Engine engine_;
  config::Connection conn_;
  std::shared_ptr<Session> tab_;
  quelt::testing::TempDir tmp_;
};

// What PostgreSQL 15 runs at its default max_stack_depth (2 MB) it runs
// through a read-only road too: it refuses a UNION ALL of some 7,270 such
// terms, 2,110 nested scalar subqueries, 1,660 nested subqueries in FROM
// and 1,100 nested IN subqueries.
std::vector<std::pair<std::string, std::string>> OrdinaryDeepReads() {
  return {
      {"5,000-term UNION ALL", Joined("select id from t where id = 1", " union all ", 5000)},
      {"1,000 nested scalar subqueries", Nest("select ", "(select ", 1000, "id from t", ")")},
      {"1,000 nested subqueries in FROM", Nest("select id from ", "(select id from ", 1000, "t", ") s")},
      {"500 nested IN subqueries", Nest("select id from t where id in ", "(select id from t where id in ", 500, "(1)", ")")},
      {"1,000-term ||", Nest("select 'a'", "||'a'", 999) + " from t"},
      {"IN list of 50,000 values", "select id from t where id in (" + Joined("1", ", ", 50000) + ")"},
  };
}

TEST_P(DeepReads, OrdinaryDeepReadsRun) {
  auto road = Taken();
  for (const auto& [name, sql] : OrdinaryDeepReads()) EXPECT_EQ(road.run(sql), "") << road.name << ": " << name;
}

// A database with a domain CHECK of its own takes the careful road for
// every statement's constants: deep texts still run there.
TEST_P(DeepReads, OrdinaryDeepReadsRunWhereADomainHasACheck) {
  MustExec(db_->conn(), "create domain checked as int check (value > 0)");
  auto road = Taken();
  const auto texts = OrdinaryDeepReads();
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(road.run(texts[i].second), "") << road.name << ", checked: " << texts[i].first;
}

// Beyond what the judgement takes, every road refuses with the same
// message, and the statements before a statement too large are not the
// cause.
TEST_P(DeepReads, TooDeepOrTooLargeIsRefusedAlike) {
  const std::vector<std::pair<std::string, std::string>> texts = {
      {Joined("select id from t where id = 1", " union all ", 12000),
       "read-only: cannot check this statement: nested too deeply"},
      {Nest("select id from t where id in ", "(select id from t where id in ", 5000, "(1)", ")"),
       "read-only: cannot check this statement: nested too deeply"},
      {"select id from t where id in (" + Joined("1", ", ", 250000) + ")",
       "read-only: cannot check this statement: too large (more than 400000 tokens)"},
  };
  auto road = Taken();
  for (const auto& [sql, refusal] : texts) EXPECT_EQ(road.run(sql), refusal) << road.name << ": " << sql.substr(0, 60);
  // A text of more statements than are judged is refused before the rest
  // is parsed, whatever comes after them.
  const std::string many = Joined("select 1", ";", 100001) + "; select (";
  EXPECT_EQ(road.run(many), "read-only: cannot check this statement: the text holds more than 100000 statements")
      << road.name;
}

INSTANTIATE_TEST_SUITE_P(EveryRoad, DeepReads,
                         ::testing::Values("tab", "one-shot", "explain as text", "explain as JSON"),
                         [](const auto& info) {
                           std::string n;
                           for (char c : std::string(info.param))
                             if (c != ' ' && c != '-') n += c;
                           return n;
                         });

}  // namespace
}  // namespace quelt::db
