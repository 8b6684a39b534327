// The YAML subset reader: block mappings and sequences, plain and quoted
// scalars, one-level flow collections, anchors, aliases and merge keys.
//
// Untrusted input is bounded three ways: the number of entries and items read
// (kYAMLMaxNodes), the nesting level (kYAMLMaxLevel), and the size the
// document would have with every alias and merge expanded (kYAMLMaxExpanded).
// The last one is what stops a small file of nested aliases from standing for
// millions of nodes once a reader walks it.
#include <utility>

#include "discover/formats.h"
#include "discover/text.h"

namespace quelt::discover {

const YNode* YNode::Get(std::string_view key) const {
  if (kind != Kind::Map) return nullptr;
  auto it = map.find(std::string(key));
  return it == map.end() ? nullptr : it->second.get();
}

std::string YNode::TextAt(std::string_view key) const {
  const YNode* v = Get(key);
  return v && v->IsText() ? v->text : std::string();
}

namespace {

using base::Result;
using base::Status;

constexpr const char* kTabIndent = "yaml: tab indentation";
constexpr const char* kTooDeep = "yaml: nesting too deep";
constexpr const char* kTooMany = "yaml: too many nodes";
constexpr const char* kBadIndent = "yaml: unexpected indentation";
constexpr const char* kNoEntry = "yaml: expected a mapping entry";
constexpr const char* kTrailing = "yaml: trailing content";
constexpr const char* kNotMap = "yaml: document is not a mapping";

constexpr size_t kNpos = std::string_view::npos;

struct YLine {
  size_t indent;          // leading blanks (U+0020 only)
  std::string_view text;  // the rest, trailing blanks kept
};

bool IsSeqItem(std::string_view text) {
  return text == "-" || (text.size() >= 2 && text[0] == '-' && text[1] == ' ');
}

// Index of the quote closing the quoted text that t begins with, or npos.
// In double quotes a backslash skips the next byte; in single quotes two
// quotes in a row stand for one.
size_t ClosingQuote(std::string_view t) {
  const char q = t[0];
  size_t j = 1;
  while (j < t.size()) {
    const char c = t[j];
    if (q == '"') {
      if (c == '\\') { j += 2; continue; }
      if (c == '"') return j;
    } else if (c == '\'') {
      if (j + 1 < t.size() && t[j + 1] == '\'') { j += 2; continue; }
      return j;
    }
    ++j;
  }
  return kNpos;
}

YPtr TextNode(std::string s) {
  auto n = std::make_shared<YNode>();
  n->text = std::move(s);
  return n;
}

// The significant lines of the first document.
Result<std::vector<YLine>> SplitLines(std::string_view bytes) {
  std::vector<YLine> out;
  bool markerSkipped = false;
  for (std::string_view line : Lines(bytes)) {
    size_t n = 0;
    while (n < line.size() && line[n] == ' ') ++n;
    std::string_view rest = line.substr(n);
    if (rest.empty() || rest[0] == '#') continue;
    if (rest[0] == '\t') return base::Fail(kTabIndent);
    if (n == 0 && (rest == "---" || rest.starts_with("--- "))) {
      if (!markerSkipped && out.empty()) {
        markerSkipped = true;
        continue;
      }
      break;
    }
    if (n == 0 && rest == "...") break;
    out.push_back({n, rest});
  }
  return out;
}

// State shared by every block of one read, including the line lists copied
// for mapping items of sequences.
struct State {
  std::map<std::string, YPtr, std::less<>> anchors;
  size_t nodes = 0;
  size_t expanded = 0;
};

class Reader {
 public:
  Reader(const std::vector<YLine>& lines, State& st) : lines_(lines), st_(st) {}

  Result<YPtr> ParseBlock(size_t& i, size_t minIndent, int level) {
    if (level > kYAMLMaxLevel) return base::Fail(kTooDeep);
    if (i < lines_.size() && lines_[i].indent >= minIndent) {
      if (IsSeqItem(lines_[i].text)) return ParseSequence(i, lines_[i].indent, level);
      return ParseMapping(i, lines_[i].indent, level);
    }
    return TextNode("");
  }

 private:
  Status Charge(size_t n) {
    st_.expanded += n;
    if (st_.expanded > kYAMLMaxExpanded) return base::Fail(kTooMany);
    return {};
  }

  Status Budget() {
    if (++st_.nodes > kYAMLMaxNodes) return base::Fail(kTooMany);
    return Charge(1);
  }

  // The value stored under the anchor named at the start of rest (up to the
  // first blank or tab); empty text for an anchor not defined (yet).
  Result<YPtr> Alias(std::string_view rest) {
    std::string_view name = rest.substr(0, rest.find_first_of(" \t"));
    auto it = st_.anchors.find(name);
    YPtr v = it == st_.anchors.end() ? TextNode("") : it->second;
    if (auto s = Charge(v->expanded); !s) return std::unexpected(s.error());
    return v;
  }

