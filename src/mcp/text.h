// Text helpers of the MCP tools: UTF-8 decoding, and the Unicode simple case
// mappings by which a connection name matches whatever letter case an agent
// types, and a table filter matches a schema-qualified name.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quelt::mcp {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the UTF-8 sequence at s[i] into out and gives its length; a byte
// that does not start a valid sequence gives U+FFFD and length 1.
size_t DecodeRune(std::string_view s, size_t i, char32_t& out);
// True when s[i] starts a valid sequence (its length is then in *len).
bool ValidRuneAt(std::string_view s, size_t i, size_t* len);
void AppendRune(std::string& out, char32_t r);

// The simple case fold of one code point: every member of a case orbit
// (k, K and the Kelvin sign; s, S and long s; the three sigmas) maps to one
// representative. Turkic dotted and dotless i keep their own identity.
char32_t FoldRune(char32_t r);
// The simple lower-case mapping of one code point.
char32_t LowerRune(char32_t r);

// Whether a and b are equal under simple case folding, code point by code
// point (invalid bytes read as U+FFFD).
bool EqualFold(std::string_view a, std::string_view b);
// s with every code point lower-cased (invalid bytes become U+FFFD).
std::string ToLower(std::string_view s);

}  // namespace quelt::mcp
