// Reading JSON while keeping members as their raw text. A JSON-RPC request's
// id must go back to the client exactly as it came (1.0 stays 1.0, a string
// keeps its escapes), and params and tool arguments are decoded only by the
// method that needs them, so the request reader records byte spans instead
// of building values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelt::mcp::rawjson {

enum class Kind { Null, Bool, Number, String, Array, Object };

// The kind of the single JSON value that makes up text (white space around
// it allowed), or nullopt when text is not exactly one valid value. Strings
// may hold any byte from 0x20 up, as JSON readers commonly accept; nesting
// deeper than 10000 levels is refused.
std::optional<Kind> Validate(std::string_view text);

struct Member {
  std::string key;         // decoded
  std::string_view value;  // the raw text of the value, no white space around
  Kind kind;
};
// The members of an object, in text order (duplicates included), or nullopt
// when text is not one valid object.
std::optional<std::vector<Member>> Members(std::string_view text);

// The text of a valid string token (quotes included) decoded: escapes
// resolved, lone surrogates and invalid UTF-8 turned into U+FFFD.
std::string DecodeString(std::string_view token);

// A valid number token read as a 64-bit integer: nullopt for a fraction, an
// exponent, or a value out of range.
std::optional<int64_t> Integer(std::string_view token);

// Valid JSON text without insignificant white space, and with the escapes
// every text we send uses: <, > and & as \u003c, \u003e and \u0026, U+2028
// and U+2029 as \u2028 and \u2029, each invalid UTF-8 byte as \ufffd.
std::string Compact(std::string_view text);

}  // namespace quelt::mcp::rawjson
