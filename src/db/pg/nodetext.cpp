#include "db/pg/nodetext.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <random>
#include <optional>
#include <map>
#include <set>
#include <vector>

namespace quelt::db::pg {

namespace {

constexpr std::size_t kLineLen = 78;

bool IsBracket(char c) { return c == '(' || c == ')' || c == '{' || c == '}'; }

// Where the print may stand in the dump: at the start of a line, whether
// the text's next byte is escaped (an odd run of backslashes before it),
// and how many bytes this line must carry before its break (after a break
// at a line's last space, the bytes up to the full line follow unbroken).
struct DumpAt {
  std::size_t p = 0;
  bool escaped = false;
  std::size_t minLen = 0;
  auto operator<=>(const DumpAt&) const = default;
};

enum class Break {
  End,    // the last line
  Space,  // the break took the place of a space
  Cut,    // a full line without a space, cut as it stands
};

struct Line {
  std::size_t len;  // bytes of the text on this line
  Break kind;
  DumpAt next;
  bool escapedBeforeLast = false;  // whether the line's last byte is escaped
};

// Every reading of the line printed at `at` that the print's rule allows.
std::vector<Line> LineReadings(std::string_view d, const DumpAt& at) {
  std::vector<Line> out;
  const std::size_t p = at.p, n = d.size();
  bool esc = at.escaped, escLast = false;
  auto spaceless = [&](std::size_t from, std::size_t to) {
    for (std::size_t x = from; x < to; ++x)
      if (d[p + x] == ' ') return false;
    return true;
  };
  for (std::size_t k = 0; k <= kLineLen && p + k < n; ++k) {
    const char c = d[p + k];
    if (c == '\n' && k >= 1 && k >= at.minLen) {
      if (p + k + 1 == n) out.push_back({k, Break::End, {n, false, 0}, escLast});
      if (k == kLineLen && p + k + 1 < n) {
        out.push_back({k, Break::Space, {p + k + 1, false, 0}, escLast});
        if (spaceless(1, kLineLen) && d[p + k + 1] != ' ')
          out.push_back({k, Break::Cut, {p + k + 1, esc, 0}, escLast});
      }
      if (k < kLineLen && p + kLineLen < n && spaceless(k + 1, kLineLen) && d[p + kLineLen] != ' ')
        out.push_back({k, Break::Space, {p + k + 1, false, kLineLen - k}, escLast});
    }
    if (k == kLineLen) break;
    // The byte is the text's own: a line feed there must be escaped.
    if (c == '\n' && !esc) break;
    escLast = esc;
    esc = c == '\\' && !esc;
  }
  return out;
}

// Whether the print of `text` is `dump`, byte for byte.
bool PrintsAs(std::string_view text, std::string_view dump) {
  std::size_t i = 0, o = 0;
  auto put = [&](std::string_view line) {
    if (dump.substr(o, line.size()) != line || o + line.size() >= dump.size() || dump[o + line.size()] != '\n')
      return false;
    o += line.size() + 1;
    return true;
  };
  for (;;) {
    std::size_t j = std::min(kLineLen, text.size() - i);
    std::string_view line = text.substr(i, j);
    i += j;
    if (i >= text.size()) return (j == 0 || put(line)) && o == dump.size();
    if (text[i] == ' ') {
      ++i;
    } else {
      std::size_t k = j - 1;
      while (k > 0 && line[k] != ' ') --k;
      if (k > 0) {
        i -= j - k - 1;
        line = line.substr(0, k);
      }
    }
    if (!put(line)) return false;
  }
}

bool Blank(char c) { return c == ' ' || c == '\n' || c == '\t'; }

// A byte that stays inside its token either way.
bool Plain(char c) { return !Blank(c) && !IsBracket(c) && c != '"' && c != '\\'; }

// The token the text so far ends with, when it is found within a bound.
std::optional<std::string_view> LastToken(std::string_view t) {
  constexpr std::size_t kBound = 4096;
  for (std::size_t j = t.size(); j > 0 && t.size() - j < kBound; --j) {
    const char c = t[j - 1];
    if (!Blank(c) && !IsBracket(c)) continue;
    std::size_t run = 0;
    while (j - 1 > run && t[j - 2 - run] == '\\') ++run;
    if (run % 2 == 0) return t.substr(j);
  }
  return std::nullopt;
}

// Whether a token may stand before a separator and a token that starts with
// `x`, as the writer writes them: a field's name before its value, a value
// before the next field's name, an element before the next (numbers, true
// and false, strings in quotes, <>, bit strings, a datum's bytes and its
// brackets, a list's mark).
bool MaySeparate(std::string_view a, char x);
bool ValueNode(std::string_view t);

// A full line without a space, more after it: was there a space? It
// changes nothing where a bracket (a token of its own) stands beside the
// break (but a } after a field name: the space tells an empty array);
// where the line ends in an escape and the next bytes read inside one token
// either way; or where no token the writer writes could end the line
// before a separator (a name's escapes before more of the name). Else the
// space is left open: the reader tries both. `before`: the text so far,
// this line's bytes included.
bool SpaceChangesNothing(std::string_view d, const DumpAt& at, const Line& cut, std::string_view before) {
  const char last = d[at.p + kLineLen - 1];
  const std::size_t x = at.p + kLineLen + 1;
  const char first = d[x];
  if (cut.next.escaped) {
    // With a space, an escaped space would end the token before the
    // bracket: only a node's end may follow such a token (a name's last
    // value), never a list's bracket or a node.
    if (IsBracket(first)) return first != '}';
    if (first == '"') return x + 1 < d.size() && Plain(d[x + 1]);
    if (first != '\\') return true;
    // A run of backslashes: escaped from its first or its second byte, it
    // ends inside the token either way when a plain byte follows it.
    std::size_t y = x;
    while (y < d.size() && d[y] == '\\') ++y;
    return y < d.size() && Plain(d[y]);
  }
  if ((IsBracket(last) && !cut.escapedBeforeLast) || (IsBracket(first) && first != '}')) return true;
  auto a = LastToken(before);
  if (!a) return false;
  // Two strings of a list or one with "" inside: the same to what is
  // reached (strings name nothing), and the writer writes both.
  if (last == '"' && first == '"' && a->size() >= 2 && (*a)[0] == '"' && ValueNode(*a)) return true;
  return !MaySeparate(*a, first);
}

// The end of the text so far with the full line at `at`, enough to find
// the token the line ends with.
std::string TextBefore(const std::string& text, std::string_view d, const DumpAt& at) {
  std::string t = text.substr(text.size() > 4096 ? text.size() - 4096 : 0);
  t.append(d.substr(at.p, kLineLen));
  return t;
}

void Append(std::string_view d, const DumpAt& at, const Line& take, NodeDumpText& out) {
  out.text.append(d.substr(at.p, take.len));
  if (take.kind == Break::Space) out.text += ' ';
}

// Most dumps read one way at each line (a full line without a space reads
// the same whether a space followed or not, or leaves it open, and goes on
// at the same place either way): read in one pass, or nothing when a line
// reads several ways.
std::optional<NodeDumpText> ReadInOnePass(std::string_view d) {
  NodeDumpText out;
  out.text.reserve(d.size());
  DumpAt at;
  while (at.p < d.size()) {
    const auto lines = LineReadings(d, at);
    const Line* take = nullptr;
    if (lines.size() == 1) {
      take = &lines[0];
    } else if (lines.size() == 2 && lines[0].kind == Break::Space && lines[0].len == kLineLen &&
               lines[1].kind == Break::Cut && !lines[1].next.escaped) {
      take = &lines[1];
      if (!SpaceChangesNothing(d, at, *take, TextBefore(out.text, d, at)))
        out.openSpaces.push_back(out.text.size() + kLineLen);
    } else {
      return std::nullopt;
    }
    Append(d, at, *take, out);
    at = take->next;
  }
  return out;
}

// A hash of texts (polynomial, modulo 2^61 - 1, with a base drawn at
// random for each dump): what two readings of a dump leave of a text.
class TextHash {
 public:
  static constexpr std::uint64_t kMod = (std::uint64_t{1} << 61) - 1;
  explicit TextHash(std::uint64_t base) : base_(base % (kMod - 2) + 2) {}
  struct Value {
    std::uint64_t h = 0, pow = 1;  // the hash, and base^length
    bool operator==(const Value&) const = default;
  };
  static std::uint64_t Mul(std::uint64_t a, std::uint64_t b) {
    const unsigned __int128 m = static_cast<unsigned __int128>(a) * b;
    std::uint64_t r = static_cast<std::uint64_t>(m & kMod) + static_cast<std::uint64_t>(m >> 61);
    return r >= kMod ? r - kMod : r;
  }
  Value Byte(Value v, unsigned char c) const {
    std::uint64_t h = Mul(v.h, base_) + c + 1;
    return {h >= kMod ? h - kMod : h, Mul(v.pow, base_)};
  }
  static Value Then(Value a, Value b) {
    std::uint64_t h = Mul(a.h, b.pow) + b.h;
    return {h >= kMod ? h - kMod : h, Mul(a.pow, b.pow)};
  }

