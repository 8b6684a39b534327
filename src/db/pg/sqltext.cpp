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

namespace {

// Walks sql as ShapeOf writes it, handing each piece of the shape to emit.
template <class Emit>
void WalkShape(std::string_view sql, Emit&& emit) {
  auto word = [](unsigned char ch) { return std::isalnum(ch) || ch == '_' || ch == '$' || ch >= 0x80; };
  bool afterWord = false;  // the last character emitted belongs to a word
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
      emit(std::string_view("''"));
      afterWord = false;
      i = j;
    } else if (std::isdigit(static_cast<unsigned char>(ch)) && !afterWord) {
      size_t j = i;
      while (j < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '.' || sql[j] == '_'))
        ++j;
      emit(std::string_view("0"));
      afterWord = true;
      i = j;
    } else if (ch == '"') {
      // A quoted name stays whole, digits and quotes included.
      size_t j = sql.find('"', i + 1);
      j = j == std::string_view::npos ? sql.size() : j + 1;
      emit(sql.substr(i, j - i));
      afterWord = false;
      i = j;
    } else {
      // A run of plain characters up to the next that may start a constant.
      size_t j = i + 1;
      while (j < sql.size() && sql[j] != '\'' && sql[j] != '"' &&
             !(std::isdigit(static_cast<unsigned char>(sql[j])) && !word(static_cast<unsigned char>(sql[j - 1]))))
        ++j;
      emit(sql.substr(i, j - i));
      afterWord = word(static_cast<unsigned char>(sql[j - 1]));
      i = j;
    }
  }
}

}  // namespace

std::string ShapeOf(std::string_view sql) {
  std::string out;
  out.reserve(sql.size());
  WalkShape(sql, [&out](std::string_view piece) { out.append(piece); });
  return out;
}

uint64_t ShapeHash(std::string_view sql) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a over the shape's bytes
  WalkShape(sql, [&h](std::string_view piece) {
    for (unsigned char ch : piece) {
      h ^= ch;
      h *= 1099511628211ull;
    }
  });
  return h;
}

}  // namespace quelt::db
