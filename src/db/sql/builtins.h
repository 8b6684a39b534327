// The reviewed list of built-in functions that only read (builtins.cpp).
#pragma once

#include <string_view>

namespace quelt::db::sql {

// Whether name is on the reviewed list of built-in (pg_catalog) functions
// that change nothing outside the session.
bool AllowedBuiltin(std::string_view name);

}  // namespace quelt::db::sql
