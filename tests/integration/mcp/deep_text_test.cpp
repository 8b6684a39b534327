// `quelt mcp -read-only` refuses a text nested far beyond any real query
// and goes on serving; a long chain of operators and a long UNION ALL
// still run.
#include "agent.h"

namespace quelt::mcpint {
namespace {

std::string Chain(const char* head, const char* unit, size_t n) {
  std::string out = head;
  for (size_t i = 0; i < n; i++) out += unit;
  return out;
}

TEST(McpDeepTexts, ReadOnlyRefusesThemAndGoesOnServing) {
  QUELT_REQUIRE_PG();
  Sandbox sb;
  auto store = sb.Store();
  ASSERT_TRUE(store);
  auto c = quelt::testing::TestPg();
  c.Name = "cluster";
  auto saved = store->Save(c);
  ASSERT_TRUE(saved) << saved.error().Message();
  Agent a(sb, {"-read-only"});
  for (size_t terms : {70000u, 300000u}) {
    auto [text, failed] = a.Tool("run_query", {{"connection", saved->ID}, {"sql", Chain("select 1", "+1", terms)}});
    EXPECT_TRUE(failed) << text.substr(0, 200);
    EXPECT_NE(text.find("read-only: cannot check this statement: nested too deeply"), std::string::npos)
        << text.substr(0, 200);
    auto [after, afterFailed] = a.Tool("run_query", {{"connection", saved->ID}, {"sql", "select 40 + 2 as n"}});
    EXPECT_FALSE(afterFailed) << after;
    EXPECT_NE(after.find("42"), std::string::npos) << after;
  }
  // A UNION ALL of 5,000 selects, which PostgreSQL runs, runs and is
  // explained; one of 12,000 is refused alike by both tools.
  auto unions = [](size_t n) {
    std::string out = "select oid from pg_class where oid = 1259";
    for (size_t i = 1; i < n; i++) out += " union all select oid from pg_class where oid = 1259";
    return out;
  };
  for (const char* tool : {"run_query", "explain_query"}) {
    auto [ran, ranFailed] = a.Tool(tool, {{"connection", saved->ID}, {"sql", unions(5000)}});
    EXPECT_FALSE(ranFailed) << tool << ": " << ran.substr(0, 200);
    auto [deep, deepFailed] = a.Tool(tool, {{"connection", saved->ID}, {"sql", unions(12000)}});
    EXPECT_TRUE(deepFailed) << tool;
    EXPECT_NE(deep.find("read-only: cannot check this statement: nested too deeply"), std::string::npos)
        << tool << ": " << deep.substr(0, 200);
  }
  auto [concat, concatFailed] =
      a.Tool("run_query", {{"connection", saved->ID}, {"sql", Chain("select 'a'", "||'a'", 999) + " as s"}});
  EXPECT_FALSE(concatFailed) << concat.substr(0, 200);
  EXPECT_NE(concat.find(std::string(1000, 'a')), std::string::npos) << concat.substr(0, 200);
}

}  // namespace
}  // namespace quelt::mcpint
