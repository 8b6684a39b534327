// Django settings modules: the DATABASES dictionary, read with a bracket
// walk and line patterns rather than a Python parser. Every pattern works on
// one line at a time, so white space can never join a key on one line with a
// value on the next.
#include <array>

#include "discover/connstr.h"
#include "discover/regex.h"
#include "discover/resolve.h"
#include "discover/scan.h"
#include "discover/text.h"

namespace quelt::discover {
namespace {

// An alias line: a quoted word key, a colon and an opening brace.
const RE2& AliasLine() {
  // The match ends just past the brace; ExtractPyAliases steps one back from there to hand the
  // brace to PyBraceBody.
  static const RE2 kRe(R"re(^[ \t]*["'](\w+)["'][ \t]*:[ \t]*\{)re", ByteOptions());
  return kRe;
}

// A field line: a quoted word key, a colon and the value up to an optional
// trailing comma.
const RE2& FieldLine() {
  static const RE2 kRe(R"re(^[ \t]*["'](\w+)["'][ \t]*:[ \t]*(.*?),?[ \t\r]*$)re", ByteOptions());
  return kRe;
}

// Reads one alias body into URLKeys and lets ConnFromURLAndKeys add the defaults. Gives nothing
// when ENGINE is missing or does not mention postgresql, or when no setting yields a value.
std::optional<Candidate> DjangoCandidate(const ScanCtx& ctx, const std::string& rel,
                                         const std::string& alias, std::string_view body) {
  auto fields = ParsePyDictFields(body);
  auto engine = fields.find("ENGINE");
  if (engine == fields.end() || !Contains(engine->second, "postgresql")) return std::nullopt;

  Candidate c;
  URLKeys keys;
  const Lookup lv = ctx.LookupVarFn();
  const std::array<std::pair<const char*, std::string*>, 5> order = {{
      {"HOST", &keys.host},
      {"PORT", &keys.port},
      {"NAME", &keys.database},
      {"USER", &keys.user},
      {"PASSWORD", &keys.password},
  }};
  for (const auto& [key, dst] : order) {
    auto it = fields.find(key);
    if (it == fields.end()) continue;
    const std::string raw = Cut(it->second);
    // A literal is tried first, then an environment read resolved through the scan's variables;
    // any other expression leaves the setting empty with a warning that names its key.
    if (auto lit = PyStringLiteral(raw)) {
      *dst = Cut(*lit);
    } else if (PyEnv e = PythonEnvValue(raw, lv); e.isEnv) {
      *dst = Cut(e.value);
      if (!e.warning.empty()) c.Warnings.push_back(std::string(key) + ": " + e.warning);
    } else {
      c.Warnings.push_back(std::string(key) + " is not a literal value");
      dst->clear();
    }
  }
  auto kc = ConnFromURLAndKeys("", keys);
  if (!kc) return std::nullopt;
  c.Warnings.insert(c.Warnings.end(), kc->warnings.begin(), kc->warnings.end());
  c.Conn = std::move(kc->conn);
  // The user has been defaulted by now, so neither the database nor the display name built from it
  // ends up empty.
  if (c.Conn.Database.empty()) {
    c.Warnings.push_back("NAME is not set");
    c.Conn.Database = c.Conn.User;
  }
  c.Conn.Name = c.Conn.Database + " (" + rel + ": " + alias + ")";
  c.ID = "disc:" + rel + "#" + alias;
  c.Source = rel;
  c.Ecosystem = "Django";
  return c;
}

}  // namespace

// The text must start with an opening bracket. One depth counter serves all three bracket kinds,
// and brackets inside strings and comments are not counted: "{'a': '}'}, x" gives 'a': '}' without
// the outer braces. The view points into the text and is valid no longer than it; an unclosed
// bracket gives nothing.
std::optional<std::string_view> PyBraceBody(std::string_view text) {
  int depth = 0;
  char quote = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote) {
      // A backslash takes the next character with it, so an escaped quote does not end the string.
      if (c == '\\') ++i;
      else if (c == quote) quote = 0;
      continue;
    }
    switch (c) {
      case '\'':
      case '"':
        quote = c;
        break;
      case '#': {
        size_t nl = text.find('\n', i);
        if (nl == std::string_view::npos) return std::nullopt;
        i = nl;
        break;
      }
      case '{':
      case '[':
      case '(':
        ++depth;
        break;
      case '}':
      case ']':
      case ')':
        if (depth == 1) return text.substr(1, i - 1);
        --depth;
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

// Tries each occurrence of the name until one is followed by '=' and an opening brace, which
// passes over mentions such as DATABASES['default']. Line breaks are allowed after the '=' but not
// before it. The first assignment that fits decides, even if its brace is not closed.
std::optional<std::string_view> ExtractPyBraceBlock(std::string_view text, std::string_view name) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t p = text.find(name, pos);
    if (p == std::string_view::npos) return std::nullopt;
    size_t j = p + name.size();
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
    if (j < text.size() && text[j] == '=') {
      ++j;
      while (j < text.size() && (text[j] == ' ' || text[j] == '\t' || text[j] == '\r' || text[j] == '\n')) ++j;
      if (j < text.size() && text[j] == '{') return PyBraceBody(text.substr(j));
    }
    pos = p + name.size();
  }
  return std::nullopt;
}

