// JSON text in the layouts our files use: compact, or indented with object
// keys sorted or in insertion order. Strings are always written as valid
// UTF-8 (a broken byte sequence becomes U+FFFD), so a file we write can
// always be read back. With htmlSafe, <, > and & inside strings become
// \u003c, \u003e and \u0026 and U+2028 and U+2029 become \u2028 and \u2029,
// so the text can sit inside a page or a script without ending it.
#pragma once

#include <string>

#include <boost/json.hpp>

namespace quelt::base {

struct JSONLayout {
  int indent = 0;         // spaces per level; 0 writes compact text
  bool sortKeys = false;  // object keys in byte order (else insertion order)
  bool htmlSafe = false;  // the escapes above for <, >, &, U+2028 and U+2029
};

std::string FormatJSON(const boost::json::value& v, JSONLayout layout = {});

}  // namespace quelt::base
