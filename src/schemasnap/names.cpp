/*
 * Turns database object names into file names and SQL identifiers, and checks relative paths. A
 * name is first cleaned of characters and forms that file systems reject, then given a spelling
 * unique within its directory, compared without regard to case. The allocator remembers what it
 * gave out, so its answers depend on the order of calls. Quoting and unquoting of identifiers and
 * the path check keep no state.
 */
#include "schemasnap/names.h"

#include <sodium.h>

#include "base/ascii.h"
#include "base/utf8.h"
#include "db/pg/keywords.h"

namespace quelt::schemasnap {
namespace {

// Windows reserves these device names in any case and even before an extension, so the caller
// passes the part up to the first dot.
bool ReservedStem(std::string_view stem) {
  const std::string low = base::Lower(stem);
  if (low == "con" || low == "prn" || low == "aux" || low == "nul") return true;
  if (low.size() == 4 && (low.starts_with("com") || low.starts_with("lpt")) && low[3] >= '1' && low[3] <= '9')
    return true;
  return false;
}

}  // namespace

std::string ShortHash(std::string_view text) {
  unsigned char sum[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(sum, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  static const char* hex = "0123456789abcdef";
  std::string out;
  // Two digest bytes give four hex digits, few enough that different texts can collide.
  for (int i = 0; i < 2; ++i) {
    out += hex[sum[i] >> 4];
    out += hex[sum[i] & 15];
  }
  return out;
}

std::string SanitizeName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    char32_t cp;
    i += base::DecodeRune(name, i, cp);
    switch (cp) {
      case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
        out += '_';
        continue;
      default:
        break;
    }
    if (cp < 0x20 || cp == 0x7F) {
      out += '_';
      continue;
    }
    base::AppendRune(out, cp);
  }
  size_t dot = out.find('.');
  std::string_view stem = std::string_view(out).substr(0, dot);
  // For example, "con.sql" becomes "con_.sql".
  if (ReservedStem(stem)) out.insert(stem.size(), 1, '_');
  // "." and ".." (any run of dots only) would name the directory itself or
  // its parent when used as a path component.
  if (!out.empty() && out.find_first_not_of('.') == std::string::npos) out.assign(out.size(), '_');
  // The hash is of the uncleaned name, so long names that differ only past the cut usually still
  // end differently.
  if (out.size() > 160) {
    // Cut on a character boundary so the name stays valid UTF-8.
    out = std::string(base::CutOnRune(out, 120)) + "-" + ShortHash(name);
  }
  return out;
}

std::string Allocator::Allocate(const std::string& dir, const std::string& cleaned,
                                std::string_view original) {
  auto key = [&](const std::string& n) { return dir + '\0' + base::LowerUnicode(n); };
  std::string name = cleaned;
  auto it = taken_.find(key(cleaned));
  if (it != taken_.end()) {
    // After "users", a "Users" gets a hash suffix, while a second "users" starts from its own
    // taken spelling and becomes "users.2".
    std::string cand = it->second == cleaned ? cleaned : cleaned + "-" + ShortHash(original);
    for (int n = 2; taken_.count(key(cand)); ++n) cand = cleaned + "." + std::to_string(n);
    name = cand;
  }
  // Recorded under the final name, so later candidates are checked against suffixed names too.
  taken_[key(name)] = name;
  return name;
}

std::string QuoteIdent(std::string_view name) {
  bool bare = !name.empty();
  for (size_t i = 0; i < name.size() && bare; ++i) {
    char c = name[i];
    // Upper case needs quotes because PostgreSQL folds bare identifiers to lower case.
    bare = (c >= 'a' && c <= 'z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
  }
  if (bare && !db::pg::NeedsQuoteAsKeyword(name)) return std::string(name);
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string UnquoteIdent(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::string(text);
  std::string out;
  std::string_view in = text.substr(1, text.size() - 2);
  for (size_t i = 0; i < in.size(); ++i) {
    out += in[i];
    // Skips the second quote of a doubled pair, undoing QuoteIdent.
    if (in[i] == '"' && i + 1 < in.size() && in[i + 1] == '"') ++i;
  }
  return out;
}

bool SafeRelPath(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) return false;
  size_t i = 0;
  while (true) {
    size_t j = path.find('/', i);
    std::string_view seg = path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    // An empty segment also covers "a//b" and a trailing slash.
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (j == std::string_view::npos) return true;
    i = j + 1;
  }
}

}  // namespace quelt::schemasnap