 private:
  std::uint64_t base_;
};

}  // namespace

base::Result<NodeDumpText> UndoNodeDumpBreaks(std::string_view d) {
  const auto bad = [] { return base::Fail("plan text: its line breaks cannot be undone"); };
  if (auto one = ReadInOnePass(d)) return std::move(*one);
  // Every place the print can stand, from the start on.
  std::map<DumpAt, std::vector<Line>> places;
  std::set<DumpAt> todo{DumpAt{}};
  while (!todo.empty()) {
    DumpAt at = *todo.begin();
    todo.erase(todo.begin());
    if (at.p >= d.size() || places.contains(at)) continue;
    auto& lines = places[at] = LineReadings(d, at);
    for (const auto& l : lines)
      if (l.next.p < d.size()) todo.insert(l.next);
  }
  // From the end back: at each place that leads to the dump's end, the
  // reading taken and what it leaves of the text from there on. Readings
  // that differ only in whether an escaped byte was a line feed or a space
  // (a name's own line feed, or the line's last space cut) leave the same
  // tokens; other differences make the place ambiguous.
  struct Pick {
    const Line* line = nullptr;
    bool open = false;       // whether a space before the line's end is left open
    bool ambiguous = false;  // readings that leave different texts
    TextHash::Value rest;
  };
  std::random_device seed;
  const TextHash hash((std::uint64_t{seed()} << 32) ^ seed());
  std::map<DumpAt, Pick> picks;
  for (auto it = places.rbegin(); it != places.rend(); ++it) {
    const DumpAt& at = it->first;
    std::vector<Pick> alts;
    const Line* space78 = nullptr;
    const Line* cut78 = nullptr;
    for (const auto& l : it->second) {
      TextHash::Value after;
      bool ambiguousAfter = false;
      if (l.next.p < d.size()) {
        auto next = picks.find(l.next);
        if (next == picks.end()) continue;
        after = next->second.rest;
        ambiguousAfter = next->second.ambiguous;
      }
      if (l.kind == Break::Space && l.len == kLineLen) space78 = &l;
      if (l.kind == Break::Cut) cut78 = &l;
      alts.push_back({&l, false, ambiguousAfter, after});
    }
    if (alts.empty()) continue;
    if (space78 && cut78) {
      std::erase_if(alts, [&](const Pick& a) { return a.line == space78; });
      for (auto& a : alts)
        if (a.line == cut78) a.open = !SpaceChangesNothing(d, at, *cut78, {});
    }
    // What each reading leaves of the text: its line with escaped line
    // feeds as spaces, the open space marked.
    for (auto& a : alts) {
      TextHash::Value v;
      for (std::size_t k = 0; k < a.line->len; ++k) {
        const char c = d[at.p + k];
        v = hash.Byte(v, c == '\n' ? ' ' : static_cast<unsigned char>(c));
      }
      if (a.line->kind == Break::Space) v = hash.Byte(v, ' ');
      if (a.open) v = hash.Byte(v, 0);
      a.rest = TextHash::Then(v, a.rest);
    }
    Pick pick = alts[0];
    for (const auto& a : alts)
      if (!(a.rest == pick.rest)) pick.ambiguous = true;
    picks[at] = pick;
  }

  NodeDumpText out;
  out.text.reserve(d.size());
  DumpAt at;
  while (at.p < d.size()) {
    auto it = picks.find(at);
    // No reading, or readings that leave different texts: nothing tells
    // which was sent.
    if (it == picks.end() || it->second.ambiguous) return bad();
    const Line& take = *it->second.line;
    if (it->second.open && !SpaceChangesNothing(d, at, take, TextBefore(out.text, d, at)))
      out.openSpaces.push_back(out.text.size() + kLineLen);
    Append(d, at, take, out);
    at = take.next;
  }
  return out;
}

namespace {

// The tokens of node text as the server's reader takes them: white space
// separates, each of ( ) { } is a token of its own, and a backslash makes
// the next byte part of the token. Each token knows the white space before
// it: the writer puts two spaces before an array's values.
struct Token {
  std::string_view s;
  std::size_t gap = 0;
  std::size_t at = 0;  // offset in the text
};

class Tokens {
 public:
  explicit Tokens(std::string_view s) : s_(s) {}
  // The next token; s is "" at the end.
  Token Next() {
    const std::size_t from = i_;
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t')) ++i_;
    Token t{{}, i_ - from, i_};
    if (i_ >= s_.size()) return t;
    std::size_t start = i_;
    if (IsBracket(s_[i_])) {
      ++i_;
    } else {
      while (i_ < s_.size()) {
        const char c = s_[i_];
        if (c == ' ' || c == '\n' || c == '\t' || IsBracket(c)) break;
        i_ += (c == '\\' && i_ + 1 < s_.size()) ? 2 : 1;
      }
    }
    t.s = s_.substr(start, i_ - start);
    seen_ = std::max(seen_, i_);
    return t;
  }
  Token Peek() {
    std::size_t at = i_;
    auto t = Next();
    i_ = at;
    return t;
  }
  // The furthest byte looked at so far.
  std::size_t Seen() const { return seen_; }

