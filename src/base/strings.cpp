#include "base/strings.h"

namespace quelt::base {

std::string Trim(std::string_view s) { return std::string(TrimView(s)); }

}  // namespace quelt::base
