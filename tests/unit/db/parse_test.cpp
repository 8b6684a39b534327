#include <functional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <pg_query.h>

#include "db/pg/parse.h"

namespace quelt::db::pg {
namespace {

std::vector<std::string> Texts(std::string_view sql, const std::vector<StatementRange>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.emplace_back(sql.substr(r.offset, r.length));
  return out;
}

// The scanner splits where the server does, also where a hand lexer would not:
// an E'' string continued on the next line keeps taking backslash escapes.
TEST(PgParse, SplitsAsTheServerScans) {
  struct Case {
    std::string sql;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"select 1; select 2", {"select 1", " select 2"}},
      {"select E''\n'\\' , ' ; commit ; select 1 --'",
       {"select E''\n'\\' , ' ", " commit ", " select 1 --'"}},
      {"select $a$;$a$; select /* ; /* ; */ */ 2", {"select $a$;$a$", " select /* ; /* ; */ */ 2"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto r = SplitStatements(c.sql);
    ASSERT_TRUE(r) << c.sql << ": " << r.error().Message();
    EXPECT_EQ(Texts(c.sql, *r), c.want) << c.sql;
  }
}

TEST(PgParse, ParsesTreesWithDecodedNames) {
  auto r = ParseStatements("select U&\"d\\0062link\"(1); commit");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(NodeKind((*r)[0].tree), "SelectStmt");
  EXPECT_NE(boost::json::serialize((*r)[0].tree).find("\"dblink\""), std::string::npos);
  EXPECT_EQ(NodeKind((*r)[1].tree), "TransactionStmt");
  EXPECT_EQ((*r)[1].offset + (*r)[1].length, std::string("select U&\"d\\0062link\"(1); commit").size());
}

// Tokens carry byte ranges (strings continued over lines are one token,
// comments are tokens too); a scanner error names its byte offset, also
// after characters of several bytes.
TEST(PgParse, ScansTokensWithByteRanges) {
  const std::string sql = "-- c\nselect 'a'\n'b', E'x\\'y'; begin atomic";
  auto r = ScanTokens(sql);
  ASSERT_TRUE(r) << r.error().Message();
  std::vector<std::string> texts;
  for (const auto& t : *r) texts.push_back(sql.substr(t.start, t.end - t.start));
  EXPECT_EQ(texts, (std::vector<std::string>{"-- c", "select", "'a'\n'b'", ",", "E'x\\'y'", ";", "begin", "atomic"}));
  EXPECT_TRUE((*r)[0].IsComment());
  EXPECT_TRUE((*r)[5].Is(TokenKind::Semicolon));
  EXPECT_TRUE((*r)[6].Is(TokenKind::Begin));
  EXPECT_TRUE((*r)[7].Is(TokenKind::Atomic));

  size_t at = 0;
  const std::string bad = "select '\xc3\xa9', 'open";
  auto e = ScanTokens(bad, &at);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message().rfind("unterminated quoted string", 0), 0u) << e.error().Message();
  EXPECT_EQ(at, bad.find("'open"));
}

TEST(PgParse, RefusesWhatDoesNotParse) {
  EXPECT_FALSE(ParseStatements("select from where"));
  EXPECT_FALSE(ParseStatements(std::string("select 1\0; drop table t", 23)));
  EXPECT_FALSE(SplitStatements(std::string("select 1\0; drop table t", 23)));
}

std::string Repeat(std::string_view unit, size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (size_t i = 0; i < n; i++) out += unit;
  return out;
}

// head + n units + middle + n closing units + tail.
struct Nest {
  std::string name, head, unit, middle, close, tail;
  std::string Text(size_t n) const { return head + Repeat(unit, n) + middle + Repeat(close, n) + tail; }
};

// The ways a statement nests: each level of these opens a level of the
// parser's tree.
const std::vector<Nest>& Nests() {
  static const std::vector<Nest> kNests = {
      {"plus", "select 1", "+1", "", "", ""},
      {"concat", "select 'a'", "||'a'", "", "", ""},
      {"parens", "select ", "(", "1", ")", ""},
      {"not", "select ", "not ", "true", "", ""},
      {"cast", "select 1", "::int", "", "", ""},
      {"subscripts", "select x", "[1]", "", "", " from t"},
      {"parenthesised subscripts", "select ", "(", "x", ")[1]", " from t"},
      {"case", "select ", "case when true then ", "1", " end", ""},
      {"subqueries", "select ", "(select ", "1", ")", ""},
      {"from subqueries", "select * from ", "(select * from ", "t", ") s", ""},
      {"union", "select 1, 1", " union select 1, 1", "", "", ""},
      {"arrays", "select ", "array[", "1", "]", ""},
      {"function calls", "select ", "f(1, ", "1", ")", ""},
      {"rows", "select ", "(1, ", "1", ")", ""},
      {"in lists", "select 1", " in (1, 1", "", ")", ""},
      {"joins", "select * from a", " join a on true", "", "", ""},
      {"is null", "select 1", " is null", "", "", ""},
      {"exists", "select 1 where ", "exists (select 1 where ", "true", ")", ""},
      {"values", "select ", "(values ((", "1", ")))", ""},
      {"with", "", "with a as (", "select 1", ") select 1", ""},
      {"any", "select 1", " = any(select 1", "", ")", ""},
      {"array subqueries", "select ", "array(select ", "1", ")", ""},
      {"collate", "select 'a'", " collate \"C\"", "", "", ""},
      {"at time zone", "select now()", " at time zone 'utc'", "", "", ""},
      {"grouping sets", "select 1 group by grouping sets ", "(grouping sets ", "(a)", ")", ""},
      {"field selection", "select ", "(", "row(1)", ").f", ""},
      {"and/or", "select true", " or (false and true", "", ")", ""},
      {"prepare", "prepare p as select 1", "+1", "", "", ""},
      {"copy", "copy (select 1", "+1", "", "", ") to stdout"},
      {"explain", "explain select 1", "+1", "", "", ""},
      {"routine body", "create function f() returns int begin atomic select 1", "+1", "", "", "; end"},
  };
  return kNests;
}

size_t JsonDepth(const boost::json::value& v) {
  size_t deepest = 0;
  std::vector<std::pair<const boost::json::value*, size_t>> todo{{&v, 0}};
  while (!todo.empty()) {
    auto [at, depth] = todo.back();
    todo.pop_back();
    if (at->is_object()) {
      deepest = std::max(deepest, depth + 1);
      for (const auto& kv : at->as_object()) todo.push_back({&kv.value(), depth + 1});
    } else if (at->is_array()) {
      deepest = std::max(deepest, depth + 1);
      for (const auto& e : at->as_array()) todo.push_back({&e, depth + 1});
    }
  }
  return deepest;
}

// The bound taken from the tokens covers the tree the parser writes with
// room to spare: the limits are sized for 4 levels of JSON per counted
// token, and no way of nesting takes more than 3.
TEST(PgParse, NestingBoundCoversTheParsersTree) {
  for (const auto& n : Nests()) {
    const std::string sql = n.Text(200);
    auto tokens = ScanTokens(sql);
    ASSERT_TRUE(tokens) << n.name;
    const size_t bound = NestingBound(tokens->data(), tokens->data() + tokens->size());
    auto parsed = ParseStatements(sql);
    ASSERT_TRUE(parsed) << n.name << ": " << parsed.error().Message();
    ASSERT_EQ(parsed->size(), 1u) << n.name;
    const size_t depth = JsonDepth((*parsed)[0].tree);
    EXPECT_LE(depth, 3 * bound + 16) << n.name << ": bound " << bound;
  }
}

// Nesting beyond what the parser's output and the walks over its tree take
// on their stack is refused before the parser runs, however it nests; a
// long chain of operators within the limit passes, and trees kept by the
// caller have a lower limit.
TEST(PgParse, RefusesNestingTooDeepBeforeParsing) {
  std::vector<std::pair<const Nest*, size_t>> deep;
  for (const auto& n : Nests()) deep.push_back({&n, 12000});  // each level counts at least once
  deep.push_back({&Nests()[0], 70000});
  deep.push_back({&Nests()[0], 300000});
  for (const auto& [nest, levels] : deep) {
    const Nest& n = *nest;
    {
      const std::string sql = n.Text(levels);
      size_t handed = 0;
      auto st = ForEachStatement(sql, [&](ParsedStatement&&) -> base::Status {
        handed++;
        return {};
      });
      ASSERT_FALSE(st) << n.name << " x" << levels;
      EXPECT_TRUE(st.error().Is(kNestedTooDeeply)) << n.name << ": " << st.error().Message();
      EXPECT_EQ(st.error().Message(), "nested too deeply");
      EXPECT_EQ(handed, 0u);
      auto kept = ParseStatements(sql);
      ASSERT_FALSE(kept) << n.name;
      EXPECT_TRUE(kept.error().Is(kNestedTooDeeply)) << n.name << ": " << kept.error().Message();
    }
  }
  const std::string concat = "select 'a'" + Repeat("||'a'", 999);
  EXPECT_TRUE(ForEachStatement(concat, [](ParsedStatement&&) -> base::Status { return {}; }));
  EXPECT_TRUE(ParseStatements(concat));
  const std::string plus = "select 1" + Repeat("+1", 9000) + "; select 2";
  size_t handed = 0;
  auto st = ForEachStatement(plus, [&](ParsedStatement&&) -> base::Status {
    handed++;
    return {};
  });
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_EQ(handed, 2u);
  auto kept = ParseStatements(plus);
  ASSERT_FALSE(kept);
  EXPECT_TRUE(kept.error().Is(kNestedTooDeeply));
}

// A chain of set operations nests one level per operation in the tree,
// whatever its operands hold: 5,000 terms with WHERE clauses pass (the
// server runs some 7,000), with a bound of about one level per term.
TEST(PgParse, SetOperationChainsCountOneLevelPerTerm) {
  std::string chain = "select id from t where id = 1";
  for (int i = 1; i < 5000; i++) chain += " union all select id from t where id = 1";
  auto tokens = ScanTokens(chain);
  ASSERT_TRUE(tokens);
  const size_t bound = NestingBound(tokens->data(), tokens->data() + tokens->size());
  EXPECT_GE(bound, 5000u);
  EXPECT_LE(bound, 5010u);
  size_t handed = 0;
  auto st = ForEachStatement(chain, [&](ParsedStatement&&) -> base::Status {
    handed++;
    return {};
  });
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_EQ(handed, 1u);
}

// ParsesAs compares the tree a text parses to with one already held, byte
// positions aside, as deep as ForEachStatement parses.
TEST(PgParse, ParsesAsComparesTreesWithoutPositions) {
  std::string deep = "select 1";
  for (int i = 0; i < 3000; i++) deep += " union all select 1";
  const struct {
    std::string held, text;
    bool same;
  } cases[] = {
      {"select 1 + id from t", "  select 1+id\n  from t  ", true},
      {"select 1 + id from t", "-- a comment\nselect 1 + id from t -- another", true},
      {"select 1 from t", "select 2 from t", false},
      {"select 'a'", "select 'b'", false},
      {"select 'a'", "select 'a', 'a'", false},
      {"select id from t", "select id from t where true", false},
      {"select 1", "select 1; select 1", false},
      {"select 1", "select (", false},
      {"select 1", "", false},
      {"select 1 as \"location\"", "select 1 as location", true},
      {deep, "  " + deep, true},
      {deep, deep + " union all select 2", false},
  };
  for (const auto& c : cases) {
    std::vector<ParsedStatement> held;
    auto st = ForEachStatement(c.held, [&](ParsedStatement&& p) -> base::Status {
      held.push_back(std::move(p));
      return {};
    });
    ASSERT_TRUE(st && held.size() == 1) << c.held.substr(0, 40);
    EXPECT_EQ(ParsesAs(c.text, held[0].tree), c.same) << c.held.substr(0, 40) << " / " << c.text.substr(0, 40);
  }
}

// With a token limit, a statement of more tokens fails before it is
// parsed, after the statements before it; nesting too deep fails as such.
TEST(PgParse, TokenLimitRefusesLargeStatements) {
  size_t handed = 0;
  const std::function<base::Status(ParsedStatement&&)> count = [&](ParsedStatement&&) -> base::Status {
    handed++;
    return {};
  };
  std::string big = "select 1; select 1 in (1";
  for (int i = 0; i < 600; i++) big += ", 1";
  big += ")";
  auto st = ForEachStatement(big, count, 1000);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kTooLarge));
  EXPECT_EQ(st.error().Message(), "too large (more than 1000 tokens)");
  EXPECT_EQ(handed, 1u);
  handed = 0;
  EXPECT_TRUE(ForEachStatement(big, count, 2000));
  EXPECT_EQ(handed, 2u);
  std::string deep = "select 1";
  for (int i = 0; i < 12000; i++) deep += "+1";
  auto d = ForEachStatement(deep, count, 1000);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Is(kNestedTooDeeply));
}

