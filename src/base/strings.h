// Small text and path helpers that many packages use.
#pragma once

#include <string>
#include <string_view>

namespace quelt::base {

// s without leading and trailing ASCII white space (space, \t, \n, \r, \v, \f).
std::string_view Trim(std::string_view s);

// The directory part of a slash-separated path, as written: "." when there
// is no slash, "/" for a name in the root; no cleaning.
std::string DirOf(std::string_view path);

}  // namespace quelt::base
