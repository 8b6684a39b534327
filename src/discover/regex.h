// RE2 set up for byte-wise matching of project files: Latin-1 mode makes
// every byte one character, so files with invalid UTF-8 match the ASCII
// patterns exactly as valid ones do. Compiled patterns are shared read-only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

namespace quelt::discover {

inline RE2::Options ByteOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

// One match: groups[0] is the whole match; an unmatched group is empty.
struct Match {
  size_t begin = 0, end = 0;
  std::vector<std::string_view> groups;
};

// The first match of re in text at or after pos (unanchored), or false.
inline bool FindAt(const RE2& re, std::string_view text, size_t pos, Match& m,
                   RE2::Anchor anchor = RE2::UNANCHORED) {
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> sub(static_cast<size_t>(n));
  re2::StringPiece piece(text.data(), text.size());
  if (!re.Match(piece, pos, text.size(), anchor, sub.data(), n)) return false;
  m.groups.assign(static_cast<size_t>(n), std::string_view());
  for (int i = 0; i < n; ++i)
    if (sub[static_cast<size_t>(i)].data())
      m.groups[static_cast<size_t>(i)] = std::string_view(sub[static_cast<size_t>(i)].data(),
                                                          sub[static_cast<size_t>(i)].size());
  m.begin = static_cast<size_t>(sub[0].data() - text.data());
  m.end = m.begin + sub[0].size();
  return true;
}

// Whether re matches the whole text; fills the groups.
inline bool Full(const RE2& re, std::string_view text, Match& m) {
  return FindAt(re, text, 0, m, RE2::ANCHOR_BOTH);
}

}  // namespace quelt::discover
