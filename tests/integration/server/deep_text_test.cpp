// A text nested far beyond any real query, run in a tab: a read-only tab
// refuses it, a writable one gets PostgreSQL's own error, and the server
// goes on serving either way; deep texts PostgreSQL runs run in both.
#include <gtest/gtest.h>

#include "fixture.h"

namespace quelt::testing {
namespace {

namespace json = boost::json;

struct TabEnv : ServerEnv {
  explicit TabEnv(bool readOnly)
      : ServerEnv(true, [&](server::Options& o) {
          config::Connection c = TestPg();
          c.ID = "env";
          c.Name = "env";
          c.ReadOnly = readOnly;
          o.EnvConnection = c;
        }) {}
  // The error records of a run in a new tab, and whether it finished.
  std::pair<std::string, bool> Run(const std::string& sql) {
    auto open = Post("/api/sessions", R"({"connectionId":"env","owner":"tab"})");
    EXPECT_EQ(open.status, 200) << open.body;
    if (open.status != 200) return {"", false};
    std::string sid(J(open.body).at("sessionId").as_string());
    auto res = Post("/api/sessions/" + sid + "/query", json::serialize(json::object{{"sql", sql}}));
    EXPECT_EQ(res.status, 200) << res.body.substr(0, 200);
    std::string errors;
    bool done = false;
    for (size_t pos = 0; res.status == 200 && pos < res.body.size();) {
      size_t nl = res.body.find('\n', pos);
      auto rec = J(res.body.substr(pos, nl - pos)).as_object();
      if (rec.at("type").as_string() == "error") errors += std::string(rec.at("message").as_string()) + "\n";
      if (rec.at("type").as_string() == "done") done = true;
      pos = nl + 1;
    }
    return {errors, done};
  }
};

TEST(DeepTexts, TabsRefuseOrReportThemAndTheServerGoesOn) {
  QUELT_REQUIRE_PG();
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"70,000-term +", Nest("select 1", "+1", 70000) + " from pg_class"},
      {"300,000-term +", Nest("select 1", "+1", 300000)},
      {"parentheses", Nest("select ", "(", 100000, "1", ")")},
      {"not", Nest("select ", "not ", 50000, "true")},
      {"casts", Nest("select 1", "::int", 50000)},
      {"subscripts", Nest("select array[1]", "[1]", 50000)},
      {"case", Nest("select ", "case when true then ", 20000, "1", " end")},
  };
  for (bool readOnly : {true, false}) {
    TabEnv env(readOnly);
    for (const auto& [name, sql] : texts) {
      auto [errors, done] = env.Run(sql);
      EXPECT_TRUE(done) << name;
      if (readOnly)
        EXPECT_EQ(errors, "read-only: cannot check this statement: nested too deeply\n") << name;
      else
        EXPECT_FALSE(errors.empty()) << name;
      auto [after, afterDone] = env.Run("select 1 + 1");
      EXPECT_TRUE(afterDone) << name;
      EXPECT_EQ(after, "") << name;
    }
    auto [concat, concatDone] = env.Run(Nest("select 'a'", "||'a'", 999) + " from pg_class");
    EXPECT_TRUE(concatDone);
    EXPECT_EQ(concat, "") << (readOnly ? "read-only" : "writable");
    // A UNION ALL of 5,000 selects runs in both, as PostgreSQL runs it.
    std::string unions = "select oid from pg_class where oid = 1259";
    for (int i = 1; i < 5000; i++) unions += " union all select oid from pg_class where oid = 1259";
    auto [chain, chainDone] = env.Run(unions);
    EXPECT_TRUE(chainDone);
    EXPECT_EQ(chain, "") << (readOnly ? "read-only" : "writable");
  }
}

}  // namespace
}  // namespace quelt::testing
