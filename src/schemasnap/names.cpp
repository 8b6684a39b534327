#include "schemasnap/names.h"

#include <clocale>
#include <cstdint>
#include <cwctype>
#include <locale.h>

#include <sodium.h>

#include "db/pg/keywords.h"

namespace quelt::schemasnap {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at s[i]; a byte that does not start a valid,
// shortest-form sequence decodes as U+FFFD of length 1.
char32_t DecodeAt(std::string_view s, size_t i, size_t& len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  len = 1;
  if (c < 0x80) return c;
  size_t n;
  char32_t cp;
  if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
  else return kReplacement;
  if (i + n > s.size()) return kReplacement;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return kReplacement;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return kReplacement;
  len = n;
  return cp;
}

void Encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool ReservedStem(std::string_view stem) {
  std::string up;
  for (char c : stem) up += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL") return true;
  if (up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) && up[3] >= '1' && up[3] <= '9')
    return true;
  return false;
}

// The process-independent UTF-8 character table for lower-casing: the
// process locale may be "C", whose wide-character table knows only ASCII.
locale_t Utf8Locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

}  // namespace

std::pair<std::string, bool> TypeDir(std::string_view type) {
  static const std::map<std::string_view, std::string_view> kFixed = {
      {"type", "types"},         {"enum", "enums"},
      {"range", "ranges"},       {"domain", "domains"},
      {"table", "tables"},       {"view", "views"},
      {"materialized view", "materialized_views"},
      {"sequence", "sequences"}, {"function", "functions"},
      {"procedure", "procedures"}, {"aggregate", "aggregates"},
      {"trigger", "triggers"},   {"policy", "policies"},
      {"rule", "rules"},         {"extension", "extensions"},
  };
  if (auto it = kFixed.find(type); it != kFixed.end()) return {std::string(it->second), true};
  if (type.size() > 10 && EndsWith(type, " constraint")) return {"constraints", true};
  if (type == "index" || EndsWith(type, " index")) return {"indexes", true};
  return {"", false};
}

std::string ShortHash(std::string_view text) {
  unsigned char sum[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(sum, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  static const char* hex = "0123456789abcdef";
  std::string out;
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
    size_t len;
    char32_t cp = DecodeAt(name, i, len);
    i += len;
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
    Encode(cp, out);
  }
  size_t dot = out.find('.');
  std::string_view stem = std::string_view(out).substr(0, dot);
  if (ReservedStem(stem)) out.insert(stem.size(), 1, '_');
  // "." and ".." (any run of dots only) would name the directory itself or
  // its parent when used as a path component.
  if (!out.empty() && out.find_first_not_of('.') == std::string::npos) out.assign(out.size(), '_');
  if (out.size() > 160) {
    size_t cut = 120;
    // Move back to the start of a character so the name stays valid UTF-8.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out = out.substr(0, cut) + "-" + ShortHash(name);
  }
  return out;
}

std::string LowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = Utf8Locale();
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t cp = DecodeAt(s, i, len);
    if (cp == kReplacement && !(len == 3 && s.substr(i, 3) == "\xEF\xBF\xBD")) {
      out.append(s.substr(i, len));  // keep a broken byte as it is
      i += len;
      continue;
    }
    i += len;
    char32_t lower = cp;
    if (cp < 0x80) {
      if (cp >= 'A' && cp <= 'Z') lower = cp + 32;
    } else if (loc) {
      lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    }
    Encode(lower, out);
  }
  return out;
}

std::string Allocator::Allocate(const std::string& dir, const std::string& cleaned,
                                std::string_view original) {
  auto key = [&](const std::string& n) { return dir + '\0' + LowerUnicode(n); };
  std::string name = cleaned;
  auto it = taken_.find(key(cleaned));
  if (it != taken_.end()) {
    std::string cand = it->second == cleaned ? cleaned : cleaned + "-" + ShortHash(original);
    for (int n = 2; taken_.count(key(cand)); ++n) cand = cleaned + "." + std::to_string(n);
    name = cand;
  }
  taken_[key(name)] = name;
  return name;
}

std::string QuoteIdent(std::string_view name) {
  bool bare = !name.empty();
  for (size_t i = 0; i < name.size() && bare; ++i) {
    char c = name[i];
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
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (j == std::string_view::npos) return true;
    i = j + 1;
  }
}

}  // namespace quelt::schemasnap
