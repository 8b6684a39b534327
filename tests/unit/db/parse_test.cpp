#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quelt::db::pg
