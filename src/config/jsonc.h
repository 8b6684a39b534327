// Comment- and trailing-comma-tolerant JSON.
#pragma once

#include <string>
#include <string_view>

namespace quelt::config {

// Blanks // and /* */ comments and trailing commas with spaces, keeping the
// text's length (line feeds inside comments stay), so offsets still match.
std::string StripJSONC(std::string_view text);

}  // namespace quelt::config
