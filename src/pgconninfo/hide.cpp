// Taking passwords out of connection texts that other accounts may read.
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "pgconninfo/params.h"
#include "pgconninfo/pgconninfo.h"

namespace quelt::pgconninfo {
namespace {

// "password=..." pairs of a URI's query: each value goes, up to the next
// "&" or "#".
std::string WithoutQueryPasswords(std::string text, size_t queryStart) {
  size_t pos = queryStart;
  while (pos < text.size()) {
    size_t end = text.find_first_of("&#", pos);
    if (end == std::string::npos) end = text.size();
    std::string_view pair(text.data() + pos, end - pos);
    // The key may be escaped ("pass%77ord"): any pair whose key holds the
    // word or an escape is taken for a password.
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    if (eq != std::string_view::npos && (key.find("password") != std::string_view::npos ||
                                         key.find('%') != std::string_view::npos)) {
      text.erase(pos + eq + 1, end - (pos + eq + 1));
      end = pos + eq + 1;
    }
    if (end >= text.size() || text[end] == '#') break;
    pos = end + 1;
  }
  return text;
}

std::string URIWithoutPassword(std::string text) {
  size_t start = text.find("://");
  if (start == std::string::npos) return text;
  start += 3;
  // The user information ends at the last "@" before the query: a password
  // may hold "/" or "@" unescaped, and hiding a little too much is harmless.
  size_t query = text.find('?', start);
  size_t at = text.rfind('@', query == std::string::npos ? std::string::npos : query);
  if (at != std::string::npos && at >= start) {
    size_t colon = text.find(':', start);
    if (colon != std::string::npos && colon < at) text.erase(colon, at - colon);
  }
  query = text.find('?', start);
  if (query != std::string::npos) text = WithoutQueryPasswords(std::move(text), query + 1);
  return text;
}

// key=value text: the value of every password key goes (an empty quoted
// value stays in its place). When the text cannot be read to its end,
// everything after the first "password" goes.
std::string ConninfoWithoutPassword(std::string text) {
  auto blank = [](char c) { return base::IsBlankOrNewline(c); };
  size_t i = 0, n = text.size();
  while (true) {
    while (i < n && blank(text[i])) ++i;
    if (i >= n) return text;
    size_t keyStart = i;
    while (i < n && !blank(text[i]) && text[i] != '=') ++i;
    std::string key = text.substr(keyStart, i - keyStart);
    while (i < n && blank(text[i])) ++i;
    if (key.empty() || i >= n || text[i] != '=') break;
    ++i;
    while (i < n && blank(text[i])) ++i;
    size_t valueStart = i;
    bool quoted = i < n && text[i] == '\'';
    if (quoted) {
      ++i;
      while (i < n && text[i] != '\'') i += text[i] == '\\' ? 2 : 1;
      if (i >= n) break;
      ++i;
    } else {
      while (i < n && !blank(text[i])) i += text[i] == '\\' ? 2 : 1;
      i = std::min(i, n);
    }
    if (key.find("password") != std::string::npos) {
      std::string empty = quoted ? "''" : "";
      text.replace(valueStart, i - valueStart, empty);
      n = text.size();
      i = valueStart + empty.size();
    }
  }
  if (size_t pw = text.find("password"); pw != std::string::npos) text.resize(pw + 8);
  return text;
}

}  // namespace

std::string WithoutPassword(std::string_view text) {
  std::string s(text);
  if (s.find("://") != std::string::npos) return URIWithoutPassword(std::move(s));
  if (s.find("password") != std::string::npos) return ConninfoWithoutPassword(std::move(s));
  return s;
}

}  // namespace quelt::pgconninfo
