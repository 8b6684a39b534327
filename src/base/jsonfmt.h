// JSON text in the layouts our files use: compact, or indented with object
// keys sorted or in insertion order. Strings are always written as valid
// UTF-8 (a broken byte sequence becomes U+FFFD), so a file we write can
// always be read back.
#pragma once

#include <string>
#include <string_view>

#include <boost/json.hpp>

namespace quelt::base {

struct JSONLayout {
  int indent = 0;         // spaces per level; 0 writes compact text
  bool sortKeys = false;  // object keys in byte order (else insertion order)
  // <, > and & as \u003c, \u003e and \u0026, U+2028 and U+2029 as \u2028
  // and \u2029: text pasted into HTML or a script carries no markup.
  bool htmlSafe = false;
  // Every escape but \" \\ \n \r \t in the \u form (\b is \u0008), and a
  // broken byte as the escape \ufffd rather than the character: the exact
  // text the MCP server has always sent.
  bool uEscapes = false;
};

std::string FormatJSON(const boost::json::value& v, JSONLayout layout = {});
// Appends s as a JSON string, escaped as layout says.
void AppendJSONString(std::string& out, std::string_view s, JSONLayout layout = {});

}  // namespace quelt::base
