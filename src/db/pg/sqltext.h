// PostgreSQL text cannot hold U+0000, and libpq hands texts to the server as
// C strings: a NUL would silently cut what is sent ("delete ... where id = 1"
// of "delete ... where id = 1\0 or true"). Every text bound for the server is
// checked first, and a text with a NUL is refused whole.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace quelt::db {

// The 1-based character (code point) position of the first NUL, or 0.
size_t NulPosition(std::string_view text);

// "SQL text contains a NUL character at position N".
base::Status CheckSQLText(std::string_view sql);

// "<what> contains a NUL character at position N".
base::Status CheckNoNul(std::string_view text, std::string_view what);

}  // namespace quelt::db