// The ranges the whole text's parse gives its statements.
std::vector<std::pair<size_t, size_t>> WholeTextRanges(const std::string& sql) {
  PgQueryParseResult r = pg_query_parse(sql.c_str());
  std::vector<std::pair<size_t, size_t>> out;
  EXPECT_FALSE(r.error) << r.error->message;
  if (!r.error) {
    boost::json::parse_options o;
    o.max_depth = 1000;
    auto doc = boost::json::parse(r.parse_tree, {}, o);
    for (const auto& s : doc.at("stmts").as_array()) {
      const auto& st = s.as_object();
      size_t at = st.contains("stmt_location") ? st.at("stmt_location").to_number<size_t>() : 0;
      size_t len = st.contains("stmt_len") ? st.at("stmt_len").to_number<size_t>() : sql.size() - at;
      out.push_back({at, len});
    }
  }
  pg_query_free_parse_result(r);
  return out;
}

// A text longer than the scanner's window is cut where the whole text's
// parse cuts it: semicolons in quotes, comments, dollar quotes, continued
// strings and routine bodies, a string longer than a window, a statement
// without its semicolon at the end.
TEST(PgParse, ForEachStatementCutsLongTextsAsTheWholeParse) {
  const std::string unit =
      "select 'a;b', $x$;$x$ /* ; /* ; */ */ -- ;\n, E'\\';' ;\n"
      "create function f() returns int begin atomic select 1; select case when true then 2 end; end;\n"
      "select 'x'\n';', \"q;\" from t;;\n";
  const std::string sql = Repeat(unit, 1500) + "select '" + std::string(200000, 'y') + "';" + Repeat(unit, 10) +
                          "select 1 -- the end;";
  std::vector<std::pair<size_t, size_t>> got;
  auto st = ForEachStatement(sql, [&](ParsedStatement&& p) -> base::Status {
    got.push_back({p.offset, p.length});
    return {};
  });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(got, WholeTextRanges(sql));
}

// An error far into a long text names its character position in the whole
// text, as the whole text's parse does.
TEST(PgParse, ErrorsNamePositionsInTheWholeText) {
  const std::string before = Repeat("select '\xc3\xa9';\n", 20000);
  const size_t chars = 12 * 20000;
  struct Case {
    std::string tail, want;
  };
  const std::vector<Case> cases = {
      {"selec 2", "syntax error at or near \"selec\" at position " + std::to_string(chars + 1)},
      {"select 1; select 'open", "unterminated quoted string at or near \"'open\" at position " +
                                     std::to_string(chars + 18)},
  };
  for (const auto& c : cases) {
    auto st = ForEachStatement(before + c.tail, [](ParsedStatement&&) -> base::Status { return {}; });
    ASSERT_FALSE(st) << c.tail;
    EXPECT_EQ(st.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace quelt::db::pg
