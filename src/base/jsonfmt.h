// JSON text in the layouts our files use: compact, or indented with object
// keys sorted or in insertion order. Strings are always written as valid
// UTF-8 (a broken byte sequence becomes U+FFFD), so a file we write can
// always be read back.
#pragma once

#include <string>

#include <boost/json.hpp>

namespace quelt::base {

struct JSONLayout {
  int indent = 0;         // spaces per level; 0 writes compact text
  bool sortKeys = false;  // object keys in byte order (else insertion order)
};

std::string FormatJSON(const boost::json::value& v, JSONLayout layout = {});

}  // namespace quelt::base