 private:
  std::string_view s_;
  std::size_t i_ = 0, seen_ = 0;
};

bool Number(std::string_view t, unsigned long long& v) {
  if (t.empty()) return false;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  return ec == std::errc() && p == t.data() + t.size();
}

bool Integer(std::string_view t) {
  if (!t.empty() && t[0] == '-') t.remove_prefix(1);
  unsigned long long v;
  return Number(t, v);
}

// A number as the writer prints integers, OIDs and costs.
bool Numeric(std::string_view t) {
  if (!t.empty() && t[0] == '-') t.remove_prefix(1);
  if (t.empty()) return false;
  bool digit = false, dot = false;
  for (char c : t) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      return false;
    }
  }
  return digit;
}

// A node's type (upper case), or a field's name (a member's path such as
// step.step_id).
bool Word(std::string_view t, bool upper) {
  if (t.empty()) return false;
  for (char c : t)
    if (!((c >= 'A' && c <= 'Z') || (!upper && ((c >= 'a' && c <= 'z') || c == '.')) || (c >= '0' && c <= '9') ||
          c == '_'))
      return false;
  return true;
}

// A value node as a list holds it: a string in quotes (its inner quotes
// are not escaped, its end is), a number as written, a boolean, a bit
// string, or nothing (<>).
bool ValueNode(std::string_view t) {
  if (t == "<>" || t == "true" || t == "false") return true;
  if (t[0] == '"') {
    if (t.size() < 2 || t.back() != '"') return false;
    std::size_t n = 0;
    for (std::size_t k = t.size() - 1; k > 1 && t[k - 1] == '\\'; --k) ++n;
    return n % 2 == 0;
  }
  if (t[0] == 'b' || t[0] == 'x') {
    for (char c : t.substr(1))
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
  }
  for (char c : t)
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) return false;
  return true;
}

}  // namespace