  // Copies the entries of a mapping (or of each mapping of a list, earlier
  // ones first) whose keys m does not have yet. Each copied value counts
  // with its expanded size.
  Status Merge(YNode& m, const YPtr& v) {
    auto one = [&](const YNode& src) -> Status {
      for (const auto& [k, val] : src.map) {
        if (m.map.contains(k)) continue;
        if (auto s = Charge(val->expanded); !s) return s;
        m.map.emplace(k, val);
      }
      return {};
    };
    if (v->IsMap()) return one(*v);
    if (v->IsList())
      for (const auto& e : v->list)
        if (e->IsMap())
          if (auto s = one(*e); !s) return s;
    return {};
  }

  Result<YPtr> FlowSeq(std::string_view text) {
    auto n = std::make_shared<YNode>();
    n->kind = YNode::Kind::List;
    std::string_view t = Trim(text);
    if (t.empty() || t[0] != '[') return n;
    size_t end = t.rfind(']');
    std::string_view content = end == kNpos ? t.substr(1) : t.substr(1, end - 1);
    for (const auto& piece : yaml_detail::SplitFlow(content)) {
      std::string_view p = Trim(piece);
      if (p.empty()) continue;
      if (auto s = Charge(1); !s) return std::unexpected(s.error());
      n->list.push_back(TextNode(yaml_detail::UnquoteScalar(p)));
    }
    n->expanded = 1 + n->list.size();
    return n;
  }

  Result<YPtr> FlowMap(std::string_view text) {
    auto n = std::make_shared<YNode>();
    n->kind = YNode::Kind::Map;
    std::string_view t = Trim(text);
    if (t.empty() || t[0] != '{') return n;
    size_t end = t.rfind('}');
    std::string_view content = end == kNpos ? t.substr(1) : t.substr(1, end - 1);
    for (const auto& piece : yaml_detail::SplitFlow(content)) {
      std::string_view p = piece;
      size_t c = p.find(':');
      if (c == kNpos) continue;
      if (auto s = Charge(1); !s) return std::unexpected(s.error());
      n->map[yaml_detail::UnquoteScalar(p.substr(0, c))] =
          TextNode(yaml_detail::UnquoteScalar(p.substr(c + 1)));
    }
    n->expanded = 1 + n->map.size();
    return n;
  }

  Result<YPtr> ParseMapping(size_t& i, size_t b, int level) {
    auto m = std::make_shared<YNode>();
    m->kind = YNode::Kind::Map;
    while (i < lines_.size()) {
      const YLine& line = lines_[i];
      if (line.indent < b || (line.indent == b && IsSeqItem(line.text))) break;
      if (line.indent > b) return base::Fail(kBadIndent);
      if (auto s = Budget(); !s) return std::unexpected(s.error());
      size_t colon = yaml_detail::FindColon(line.text);
      if (colon == kNpos) return base::Fail(kNoEntry);
      std::string key = yaml_detail::UnquoteScalar(line.text.substr(0, colon));
      std::string_view rest = Trim(line.text.substr(colon + 1));
      std::string_view anchor;
      if (!rest.empty() && rest[0] == '&') {
        size_t sp = rest.find_first_of(" \t");
        if (sp == kNpos) {
          anchor = rest.substr(1);
          rest = {};
        } else {
          anchor = rest.substr(1, sp - 1);
          rest = Trim(rest.substr(sp));
        }
      }
      Result<YPtr> v;
      if (!rest.empty()) {
        ++i;
        if (rest[0] == '*') {
          v = Alias(rest.substr(1));
        } else if (rest[0] == '|' || rest[0] == '>') {
          // A block scalar: its text is not needed, only skipped.
          v = TextNode("");
          while (i < lines_.size() && lines_[i].indent > b) ++i;
        } else if (rest[0] == '[') {
          v = FlowSeq(rest);
        } else if (rest[0] == '{') {
          v = FlowMap(rest);
        } else {
          v = TextNode(yaml_detail::UnquoteScalar(rest));
        }
      } else {
        v = ParseValueBlock(i, b, level);
      }
      if (!v) return v;
      if (!anchor.empty()) st_.anchors[std::string(anchor)] = *v;
      if (key == "<<") {
        if (auto s = Merge(*m, *v); !s) return std::unexpected(s.error());
      } else {
        m->map[std::move(key)] = std::move(*v);
      }
    }
    size_t total = 1;
    for (const auto& [k, val] : m->map) total += val->expanded;
    m->expanded = total;
    return m;
  }

  // The value of a key written with nothing after its colon.
  Result<YPtr> ParseValueBlock(size_t& i, size_t b, int level) {
    size_t next = i + 1;
    if (next < lines_.size() && lines_[next].indent > b) {
      i = next;
      return ParseBlock(i, b + 1, level + 1);
    }
    if (next < lines_.size() && lines_[next].indent == b && IsSeqItem(lines_[next].text)) {
      i = next;
      return ParseSequence(i, b, level + 1);
    }
    i = next;
    return TextNode("");
  }

