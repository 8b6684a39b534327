/*
 * Checks the UTF-8 and ASCII helpers at the edges of their ranges. Decoding and encoding are
 * tested against each other, then the calls that repair, count, cut and compare text. Broken input
 * is never an error here: a bad byte reads as U+FFFD and takes up one byte. The ASCII helpers
 * leave bytes outside ASCII alone, unlike the Unicode ones.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/utf8.h"

namespace quelt {
namespace {

TEST(UTF8, ValidAndInvalidSequences) {
  struct Case {
    std::string in;
    size_t len;  // of the sequence at offset 0; 0 when invalid
    char32_t rune;
  };
  // The valid entries include the first and last code points of several encoded lengths and both
  // neighbours of the surrogate range.
  for (const auto& c : std::vector<Case>{
           {"a", 1, 'a'},
           {std::string("\0", 1), 1, 0},
           {"\x7F", 1, 0x7F},
           {"\xC2\x80", 2, 0x80},
           {"\xC3\xA4x", 2, 0xE4},
           {"\xDF\xBF", 2, 0x7FF},
           {"\xE0\xA0\x80", 3, 0x800},
           {"\xE2\x82\xAC", 3, 0x20AC},
           {"\xED\x9F\xBF", 3, 0xD7FF},
           {"\xEE\x80\x80", 3, 0xE000},
           {"\xEF\xBF\xBD", 3, 0xFFFD},
           {"\xF0\x90\x80\x80", 4, 0x10000},
           {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
           // overlong forms
           {"\xC0\x80", 0, 0},
           {"\xC1\xBF", 0, 0},
           {"\xE0\x9F\xBF", 0, 0},
           {"\xF0\x8F\xBF\xBF", 0, 0},
           // surrogates
           {"\xED\xA0\x80", 0, 0},
           {"\xED\xBF\xBF", 0, 0},
           // above U+10FFFF
           {"\xF4\x90\x80\x80", 0, 0},
           {"\xF7\xBF\xBF\xBF", 0, 0},
           // bytes that start nothing
           {"\x80", 0, 0},
           {"\xBF", 0, 0},
           {"\xF8\x88\x80\x80\x80", 0, 0},
           {"\xFF", 0, 0},
           // truncated, or broken by a byte that does not continue
           {"\xC3", 0, 0},
           {"\xE2\x82", 0, 0},
           {"\xF0\x90\x80", 0, 0},
           {"\xE2x\xAC", 0, 0},
           {"\xC3\xC3\xA4", 0, 0},
       }) {
    EXPECT_EQ(base::ValidRuneLen(c.in, 0), c.len) << base::ValidUTF8(c.in);
    char32_t r = 0;
    size_t n = base::DecodeRune(c.in, 0, r);
    // An invalid sequence still counts as one byte, so a loop that steps by the result keeps
    // moving.
    EXPECT_EQ(n, c.len == 0 ? 1 : c.len);
    EXPECT_EQ(r, c.len == 0 ? base::kReplacementChar : c.rune);
  }
}

TEST(UTF8, EncodeRoundTrip) {
  // The values sit on both sides of each change of length, such as 0x7F (one byte) and 0x80 (two),
  // and of the surrogate gap.
  for (char32_t r : {0x0u, 0x41u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFDu, 0xFFFFu,
                     0x10000u, 0x1F600u, 0x10FFFFu}) {
    std::string s;
    base::AppendRune(s, r);
    char32_t back = 0;
    ASSERT_EQ(base::ValidRuneLen(s, 0), s.size()) << static_cast<uint32_t>(r);
    EXPECT_EQ(base::DecodeRune(s, 0, back), s.size());
    EXPECT_EQ(back, r);
  }
  // What cannot be encoded is written as U+FFFD.
  for (char32_t r : {0xD800u, 0xDFFFu, 0x110000u, 0xFFFFFFFFu}) {
    std::string s;
    base::AppendRune(s, r);
    EXPECT_EQ(s, "\xEF\xBF\xBD");
  }
}

TEST(UTF8, RepairCountAndCut) {
  EXPECT_EQ(base::ValidUTF8("ok \xC3\xA4"), "ok \xC3\xA4");
  // The cut E2 82 gives two replacements, one per byte. The literal is split because the b would
  // otherwise be read as part of the hex escape.
  EXPECT_EQ(base::ValidUTF8("a\xFF" "b\xE2\x82"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(base::ValidUTF8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");

  EXPECT_EQ(base::CountLeadBytes(""), 0u);
  // Ten bytes, but four characters of one, two, three and four bytes.
  EXPECT_EQ(base::CountLeadBytes("a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"), 4u);

  const std::string s = "a\xC3\xA4\xE2\x82\xAC" "b";  // a ä € b
  struct Off { size_t pos, want; };
  // Positions count from 1: 3 is the €, which starts at byte 3, and 4 is the b at byte 6. Zero
  // gives the start, and a position past the end gives the length, 7.
  for (const auto& c : std::vector<Off>{{0, 0}, {1, 0}, {2, 1}, {3, 3}, {4, 6}, {5, 7}, {99, 7}})
    EXPECT_EQ(base::ByteOffsetOfChar(s, c.pos), c.want) << c.pos;

  struct Cut { size_t limit; std::string want; };
  // The € takes bytes 3 to 5, so limits 4 and 5 fall inside it and the cut moves back to 3 bytes.
  for (const auto& c : std::vector<Cut>{{99, s}, {7, s}, {6, "a\xC3\xA4\xE2\x82\xAC"}, {5, "a\xC3\xA4"},
                                        {4, "a\xC3\xA4"}, {3, "a\xC3\xA4"}, {2, "a"}, {1, "a"}, {0, ""}})
    EXPECT_EQ(base::CutOnRune(s, c.limit), c.want) << c.limit;
}

TEST(UTF8, SimpleCaseMappings) {
  struct Case { std::string a, b; bool equal; };
  // Folding maps one character to one, so ß does not equal SS, and the dotted and dotless i stay
  // apart from the plain one.
  for (const auto& c : std::vector<Case>{
           {"Prod", "pROD", true},
           {"\xE2\x84\xAA", "k", true},         // Kelvin sign
           {"\xC5\xBF", "S", true},             // long s
           {"\xCF\x82", "\xCF\x83", true},      // final and small sigma
           {"\xD0\x96", "\xD0\xB6", true},      // Cyrillic Zhe
           {"\xC4\xB1", "I", false},            // dotless i
           {"\xC4\xB0", "i", false},            // capital I with dot above
           {"stra\xC3\x9F" "e", "STRASSE", false},
           {"a\xFF", "A\xEF\xBF\xBD", true},    // a broken byte reads as U+FFFD
           {"ab", "abc", false},
       })
    EXPECT_EQ(base::EqualFoldUnicode(c.a, c.b), c.equal) << c.a << " / " << c.b;

  EXPECT_EQ(base::LowerUnicode("\xC3\x9C" "BER \xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91 \xE2\x84\xAA"),
            "\xC3\xBC" "ber \xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1 k");
  // A letter beyond U+FFFF, four bytes long, is mapped too.
  EXPECT_EQ(base::LowerUnicode("\xF0\x90\x90\x80"), "\xF0\x90\x90\xA8");  // Deseret
  EXPECT_EQ(base::LowerUnicode("x\xC3"), "x\xEF\xBF\xBD");
  EXPECT_EQ(base::FoldRune(U'\u212A'), base::FoldRune(U'K'));
  // Lowering U+0130 gives a plain i although the comparison above keeps the two apart, so folding
  // is not the same as lowering.
  EXPECT_EQ(base::LowerRune(U'\u0130'), U'i');
}

TEST(ASCII, SpacesCaseAndEqualFold) {
  for (char c : std::string(" \t\n\v\f\r")) EXPECT_TRUE(base::IsSpace(c)) << int(c);
  for (char c : std::string(" \t\n\r")) EXPECT_TRUE(base::IsBlankOrNewline(c)) << int(c);
  for (char c : std::string("\v\f")) EXPECT_FALSE(base::IsBlankOrNewline(c)) << int(c);
  // Bytes from 0x80 up are negative where char is signed; they must not count as spaces, not even
  // 0x85 and 0xA0, which are spaces in Latin-1.
  for (char c : std::string("a\x1c\x85\xA0_", 5)) {
    EXPECT_FALSE(base::IsSpace(c)) << int(c);
    EXPECT_FALSE(base::IsBlankOrNewline(c)) << int(c);
  }
  // The signs @ [ ` { stand right next to the letter ranges, so a range that is off by one would
  // change them.
  EXPECT_EQ(base::Lower("Hello, WORLD @[`{ \xC3\x84"), "hello, world @[`{ \xC3\x84");
  EXPECT_TRUE(base::EqualFold("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(base::EqualFold("\xC3\x84", "\xC3\xA4"));  // ASCII letters only
  // These two differ only in the 0x20 bit, just as A and a do, so comparing with that bit ignored
  // would wrongly match them.
  EXPECT_FALSE(base::EqualFold("@", "`"));
  EXPECT_FALSE(base::EqualFold("ab", "abc"));
}

}  // namespace
}  // namespace quelt
