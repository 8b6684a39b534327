#include "db/pg/sqltext.h"

namespace quelt::db {

size_t NulPosition(std::string_view text) {
  size_t at = text.find('\0');
  if (at == std::string_view::npos) return 0;
  size_t chars = 0;
  for (size_t i = 0; i < at; ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++chars;  // not a continuation byte
  return chars + 1;
}

base::Status CheckNoNul(std::string_view text, std::string_view what) {
  if (size_t pos = NulPosition(text); pos != 0)
    return base::Failf("{} contains a NUL character at position {}", what, pos);
  return {};
}

base::Status CheckSQLText(std::string_view sql) { return CheckNoNul(sql, "SQL text"); }

}  // namespace quelt::db
