// JSON text as the MCP server writes it: compact for protocol lines, or
// indented by one blank per level for the texts the tools return; object
// keys in byte order or as inserted. In every string <, > and & become
// \u003c, \u003e and \u0026, U+2028 and U+2029 become \u2028 and \u2029, and
// each byte that is not part of valid UTF-8 becomes \ufffd, so an agent that
// pastes our text into HTML or a script gets no markup, and every reader can
// decode it. base's writer does the work.
#pragma once

#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "base/jsonfmt.h"

namespace quelt::mcp {

struct Layout {
  int indent = 0;         // blanks per level; 0 writes compact text
  bool sortKeys = false;  // object keys in byte order, else insertion order
};

inline std::string EncodeJSON(const boost::json::value& v, Layout layout = {}) {
  return base::FormatJSON(v, {.indent = layout.indent, .sortKeys = layout.sortKeys, .htmlSafe = true, .uEscapes = true});
}
// Appends s as a JSON string with the escapes above.
inline void AppendJSONString(std::string& out, std::string_view s) {
  base::AppendJSONString(out, s, {.htmlSafe = true, .uEscapes = true});
}

}  // namespace quelt::mcp
