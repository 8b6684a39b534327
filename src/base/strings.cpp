/*
 * Copies a trimmed view into its own string, and searches a value's full length for NUL bytes.
 */
#include "base/strings.h"

namespace quelt::base {

std::string Trim(std::string_view s) { return std::string(TrimView(s)); }

Status CheckNoNulField(std::string_view field, std::string_view value) {
  if (value.find('\0') == std::string_view::npos) return {};
  return Failf("field \"{}\" contains a NUL character", field);
}

}  // namespace quelt::base