namespace {

bool MaySeparate(std::string_view a, char x) {
  if (a.empty()) return true;
  if (x == ':') return true;
  if (a[0] == ':' && Word(a.substr(1), false)) return true;
  const bool element = a == "[" || a == "i" || a == "o" || a == "x" || a == "b" || ValueNode(a);
  const bool next = (x >= '0' && x <= '9') || x == '-' || x == '+' || x == '.' || x == 'e' || x == 'E' || x == '"' ||
                    x == 't' || x == 'f' || x == '<' || x == 'b' || x == 'x' || x == '[' || x == ']';
  return element && next;
}

// nextval(regclass), fixed since the server's first release with OIDs of
// its own functions in the catalogue's header.
constexpr unsigned kNextvalOid = 1574;

// Fields that name a function, and fields that name operators.
constexpr std::string_view kFunctionFields[] = {
    "funcid", "opfuncid", "hashfuncid", "negfuncid", "aggfnoid", "winfnoid", "startInRangeFunc",
    "endInRangeFunc", "cmpfns",  // the comparisons of run-time partition pruning
};
constexpr std::string_view kOperatorFields[] = {
    "opno",          "opnos",        "sortOperators", "grpOperators",  "uniqOperators",
    "dupOperators",  "partOperators", "ordOperators",  "hashoperators", "hashOperators",
    "indexorderbyops",
    "eqop",          "sortop",  // a sort or group clause's, an aggregate's ORDER BY and DISTINCT included
};

// Fields that give the type of a value.
constexpr std::string_view kValueTypeFields[] = {
    "vartype",       "consttype",    "paramtype",    "funcresulttype", "opresulttype", "resulttype",
    "minmaxtype",    "row_typeid",   "array_typeid", "element_typeid", "casetype",     "coalescetype",
    "aggtype",       "wintype",      "firstColType", "aggtranstype",   "aggargtypes",  "typeId",
};

// Fields that name the type a value is read or coerced into.
constexpr std::string_view kTypeFields[] = {
    "consttype", "paramtype", "aggtranstype", "funcresulttype", "funccoltypes", "resulttype",
};

template <typename List>
bool In(const List& list, std::string_view s) {
  return std::find(std::begin(list), std::end(list), s) != std::end(list);
}

// Reads the tree iteratively (a planned tree can be as deep as the
// statement's expressions), with one frame per open node or list. A
// field's value is read by its form: "  " and values up to the next field
// (an array), a datum (its length and bytes in [ ]), a node, a list, or one
// token.
class Reader {
 public:
  explicit Reader(std::string_view text, bool inList = false) : t_(text), inList_(inList) {}

