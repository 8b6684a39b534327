/*
 * Checks the text helpers that run on SQL before it is sent: finding a NUL character, refusing
 * text that holds one, and reducing a query to a shape in which its constants no longer differ.
 * Tables of cases go through plain functions, with no server or shared state.
 */
#include <gtest/gtest.h>

#include <string>

#include "db/pg/sqltext.h"

namespace quelt {
namespace {

using namespace std::string_literals;

TEST(SQLText, NulIsFoundAtItsCharacterPosition) {
  struct Case {
    std::string text;
    // Counted in characters from 1, so that 0 can mean no NUL was found.
    size_t pos;
  };
  const Case cases[] = {
      {"select 1", 0},
      {"", 0},
      {"\0"s, 1},
      {"select 1\0 or true"s, 9},
      {"select 'é'\0"s, 11},          // two bytes, one character
      {"select '日本'\0x"s, 12},       // three-byte characters
      {"a\0b\0"s, 2},                  // the first one
  };
  for (const auto& c : cases) EXPECT_EQ(db::NulPosition(c.text), c.pos) << c.text;
}

TEST(SQLText, ChecksNameTheTextAndThePosition) {
  EXPECT_TRUE(db::CheckSQLText("select 1"));
  // The s suffix keeps what follows the NUL; a plain literal would end there. The 26 characters
  // before it give position 27.
  auto st = db::CheckSQLText("delete from t where id = 1\0 or true"s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "SQL text contains a NUL character at position 27");
  st = db::CheckNoNul("ab\0cd"s, "value of column \"v\"");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "value of column \"v\" contains a NUL character at position 3");
}

TEST(SQLText, ShapeOfWritesConstantsAlike) {
  const std::string lookup = db::ShapeOf("select * from t where id = 4242");
  struct Case {
    std::string text;
    bool sameAsLookup;
  };
  const Case cases[] = {
      {"select * from t where id = 17", true},
      {"select * from t where id = 1.5e3", true},
      {"select * from t where id = '4242'", false},  // a string is not a number
      {"select * from t1 where id = 4242", false},   // a name's digits stay
      {"select * from \"4242\" where id = 4242", false},
      {"select * from u where id = 4242", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(db::ShapeOf(c.text) == lookup, c.sameAsLookup) << c.text;
    EXPECT_EQ(db::ShapeHash(c.text) == db::ShapeHash("select * from t where id = 4242"), c.sameAsLookup) << c.text;
  }
  EXPECT_EQ(db::ShapeOf("select 'it''s', x1, $1, 12 from \"t 2\""), "select '', x1, $1, 0 from \"t 2\"");
  // An unclosed string is written as an empty, closed one.
  EXPECT_EQ(db::ShapeOf("select 'open"), "select ''");
}

}  // namespace
}  // namespace quelt
