#include "db/pg/sqltext.h"

#include <cctype>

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

namespace quelt::db {

std::string ShapeOf(std::string_view sql) {
  auto word = [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '$' ||
           static_cast<unsigned char>(ch) >= 0x80;
  };
  std::string out;
  out.reserve(sql.size());
  for (size_t i = 0; i < sql.size();) {
    const char ch = sql[i];
    if (ch == '\'') {
      // A string constant ('' inside is a quote); an unterminated one runs to the end.
      size_t j = i + 1;
      for (;;) {
        j = sql.find('\'', j);
        if (j == std::string_view::npos) {
          j = sql.size();
          break;
        }
        if (j + 1 < sql.size() && sql[j + 1] == '\'') {
          j += 2;
          continue;
        }
        ++j;
        break;
      }
      out += "''";
      i = j;
    } else if (std::isdigit(static_cast<unsigned char>(ch)) && (out.empty() || !word(out.back()))) {
      size_t j = i;
      while (j < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '.' || sql[j] == '_'))
        ++j;
      out += '0';
      i = j;
    } else if (ch == '"') {
      // A quoted name stays whole, digits and quotes included.
      size_t j = sql.find('"', i + 1);
      j = j == std::string_view::npos ? sql.size() : j + 1;
      out.append(sql.substr(i, j - i));
      i = j;
    } else {
      out += ch;
      ++i;
    }
  }
  return out;
}

}  // namespace quelt::db
