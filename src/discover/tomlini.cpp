// The TOML subset and INI readers: single passes over the lines that keep
// what they can read and skip the rest.
#include <optional>
#include <utility>

#include "discover/formats.h"
#include "discover/text.h"

namespace quelt::discover {
namespace {

// Turns TOML or INI text into string values grouped by section name, with keys that precede the
// first header filed under the empty name. Both parsers carry the current section from line to
// line, so the order of lines decides where a key lands, and a repeated key keeps its last value.
// The TOML parser leaves quotes, escapes and comments to SplitTOMLPair, while the INI parser
// stores the trimmed text after the separator as it stands.
constexpr std::string_view kQuotes = "\"'";

// key = value, or nothing when the line holds no value this subset reads.
std::optional<std::pair<std::string, std::string>> SplitTOMLPair(std::string_view line) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos || eq < 1) return std::nullopt;
  std::string key(TrimSet(Trim(line.substr(0, eq)), kQuotes));
  if (key.empty()) return std::nullopt;
  std::string_view v = Trim(line.substr(eq + 1));
  // Must come before the single-quote cases, which would read the first two quotes as an empty
  // string.
  if (v.starts_with("\"\"\"") || v.starts_with("'''")) return std::nullopt;
  if (!v.empty() && v[0] == '"') {
    std::string out;
    for (size_t k = 1; k < v.size(); ++k) {
      const char c = v[k];
      if (c == '"') return std::pair{std::move(key), std::move(out)};
      if (c == '\\' && k + 1 < v.size()) {
        switch (v[k + 1]) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case 'n': out += '\n'; break;
          case 't': out += '\t'; break;
          // An escape not listed here keeps its backslash, so \d stays two characters.
          default: out += c; out += v[k + 1]; break;
        }
        ++k;
        continue;
      }
      out += c;
    }
    return std::nullopt;  // no closing quote
  }
  if (!v.empty() && v[0] == '\'') {
    size_t close = v.find('\'', 1);
    if (close == std::string_view::npos) return std::nullopt;
    return std::pair{std::move(key), std::string(v.substr(1, close - 1))};
  }
  if (!v.empty() && (v[0] == '[' || v[0] == '{')) return std::nullopt;
  // Without a '#', find gives npos and the whole value is kept; "8080 # web" yields "8080".
  std::string_view bare = Trim(v.substr(0, v.find('#')));
  if (bare.empty()) return std::nullopt;
  return std::pair{std::move(key), std::string(bare)};
}

}  // namespace

Sections ParseTOMLMini(std::string_view bytes) {
  Sections out;
  std::string section;
  // Set while the lines belong to a table that is not read; the next readable [header] clears it.
  bool skipping = false;
  for (std::string_view raw : Lines(bytes)) {
    std::string_view line = Trim(raw);
    if (line.empty() || line[0] == '#') continue;
    if (line.starts_with("[[")) {
      // Arrays of tables are not read: their keys would collide.
      skipping = true;
      continue;
    }
    if (line[0] == '[') {
      size_t close = line.find(']');
      if (close == std::string_view::npos) {
        skipping = true;
        continue;
      }
      section = std::string(TrimSet(Trim(line.substr(1, close - 1)), kQuotes));
      // Records the section even if no key follows.
      out[section];
      skipping = false;
      continue;
    }
    if (skipping) continue;
    if (auto kv = SplitTOMLPair(line)) out[section][std::move(kv->first)] = std::move(kv->second);
  }
  return out;
}

Sections ParseINI(std::string_view bytes) {
  Sections out;
  std::string section;
  for (std::string_view raw : Lines(bytes)) {
    std::string_view line = Trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      // An unclosed header leaves the previous section current, whereas ParseTOMLMini skips the
      // keys after one.
      if (close != std::string_view::npos) {
        section = std::string(Trim(line.substr(1, close - 1)));
        out[section];
      }
      continue;
    }
    size_t sep = line.find_first_of("=:");
    if (sep == std::string_view::npos || sep < 1) continue;
    std::string_view key = Trim(line.substr(0, sep));
    if (key.empty()) continue;
    out[section][std::string(key)] = std::string(Trim(line.substr(sep + 1)));
  }
  return out;
}

}  // namespace quelt::discover
