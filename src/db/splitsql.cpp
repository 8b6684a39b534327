/*
 * Cuts SQL text at the semicolons that end statements, in one pass from left to right. The main
 * loop steps over a whole comment, quoted string or dollar-quoted body at once, so a semicolon
 * inside one never reaches the cutting branch. Beside the position it carries the start of the
 * current piece and a flag that says whether the piece holds a real token; pieces without one are
 * dropped.
 */
#include "db/splitsql.h"

namespace quelt::db {
namespace {

bool IsSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Characters that continue an identifier or keyword ($ included, as in a$b).
bool IsIdentCont(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '$' || c >= 0x80;
}

bool IsTagStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}

// Digits may continue a tag but not start one, so the parameter $1 opens no body.
bool IsTagCont(unsigned char c) { return IsTagStart(c) || (c >= '0' && c <= '9'); }

std::string Trimmed(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsSpace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && IsSpace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Length of a dollar-quote opener ($$ or $tag$) at sql[i], or 0.
size_t DollarTagLen(std::string_view sql, size_t i) {
  size_t j = i + 1;
  if (j < sql.size() && sql[j] == '$') return 2;
  if (j >= sql.size() || !IsTagStart(static_cast<unsigned char>(sql[j]))) return 0;
  while (j < sql.size() && IsTagCont(static_cast<unsigned char>(sql[j]))) ++j;
  // For $fn$ at i, j stops at i + 3 and the length is 4, both dollar signs included.
  if (j < sql.size() && sql[j] == '$') return j - i + 1;
  return 0;
}

}  // namespace

std::vector<std::string> SplitStatements(std::string_view sql) {
  std::vector<std::string> out;
  size_t start = 0;
  bool content = false;  // the current piece holds more than blanks and comments
  const size_t n = sql.size();
  // Gives 0 past the end, so the two-character tests below need no bound check.
  auto at = [&](size_t k) { return k < n ? static_cast<unsigned char>(sql[k]) : 0; };
  auto flush = [&](size_t end) {
    // Comments stay in the text of a piece that has content.
    if (content) out.push_back(Trimmed(sql.substr(start, end - start)));
    content = false;
  };

  size_t i = 0;
  while (i < n) {
    unsigned char c = at(i);
    if (c == ';') {
      flush(i);
      start = ++i;
      continue;
    }
    if (c == '-' && at(i + 1) == '-') {
      while (i < n && sql[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && at(i + 1) == '*') {
      int depth = 1;
      i += 2;
      while (i < n && depth > 0) {
        if (sql[i] == '/' && at(i + 1) == '*') { ++depth; i += 2; }
        else if (sql[i] == '*' && at(i + 1) == '/') { --depth; i += 2; }
        else ++i;
      }
      continue;
    }
    if (IsSpace(c)) { ++i; continue; }
    content = true;
    if (c == '\'') {
      // E'...' (not the tail of a longer word) takes backslash escapes.
      bool escapes = i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e') &&
                     !(i > 1 && IsIdentCont(static_cast<unsigned char>(sql[i - 2])));
      ++i;
      while (i < n) {
        if (escapes && sql[i] == '\\') { i += 2; continue; }
        if (sql[i] == '\'') {
          // A doubled quote stands for one quote character, so 'it''s; x' does not end in the
          // middle.
          if (at(i + 1) == '\'') { i += 2; continue; }
          ++i;
          break;
        }
        ++i;
      }
      continue;
    }
    if (c == '"') {
      ++i;
      while (i < n) {
        if (sql[i] == '"') {
          if (at(i + 1) == '"') { i += 2; continue; }
          ++i;
          break;
        }
        ++i;
      }
      continue;
    }
    // Within a word a $ opens nothing: a$b$ is one identifier.
    if (c == '$' && !(i > 0 && IsIdentCont(static_cast<unsigned char>(sql[i - 1])))) {
      size_t len = DollarTagLen(sql, i);
      if (len > 0) {
        std::string_view tag = sql.substr(i, len);
        // The closer must repeat the opener exactly, so $$ inside $a$...$a$ is body text.
        size_t close = sql.find(tag, i + len);
        i = close == std::string_view::npos ? n : close + len;
        continue;
      }
    }
    ++i;
  }
  // The last statement needs no semicolon.
  flush(n);
  return out;
}

}  // namespace quelt::db
