// Small string helpers every package needs.
#pragma once

#include <string>
#include <string_view>

#include "base/ascii.h"
#include "base/error.h"

namespace quelt::base {

// s without its leading and trailing ASCII white space (IsSpace), as a view
// into s: for scanners that keep slices of the text they read.
constexpr std::string_view TrimView(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsSpace(s[b])) ++b;
  while (e > b && IsSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// The same, as a string of its own.
std::string Trim(std::string_view s);

// A text with a NUL byte is cut there where it reaches libpq, a path or a
// command line; such a field is refused whole: the error reads
// `field "<name>" contains a NUL character`.
Status CheckNoNulField(std::string_view field, std::string_view value);

}  // namespace quelt::base