  base::Result<NodeReach> Read() {
    auto first = t_.Next();
    if (inList_) {
      if (first.s != "(") return std::unexpected(Bad("a list of one tree starts with (").error());
      first = t_.Next();
    }
    if (first.s != "{") return std::unexpected(Bad("a node tree starts with {").error());
    if (auto st = OpenNode(); !st) return std::unexpected(st.error());
    while (!stack_.empty()) {
      if (auto st = Step(); !st) return std::unexpected(st.error());
    }
    if (inList_ && t_.Next().s != ")") return std::unexpected(Bad("a list of more than one tree").error());
    if (!t_.Next().s.empty()) return std::unexpected(Bad("text after the tree").error());
    return std::move(reach_);
  }
  // How far the reader looked (where it failed).
  std::size_t Seen() const { return t_.Seen(); }

 private:
  struct Frame {
    bool node = true;
    std::string_view type;   // a node's type
    std::string_view field;  // the field whose list this is (lists)
    char kind = 0;           // a list's mark: i, o, x or b
    bool first = true;       // no element read yet (lists)
    // A node's fields of interest, read as their values arrive.
    std::string_view relkind{};
    unsigned long long relid = 0, resulttype = 0;
    long subLinkType = -1;  // a SubLink's
    // A query that is an EXISTS subquery: whether the planner drops its
    // select list (nothing seen yet that keeps it), and where what its
    // select list reaches was put aside (sides_), or -1.
    bool exists = false, dropsTargets = true;
    long side = -1;
    bool diverted = false;  // a list whose reach is put aside
  };

