// Byte-level text helpers shared by the discovery readers. Everything here is
// ASCII-only on purpose: project files are compared and cut byte by byte.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "base/strings.h"

namespace quelt::discover {

// Every value a reader takes from a file or a lookup is cut to this length.
inline constexpr size_t kMaxValueBytes = 4096;

using base::IsSpace;

// The view form (base::TrimView): the readers keep slices of the file's text.
inline std::string_view Trim(std::string_view s) { return base::TrimView(s); }

// Removes every leading and trailing byte that is in set.
inline std::string_view TrimSet(std::string_view s, std::string_view set) {
  size_t b = 0, e = s.size();
  while (b < e && set.find(s[b]) != std::string_view::npos) ++b;
  while (e > b && set.find(s[e - 1]) != std::string_view::npos) --e;
  return s.substr(b, e - b);
}

inline std::string Cut(std::string_view s, size_t n = kMaxValueBytes) {
  return std::string(s.substr(0, n));
}

using base::Lower;

inline bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// Splits at every sep; n separators give n+1 pieces.
inline std::vector<std::string_view> SplitAll(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find(sep, i);
    if (j == std::string_view::npos) {
      out.push_back(s.substr(i));
      return out;
    }
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
}

// Lines split at line feeds, each with one trailing carriage return dropped.
inline std::vector<std::string_view> Lines(std::string_view s) {
  auto out = SplitAll(s, '\n');
  for (auto& l : out)
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  return out;
}

// An ASCII letter or '_' followed by ASCII letters, digits and '_'.
inline bool IsVarName(std::string_view s) {
  if (s.empty()) return false;
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!alpha(s[0])) return false;
  for (char c : s.substr(1))
    if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

}  // namespace quelt::discover
