// ASCII character classes and case: the byte-wise helpers for protocol
// fields, key words, file extensions and file formats, which never depend on
// the process locale. Text that may hold other letters uses base/utf8.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quelt::base {

// Whether c is ASCII white space as the C locale's isspace sees it: blank,
// \t, \n, \v, \f or \r.
constexpr bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Whether c is a blank, \t, \n or \r: the white space of JSON, which
// conninfo strings share; \v and \f are not in it.
constexpr bool IsBlankOrNewline(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// c with A-Z lowered; every other byte as it is.
constexpr char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// s with A-Z lowered.
std::string Lower(std::string_view s);

// Whether a and b are equal when A-Z and a-z count as the same letters (the
// comparison of header names and URL schemes). EqualFoldUnicode
// (base/utf8.h) folds every letter.
bool EqualFold(std::string_view a, std::string_view b);

// The value of a hexadecimal digit of either case, -1 for any other byte.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// s with every %XX escape decoded (and, with plusIsSpace, every "+" read as
// a blank, as in a URL's query); nothing when a "%" is not followed by two
// hexadecimal digits.
std::optional<std::string> PercentDecode(std::string_view s, bool plusIsSpace);

}  // namespace quelt::base
