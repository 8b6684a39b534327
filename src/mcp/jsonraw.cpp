/*
 * Checks JSON text and cuts it into raw spans by position, without building a tree of values.
 * ScanValue combines the token scanners and keeps its own stack of open containers. Validate runs
 * it over the whole text; Members validates first, then walks the outer object a second time to
 * record its members. DecodeString, Integer and Compact expect text that has already passed this
 * check, and DecodeString and Compact do not repeat it. No state is kept between calls.
 */
#include "mcp/jsonraw.h"

#include <charconv>

#include "base/ascii.h"
#include "base/utf8.h"

namespace quelt::mcp::rawjson {
namespace {

constexpr size_t kMaxDepth = 10000;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && base::IsBlankOrNewline(s[i])) ++i;
  return i;
}

// Each scanner takes the position of the token's first byte and gives the
// position just past it, or npos.
constexpr size_t kNpos = std::string_view::npos;

// Checks escapes but does not resolve them; DecodeString does that later. Raw control bytes are
// refused, while bytes from 0x80 up pass without a UTF-8 check.
size_t ScanString(std::string_view s, size_t i) {
  if (i >= s.size() || s[i] != '"') return kNpos;
  ++i;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) return kNpos;
    if (c == '\\') {
      if (++i >= s.size()) return kNpos;
      switch (s[i]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          ++i;
          break;
        case 'u':
          // Here i is at the u, so the last hex digit sits at i + 4 and must lie inside the text.
          if (i + 4 >= s.size()) return kNpos;
          for (size_t k = 1; k <= 4; ++k)
            if (!IsHex(s[i + k])) return kNpos;
          i += 5;
          break;
        default:
          return kNpos;
      }
      continue;
    }
    ++i;
  }
  return kNpos;
}

// Stops at the first byte that cannot continue the number and leaves it to the caller. For 01 it
// returns the position after the 0, and ScanValue or Validate then refuses the 1, which is how
// leading zeros are rejected.
size_t ScanNumber(std::string_view s, size_t i) {
  size_t n = s.size();
  if (i < n && s[i] == '-') ++i;
  if (i >= n) return kNpos;
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < n && IsDigit(s[i])) ++i;
  } else {
    return kNpos;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (i >= n || !IsDigit(s[i])) return kNpos;
    while (i < n && IsDigit(s[i])) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= n || !IsDigit(s[i])) return kNpos;
    while (i < n && IsDigit(s[i])) ++i;
  }
  return i;
}

size_t ScanLiteral(std::string_view s, size_t i, std::string_view word) {
  return s.substr(i).starts_with(word) ? i + word.size() : kNpos;
}

