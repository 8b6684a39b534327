#include "db/pg/splitsql.h"

#include <cstring>

namespace quelt::db {
namespace {

// How far a word or number is looked ahead at a time.
constexpr size_t kWordChunk = 64;

bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool IsIdentStart(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80; }

// Characters that continue an identifier or keyword ($ included, as in a$b).
bool IsIdentCont(int c) { return IsIdentStart(c) || (c >= '0' && c <= '9') || c == '$'; }

bool IsTagCont(int c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Trimmed(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsSpace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && IsSpace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// "\c" and "\connect" switch the session to another database.
bool IsConnect(const std::string& line) {
  size_t i = 1;  // after the backslash
  while (i < line.size() && !IsSpace(static_cast<unsigned char>(line[i])) && line[i] != '\\') i++;
  std::string word = line.substr(1, i - 1);
  return word == "c" || word == "connect";
}

// psql's rule for the body of CREATE [OR REPLACE] FUNCTION / PROCEDURE ...
// BEGIN ATOMIC ... END: the statement's first words say whether its BEGIN,
// CASE and END words (outside parentheses) nest, and a semicolon inside
// them ends nothing.
class BeginTracker {
 public:
  void Word(std::string_view w, int parens) {
    if (count_ >= kWords && !routine_) return;
    if (count_ < kWords) {
      first_[count_++] =
          (w == "create" || w == "function" || w == "procedure" || w == "or" || w == "replace") ? w[0] : 0;
      routine_ = first_[0] == 'c' && (first_[1] == 'f' || first_[1] == 'p' ||
                                      (first_[1] == 'o' && first_[2] == 'r' && (first_[3] == 'f' || first_[3] == 'p')));
    }
    if (!routine_ || parens != 0) return;
    if (w == "begin") depth_++;
    else if (w == "case" && depth_ >= 1) depth_++;  // CASE also ends with END
    else if (w == "end" && depth_ > 0) depth_--;
  }
  bool Inside() const { return depth_ > 0; }

 private:
  static constexpr size_t kWords = 4;
  char first_[kWords] = {};
  size_t count_ = 0;
  bool routine_ = false;
  int depth_ = 0;
};

}  // namespace

std::vector<std::string> SplitStatements(std::string_view sql) {
  ScriptReader reader(sql);
  SqlSplitter splitter(reader, SplitOptions{.keepComments = true});
  std::vector<std::string> out;
  // A text in memory has no read errors, and without strictEnd or psqlMeta
  // the splitter has no errors of its own.
  while (auto next = splitter.Next()) {
    if (!*next) break;
    if ((*next)->HasTokens()) out.push_back(std::move((*next)->text));
  }
  return out;
}

std::optional<std::string> SqlSplitter::DollarTag(std::string& text) {
  const char* p;
  // "$$", or "$" + a tag that does not begin with a digit + "$".
  for (size_t i = 1;; i++) {
    if (r_.Peek(i, &p) < i) return std::nullopt;
    unsigned char last = static_cast<unsigned char>(p[i - 1]);
    if (last == '$') {
      std::string tag(1, '$');  // not "$" + string: GCC 12 warns wrongly (-Wrestrict) on that
      tag.append(p, i);
      r_.Skip(i);
      text += tag;
      return tag;
    }
    if (i == 1 ? !IsIdentStart(last) : !IsTagCont(last)) return std::nullopt;
  }
}

base::Status SqlSplitter::BlockComment(std::string& text) {
  if (o_.keepComments) text += "/*";
  int depth = 1;
  const char* p;
  for (;;) {
    int ch = r_.Get();
    if (ch == ScriptReader::kError) return base::Fail(*r_.Error());
    if (ch == ScriptReader::kEnd) {
      if (o_.strictEnd) return base::Fail("unterminated block comment at the end of the script");
      return {};
    }
    if (o_.keepComments) text += static_cast<char>(ch);
    if (ch == '/' && r_.Peek(1, &p) == 1 && p[0] == '*') {
      r_.Skip(1);
      if (o_.keepComments) text += '*';
      depth++;
    } else if (ch == '*' && r_.Peek(1, &p) == 1 && p[0] == '/') {
      r_.Skip(1);
      if (o_.keepComments) text += '/';
      if (--depth == 0) break;
    }
  }
  // The comment separates tokens as white space does: "select/**/1".
  if (!o_.keepComments) text += ' ';
  return {};
}

base::Result<std::optional<SqlStatement>> SqlSplitter::Next() {
  SqlStatement st;
  std::string& text = st.text;
  BeginTracker begins;
  int parens = 0;
  bool lineStart = true;
  bool afterFrom = false;  // the last token was the word FROM outside parentheses
  const char* p;
  auto peekIs = [&](char c) { return r_.Peek(1, &p) == 1 && p[0] == c; };
  // Records a token that starts on `line`.
  auto token = [&](int line, std::string_view lead) {
    if (st.line == 0) {
      st.line = line;
      st.lead.reserve(SqlStatement::kLeadTokens);
    }
    if (parens == 0) {
      if (afterFrom && lead == "stdin") st.fromStdin = true;
      afterFrom = lead == "from";
      if (st.lead.size() < SqlStatement::kLeadTokens) st.lead.emplace_back(lead);
    }
  };
  // A quoted text after its opening quote q, through its closing one; with
  // escapes, a backslash takes the next byte along.
  auto quoted = [&](char q, bool escapes) -> base::Status {
    for (;;) {
      int ch = r_.Get();
      if (ch == ScriptReader::kError) return base::Fail(*r_.Error());
      if (ch == ScriptReader::kEnd) return {};
      text += static_cast<char>(ch);
      if (escapes && ch == '\\') {
        int next = r_.Get();
        if (next == ScriptReader::kError) return base::Fail(*r_.Error());
        if (next == ScriptReader::kEnd) return {};
        text += static_cast<char>(next);
      } else if (ch == q) {
        if (!peekIs(q)) return {};
        r_.Skip(1);
        text += q;
      }
    }
  };
  auto finish = [&]() -> std::optional<SqlStatement> {
    text = Trimmed(text);
    return std::optional<SqlStatement>(std::move(st));
  };

  for (;;) {
    int line = r_.Line();
    int got = r_.Get();
    if (got == ScriptReader::kError) return base::Fail(*r_.Error());
    if (got == ScriptReader::kEnd) {
      if (!st.HasTokens()) return std::optional<SqlStatement>();
      return finish();
    }
    char ch = static_cast<char>(got);
    if (o_.psqlMeta && lineStart && ch == '\\' && !st.HasTokens()) {
      std::string meta = "\\";
      r_.ReadLine(meta);
      if (r_.Error()) return base::Fail(*r_.Error());
      if (IsConnect(meta))
        return base::Fail("the psql meta-command \\connect is not supported: an import runs against one database");
      continue;  // the next byte begins a line again
    }
    lineStart = ch == '\n';
    if (IsSpace(got)) {
      text += ch;
      continue;
    }
    if (ch == '-' && peekIs('-')) {
      std::string comment = "-";
      r_.ReadLine(comment);
      if (r_.Error()) return base::Fail(*r_.Error());
      if (o_.keepComments)
        text += comment;
      else
        text += '\n';
      lineStart = true;
      continue;
    }
    if (ch == '/' && peekIs('*')) {
      r_.Skip(1);
      if (auto s = BlockComment(text); !s) return std::unexpected(s.error());
      continue;
    }
    if (ch == ';' && parens == 0 && !begins.Inside()) return finish();
    if (IsIdentStart(got)) {
      size_t from = text.size();
      text += ch;
      for (;;) {
        size_t avail = r_.Peek(kWordChunk, &p), k = 0;
        while (k < avail && IsIdentCont(static_cast<unsigned char>(p[k]))) k++;
        text.append(p, k);
        r_.Skip(k);
        if (k < avail || avail == 0) break;
      }
      std::string word(text, from);
      for (char& c : word) c = Lower(c);
      // E'...' takes backslash escapes, but only when the E is a token of
      // its own: name'...' is a name and a standard string.
      if (word == "e" && peekIs('\'')) {
        r_.Skip(1);
        text += '\'';
        token(line, "'");
        if (auto s = quoted('\'', true); !s) return std::unexpected(s.error());
        continue;
      }
      begins.Word(word, parens);
      token(line, word);
      continue;
    }
    if (ch >= '0' && ch <= '9') {
      // A number, with whatever letters stick to it ("1e5", "0x1f").
      text += ch;
      for (;;) {
        size_t avail = r_.Peek(kWordChunk, &p), k = 0;
        while (k < avail && IsIdentCont(static_cast<unsigned char>(p[k])) && p[k] != '$') k++;
        text.append(p, k);
        r_.Skip(k);
        if (k < avail || avail == 0) break;
      }
      token(line, "0");
      continue;
    }
    if (ch == '\'' || ch == '"') {
      text += ch;
      token(line, std::string_view(&ch, 1));
      if (auto s = quoted(ch, false); !s) return std::unexpected(s.error());
      continue;
    }
    if (ch == '$') {
      if (auto tag = DollarTag(text)) {
        token(line, "$");
        // The body runs to the next occurrence of the tag.
        for (;;) {
          int c = r_.Get();
          if (c == ScriptReader::kError) return base::Fail(*r_.Error());
          if (c == ScriptReader::kEnd) break;
          text += static_cast<char>(c);
          size_t rest = tag->size() - 1;
          if (c == '$' && r_.Peek(rest, &p) == rest && std::memcmp(p, tag->data() + 1, rest) == 0) {
            text.append(p, rest);
            r_.Skip(rest);
            break;
          }
        }
        continue;
      }
      // A parameter ($1) or a stray dollar.
      text += ch;
      token(line, "$");
      continue;
    }
    if (ch == ')' && parens > 0) parens--;
    text += ch;
    token(line, std::string_view(&ch, 1));
    if (ch == '(') parens++;
  }
}

}  // namespace quelt::db
