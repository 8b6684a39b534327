// Double-quoted, escaped text for error messages (the %q form): printable
// UTF-8 is kept, quotes and backslashes are escaped, control bytes and
// invalid UTF-8 become escapes.
#pragma once

#include <string>
#include <string_view>

namespace quelt::base {

std::string Quote(std::string_view s);

}  // namespace quelt::base