  // The fields of an EXISTS subquery that keep its select list when set.
  static bool KeepsTargets(std::string_view field, std::string_view v) {
    if (field == "hasAggs" || field == "hasWindowFuncs" || field == "hasTargetSRFs" || field == "hasModifyingCTE")
      return v != "false";
    if (field == "havingQual" || field == "limitOffset" || field == "limitCount" || field == "rowMarks" ||
        field == "setOperations" || field == "groupingSets")
      return v != "<>";
    return false;
  }

  static void Merge(NodeReach& into, NodeReach&& from) {
    into.functions.merge(from.functions);
    into.operators.merge(from.operators);
    into.domains.merge(from.domains);
    into.types.merge(from.types);
    into.foreignTables.merge(from.foreignTables);
    into.partitioned.merge(from.partitioned);
    into.valueTypes.merge(from.valueTypes);
    into.minMax = into.minMax || from.minMax;
    into.hasModifyingCTE = into.hasModifyingCTE || from.hasModifyingCTE;
    into.otherCommand = into.otherCommand || from.otherCommand;
  }

  static Frame ListFrame(std::string_view field) {
    Frame f;
    f.node = false;
    f.field = field;
    return f;
  }

  static base::Status Bad(std::string_view why) {
    return base::Failf("plan text: unreadable ({})", why);
  }

  base::Status OpenNode(std::string_view field = {}) {
    auto type = t_.Next();
    if (!Word(type.s, true)) return Bad("node without a type");
    Frame f;
    f.type = type.s;
    if (!stack_.empty() && stack_.back().node && stack_.back().type == "SUBLINK" && field == "subselect" &&
        stack_.back().subLinkType == 0 && f.type == "QUERY")
      f.exists = true;
    stack_.push_back(f);
    return {};
  }

  // Notes a scalar value of a field.
  base::Status Value(Frame& f, std::string_view field, std::string_view v) {
    if (In(kValueTypeFields, field)) {
      unsigned long long n = 0;
      if (Number(v, n) && n != 0) reach_.valueTypes.insert(static_cast<unsigned>(n));
    }
    const bool fn = In(kFunctionFields, field), op = In(kOperatorFields, field);
    if ((fn || op) && v != "<>") {
      unsigned long long n = 0;
      if (!Number(v, n)) return Bad("an OID that is not a number");
      if (n != 0) (fn ? reach_.functions : reach_.operators).insert(static_cast<unsigned>(n));
      return {};
    }
    if (In(kTypeFields, field) && v != "<>") {
      unsigned long long n = 0;
      if (v == "o" && stack_.back().node == false) return {};  // an OID list's mark
      if (!Number(v, n)) return Bad("a type OID that is not a number");
      if (n != 0) reach_.types.insert(static_cast<unsigned>(n));
      if (field != "resulttype") return {};
    }
    if (!f.node) return {};
    if (f.exists && KeepsTargets(field, v)) f.dropsTargets = false;
    if (f.type == "SUBLINK" && field == "subLinkType") {
      unsigned long long n = 0;
      if (!Number(v, n)) return Bad("subLinkType");
      f.subLinkType = static_cast<long>(n);
    }
    if (f.type == "QUERY" && field == "commandType" && v != "1") reach_.otherCommand = true;
    if (f.type == "RANGETBLENTRY") {
      if (field == "relkind") f.relkind = v;
      if (field == "relid" && !Number(v, f.relid)) return Bad("relid");
    } else if (f.type == "COERCETODOMAIN") {
      if (field == "resulttype" && !Number(v, f.resulttype)) return Bad("resulttype");
    } else if (f.type == "PLANNEDSTMT" || (f.type == "QUERY" && stack_.size() == 1)) {
      if (field == "commandType") {
        unsigned long long n = 0;
        if (!Number(v, n)) return Bad("commandType");
        reach_.commandType = static_cast<int>(n);
      }
      if (field == "hasModifyingCTE") reach_.hasModifyingCTE = v == "true";
    }
    return {};
  }

