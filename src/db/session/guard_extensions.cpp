// Extension functions that only read, allowed in read-only runs whatever
// their declared volatility.
#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "db/session/guard_functions.h"

namespace quelt::db {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 0> kReadingExtensionFunctions = {{}};

}  // namespace

bool AllowedExtensionFunction(std::string_view extension, std::string_view function) {
  return std::any_of(kReadingExtensionFunctions.begin(), kReadingExtensionFunctions.end(),
                     [&](const auto& e) { return e.first == extension && e.second == function; });
}

}  // namespace quelt::db
