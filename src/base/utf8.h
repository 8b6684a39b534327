// The one UTF-8 toolkit: decoding and encoding code points, checking and
// repairing byte sequences, cutting text on a character boundary, and the
// Unicode simple case mappings (table-driven, independent of the process
// locale). A valid sequence is the shortest form of a code point up to
// U+10FFFF that is not a surrogate; anything else is invalid.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quelt::base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Whether byte b continues a UTF-8 sequence (10xxxxxx).
constexpr bool IsContinuationByte(unsigned char b) { return (b & 0xC0) == 0x80; }

// The length of the valid sequence that starts at s[i], or 0 when none does
// (i must be inside s).
size_t ValidRuneLen(std::string_view s, size_t i);
// Decodes the sequence at s[i] into out and gives its length; a byte that
// does not start a valid sequence gives U+FFFD and length 1.
size_t DecodeRune(std::string_view s, size_t i, char32_t& out);
// Appends the encoding of r (a surrogate or a value above U+10FFFF is
// written as U+FFFD).
void AppendRune(std::string& out, char32_t r);

// Whether all of s is valid UTF-8.
bool IsValidUTF8(std::string_view s);
// s with every byte that does not start a valid sequence replaced by U+FFFD.
std::string ValidUTF8(std::string_view s);

// The bytes of s that do not continue a sequence: its number of characters
// when s is valid.
size_t CountLeadBytes(std::string_view s);
// The byte offset of the 1-based character position pos (positions past
// the end give s.size()).
size_t ByteOffsetOfChar(std::string_view s, size_t pos);
// The longest prefix of s of at most limit bytes that does not end inside a
// character (s itself when it fits).
std::string_view CutOnRune(std::string_view s, size_t limit);

// The simple case fold of one code point: every member of a case orbit
// (k, K and the Kelvin sign; s, S and long s; the three sigmas) maps to one
// representative. Turkic dotted and dotless i keep their own identity.
char32_t FoldRune(char32_t r);
// The simple lower-case mapping of one code point.
char32_t LowerRune(char32_t r);

// Whether a and b are equal under simple case folding, code point by code
// point (invalid bytes read as U+FFFD). EqualFold (base/ascii.h) is the
// ASCII-only comparison.
bool EqualFoldUnicode(std::string_view a, std::string_view b);
// s with every code point lower-cased (invalid bytes become U+FFFD).
std::string LowerUnicode(std::string_view s);

}  // namespace quelt::base
