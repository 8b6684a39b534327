#include "db/pg/splitsql.h"

#include <cstring>

#include "base/strings.h"

namespace quelt::db {
namespace {

// How far a word or number is looked ahead at a time.
constexpr size_t kWordChunk = 64;

bool IsIdentStart(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80; }

// Characters that continue an identifier or keyword ($ included, as in a$b).
bool IsIdentCont(int c) { return IsIdentStart(c) || (c >= '0' && c <= '9') || c == '$'; }

bool IsTagCont(int c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }

// "\c" and "\connect" switch the session to another database.
bool IsConnect(const std::string& line) {
  size_t i = 1;  // after the backslash
  while (i < line.size() && !base::IsSpace(line[i]) && line[i] != '\\') i++;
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

namespace {

// The hand splitter, for text the server's scanner rejects (the server
// then reports the fault in whichever piece holds it).
std::vector<std::string> HandSplit(std::string_view sql) {
  ScriptReader reader(sql);
  SQLSplitter splitter(reader, SplitOptions{.keepComments = true});
  std::vector<std::string> out;
  // A text in memory has no read errors, and without strictEnd or psqlMeta
  // the splitter has no errors of its own.
  while (auto next = splitter.Next()) {
    if (!*next) break;
    if ((*next)->HasTokens()) out.push_back(std::move((*next)->text));
  }
  return out;
}

}  // namespace

size_t StatementEnd(const std::vector<pg::Token>& tokens, size_t from, std::vector<int>* lead, size_t* last) {
  size_t first = from;
  while (first < tokens.size() && tokens[first].IsComment()) first++;
  const bool routine = first < tokens.size() && tokens[first].Is(pg::TokenKind::Create);
  int parens = 0, body = 0;
  bool afterBegin = false;
  size_t j = from;
  for (; j < tokens.size(); ++j) {
    const pg::Token& t = tokens[j];
    if (t.IsComment()) continue;
    if (t.Is(pg::TokenKind::Semicolon) && parens == 0 && body == 0) break;
    if (lead && lead->size() < ScriptStatement::kLeadTokens) lead->push_back(t.kind);
    if (last) *last = j;
    if (t.Is(pg::TokenKind::OpenParen)) {
      parens++;
    } else if (t.Is(pg::TokenKind::CloseParen)) {
      if (parens > 0) parens--;
    } else if (routine && parens == 0) {
      if (body == 0 && afterBegin && t.Is(pg::TokenKind::Atomic)) body = 1;
      else if (body > 0 && t.Is(pg::TokenKind::Case)) body++;
      else if (body > 0 && t.Is(pg::TokenKind::End)) body--;
    }
    afterBegin = t.Is(pg::TokenKind::Begin);
  }
  return j;
}

std::vector<std::string> SplitStatements(std::string_view sql) {
  size_t errorAt = 0;
  auto tokens = pg::ScanTokens(sql, &errorAt);
  size_t scanned = sql.size();
  if (!tokens) {
    // The text before the scanner's error still splits on its tokens.
    scanned = std::min(errorAt, sql.size());
    tokens = pg::ScanTokens(sql.substr(0, scanned));
    if (!tokens) {
      tokens.emplace();
      scanned = 0;
    }
  }
  std::vector<std::string> out;
  size_t i = 0, pieceStart = 0;
  while (i < tokens->size()) {
    size_t last = i;
    bool any = false;
    for (size_t k = i; k < tokens->size() && !(*tokens)[k].Is(pg::TokenKind::Semicolon); ++k)
      if (!(*tokens)[k].IsComment()) {
        any = true;
        break;
      }
    size_t j = StatementEnd(*tokens, i, nullptr, &last);
    if (j == tokens->size() && scanned < sql.size()) break;  // runs into the text that does not scan
    size_t end = j < tokens->size() ? (*tokens)[j].start : sql.size();
    if (any) {
      std::string piece = base::Trim(sql.substr(pieceStart, end - pieceStart));
      if (!piece.empty()) out.push_back(std::move(piece));
    }
    if (j == tokens->size()) return out;
    i = j + 1;
    pieceStart = (*tokens)[j].end;
  }
  if (scanned < sql.size() || pieceStart < sql.size()) {
    for (auto& piece : HandSplit(sql.substr(pieceStart))) out.push_back(std::move(piece));
  }
  return out;
}

std::optional<std::string> SQLSplitter::DollarTag(std::string& text) {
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

base::Status SQLSplitter::BlockComment(std::string& text) {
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

base::Result<std::optional<SQLStatement>> SQLSplitter::Next() {
  SQLStatement st;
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
      st.lead.reserve(SQLStatement::kLeadTokens);
    }
    if (parens == 0) {
      if (afterFrom && lead == "stdin") st.fromStdin = true;
      afterFrom = lead == "from";
      if (st.lead.size() < SQLStatement::kLeadTokens) st.lead.emplace_back(lead);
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
  auto finish = [&]() -> std::optional<SQLStatement> {
    text = base::Trim(text);
    return std::optional<SQLStatement>(std::move(st));
  };

  for (;;) {
    int line = r_.Line();
    int got = r_.Get();
    if (got == ScriptReader::kError) return base::Fail(*r_.Error());
    if (got == ScriptReader::kEnd) {
      if (!st.HasTokens()) return std::optional<SQLStatement>();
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
    if (base::IsSpace(ch)) {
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
      for (char& c : word) c = base::Lower(c);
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

namespace {

// How much of a script is scanned at a time; a statement that does not end
// in it makes the window grow.
constexpr size_t kScanWindow = 64 * 1024;
// PostgreSQL takes no query text of 1 GiB or more.
constexpr size_t kMaxStatement = size_t(1) << 30;

}  // namespace

base::Status ScriptSplitter::Scan(size_t want) {
  const size_t from = r_.Offset();
  const char* p;
  size_t got = r_.Peek(want, &p);
  if (r_.Error()) return base::Fail(*r_.Error());
  std::string_view text(p, got);
  window_ = got;
  toEnd_ = got < want;
  nulAtLimit_ = false;
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
    text = text.substr(0, nul);
    nulAtLimit_ = true;
    toEnd_ = false;
  }
  base_ = from;
  expect_ = from;
  next_ = 0;
  valid_ = true;
  scanError_.reset();
  size_t errorAt = 0;
  auto tokens = pg::ScanTokens(text, &errorAt);
  if (tokens) {
    tokens_ = std::move(*tokens);
    limit_ = text.size();
    return {};
  }
  // The statements before the error still count: the text up to it scans.
  scanError_ = tokens.error().Message();
  limit_ = std::min(errorAt, text.size());
  auto before = pg::ScanTokens(text.substr(0, limit_));
  if (before) {
    tokens_ = std::move(*before);
  } else {
    tokens_.clear();
    limit_ = 0;
  }
  return {};
}

bool ScriptSplitter::LineStartAt(size_t at) {
  if (at == 0) return true;
  if (at <= r_.Offset()) return lastByte_ == '\n';
  const char* p;
  size_t n = at - r_.Offset();
  return r_.Peek(n, &p) == n && p[n - 1] == '\n';
}

base::Result<std::optional<ScriptStatement>> ScriptSplitter::Next() {
  // Consumes the input up to the absolute offset `to`.
  auto consume = [&](size_t to) {
    if (to <= r_.Offset()) return;
    const char* p;
    size_t n = r_.Peek(to - r_.Offset(), &p);
    if (n == 0) return;
    lastByte_ = p[n - 1];
    r_.Skip(n);
  };
  // What to do when the tokens at hand end before the statement does (or
  // before any statement starts, with firstAt unset): scan more of the
  // script, or fail when more cannot help.
  auto stuck = [&](std::optional<size_t> firstAt) -> base::Status {
    size_t at = firstAt.value_or(base_ + limit_);
    if (nulAtLimit_) return base::Failf("statement {}: the statement holds a NUL byte", number_ + 1);
    bool truncated = scanError_ && scanError_->starts_with("unterminated");
    if (scanError_ && (toEnd_ || !truncated)) {
      if (toEnd_ && scanError_->starts_with("unterminated /* comment"))
        return base::Fail("unterminated block comment at the end of the script");
      consume(at);
      return base::Failf("statement {} (line {}): {}", number_ + 1, r_.Line(), *scanError_);
    }
    size_t held = base_ + window_ - r_.Offset();
    if (held >= kMaxStatement) {
      consume(at);
      return base::Failf("statement {} (line {}): longer than 1 GiB", number_ + 1, r_.Line());
    }
    return Scan(std::max(kScanWindow, 2 * held));
  };

  for (;;) {
    if (!valid_ || r_.Offset() != expect_) {
      // Someone read on from where the splitter stopped (COPY data, which
      // ends with its line).
      if (valid_) lastByte_ = '\n';
      if (auto s = Scan(kScanWindow); !s) return std::unexpected(s.error());
    }
    // Blanks, comments and empty statements in front of the next one.
    while (next_ < tokens_.size() && (tokens_[next_].IsComment() || tokens_[next_].Is(pg::TokenKind::Semicolon)))
      next_++;
    if (next_ == tokens_.size()) {
      if (toEnd_ && !scanError_ && !nulAtLimit_) {
        consume(base_ + limit_);
        expect_ = r_.Offset();
        return std::optional<ScriptStatement>();
      }
      if (auto s = stuck(std::nullopt); !s) return std::unexpected(s.error());
      continue;
    }
    const pg::Token& first = tokens_[next_];
    const size_t firstAt = base_ + first.start;
    if (first.Is(pg::TokenKind::Backslash) && LineStartAt(firstAt)) {
      consume(firstAt);
      std::string meta;
      r_.ReadLine(meta);
      if (r_.Error()) return base::Fail(*r_.Error());
      if (IsConnect(meta))
        return base::Fail("the psql meta-command \\connect is not supported: an import runs against one database");
      lastByte_ = '\n';
      valid_ = false;  // the scanner read the line as SQL: scan again after it
      continue;
    }
    ScriptStatement st;
    size_t last = next_;
    const size_t j = StatementEnd(tokens_, next_, &st.lead, &last);
    const bool terminated = j < tokens_.size();
    if (!terminated && !(toEnd_ && !scanError_ && !nulAtLimit_)) {
      if (auto s = stuck(firstAt); !s) return std::unexpected(s.error());
      continue;
    }
    const size_t textEnd = base_ + tokens_[last].end;
    if (textEnd - firstAt >= kMaxStatement) {
      consume(firstAt);
      return base::Failf("statement {} (line {}): longer than 1 GiB", number_ + 1, r_.Line());
    }
    st.number = ++number_;
    consume(firstAt);
    st.line = r_.Line();
    const char* p;
    size_t n = r_.Peek(textEnd - firstAt, &p);
    st.text.assign(p, n);
    consume(terminated ? base_ + tokens_[j].end : base_ + limit_);
    next_ = terminated ? j + 1 : tokens_.size();
    expect_ = r_.Offset();
    return std::optional<ScriptStatement>(std::move(st));
  }
}

}  // namespace quelt::db
