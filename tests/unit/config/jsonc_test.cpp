/*
 * Checks that StripJSONC turns JSON with comments and trailing commas into plain JSON of the same
 * length. A table pins the exact output text, and a second test hands the result to Boost.JSON to
 * compare meanings.
 */
#include "config/jsonc.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace quelt::config {
namespace {

TEST(StripJSONC, Table) {
  // Removed characters become spaces and line feeds stay, so "[1, 2,]" turns into "[1, 2 ]" and
  // offsets in a parse error still point into the user's text.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"{\"a\": 1} // note", "{\"a\": 1}        "},
      {"{\"a\": 1 /* x */}", "{\"a\": 1        }"},
      {"{\"a\": /* multi\nline */ 1}", "{\"a\":         \n        1}"},
      {"// first\r\n{}", "         \n{}"},  // CR inside the comment blanked
      {"{\"u\": \"http://x/*y*/\"}", "{\"u\": \"http://x/*y*/\"}"},  // comment marks in strings
      {"{\"q\": \"a\\\"//b\"}", "{\"q\": \"a\\\"//b\"}"},  // escaped quote does not end it
      {"{/* \" */ \"k\": 1}", "{        \"k\": 1}"},       // quote in a comment
      {"[1, 2,]", "[1, 2 ]"},
      {"{\"a\": [1,\n  ],\n}", "{\"a\": [1 \n  ] \n}"},
      {"{\"a\": 1, // trailing\n}", "{\"a\": 1             \n}"},
      {"{\"a\": 1, /* c */ }", "{\"a\": 1          }"},
      {"{\"s\": \",]\"}", "{\"s\": \",]\"}"},  // comma in a string
      {"[1,", "[1,"},                          // kept: nothing after it
      {"[1,  \n", "[1,  \n"},
      {"1 / 2", "1 / 2"},  // a lone slash is kept
      {"{} /* spans\nlines */", "{}         \n        "},
      {"{} /* open\n", "{}        \n"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string got = StripJSONC(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_EQ(got.size(), c.in.size()) << c.in;
  }
}

TEST(StripJSONC, ReadsLikePlainJSON) {
  const std::string commented = R"({
  // the editor's font
  "editor.fontSize": 13, /* points */
  "discover.dirs": [
    "apps", // first
    "services",
  ],
  "url": "postgres://h//db/*x*/",
})";
  const std::string plain =
      R"({"editor.fontSize": 13, "discover.dirs": ["apps", "services"], "url": "postgres://h//db/*x*/"})";
  // Boost.JSON's default parser rejects comments and trailing commas, so a leftover of either
  // would make the parse throw. The url value also shows that comment marks inside strings
  // survive.
  EXPECT_EQ(boost::json::parse(StripJSONC(commented)), boost::json::parse(plain));
  boost::system::error_code ec;
  // The error_code overload reports the failure without throwing.
  boost::json::parse(StripJSONC("{\"a\": [1,2,"), ec);
  EXPECT_TRUE(ec) << "a trailing comma at the very end still fails to decode";
}

}  // namespace
}  // namespace quelt::config
