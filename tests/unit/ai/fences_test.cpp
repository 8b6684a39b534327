// What the generate and fix tasks take from a reply: the fence rules, and
// the schema text that goes into their prompts.
#include <gtest/gtest.h>

#include "ai/client.h"
#include "ai/schema_text.h"

namespace quelt::ai {
namespace {

TEST(StripFences, Cases) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"tagged fence around one line", "```sql\nselect 1;\n```", "select 1;"},
      {"white space around the reply", "  \n```\nselect 1;\n```\n\n", "select 1;"},
      {"one line beginning with a fence stays whole", "```select 1```", "```select 1```"},
      {"fences only give empty text", "```sql\n```", ""},
      {"no leading fence: only trimmed", "  Here it is:\n```sql\nselect 1;\n```  ",
       "Here it is:\n```sql\nselect 1;\n```"},
      {"closing fence on the last SQL line stays", "```sql\nselect 1;```", "select 1;```"},
      {"unclosed fence drops only the first line", "```sql\nselect 1\nfrom t", "select 1\nfrom t"},
      {"inner lines unchanged", "```\n  select a,\n    b\n  from t\n```", "select a,\n    b\n  from t"},
      {"only the last line is looked at", "```sql\nselect 1;\n```\n```", "select 1;\n```"},
      {"CRLF closing fence", "```sql\r\nselect 1;\r\n```", "select 1;"},
      {"two backticks are no fence", "``\nselect 1\n``", "``\nselect 1\n``"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripFences(c.in), c.want) << c.name;
}

TEST(SplitFencedSQL, Cases) {
  struct Case {
    const char* name;
    std::string in, sql, before;
  } cases[] = {
      {"sentence, fenced statement, sentence after",
       "The column is misspelled.\n```sql\nselect name from users;\n```\nHope this helps.",
       "select name from users;", "The column is misspelled."},
      {"SQL without a fence", "Use this: select 1;", "", "Use this: select 1;"},
      {"one line, no line feed", "```select 1```", "select 1", ""},
      {"fence never closed", "Fix:\n```sql\nselect 1\nfrom t\n", "select 1\nfrom t", "Fix:"},
      {"only the first block counts", "a\n```sql\nselect 1;\n```\nb\n```sql\nselect 2;\n```",
       "select 1;", "a"},
      {"fenced but empty", "Nothing to fix.\n```sql\n```", "", "Nothing to fix."},
      {"tag dropped with its line", "x ```postgresql\nselect 2;\n```", "select 2;", "x"},
  };
  for (const auto& c : cases) {
    auto [sql, before] = SplitFencedSQL(c.in);
    EXPECT_EQ(sql, c.sql) << c.name;
    EXPECT_EQ(before, c.before) << c.name;
  }
}

db::TableInfo Table(std::string name, std::string kind, std::vector<db::ColumnInfo> cols) {
  db::TableInfo t;
  t.name = std::move(name);
  t.kind = std::move(kind);
  t.columns = std::move(cols);
  return t;
}

db::ColumnInfo Col(std::string name, std::string type, bool pk = false) {
  db::ColumnInfo c;
  c.name = std::move(name);
  c.type = std::move(type);
  c.primary = pk;
  return c;
}

TEST(SchemaText, LinesInTreeOrder) {
  std::vector<db::SchemaInfo> tree(2);
  tree[0].name = "public";
  tree[0].tables = {Table("users", "table", {Col("id", "bigint", true), Col("name", "character varying(80)")}),
                    Table("Active Users", "view", {Col("id", "bigint")}),
                    Table("empty", "matview", {})};
  tree[1].name = "ext";
  tree[1].tables = {Table("remote", "foreign", {Col("a", "integer"), Col("b", "text", true)})};
  EXPECT_EQ(SchemaText(tree),
            "public.users (table): id bigint pk, name character varying(80)\n"
            "public.Active Users (view): id bigint\n"
            "public.empty (matview): \n"
            "ext.remote (foreign): a integer, b text pk\n");
}

TEST(SchemaText, NoRelations) {
  EXPECT_EQ(SchemaText({}), "(no user tables)");
  std::vector<db::SchemaInfo> tree(2);
  tree[0].name = "public";
  tree[1].name = "other";
  EXPECT_EQ(SchemaText(tree), "(no user tables)");
}

TEST(SchemaText, TruncatesAfterTheLineThatCrossesTheLimit) {
  std::vector<db::SchemaInfo> tree(1);
  tree[0].name = "s";
  // Each line: "s.tNNNN (table): c text\n" = 24 bytes.
  for (int i = 0; i < 1000; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "t%04d", i);
    tree[0].tables.push_back(Table(name, "table", {Col("c", "text")}));
  }
  std::string text = SchemaText(tree);
  const std::string tail = "... (schema truncated)\n";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  std::string body = text.substr(0, text.size() - tail.size());
  EXPECT_GT(body.size(), kSchemaTextLimit);
  EXPECT_LE(body.size(), kSchemaTextLimit + 24);
  EXPECT_EQ(body.size() % 24, 0u) << "the crossing line stays whole";
  EXPECT_EQ(body.back(), '\n');
  // Exactly at the limit is not past it.
  std::vector<db::SchemaInfo> exact(1);
  exact[0].name = "s";
  std::string col(kSchemaTextLimit - std::string("s.x (table): c \n").size(), 'x');
  exact[0].tables.push_back(Table("x", "table", {Col("c", col)}));
  std::string e = SchemaText(exact);
  EXPECT_EQ(e.size(), kSchemaTextLimit);
  EXPECT_EQ(e.find("truncated"), std::string::npos);
}

}  // namespace
}  // namespace quelt::ai
