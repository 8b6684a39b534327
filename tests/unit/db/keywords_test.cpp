/*
 * Checks keyword classification against a fixed table of words, and the quoting decision against
 * what ParseStatements accepts. The second check lists no expected answers, so it follows the
 * grammar the parser is built with.
 */
#include <string>

#include <gtest/gtest.h>

#include "db/pg/keywords.h"
#include "db/pg/parse.h"

namespace quelt::db::pg {
namespace {

// Lookup ignores case and takes the whole string as one word, so an empty string, a trailing
// semicolon or an inner space gives None.
TEST(PgKeywords, KindsAsTheScannerSees) {
  struct Case {
    const char* word;
    KeywordKind want;
  } cases[] = {
      {"order", KeywordKind::Reserved},      {"SELECT", KeywordKind::Reserved},
      {"user", KeywordKind::Reserved},       {"join", KeywordKind::TypeFuncName},
      {"left", KeywordKind::TypeFuncName},   {"int", KeywordKind::ColumnName},
      {"values", KeywordKind::ColumnName},   {"name", KeywordKind::Unreserved},
      {"schema", KeywordKind::Unreserved},   {"orders", KeywordKind::None},
      {"", KeywordKind::None},               {"order by", KeywordKind::None},
      {"order;", KeywordKind::None},         {"or der", KeywordKind::None},
  };
  for (const auto& c : cases) EXPECT_EQ(KeywordKindOf(c.word), c.want) << c.word;
}

// The words that must be quoted are exactly those the grammar refuses as a
// bare schema name.
TEST(PgKeywords, QuotedExactlyWhereTheGrammarRefusesTheBareName) {
  for (const char* w : {"order", "select", "user", "table", "check", "join", "left", "authorization", "verbose",
                        "collation", "int", "values", "between", "name", "schema", "public", "orders", "x"}) {
    // Only the schema name varies, so a failed parse is down to that word; the quoted form below
    // must parse for each one.
    bool bareParses = ParseStatements(std::string("create table ") + w + ".t (x int)").has_value();
    EXPECT_EQ(NeedsQuoteAsKeyword(w), !bareParses) << w;
    EXPECT_TRUE(ParseStatements(std::string("create table \"") + w + "\".t (x int)").has_value()) << w;
  }
}

}  // namespace
}  // namespace quelt::db::pg
