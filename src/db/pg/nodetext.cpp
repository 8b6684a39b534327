#include "db/pg/nodetext.h"

#include <algorithm>
#include <charconv>
#include <vector>

namespace quelt::db::pg {

namespace {

constexpr std::size_t kLineLen = 78;

// Whether the byte before `at` ends an odd run of backslashes (the text's
// own escape of what follows).
bool Escaped(std::string_view s, std::size_t at) {
  std::size_t n = 0;
  while (at > n && s[at - n - 1] == '\\') ++n;
  return n % 2 == 1;
}

}  // namespace

base::Result<std::string> UndoNodeDumpBreaks(std::string_view d) {
  std::string out;
  out.reserve(d.size());
  std::size_t p = 0;
  while (p < d.size()) {
    // One printed line starts at p. Each reading of where its break lies
    // is checked against the rules the print follows; exactly one must fit.
    struct Reading {
      std::size_t len;   // bytes of the text on this line
      bool spaceEaten;   // the break took the place of a space
    };
    std::vector<Reading> fits;
    const std::size_t limit = std::min(d.size() - p - 1, kLineLen);
    for (std::size_t cut = 0; cut <= limit; ++cut) {
      if (d[p + cut] != '\n') continue;
      const bool last = p + cut + 1 == d.size();
      if (last) {
        if (cut > 0) fits.push_back({cut, false});
      } else if (cut >= 1) {
        // A space at cut replaced: either right after a full line, or the last
        // space of the line when the byte after the full line is none.
        bool ok = true;
        if (cut < kLineLen) {
          if (p + kLineLen >= d.size()) ok = false;
          for (std::size_t x = cut + 1; ok && x <= kLineLen; ++x)
            if (d[p + x] == ' ') ok = false;
        }
        // The bytes after it up to the full line are the text's own: a line
        // feed among them must be escaped.
        for (std::size_t x = cut + 1; ok && x <= kLineLen && p + x + 1 < d.size(); ++x)
          if (d[p + x] == '\n' && !Escaped(d, p + x)) ok = false;
        if (ok) fits.push_back({cut, true});
        // A full line without a space to break at, cut as it stands.
        if (cut == kLineLen && p + kLineLen + 1 < d.size() && d[p + kLineLen + 1] != ' ') {
          bool spaceless = true;
          for (std::size_t x = 1; x < kLineLen; ++x)
            if (d[p + x] == ' ') spaceless = false;
          if (spaceless) fits.push_back({cut, false});
        }
      }
      // A line feed that is not the break is the text's own, which the
      // writer always escapes.
      if (!Escaped(d, p + cut)) break;
    }
    if (fits.size() != 1) return base::Fail("plan text: its line breaks cannot be undone");
    out.append(d.substr(p, fits[0].len));
    if (fits[0].spaceEaten && p + fits[0].len + 1 < d.size()) out += ' ';
    p += fits[0].len + 1;
  }
  return out;
}

namespace {

// The tokens of node text as the server's reader takes them: white space
// separates, each of ( ) { } is a token of its own, and a backslash makes
// the next byte part of the token.
class Tokens {
 public:
  explicit Tokens(std::string_view s) : s_(s) {}
  // The next token, or "" at the end.
  std::string_view Next() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t')) ++i_;
    if (i_ >= s_.size()) return {};
    std::size_t start = i_;
    char c = s_[i_];
    if (c == '(' || c == ')' || c == '{' || c == '}') {
      ++i_;
    } else {
      while (i_ < s_.size()) {
        c = s_[i_];
        if (c == ' ' || c == '\n' || c == '\t' || c == '(' || c == ')' || c == '{' || c == '}') break;
        i_ += (c == '\\' && i_ + 1 < s_.size()) ? 2 : 1;
      }
    }
    return s_.substr(start, i_ - start);
  }
  std::string_view Peek() {
    std::size_t at = i_;
    auto t = Next();
    i_ = at;
    return t;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

bool Number(std::string_view t, unsigned long long& v) {
  if (t.empty()) return false;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  return ec == std::errc() && p == t.data() + t.size();
}

bool IsNumeric(std::string_view t) {
  if (!t.empty() && t[0] == '-') t.remove_prefix(1);
  unsigned long long v;
  return Number(t, v);
}

// Fields written as a run of values without brackets (the server's column
// arrays: numbers, or true/false); every other field has exactly one value.
constexpr std::string_view kArrayFields[] = {
    "sortColIdx",  "sortOperators",  "collations",     "nullsFirst",     "grpColIdx",
    "grpOperators", "grpCollations", "partColIdx",     "partOperators",  "partCollations",
    "ordColIdx",   "ordOperators",   "ordCollations",  "uniqColIdx",     "uniqOperators",
    "uniqCollations", "dupColIdx",   "dupOperators",   "dupCollations",  "hashOperators",
    "mergeFamilies", "mergeCollations", "mergeStrategies", "mergeNullsFirst", "subplan_map",
    "subpart_map", "relid_map",     "chgParam",
};

// Fields that name a function, and fields that name operators.
constexpr std::string_view kFunctionFields[] = {
    "funcid", "opfuncid", "hashfuncid", "negfuncid", "aggfnoid", "winfnoid", "startInRangeFunc",
    "endInRangeFunc",
};
constexpr std::string_view kOperatorFields[] = {
    "opno",          "opnos",        "sortOperators", "grpOperators",  "uniqOperators",
    "dupOperators",  "partOperators", "ordOperators",  "hashoperators", "hashOperators",
    "indexorderbyops",
};

template <typename List>
bool In(const List& list, std::string_view s) {
  return std::find(std::begin(list), std::end(list), s) != std::end(list);
}

// Reads the tree iteratively (a planned tree can be as deep as the
// statement's expressions), with one frame per open node or list.
class Reader {
 public:
  explicit Reader(std::string_view text) : t_(text) {}

  base::Result<NodeReach> Read() {
    auto first = t_.Next();
    if (first != "{") return std::unexpected(Bad("a node tree starts with {").error());
    if (auto st = OpenNode(); !st) return std::unexpected(st.error());
    while (!stack_.empty()) {
      if (auto st = Step(); !st) return std::unexpected(st.error());
    }
    if (!t_.Next().empty()) return std::unexpected(Bad("text after the tree").error());
    return std::move(reach_);
  }

 private:
  struct Frame {
    bool node = true;
    std::string_view type;   // a node's type
    std::string_view field;  // the field whose list this is (lists)
    // A node's fields of interest, read as their values arrive.
    std::string_view relkind{};
    unsigned long long relid = 0, resulttype = 0;
  };

  static base::Status Bad(std::string_view why) {
    return base::Failf("plan text: unreadable ({})", why);
  }

  base::Status OpenNode() {
    auto type = t_.Next();
    if (type.empty() || type == "}" || type[0] == ':') return Bad("node without a type");
    stack_.push_back({true, type, {}});
    return {};
  }

  // Notes a scalar value of a field.
  base::Status Value(Frame& f, std::string_view field, std::string_view v) {
    const bool fn = In(kFunctionFields, field), op = In(kOperatorFields, field);
    if ((fn || op) && v != "<>") {
      unsigned long long n = 0;
      if (v == "o" && stack_.back().node == false) return {};  // an OID list's mark
      if (!Number(v, n)) return Bad("an OID that is not a number");
      if (n != 0) (fn ? reach_.functions : reach_.operators).insert(static_cast<unsigned>(n));
      return {};
    }
    if (!f.node) return {};
    if (f.type == "RANGETBLENTRY") {
      if (field == "relkind") f.relkind = v;
      if (field == "relid" && !Number(v, f.relid)) return Bad("relid");
    } else if (f.type == "COERCETODOMAIN") {
      if (field == "resulttype" && !Number(v, f.resulttype)) return Bad("resulttype");
    } else if (f.type == "PLANNEDSTMT") {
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
    if (f.type == "RANGETBLENTRY" && f.relkind == "f" && f.relid != 0)
      reach_.foreignTables.insert(static_cast<unsigned>(f.relid));
    if (f.type == "COERCETODOMAIN" && f.resulttype != 0)
      reach_.domains.insert(static_cast<unsigned>(f.resulttype));
  }

  // One value of `field` in the frame on top: a node, a list or a token.
  base::Status FieldValue(std::string_view field) {
    auto v = t_.Next();
    if (v.empty()) return Bad("the tree ends early");
    if (v == "{") return OpenNode();
    if (v == "(") {
      stack_.push_back({false, {}, field});
      return {};
    }
    if (v == ")" || v == "}") return Bad("a field without its value");
    if (field == "constvalue" && v != "<>") {
      // A datum: its length, then its bytes in brackets.
      if (!IsNumeric(v) || t_.Next() != "[") return Bad("constvalue");
      for (;;) {
        auto b = t_.Next();
        if (b.empty()) return Bad("constvalue");
        if (b == "]") break;
      }
      return {};
    }
    return Value(stack_.back(), field, v);
  }

  base::Status Step() {
    Frame& top = stack_.back();
    if (!top.node) {
      // The list's elements: nodes, lists, or values of the field it is.
      auto v = t_.Next();
      if (v.empty()) return Bad("the tree ends early");
      if (v == ")") {
        stack_.pop_back();
        return {};
      }
      if (v == "{") return OpenNode();
      if (v == "(") {
        stack_.push_back({false, {}, top.field});
        return {};
      }
      if (v == "}" || v[0] == ':') return Bad("a list element");
      return Value(top, top.field, v);
    }
    auto name = t_.Next();
    if (name.empty()) return Bad("the tree ends early");
    if (name == "}") {
      Frame f = top;
      stack_.pop_back();
      CloseNode(f);
      return {};
    }
    if (name.size() < 2 || name[0] != ':') return Bad("a field name");
    std::string_view field = name.substr(1);
    if (In(kArrayFields, field)) {
      // Zero or more bare values, up to the next field or the node's end.
      for (;;) {
        auto next = t_.Peek();
        if (next.empty() || next == "}" || next[0] == ':') return {};
        if (next == "(" || next == "{" || next == ")") return Bad("an array field");
        t_.Next();
        if (auto st = Value(top, field, next); !st) return st;
      }
    }
    // Exactly one value: a field with more is one this reader does not
    // know, and the next step then fails on it rather than read on a guess.
    return FieldValue(field);
  }

  Tokens t_;
  std::vector<Frame> stack_;
  NodeReach reach_;
};

}  // namespace

base::Result<NodeReach> ReadNodeReach(std::string_view text) { return Reader(text).Read(); }

}  // namespace quelt::db::pg