  Result<YPtr> ParseSequence(size_t& i, size_t ind, int level) {
    if (level > kYAMLMaxLevel) return base::Fail(kTooDeep);
    auto list = std::make_shared<YNode>();
    list->kind = YNode::Kind::List;
    while (i < lines_.size() && lines_[i].indent == ind && IsSeqItem(lines_[i].text)) {
      if (auto s = Budget(); !s) return std::unexpected(s.error());
      std::string_view item = Trim(lines_[i].text.substr(1));
      Result<YPtr> v;
      if (item.empty()) {
        ++i;
        v = ParseBlock(i, ind + 1, level + 1);
      } else if (yaml_detail::FindColon(item) == kNpos) {
        ++i;
        if (item[0] == '|' || item[0] == '>') {
          // "- |" items (compose command lists) are block scalars: read as
          // empty text with their deeper lines skipped, like mapping values.
          v = TextNode("");
          while (i < lines_.size() && lines_[i].indent > ind) ++i;
        } else if (item[0] == '*') {
          v = Alias(item.substr(1));
        } else {
          v = TextNode(yaml_detail::UnquoteScalar(item));
        }
      } else {
        // A mapping that starts on the dash line: read it from a line list
        // of its own, its first key standing two columns right of the dash.
        std::vector<YLine> sub;
        sub.push_back({ind + 2, item});
        size_t j = i + 1;
        while (j < lines_.size() && lines_[j].indent > ind) sub.push_back(lines_[j++]);
        Reader r(sub, st_);
        size_t k = 0;
        v = r.ParseBlock(k, 0, level + 1);
        i = j;
      }
      if (!v) return v;
      list->list.push_back(std::move(*v));
    }
    size_t total = 1;
    for (const auto& e : list->list) total += e->expanded;
    list->expanded = total;
    return list;
  }

  const std::vector<YLine>& lines_;
  State& st_;
};

}  // namespace

namespace yaml_detail {

size_t FindColon(std::string_view text) {
  size_t start = 0;
  bool quoted = false;
  if (!text.empty() && (text[0] == '"' || text[0] == '\'')) {
    size_t close = ClosingQuote(text);
    if (close == kNpos) return kNpos;
    start = close + 1;
    quoted = true;
  }
  for (size_t k = start; k < text.size(); ++k) {
    const char c = text[k];
    if (!quoted && c == '#' && k > 0 && (text[k - 1] == ' ' || text[k - 1] == '\t')) return kNpos;
    if (c == ':' && (k + 1 == text.size() || text[k + 1] == ' ' || text[k + 1] == '\t')) return k;
  }
  return kNpos;
}

std::string UnquoteScalar(std::string_view text) {
  std::string_view t = Trim(text);
  if (!t.empty() && (t[0] == '"' || t[0] == '\'')) {
    size_t close = ClosingQuote(t);
    if (close == kNpos) return std::string(t);
    std::string out;
    if (t[0] == '"') {
      for (size_t k = 1; k < close; ++k) {
        if (t[k] == '\\' && k + 1 < close) {
          switch (t[k + 1]) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            default: out += t[k]; out += t[k + 1]; break;
          }
          ++k;
        } else {
          out += t[k];
        }
      }
    } else {
      for (size_t k = 1; k < close; ++k) {
        out += t[k];
        if (t[k] == '\'') ++k;  // '' stands for one quote
      }
    }
    return out;
  }
  for (size_t k = 1; k < t.size(); ++k)
    if (t[k] == '#' && (t[k - 1] == ' ' || t[k - 1] == '\t')) return std::string(Trim(t.substr(0, k)));
  if (t == "~" || t == "null") return "";
  return std::string(t);
}

std::vector<std::string> SplitFlow(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  char quote = 0;
  for (size_t k = 0; k < text.size(); ++k) {
    const char c = text[k];
    if (quote) {
      if (quote == '"' && c == '\\' && k + 1 < text.size()) {
        cur += c;
        cur += text[++k];
        continue;
      }
      cur += c;
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
      cur += c;
    } else if (c == ',') {
      out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace yaml_detail

base::Result<YPtr> ParseYAMLMini(std::string_view bytes) {
  auto lines = SplitLines(bytes);
  if (!lines) return std::unexpected(lines.error());
  if (lines->empty()) {
    auto m = std::make_shared<YNode>();
    m->kind = YNode::Kind::Map;
    return YPtr(m);
  }
  State st;
  Reader r(*lines, st);
  size_t i = 0;
  auto v = r.ParseBlock(i, 0, 0);
  if (!v) return v;
  if (i < lines->size()) return base::Fail(kTrailing);
  if (!(*v)->IsMap()) return base::Fail(kNotMap);
  return v;
}

}  // namespace quelt::discover
