// Which texts are read through COPY, how COPY's text format decodes, and how
// a position in the COPY statement maps back to the user's text.
#include <gtest/gtest.h>

#include "db/session/copyrows.h"

namespace quelt::db {
namespace {

// The COPY way of sql as a run finds it: on the text's plan, with the keys
// a connection learnt.
std::optional<CopyPlan> CopyPlanFor(std::string_view sql, const KeyHints* keys = nullptr) {
  return sql::CopyPlanOf(sql::PlanText(sql, sql::PlanOptions{.readOnly = false}),
                         [keys](const std::string& schema, const std::string& name) {
                           return keys ? keys->Key(schema, name) : nullptr;
                         });
}

std::vector<std::optional<std::string>> Decode(std::string_view line, size_t ncols, bool* ok = nullptr) {
  std::vector<CellRef> cells;
  std::string scratch;
  bool good = DecodeCopyLine(line, ncols, cells, scratch);
  if (ok) *ok = good;
  std::vector<std::optional<std::string>> out;
  for (const auto& c : cells)
    out.push_back(c.data ? std::optional<std::string>(std::string(c.data, c.size)) : std::nullopt);
  return out;
}

TEST(CopyRows, DecodesFieldsNullsAndEscapes) {
  using V = std::vector<std::optional<std::string>>;
  struct Case {
    std::string line;
    size_t ncols;
    V want;
  };
  const std::vector<Case> cases = {
      {"1\tabc\n", 2, {"1", "abc"}},
      {"\\N\t\n", 2, {std::nullopt, ""}},  // NULL, then an empty text
      {"\t\n", 2, {"", ""}},
      {"a\\tb\\nc\\\\d\\re\n", 1, {"a\tb\nc\\d\re"}},
      {"\\b\\f\\v\n", 1, {"\b\f\v"}},
      {"\\\\N\n", 1, {"\\N"}},  // the text \N, not NULL
      {"\\N\n", 1, {std::nullopt}},
      {"x\\101\\x42\\q\n", 1, {"xABq"}},  // octal, hex, a plain escaped letter
      {"\\\\x00ff\t{\"a\\\\\\\\b\"}\n", 2, {"\\x00ff", "{\"a\\\\b\"}"}},  // bytea and an array's quoting
      {"é\tü€\n", 2, {"é", "ü€"}},
      {"no newline", 1, {"no newline"}},
  };
  for (const auto& c : cases) {
    bool ok = false;
    EXPECT_EQ(Decode(c.line, c.ncols, &ok), c.want) << c.line;
    EXPECT_TRUE(ok) << c.line;
  }
  bool ok = true;
  Decode("1\t2\t3\n", 2, &ok);
  EXPECT_FALSE(ok);
  Decode("1\n", 2, &ok);
  EXPECT_FALSE(ok);
}

TEST(CopyRows, ScratchIsReusedAcrossLines) {
  std::vector<CellRef> cells;
  std::string scratch;
  ASSERT_TRUE(DecodeCopyLine("a\\tb\tplain\\\\\n", 2, cells, scratch));
  EXPECT_EQ(std::string(cells[0].data, cells[0].size), "a\tb");
  EXPECT_EQ(std::string(cells[1].data, cells[1].size), "plain\\");
  ASSERT_TRUE(DecodeCopyLine("\\n\n", 1, cells, scratch));
  ASSERT_EQ(cells.size(), 1u);
  EXPECT_EQ(std::string(cells[0].data, cells[0].size), "\n");
}

TEST(CopyRows, OnlyOnePlainQueryThatReadsRowsGoesThroughCopy) {
  struct Case {
    std::string sql;
    bool copy;
  };
  const std::vector<Case> cases = {
      {"select * from t", true},
      {"SELECT a FROM t WHERE a > 1;", true},
      {"table t", true},
      {"select a from t union all select 1", true},
      {"select 1 union all select 2", false},
      {"with x as (select * from t) select * from x", true},
      {"select * from t -- trailing comment", true},
      {"select * from t limit 20000", true},
      {"select * from t limit 100", false},
      {"select * from t fetch first 10 rows only", false},
      {"select * from t limit 0", false},
      {"select 1", false},
      {"select now()", false},
      {"values (1), (2)", false},
      {"select * from t; select * from u", false},
      {"select * from t for update", false},
      {"select * from (select * from t for share) s", false},
      {"select * into u from t", false},
      {"with d as (delete from t returning *) select * from d", false},
      {"insert into t select * from u", false},
      {"update t set a = 1 from u", false},
      {"delete from t", false},
      {"select * from where", false},  // the parser refuses it
      {"create table u as select * from t", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CopyPlanFor(c.sql).has_value(), c.copy) << c.sql;

  auto p = CopyPlanFor("  select * from t -- c\n;");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->copySql, "COPY (  select * from t -- c\n\n) TO STDOUT");
}

TEST(CopyRows, AKeyLookupOfAKnownKeyIsReadRowByRow) {
  KeyHints keys;
  keys.Learn("select * from t where id = 1", {"id"});
  keys.Learn("select * from s.\"Two\" x", {"a", "b"});
  keys.Learn("select * from u join w on true", {"z"});  // not one table: nothing learnt
  keys.Learn("select * from v", {});
  struct Case {
    std::string sql;
    bool copy;
  };
  const std::vector<Case> cases = {
      {"select * from t where id = 4242", false},
      {"select id, name from t x where 7 = x.id", false},
      {"select * from t where id = '4'::int and name <> 'x'", false},
      {"select * from t where id = 1 or id = 2", true},
      {"select * from t where id > 1", true},
      {"select * from t where id = null", true},
      {"select * from t where id = n", true},
      {"select * from t where id = abs(-1)", true},
      {"select *, now() from t where id = 1", true},  // a call: its notices' order
      {"select * from t where id = (select 1)", true},
      {"select * from t", true},
      {"select * from public.t where id = 1", true},  // another name
      {"select * from t join u on true where id = 1", true},
      {"select * from s.\"Two\" where a = 1 and b = 2", false},
      {"select * from s.\"Two\" where a = 1", true},
      {"select * from s.two where a = 1 and b = 2", true},
      {"select * from u where z = 1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(CopyPlanFor(c.sql, &keys).has_value(), c.copy) << c.sql;
  // Without the hints, the lookup goes through COPY as any query.
  EXPECT_TRUE(CopyPlanFor("select * from t where id = 4242"));
  keys.Clear();
  EXPECT_TRUE(CopyPlanFor("select * from t where id = 4242", &keys));
}

TEST(CopyRows, PositionsMapBackToTheUsersText) {
  // A leading comment belongs to the statement; positions count characters.
  auto p = CopyPlanFor("/* é */ select x from t");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->charsBefore, 0);
  // "select" starts at character 9 of the user's text and character 15 of
  // the COPY statement.
  EXPECT_EQ(UserPosition(*p, 15), 9);
  EXPECT_EQ(UserPosition(*p, 6), 0);  // inside "COPY ("
  EXPECT_EQ(UserPosition(*p, 7), 1);
  EXPECT_EQ(UserPosition(*p, 6 + p->stmtChars + 1), 0);  // in ") TO STDOUT"
}

}  // namespace
}  // namespace quelt::db
