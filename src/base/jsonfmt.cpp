/*
 * Turns a JSON value into text by walking it recursively and appending to one string. Write
 * handles each kind of value and passes the depth down for indentation, while keys and string
 * values both go through WriteString, so the same escaping applies to each. AppendJSONString
 * offers that escaping alone, for text put together elsewhere.
 */
#include "base/jsonfmt.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.h"

namespace quelt::base {
namespace {

namespace json = boost::json;

// Copies stretches of ordinary ASCII in one append and stops at bytes that may need care: control
// bytes, quotes, backslashes, non-ASCII and, with htmlSafe, <, > and &.
void WriteString(std::string& out, std::string_view s, const JSONLayout& l) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // A run of bytes that stand as they are goes out in one append.
    size_t plain = i;
    while (plain < s.size()) {
      unsigned char b = static_cast<unsigned char>(s[plain]);
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\' ||
          (l.htmlSafe && (b == '<' || b == '>' || b == '&')))
        break;
      ++plain;
    }
    if (plain > i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = ValidRuneLen(s, i);
      // Only one byte is skipped, so decoding picks up again at the next byte and valid text after
      // a broken one is kept.
      if (n == 0) {
        out += l.uEscapes ? "\\ufffd" : "\ufffd";
        ++i;
        continue;
      }
      std::string_view rune = s.substr(i, n);
      if (l.htmlSafe && rune == "\u2028") out += "\\u2028";
      else if (l.htmlSafe && rune == "\u2029") out += "\\u2029";
      else out.append(rune);
      i += n;
      continue;
    }
    const char* esc = nullptr;  // a short escape
    bool hex = false;           // else \u00XX, else the byte as it is
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      case '\b': if (l.uEscapes) hex = true; else esc = "\\b"; break;
      case '\f': if (l.uEscapes) hex = true; else esc = "\\f"; break;
      case '<':
      case '>':
      case '&': hex = l.htmlSafe; break;
      default: hex = c < 0x20;
    }
    if (esc) out += esc;
    else if (hex) out += fmt::format("\\u{:04x}", c);
    else out += static_cast<char>(c);
    ++i;
  }
  out += '"';
}

// Writes nothing in compact layout, so callers need not check. Otherwise indent 2 at depth 3 gives
// a line break and six spaces.
void Newline(std::string& out, const JSONLayout& l, int depth) {
  if (l.indent <= 0) return;
  out += '\n';
  out.append(static_cast<size_t>(l.indent * depth), ' ');
}

void Write(std::string& out, const json::value& v, const JSONLayout& l, int depth) {
  switch (v.kind()) {
    case json::kind::null: out += "null"; break;
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case json::kind::int64: out += fmt::format("{}", v.get_int64()); break;
    case json::kind::uint64: out += fmt::format("{}", v.get_uint64()); break;
    case json::kind::double_: {
      // Infinity minus infinity is NaN, which differs from 0, so the second test catches both
      // infinities and the first catches NaN.
      double d = v.get_double();
      // JSON has no NaN or infinities; null is the only honest stand-in.
      if (d != d || d - d != 0) out += "null";
      else out += fmt::format("{}", d);
      break;
    }
    case json::kind::string: WriteString(out, v.get_string(), l); break;
    case json::kind::array: {
      const auto& a = v.get_array();
      // Settled before any Newline call, so an empty array stays "[]" in an indented layout too.
      if (a.empty()) { out += "[]"; break; }
      out += '[';
      for (size_t i = 0; i < a.size(); ++i) {
        if (i) out += ',';
        Newline(out, l, depth + 1);
        Write(out, a[i], l, depth + 1);
      }
      // The items sit one level deeper than the closing bracket: [1,2] with indent 2 puts "1," and
      // "2" after two spaces and "]" at the margin.
      Newline(out, l, depth);
      out += ']';
      break;
    }
    case json::kind::object: {
      const auto& o = v.get_object();
      if (o.empty()) { out += "{}"; break; }
      out += '{';
      bool first = true;
      auto member = [&](const json::key_value_pair& kv) {
        if (!first) out += ',';
        first = false;
        Newline(out, l, depth + 1);
        WriteString(out, kv.key(), l);
        out += l.indent > 0 ? ": " : ":";
        Write(out, kv.value(), l, depth + 1);
      };
      if (l.sortKeys) {
        // Pointers are sorted rather than the members, so the value passed in keeps its own order
        // and nothing is copied.
        std::vector<const json::key_value_pair*> items;
        items.reserve(o.size());
        for (const auto& kv : o) items.push_back(&kv);
        std::stable_sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
        for (const auto* kv : items) member(*kv);
      } else {
        for (const auto& kv : o) member(kv);
      }
      Newline(out, l, depth);
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string FormatJSON(const boost::json::value& v, JSONLayout layout) {
  std::string out;
  Write(out, v, layout, 0);
  return out;
}

void AppendJSONString(std::string& out, std::string_view s, JSONLayout layout) { WriteString(out, s, layout); }

}  // namespace quelt::base