// One whole value (nested containers walked without recursion, so that a
// hostile depth cannot exhaust the stack). *kind is the outer value's kind.
size_t ScanValue(std::string_view s, size_t i, Kind* kind) {
  // For {"a":[1]} the stack grows to '{', '[' before the 1 is read; then ] and } each pop one
  // entry, and the scan returns 9, just past the last brace.
  std::vector<char> stack;  // '{' or '[' per open container
  bool first = true;
  for (;;) {
    // A value starts at i.
    i = SkipSpace(s, i);
    if (i >= s.size()) return kNpos;
    Kind k;
    char c = s[i];
    bool opened = false;
    if (c == '{' || c == '[') {
      k = c == '{' ? Kind::Object : Kind::Array;
      // Tested before the push, so 10000 containers may be open at once and one more is refused,
      // even an empty one.
      if (stack.size() >= kMaxDepth) return kNpos;
      i = SkipSpace(s, i + 1);
      if (i < s.size() && s[i] == (c == '{' ? '}' : ']')) {
        ++i;  // empty container: a complete value
      } else {
        stack.push_back(c);
        opened = true;
        // The first key and its colon are consumed here, so that the next round of the outer loop
        // starts at a value, as it does in an array.
        if (c == '{') {
          i = ScanString(s, i);
          if (i == kNpos) return kNpos;
          i = SkipSpace(s, i);
          if (i >= s.size() || s[i] != ':') return kNpos;
          ++i;
        }
      }
    } else if (c == '"') {
      k = Kind::String;
      i = ScanString(s, i);
    } else if (c == '-' || IsDigit(c)) {
      k = Kind::Number;
      i = ScanNumber(s, i);
    } else if (c == 't') {
      k = Kind::Bool;
      i = ScanLiteral(s, i, "true");
    } else if (c == 'f') {
      k = Kind::Bool;
      i = ScanLiteral(s, i, "false");
    } else if (c == 'n') {
      k = Kind::Null;
      i = ScanLiteral(s, i, "null");
    } else {
      return kNpos;
    }
    if (i == kNpos) return kNpos;
    if (first) {
      *kind = k;
      first = false;
    }
    // A container just opened has not ended a value yet; its first element must be read first.
    if (opened) continue;

    // A value ended: close containers or move to the next element.
    for (;;) {
      if (stack.empty()) return i;
      i = SkipSpace(s, i);
      if (i >= s.size()) return kNpos;
      char open = stack.back();
      char close = open == '{' ? '}' : ']';
      if (s[i] == close) {
        stack.pop_back();
        ++i;
        // The closed container is itself a value that ended, so its parent is checked next.
        continue;
      }
      if (s[i] != ',') return kNpos;
      ++i;
      if (open == '{') {
        i = ScanString(s, SkipSpace(s, i));
        if (i == kNpos) return kNpos;
        i = SkipSpace(s, i);
        if (i >= s.size() || s[i] != ':') return kNpos;
        ++i;
      }
      // After a comma a value must follow, so [1,] fails when the outer loop meets the bracket.
      break;
    }
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Needs four hex digits from i on, which ScanString has already checked; 00e9 gives 0xE9.
char32_t Hex4(std::string_view s, size_t i) {
  char32_t v = 0;
  for (size_t k = 0; k < 4; ++k) v = (v << 4) | static_cast<char32_t>(HexValue(s[i + k]));
  return v;
}

}  // namespace

// ScanValue stops right after the value, so the rest must be white space: "1 2" is refused here.
std::optional<Kind> Validate(std::string_view text) {
  Kind k = Kind::Null;
  size_t end = ScanValue(text, 0, &k);
  if (end == kNpos || SkipSpace(text, end) != text.size()) return std::nullopt;
  return k;
}

// The values are views into text, so the caller must keep that text alive as long as the members;
// the keys are copies. Validating first is what lets the loop below index the text and use scan
// results without checking for the end or kNpos.
std::optional<std::vector<Member>> Members(std::string_view text) {
  auto kind = Validate(text);
  if (!kind || *kind != Kind::Object) return std::nullopt;
  std::vector<Member> out;
  size_t i = SkipSpace(text, 0) + 1;  // past '{'
  for (;;) {
    i = SkipSpace(text, i);
    if (text[i] == '}') break;
    if (text[i] == ',') i = SkipSpace(text, i + 1);
    size_t keyEnd = ScanString(text, i);
    Member m;
    m.key = DecodeString(text.substr(i, keyEnd - i));
    i = SkipSpace(text, keyEnd) + 1;  // past ':'
    i = SkipSpace(text, i);
    size_t valEnd = ScanValue(text, i, &m.kind);
    m.value = text.substr(i, valEnd - i);
    out.push_back(std::move(m));
    i = valEnd;
  }
  return out;
}

std::string DecodeString(std::string_view t) {
  std::string out;
  if (t.size() < 2) return out;
  std::string_view s = t.substr(1, t.size() - 2);
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c != '\\') {
      if (size_t n = base::ValidRuneLen(s, i); n != 0) {
        out.append(s.substr(i, n));
        i += n;
      } else {
        base::AppendRune(out, base::kReplacementChar);
        ++i;
      }
      continue;
    }
    // A valid token never ends in a lone backslash, so the byte after it exists.
    char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        char32_t r = Hex4(s, i);
        i += 4;
        if (r >= 0xD800 && r < 0xDC00 && i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
          char32_t lo = Hex4(s, i + 2);
          if (lo >= 0xDC00 && lo < 0xE000) {
            r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          }
        }
        base::AppendRune(out, r);  // a lone surrogate becomes U+FFFD
        break;
      }
      default: out += e;  // " \ /
    }
  }
  return out;
}

std::optional<int64_t> Integer(std::string_view token) {
  if (token.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
  // The whole token must be consumed and fit: 9223372036854775808 is one past the maximum and
  // gives nullopt.
  if (ec != std::errc() || p != token.data() + token.size()) return std::nullopt;
  return v;
}

std::string Compact(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inString = false;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (!inString) {
      if (!base::IsBlankOrNewline(c)) out += c;
      if (c == '"') inString = true;
      ++i;
      continue;
    }
    switch (c) {
      case '"':
        inString = false;
        out += c;
        ++i;
        continue;
      case '\\':
        out.append(s.substr(i, 2));  // an escape is kept as written
        i += 2;
        continue;
      case '<': out += "\\u003c"; ++i; continue;
      case '>': out += "\\u003e"; ++i; continue;
      case '&': out += "\\u0026"; ++i; continue;
      default: break;
    }
    size_t n = base::ValidRuneLen(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    std::string_view rune = s.substr(i, n);
    if (rune == "\u2028") out += "\\u2028";
    else if (rune == "\u2029") out += "\\u2029";
    else out.append(rune);
    i += n;
  }
  return out;
}

}  // namespace quelt::mcp::rawjson