  void CloseNode(const Frame& f) {
    if (f.side >= 0 && !f.dropsTargets) Merge(reach_, std::move(sides_[static_cast<size_t>(f.side)]));
    if (f.type == "MINMAXEXPR") reach_.minMax = true;
    // An identity column's default takes the sequence's next value as
    // nextval does, without a call in the tree: it reaches nextval.
    if (f.type == "NEXTVALUEEXPR") reach_.functions.insert(kNextvalOid);
    if (f.type == "RANGETBLENTRY" && f.relkind == "f" && f.relid != 0)
      reach_.foreignTables.insert(static_cast<unsigned>(f.relid));
    if (f.type == "RANGETBLENTRY" && f.relkind == "p" && f.relid != 0)
      reach_.partitioned.insert(static_cast<unsigned>(f.relid));
    if (f.type == "COERCETODOMAIN" && f.resulttype != 0)
      reach_.domains.insert(static_cast<unsigned>(f.resulttype));
  }

  // A datum after its length: its bytes, as many as the length says (a
  // value passed by value prints all of a Datum's 8).
  base::Status Datum(std::string_view length) {
    unsigned long long len = 0, count = 0;
    if (!Number(length, len) || t_.Next().s != "[") return Bad("a datum");
    for (;;) {
      auto b = t_.Next().s;
      if (b == "]") break;
      if (!Integer(b)) return Bad("a datum");
      ++count;
    }
    if (count != len && !(count == 8 && len <= 8)) return Bad("a datum's length");
    return {};
  }

  // One value of `field` in the frame on top: a node, a list, a datum or a
  // token.
  base::Status FieldValue(std::string_view field) {
    auto v = t_.Next().s;
    if (v.empty()) return Bad("the tree ends early");
    Frame& top = stack_.back();
    if (top.exists && (v == "{" || v == "(") && KeepsTargets(field, v)) top.dropsTargets = false;
    if (v == "{") return OpenNode(field);
    if (v == "(") {
      Frame list = ListFrame(field);
      if (top.exists && field == "targetList") {
        // Put aside until the query shows whether the planner drops it.
        list.diverted = true;
        saved_.push_back(std::move(reach_));
        reach_ = NodeReach{};
      }
      stack_.push_back(list);
      return {};
    }
    if (v == ")" || v == "}") return Bad("a field without its value");
    if (Integer(v) && t_.Peek().s == "[") return Datum(v);
    return Value(stack_.back(), field, v);
  }

  base::Status ListElement(Frame& top, std::string_view v) {
    const bool first = top.first;
    top.first = false;
    if (top.kind) {
      if (!Integer(v)) return Bad("a number list");
      return Value(top, top.field, v);
    }
    if (first && v.size() == 1 && (v == "i" || v == "o" || v == "x" || v == "b")) {
      top.kind = v[0];
      return {};
    }
    if (!ValueNode(v)) return Bad("a list element");
    return Value(top, top.field, v);
  }