// After each alias the position jumps past its closing brace, so a nested dictionary such as
// OPTIONS is not taken for an alias of its own. A repeated alias keeps its last body, and an
// unclosed one ends the walk with those found before it. The views point into the body.
std::map<std::string, std::string_view> ExtractPyAliases(std::string_view body) {
  std::map<std::string, std::string_view> out;
  size_t pos = 0;
  Match m;
  while (pos < body.size()) {
    // The first line from pos (the rest of the current line counts as one)
    // that opens an alias dictionary.
    size_t lineStart = pos;
    bool found = false;
    while (lineStart <= body.size()) {
      size_t nl = body.find('\n', lineStart);
      std::string_view line = body.substr(lineStart, nl == std::string_view::npos ? std::string_view::npos : nl - lineStart);
      if (FindAt(AliasLine(), line, 0, m, RE2::ANCHOR_START)) {
        found = true;
        break;
      }
      if (nl == std::string_view::npos) break;
      lineStart = nl + 1;
    }
    if (!found) break;
    size_t brace = lineStart + m.end - 1;
    auto inner = PyBraceBody(body.substr(brace));
    if (!inner) break;
    out[std::string(m.groups[1])] = *inner;
    pos = brace + 1 + inner->size() + 1;
  }
  return out;
}

std::map<std::string, std::string> ParsePyDictFields(std::string_view body) {
  std::map<std::string, std::string> out;
  Match m;
  for (std::string_view line : Lines(body)) {
    if (!Full(FieldLine(), line, m)) continue;
    std::string_view v = Trim(m.groups[2]);
    if (size_t hash = v.find('#'); hash != std::string_view::npos) {
      std::string_view before = v.substr(0, hash);
      // A '#' after a quote may belong to the string, so the cut is made just when no quote
      // precedes it: "5432, # main" becomes 5432. FieldLine could not drop that comma because it
      // was not at the end of the line.
      if (before.find_first_of("'\"") == std::string_view::npos) {
        v = Trim(before);
        if (v.ends_with(",")) v.remove_suffix(1);
        v = Trim(v);
      }
    }
    out[std::string(m.groups[1])] = std::string(v);
  }
  return out;
}

// Accepts a quoted text, or bare digits as in an unquoted PORT. The same quote inside is refused,
// since 'a' + 'b' also begins and ends with a quote but is an expression.
std::optional<std::string> PyStringLiteral(std::string_view text) {
  std::string_view t = Trim(text);
  if (t.size() >= 2 && (t[0] == '\'' || t[0] == '"') && t.back() == t[0]) {
    std::string_view inner = t.substr(1, t.size() - 2);
    if (inner.find(t[0]) == std::string_view::npos) return std::string(inner);
    return std::nullopt;
  }
  if (t.empty()) return std::nullopt;
  for (char c : t)
    if (c < '0' || c > '9') return std::nullopt;
  return std::string(t);
}

void ScanDjango(const ScanCtx& ctx, const std::string& rel, Collector& out) {
  std::string text;
  if (!ReadCapped(ctx.root, rel, text)) return;
  auto block = ExtractPyBraceBlock(text, "DATABASES");
  if (!block) return;
  auto aliases = ExtractPyAliases(*block);
  std::vector<std::string> order;
  // The default alias goes first so that it still gets a place when the candidate limit cuts the
  // list; the others follow in name order.
  if (aliases.contains("default")) order.push_back("default");
  for (const auto& [name, body] : aliases)
    if (name != "default") order.push_back(name);
  for (const auto& name : order) {
    if (out.Full()) return;
    if (auto c = DjangoCandidate(ctx, rel, name, aliases[name])) out.Add(std::move(*c));
  }
}

}  // namespace quelt::discover
