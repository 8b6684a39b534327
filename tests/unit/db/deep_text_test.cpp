// Texts nested far beyond any real query, through every caller of the
// parser: the read-only guard refuses them, the COPY fast path declines
// them and the import's checks judge them, none of them crashing; a long
// chain of operators still passes.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/dump/import.h"
#include "db/pg/splitsql.h"
#include "db/session/copyrows.h"
#include "db/exec/readonly/guard_functions.h"
#include "db/exec/readonly/sqlguard.h"
#include "oneshot_fixture.h"
#include "support/support.h"

namespace quelt::db {
namespace {

using quelt::testing::Nest;

struct Case {
  std::string name;
  std::string select;  // a SELECT with a FROM clause
  bool deep;
};

std::vector<Case> Cases() {
  return {
      {"70,000-term +", Nest("select 1", "+1", 70000) + " from t", true},
      {"300,000-term +", Nest("select 1", "+1", 300000) + " from t", true},
      {"parentheses", Nest("select ", "(", 100000, "1", ")") + " from t", true},
      {"not", Nest("select ", "not ", 50000, "true") + " from t", true},
      {"casts", Nest("select 1", "::int", 50000) + " from t", true},
      {"subscripts", Nest("select v", "[1]", 50000) + " from t", true},
      {"case", Nest("select ", "case when true then ", 20000, "1", " end") + " from t", true},
      {"1,000-term ||", Nest("select 'a'", "||'a'", 999) + " from t", false},
      {"real query",
       "with r as (select id, v from t where id in (select id from t where v like 'a%' or (id > 1 and not v is null)))"
       " select r.id, coalesce(r.v, 'x') || '-' || (select count(*) from t t2 where t2.id = r.id)::text,"
       " case when r.id > 1 then (r.id + 1) * 2 else -r.id end from r left join t on t.id = r.id"
       " where exists (select 1 from t t3 where t3.id = r.id) order by 1 limit 100000",
       false},
  };
}

ScriptStatement Script(const std::string& text) {
  ScriptReader reader(text);
  ScriptSplitter splitter(reader);
  auto st = splitter.Next();
  EXPECT_TRUE(st && *st) << text.substr(0, 40);
  return st && *st ? std::move(**st) : ScriptStatement{};
}

TEST(DeepTexts, CopyFastPathAndImportChecksDoNotCrash) {
  for (const auto& c : Cases()) {
    // The COPY fast path only declines what it cannot check.
    EXPECT_EQ(sql::PlanText(c.select, sql::PlanOptions{.readOnly = false}).copy.has_value(), !c.deep && c.select.size() < (1 << 20)) << c.name;
    // An import cannot tell whether data follows a COPY it cannot read.
    auto copy = JudgeStatement(Script("copy (" + c.select + ") to stdout;"));
    if (c.deep) {
      ASSERT_FALSE(copy) << c.name;
      EXPECT_EQ(copy.error().Message(), "statement 1 (line 1): cannot check this statement: nested too deeply");
    } else {
      ASSERT_TRUE(copy) << c.name << ": " << copy.error().Message();
      EXPECT_TRUE(copy->alone);
    }
    // Anything else goes to the server, which judges it itself.
    auto prepare = Script("prepare p as " + c.select + ";");
    auto step = JudgeStatement(prepare);
    EXPECT_TRUE(step) << c.name << ": " << step.error().Message();
    EXPECT_EQ(TransactionControl(prepare), std::nullopt) << c.name;
  }
}

TEST(DeepTexts, ReadOnlyGuardRefusesThemAndStillJudges) {
  if (!quelt::testing::HavePg()) GTEST_SKIP() << "no test cluster (run ./scripts/test)";
  testing::TempDatabase db;
  testing::MustExec(db.conn(), "create table t (id int primary key, v text)");
  for (const auto& c : Cases()) {
    for (const std::string& sql : {c.select, "select 1; " + c.select + "; select 2"}) {
      size_t refused = 99;
      auto g = GuardReadOnly(base::Context(), db.conn(), sql, &refused);
      if (c.deep) {
        ASSERT_FALSE(g) << c.name;
        EXPECT_EQ(g.error().Message(), "read-only: cannot check this statement: nested too deeply") << c.name;
        EXPECT_EQ(refused, 0u) << c.name;
      } else {
        EXPECT_TRUE(g) << c.name << ": " << g.error().Message();
      }
    }
  }
  // Judging goes on as before: a refusal after many statements names its
  // statement.
  std::string many;
  for (int i = 0; i < 20000; i++) many += "select 1;";
  size_t refused = 0;
  auto g = GuardReadOnly(base::Context(), db.conn(), many + " delete from t", &refused);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Message(), "read-only: DELETE is not allowed");
  EXPECT_EQ(refused, 20000u);
  auto ok = GuardReadOnly(base::Context(), db.conn(), many + "select id + 1 from t");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->size(), 20001u);
  EXPECT_EQ(ok->back().text, "select id + 1 from t");
}

}  // namespace
}  // namespace quelt::db