  base::Status Step() {
    Frame& top = stack_.back();
    if (!top.node) {
      // The list's elements: nodes, lists, or values of the field it is.
      auto v = t_.Next().s;
      if (v.empty()) return Bad("the tree ends early");
      if (v == ")") {
        const bool diverted = top.diverted;
        stack_.pop_back();
        if (diverted) {
          sides_.push_back(std::move(reach_));
          reach_ = std::move(saved_.back());
          saved_.pop_back();
          stack_.back().side = static_cast<long>(sides_.size() - 1);
        }
        return {};
      }
      if (top.kind && (v == "{" || v == "(")) return Bad("a number list");
      if (v == "{" || v == "(") top.first = false;
      if (v == "{") return OpenNode(top.field);
      if (v == "(") {
        stack_.push_back(ListFrame(top.field));
        return {};
      }
      return ListElement(top, v);
    }
    auto name = t_.Next().s;
    if (name.empty()) return Bad("the tree ends early");
    if (name == "}") {
      Frame f = top;
      stack_.pop_back();
      CloseNode(f);
      return {};
    }
    if (name.size() < 2 || name[0] != ':' || !Word(name.substr(1), false)) return Bad("a field name");
    std::string_view field = name.substr(1);
    auto next = t_.Peek();
    // An array written last, without values.
    if (next.s == "}" && next.gap == 1) return {};
    if (next.gap == 2) {
      // An array: values up to the next field or the node's end.
      for (;;) {
        next = t_.Peek();
        if (next.s.empty() || next.s == "}" || next.s[0] == ':') return {};
        if (!Numeric(next.s) && next.s != "true" && next.s != "false") return Bad("an array");
        t_.Next();
        if (auto st = Value(top, field, next.s); !st) return st;
      }
    }
    return FieldValue(field);
  }

  Tokens t_;
  bool inList_ = false;
  std::vector<Frame> stack_;
  NodeReach reach_;
  // What was gathered before a select list put aside, and what such lists
  // reach.
  std::vector<NodeReach> saved_, sides_;
};

}  // namespace

base::Result<NodeReach> ReadNodeReach(std::string_view text) { return Reader(text).Read(); }

base::Result<NodeReach> ReadNodeDumpReach(std::string_view dump, bool inList) {
  auto undone = UndoNodeDumpBreaks(dump);
  if (!undone) return std::unexpected(undone.error());
  const auto& [text, open] = *undone;
  if (open.empty()) {
    if (!PrintsAs(text, dump)) return base::Fail("plan text: its line breaks cannot be undone");
    return Reader(text, inList).Read();
  }
  // Each open space tried both ways, depth first: a reading that fails
  // leaves the later choices untried. A reading is a list of choices (true:
  // a space stood there) for the first open spaces, the rest without.
  // Bounded in count and in the bytes read over all readings.
  constexpr int kMaxReadings = 256;
  constexpr std::size_t kMaxBytesRead = std::size_t{256} << 20;
  std::vector<std::vector<bool>> todo{{}};
  std::optional<NodeReach> agreed;
  std::optional<base::Error> firstError;
  int readings = 0;
  while (!todo.empty()) {
    if (++readings > kMaxReadings || static_cast<std::size_t>(readings - 1) * text.size() > kMaxBytesRead)
      return base::Fail("plan text: its line breaks cannot be undone");
    const std::vector<bool> choice = std::move(todo.back());
    todo.pop_back();
    std::string t;
    t.reserve(text.size() + choice.size());
    std::size_t from = 0;
    std::vector<std::size_t> shifted;  // the open spaces' places in t
    for (std::size_t k = 0; k < open.size(); ++k) {
      t.append(text, from, open[k] - from);
      from = open[k];
      shifted.push_back(t.size());
      if (k < choice.size() && choice[k]) t += ' ';
    }
    t.append(text, from);
    Reader reader(t, inList);
    auto r = reader.Read();
    // A reading counts only when it prints as the dump (an open space
    // after an escape may change how later line feeds read).
    if (r && !PrintsAs(t, dump)) r = base::Fail("plan text: its line breaks cannot be undone");
    if (r) {
      if (agreed && !(*agreed == *r)) return base::Fail("plan text: its line breaks cannot be undone");
      agreed = std::move(*r);
    } else if (!firstError) {
      firstError = r.error();
    }
    // The choices this reading reached and took without a space, each
    // tried with one.
    const std::size_t reached = r ? t.size() : reader.Seen();
    for (std::size_t k = choice.size(); k < open.size() && shifted[k] <= reached; ++k) {
      std::vector<bool> c = choice;
      c.resize(k, false);
      c.push_back(true);
      todo.push_back(std::move(c));
    }
  }
  if (agreed) return std::move(*agreed);
  return std::unexpected(*firstError);
}

}  // namespace quelt::db::pg
