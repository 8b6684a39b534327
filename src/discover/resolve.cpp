/*
 * Replaces references to environment variables in configuration text with values from a caller's
 * lookup. The four text resolvers work alike: they copy the text before a reference, append its
 * replacement, continue behind it and finally append the rest. Replacements go straight to the
 * output and are not scanned again, so a value that looks like a reference can't cause endless
 * expansion. The two expression readers instead require the whole trimmed text to be one call. An
 * empty value counts as unset throughout, which is what lets defaults apply.
 */
#include "discover/resolve.h"

#include "discover/regex.h"
#include "discover/text.h"

namespace quelt::discover {
namespace {

constexpr size_t kNpos = std::string_view::npos;

// An empty Lookup is allowed and acts as if no variable were set; calling it directly would throw.
std::string Look(const Lookup& lookup, std::string_view name) {
  return lookup ? lookup(std::string(name)) : std::string();
}

// The name lands in group 1 for ENV['X'] and in group 2 for ENV.fetch. Group 3 is the default
// given as an argument and group 4 the one in the block.
const RE2& ErbPattern() {
  static const RE2 kRe(
      R"re(<%=\s*ENV(?:\[["']([A-Za-z_]\w*)["']\]|\.fetch\(\s*["']([A-Za-z_]\w*)["']\s*(?:,\s*["']([^"']*)["']\s*)?\)(?:\s*\{\s*["']([^"']*)["']\s*\})?)\s*%>)re",
      ByteOptions());
  return kRe;
}

// Each pattern has the name in group 1 and, where it allows a default, the default in group 2.
// PythonEnvValue relies on this layout, so a new pattern must keep it.
const std::vector<const RE2*>& PythonPatterns() {
  static const RE2 kEnviron(R"re(^os\.environ\[\s*["']([A-Za-z_]\w*)["']\s*\]$)re", ByteOptions());
  static const RE2 kEnvironGet(
      R"re(^os\.environ\.get\(\s*["']([A-Za-z_]\w*)["']\s*(?:,\s*["']([^"']*)["']\s*)?\)$)re",
      ByteOptions());
  static const RE2 kGetenv(
      R"re(^os\.getenv\(\s*["']([A-Za-z_]\w*)["']\s*(?:,\s*["']([^"']*)["']\s*)?\)$)re",
      ByteOptions());
  static const RE2 kEnvCall(
      R"re(^(?:env|config)\(\s*["']([A-Za-z_]\w*)["']\s*(?:,\s*(?:default\s*=\s*)?["']([^"']*)["']\s*)?\)$)re",
      ByteOptions());
  static const std::vector<const RE2*> kAll = {&kEnviron, &kEnvironGet, &kGetenv, &kEnvCall};
  return kAll;
}

const RE2& PrismaEnvPattern() {
  static const RE2 kRe(R"re(^env\(\s*"([A-Za-z_][A-Za-z0-9_]*)"\s*\)$)re", ByteOptions());
  return kRe;
}

}  // namespace

Resolved ResolveShellVars(std::string_view text, const Lookup& lookup) {
  Resolved r;
  if (!Contains(text, "${")) {
    r.text = std::string(text);
    return r;
  }
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find("${", i);
    if (open == kNpos) break;
    // The reference ends at the first '}', so references don't nest. If none follows, the loop
    // stops and the unclosed text is copied unchanged at the end.
    size_t close = text.find('}', open + 2);
    if (close == kNpos) break;
    r.text.append(text.substr(i, open - i));
    std::string_view inside = text.substr(open + 2, close - open - 2);
    std::string_view name = inside, def;
    bool hasDefault = false;
    // ":-" has to be tested before ":", otherwise "${DB_HOST:-db1}" would get the default "-db1"
    // instead of "db1".
    if (size_t p = inside.find(":-"); p != kNpos) {
      name = inside.substr(0, p);
      def = inside.substr(p + 2);
      hasDefault = true;
    } else if (size_t q = inside.find(':'); q != kNpos) {
      name = inside.substr(0, q);
      def = inside.substr(q + 1);
      hasDefault = true;
    }
    std::string_view whole = text.substr(open, close - open + 1);
    if (!IsVarName(name)) {
      r.text.append(whole);
    } else if (std::string v = Look(lookup, name); !v.empty()) {
      r.text += v;
    } else if (hasDefault) {
      // hasDefault is separate from def because a default may be empty: an unset "${X:-}" becomes
      // nothing and gives no warning, while an unset "${X}" stays in the text and gives one.
      r.text.append(def);
    } else {
      r.text.append(whole);
      r.warnings.push_back("${" + std::string(name) + "} is not set");
    }
    i = close + 1;
  }
  r.text.append(text.substr(i));
  return r;
}

