/*
 * Turns a boost::json value into text by one recursive walk that appends to a single output
 * string. EncodeJSON starts Write at depth 0; Write calls itself one level deeper for elements and
 * member values, and takes its line breaks from Newline. String values and object keys both go
 * through AppendJSONString, so they carry the same escapes. The layout is passed down unchanged,
 * and nothing is kept between calls.
 */
#include "mcp/jsonout.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "mcp/text.h"

namespace quelt::mcp {
namespace json = boost::json;
namespace {

// Starts a line indented by indent times depth blanks: indent 2 at depth 3 gives six. In compact
// layout it adds nothing, so Write can call it without checking.
void Newline(std::string& out, const Layout& l, int depth) {
  if (l.indent <= 0) return;
  out += '\n';
  out.append(static_cast<size_t>(l.indent) * static_cast<size_t>(depth), ' ');
}

void Write(std::string& out, const json::value& v, const Layout& l, int depth) {
  switch (v.kind()) {
    case json::kind::null: out += "null"; break;
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case json::kind::int64: out += fmt::format("{}", v.get_int64()); break;
    case json::kind::uint64: out += fmt::format("{}", v.get_uint64()); break;
    case json::kind::double_: {
      double d = v.get_double();
      // JSON has no NaN or infinities; null is the honest stand-in.
      if (!std::isfinite(d)) out += "null";
      else out += fmt::format("{}", d);
      break;
    }
    case json::kind::string: AppendJSONString(out, v.get_string()); break;
    case json::kind::array: {
      const auto& a = v.get_array();
      if (a.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      for (size_t i = 0; i < a.size(); ++i) {
        if (i) out += ',';
        Newline(out, l, depth + 1);
        Write(out, a[i], l, depth + 1);
      }
      // The closing bracket goes at the container's own depth, one level left of its elements.
      Newline(out, l, depth);
      out += ']';
      break;
    }
    case json::kind::object: {
      const auto& o = v.get_object();
      if (o.empty()) {
        out += "{}";
        break;
      }
      // Pointers are sorted instead of the members, since the object is const and must keep its
      // own order.
      std::vector<const json::key_value_pair*> items;
      items.reserve(o.size());
      for (const auto& kv : o) items.push_back(&kv);
      if (l.sortKeys)
        std::stable_sort(items.begin(), items.end(),
                         [](auto* a, auto* b) { return a->key() < b->key(); });
      out += '{';
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        Newline(out, l, depth + 1);
        AppendJSONString(out, items[i]->key());
        out += l.indent > 0 ? ": " : ":";
        Write(out, items[i]->value(), l, depth + 1);
      }
      Newline(out, l, depth);
      out += '}';
      break;
    }
  }
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = 0;
      // Only the one bad byte is skipped and the next is tested afresh, so two 0xff bytes in a row
      // give two escapes.
      if (!ValidRuneAt(s, i, &n)) {
        out += "\\ufffd";
        ++i;
        continue;
      }
      std::string_view rune = s.substr(i, n);
      if (rune == "\u2028") out += "\\u2028";
      else if (rune == "\u2029") out += "\\u2029";
      else out.append(rune);
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{:04x}", c);
        else out += static_cast<char>(c);
    }
    ++i;
  }
  out += '"';
}

std::string EncodeJSON(const json::value& v, Layout layout) {
  std::string out;
  Write(out, v, layout, 0);
  return out;
}

}  // namespace quelt::mcp
