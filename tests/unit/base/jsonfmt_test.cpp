/*
 * Checks the text FormatJSON writes for a parsed value under different layouts, and that the Boost
 * parser accepts it again. Strings get the most attention: broken UTF-8 must come out as U+FFFD,
 * and the layout decides which characters are escaped. AppendJSONString must write the same string
 * text as FormatJSON for the same layout.
 */
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/jsonfmt.h"

namespace quelt {
namespace {

namespace json = boost::json;

TEST(FormatJSON, Layouts) {
  json::value v = json::parse(R"({"b":[1,{"z":null,"a":true}],"a":{},"c":[],"d":-2.5})");
  EXPECT_EQ(base::FormatJSON(v), R"({"b":[1,{"z":null,"a":true}],"a":{},"c":[],"d":-2.5})");
  // Empty objects and arrays stay on one line even when indenting.
  EXPECT_EQ(base::FormatJSON(v, {.indent = 2}),
            "{\n  \"b\": [\n    1,\n    {\n      \"z\": null,\n      \"a\": true\n    }\n  ],\n"
            "  \"a\": {},\n  \"c\": [],\n  \"d\": -2.5\n}");
  // Sorting reaches the object inside the array too, while array elements keep their order.
  EXPECT_EQ(base::FormatJSON(v, {.indent = 0, .sortKeys = true}),
            R"({"a":{},"b":[1,{"a":true,"z":null}],"c":[],"d":-2.5})");
}

TEST(FormatJSON, StringsAreAlwaysValidJSONText) {
  struct Case { std::string in, want; };
  // The replacement is made per broken byte: the two bytes of the overlong slash give two U+FFFD.
  for (const auto& c : std::vector<Case>{
           {"plain \xc3\xa9\xe2\x82\xac", "\"plain \xc3\xa9\xe2\x82\xac\""},
           {"q\"b\\n\nt\tc\x01", R"("q\"b\\n\nt\tc\u0001")"},
           {"cut \xc3", "\"cut \xef\xbf\xbd\""},             // a character cut in half
           {"bad \xff\xfe x", "\"bad \xef\xbf\xbd\xef\xbf\xbd x\""},
           {"over \xc0\xaf", "\"over \xef\xbf\xbd\xef\xbf\xbd\""},  // overlong '/'
       }) {
    std::string out = base::FormatJSON(json::value(c.in));
    EXPECT_EQ(out, c.want) << c.in;
    boost::system::error_code ec;
    json::parse(out, ec);  // the parser refuses invalid UTF-8
    EXPECT_FALSE(ec) << out;
  }
}

TEST(FormatJSON, EscapeSettings) {
  struct Case { base::JSONLayout layout; std::string in, want; };
  const std::string in = "<a href='x'>&\xe2\x80\xa8\xe2\x80\xa9\b\f\xff";
  for (const auto& c : std::vector<Case>{
           {{}, in, "\"<a href='x'>&\xe2\x80\xa8\xe2\x80\xa9\\b\\f\xef\xbf\xbd\""},
           {{.htmlSafe = true}, in, R"("\u003ca href='x'\u003e\u0026\u2028\u2029\b\f)" "\xef\xbf\xbd\""},
           {{.uEscapes = true}, in, "\"<a href='x'>&\xe2\x80\xa8\xe2\x80\xa9\\u0008\\u000c\\ufffd\""},
           {{.htmlSafe = true, .uEscapes = true}, in,
            R"("\u003ca href='x'\u003e\u0026\u2028\u2029\u0008\u000c\ufffd")"},
       }) {
    std::string out = base::FormatJSON(json::value(c.in), c.layout);
    EXPECT_EQ(out, c.want);
    // The escapes change only the spelling, so each layout must parse to the same string as the
    // default one.
    EXPECT_EQ(json::parse(out), json::parse(base::FormatJSON(json::value(c.in))));  // same text read back
    std::string appended = "x";
    // Starting from "x" shows that the call appends and keeps what is there.
    base::AppendJSONString(appended, c.in, c.layout);
    EXPECT_EQ(appended, "x" + c.want);
  }
}

TEST(FormatJSON, HTMLSafeEscapesMarkupAndLineSeparators) {
  struct Case { std::string in, plain, safe; };
  // In the last case the two bytes of a cut U+2028 become one U+FFFD each, and the < after them
  // must still be escaped.
  for (const auto& c : std::vector<Case>{
           {"</script>", "\"</script>\"", R"("\u003c/script\u003e")"},
           {"a&b", "\"a&b\"", R"("a\u0026b")"},
           {"l\xe2\x80\xa8p\xe2\x80\xa9", "\"l\xe2\x80\xa8p\xe2\x80\xa9\"", R"("l\u2028p\u2029")"},
           {"\xe2\x80 <", "\"\xef\xbf\xbd\xef\xbf\xbd <\"", "\"\xef\xbf\xbd\xef\xbf\xbd \\u003c\""},  // a cut U+2028
       }) {
    EXPECT_EQ(base::FormatJSON(json::value(c.in)), c.plain) << c.in;
    EXPECT_EQ(base::FormatJSON(json::value(c.in), {.htmlSafe = true}), c.safe) << c.in;
  }
  // Keys too.
  EXPECT_EQ(base::FormatJSON(json::parse(R"({"<k>":1})"), {.htmlSafe = true}), R"({"\u003ck\u003e":1})");
}

TEST(FormatJSON, NumbersReadBackAsTheyWere) {
  // Includes the largest unsigned and signed 64-bit integers, which a double cannot hold exactly.
  json::value v = json::parse(R"([0, -7, 18446744073709551615, 9223372036854775807, 0.1, 1e300])");
  json::value back = json::parse(base::FormatJSON(v));
  EXPECT_EQ(back, v);
  // A small negative integer must come back as an integer, not as a double.
  EXPECT_TRUE(back.as_array()[1].is_int64());
}

}  // namespace
}  // namespace quelt