// Leaves other ${...} forms alone. Where text needs both resolvers this one has to run first,
// because ResolveShellVars would read "${localEnv:HOME}" as a variable localEnv with the default
// "HOME".
std::string ResolveLocalEnv(std::string_view text, const Lookup& lookup) {
  constexpr std::string_view kOpen = "${localEnv:";
  if (!Contains(text, kOpen)) return std::string(text);
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find(kOpen, i);
    if (open == kNpos) break;
    size_t close = text.find('}', open + kOpen.size());
    if (close == kNpos) break;
    out.append(text.substr(i, open - i));
    std::string_view inside = text.substr(open + kOpen.size(), close - open - kOpen.size());
    std::string_view name = inside, def;
    bool hasDefault = false;
    if (size_t p = inside.find(':'); p != kNpos) {
      name = inside.substr(0, p);
      def = inside.substr(p + 1);
      hasDefault = true;
    }
    if (!IsVarName(name)) {
      out.append(text.substr(open, close - open + 1));
    } else if (std::string v = Look(lookup, name); !v.empty()) {
      out += v;
    } else if (hasDefault) {
      out.append(def);
    }
    i = close + 1;
  }
  out.append(text.substr(i));
  return out;
}

Resolved ResolvePlaceholders(std::string_view text, const Lookup& lookup) {
  Resolved r;
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find('{', i);
    if (open == kNpos) break;
    size_t close = text.find('}', open + 1);
    if (close == kNpos) break;
    r.text.append(text.substr(i, open - i));
    std::string_view inside = text.substr(open + 1, close - open - 1);
    // resolveOne: a required placeholder starts with '!' and may carry a
    // default; a plain one is replaced only when the variable is set.
    bool replaced = false;
    if (!inside.empty() && inside[0] == '!') {
      std::string_view rest = inside.substr(1), name = rest, def;
      bool hasDefault = false;
      if (size_t p = rest.find(':'); p != kNpos) {
        name = rest.substr(0, p);
        def = rest.substr(p + 1);
        hasDefault = true;
      }
      if (IsVarName(name)) {
        // Set before the lookup because a valid required placeholder is removed from the text even
        // when there is no value; the warning below is then its only trace.
        replaced = true;
        if (std::string v = Look(lookup, name); !v.empty()) {
          r.text += v;
        } else if (hasDefault) {
          r.text.append(def);
        } else {
          r.warnings.push_back("{!" + std::string(name) + "} is not set");
        }
      }
    } else if (IsVarName(inside)) {
      if (std::string v = Look(lookup, inside); !v.empty()) {
        r.text += v;
        replaced = true;
      }
    }
    // Reached with replaced still false for an unset plain name and for braces that hold no
    // variable name, such as those of JSON text. Both are kept unchanged and without a warning.
    if (!replaced) r.text.append(text.substr(open, close - open + 1));
    i = close + 1;
  }
  r.text.append(text.substr(i));
  return r;
}

Resolved ResolveERB(std::string_view text, const Lookup& lookup) {
  Resolved r;
  if (!Contains(text, "<%")) {
    r.text = std::string(text);
    return r;
  }
  const RE2& re = ErbPattern();
  size_t i = 0;
  Match m;
  while (i <= text.size() && FindAt(re, text, i, m)) {
    r.text.append(text.substr(i, m.begin - i));
    // The two name groups belong to alternative forms, so at most one of them is filled.
    std::string_view name = m.groups[1].empty() ? m.groups[2] : m.groups[1];
    if (std::string v = Look(lookup, name); !v.empty()) {
      r.text += v;
    } else if (!m.groups[3].empty()) {
      r.text.append(m.groups[3]);
    } else if (!m.groups[4].empty()) {
      r.text.append(m.groups[4]);
    } else {
      // The tag stays in the text, so a caller that goes on to use the result sees the unresolved
      // reference.
      r.text.append(m.groups[0]);
      r.warnings.push_back("ENV[" + std::string(name) + "] is not set");
    }
    i = m.end;
  }
  r.text.append(text.substr(std::min(i, text.size())));
  return r;
}

PyEnv PythonEnvValue(std::string_view expr, const Lookup& lookup) {
  PyEnv out;
  std::string_view e = Trim(expr);
  Match m;
  for (const RE2* re : PythonPatterns()) {
    if (!Full(*re, e, m)) continue;
    out.isEnv = true;
    std::string_view name = m.groups[1];
    if (std::string v = Look(lookup, name); !v.empty()) {
      // The os.environ[...] pattern has no default group, so groups holds two items there and the
      // size must be checked before index 2 is read.
      out.value = v;
    } else if (m.groups.size() > 2 && !m.groups[2].empty()) {
      out.value = std::string(m.groups[2]);
    } else {
      out.warning = std::string(name) + " is not set";
    }
    return out;
  }
  // No pattern fitted, so isEnv is still false and the caller can tell this from a read of an
  // unset variable, where isEnv is true and warning is filled.
  return out;
}

// Returns the name without looking it up. Only double quotes are accepted, so env('DB') gives an
// empty result.
std::string EnvCallName(std::string_view text) {
  Match m;
  if (!Full(PrismaEnvPattern(), Trim(text), m)) return "";
  return std::string(m.groups[1]);
}

}  // namespace quelt::discover
