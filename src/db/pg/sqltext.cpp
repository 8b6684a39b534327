#include "db/pg/sqltext.h"

#include "base/utf8.h"

namespace quelt::db {

size_t NulPosition(std::string_view text) {
  size_t at = text.find('\0');
  if (at == std::string_view::npos) return 0;
  return base::CountLeadBytes(text.substr(0, at)) + 1;
}

base::Status CheckNoNul(std::string_view text, std::string_view what) {
  if (size_t pos = NulPosition(text); pos != 0)
    return base::Failf("{} contains a NUL character at position {}", what, pos);
  return {};
}

base::Status CheckSQLText(std::string_view sql) { return CheckNoNul(sql, "SQL text"); }

}  // namespace quelt::db
