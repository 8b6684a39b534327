#include "db/pg/splitsql.h"

#include <algorithm>
#include <cstring>

#include "base/strings.h"

namespace quelt::db {
namespace {

// The name of the psql meta-command that `line` begins with: the backslash
// and what follows it up to white space or the next backslash ("\\;" and
// "\\:" are two characters: psql takes them as an escaped ";" or ":").
std::string MetaName(std::string_view line) {
  if (line.size() >= 2 && (line[1] == ';' || line[1] == ':')) return std::string(line.substr(0, 2));
  size_t i = 1;  // after the backslash
  while (i < line.size() && !base::IsSpace(line[i]) && line[i] != '\\') i++;
  return std::string(line.substr(0, i));
}

// Whether psql takes the text as true (ParseVariableBool's common spellings).
bool PsqlTrue(std::string_view v) {
  std::string l(v);
  for (char& c : l) c = base::Lower(c);
  return l == "on" || l == "true" || l == "yes" || l == "1";
}

// Judges a psql meta-command line of a script (from its backslash through
// its line feed), between statements or inside one. Accepted, between
// statements only, are the commands that change nothing the import relies
// on; all others are refused: the import does not carry them out, so the
// script would mean something else than under psql. psql reads a
// meta-command's arguments to the end of its line.
base::Status JudgeMetaCommand(std::string_view line, int lineNo, bool between) {
  const std::string name = MetaName(line);
  // "\c" and "\connect" switch the session to another database.
  if (name == "\\c" || name == "\\connect")
    return base::Failf("import: psql command {} at line {} is not supported: an import runs against one database",
                       name, lineNo);
  if (!between) return base::Failf("import: psql command {} at line {} is not supported", name, lineNo);
  // A stray end of COPY data; \restrict and \unrestrict (written by
  // pg_dump) only bar other meta-commands in between.
  if (name == "\\." || name == "\\restrict" || name == "\\unrestrict") return {};
  // Stopping at the first error is what the import does anyway.
  if (name == "\\set") {
    std::vector<std::string_view> args;
    std::string_view rest = line.substr(name.size());
    for (size_t i = 0; i < rest.size();) {
      if (base::IsSpace(rest[i])) {
        i++;
        continue;
      }
      size_t e = i;
      while (e < rest.size() && !base::IsSpace(rest[e])) e++;
      args.push_back(rest.substr(i, e - i));
      i = e;
    }
    if (args.size() == 2 && args[0] == "ON_ERROR_STOP" && PsqlTrue(args[1])) return {};
  }
  return base::Failf("import: psql command {} at line {} is not supported", name, lineNo);
}

// Whether the statement whose tokens begin at tokens[from] begins with
// CREATE [OR REPLACE] FUNCTION or PROCEDURE: only such a statement can hold
// a routine body (BEGIN ATOMIC ... END), whose semicolons end nothing.
bool LeadsRoutine(const std::vector<pg::Token>& tokens, size_t from) {
  using pg::TokenKind;
  const TokenKind want[] = {TokenKind::Create, TokenKind::Or, TokenKind::Replace};
  size_t n = 0;  // non-comment tokens seen
  for (size_t j = from; j < tokens.size(); ++j) {
    const pg::Token& t = tokens[j];
    if (t.IsComment()) continue;
    if (n == 1 || n == 3) {
      if (t.Is(TokenKind::Function) || t.Is(TokenKind::Procedure)) return true;
      if (n == 3) return false;
    }
    if (!t.Is(want[n])) return false;
    n++;
  }
  return false;
}

}  // namespace

size_t StatementEnd(const std::vector<pg::Token>& tokens, size_t from, std::vector<int>* lead, size_t* last) {
  const bool routine = LeadsRoutine(tokens, from);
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

namespace {

// How much of a script is split at a time; a statement that does not end
// in it makes the window grow.
constexpr size_t kScanWindow = 64 * 1024;
// The least window split after someone read on from where the splitter
// stopped (COPY data), which throws away the rest of the window before.
constexpr size_t kMinWindow = 512;
// How often the text before a scanner error is cut back before the error
// is named at the window's start.
constexpr int kErrorCutBacks = 8;
// PostgreSQL takes no query text of 1 GiB or more.
constexpr size_t kMaxStatement = size_t(1) << 30;

// The words that begin the statements the import judges (transaction
// control, SET / RESET, COPY, and CREATE, which may hold a routine body):
// their first token is a key word of TokenKind. A statement that begins
// with any other word does not need its tokens.
bool JudgedWord(std::string_view w) {
  static constexpr std::string_view kWords[] = {"abort",   "begin",   "commit",  "copy",     "create",
                                                "end",     "prepare", "release", "reset",    "rollback",
                                                "savepoint", "set",   "start"};
  if (w.size() > 9) return false;
  char low[9];
  for (size_t i = 0; i < w.size(); i++) low[i] = base::Lower(w[i]);
  std::string_view l(low, w.size());
  for (std::string_view k : kWords)
    if (l == k) return true;
  return false;
}

// Characters of an identifier or key word, as the scanner reads them.
bool IsWordStart(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80; }
bool IsWordCont(unsigned char c) { return IsWordStart(c) || (c >= '0' && c <= '9') || c == '$'; }

// Whether a piece of text between two of the scanner's statement ends is a
// statement whose tokens decide nothing: it holds no backslash (where psql
// reads a meta-command) and no comment (which its text leaves out at its
// ends), and it does not begin with a judged word. Such a statement is its
// text with the blanks around it trimmed. Gives the trimmed range.
std::optional<std::pair<size_t, size_t>> PlainStatement(std::string_view t) {
  if (t.find('\\') != std::string_view::npos) return std::nullopt;
  for (size_t i = t.find_first_of("-/"); i != std::string_view::npos; i = t.find_first_of("-/", i + 1))
    if (i + 1 < t.size() && (t[i + 1] == (t[i] == '-' ? '-' : '*'))) return std::nullopt;
  size_t b = 0, e = t.size();
  while (b < e && base::IsSpace(t[b])) b++;
  while (e > b && base::IsSpace(t[e - 1])) e--;
  if (b == e) return std::nullopt;
  if (IsWordStart(static_cast<unsigned char>(t[b]))) {
    size_t w = b + 1;
    while (w < e && IsWordCont(static_cast<unsigned char>(t[w]))) w++;
    if (JudgedWord(t.substr(b, w - b))) return std::nullopt;
  }
  return std::pair{b, e};
}

// Whether the text from a scanner error to where the window was cut (its
// end, or a NUL byte) could go on as one token: the error may then be the
// cut's and not the script's ("1e" of "1e5", half an escape of an E''
// string). Unterminated quotes and comments always run to the cut.
bool ErrorRunsToCut(std::string_view message, std::string_view tail) {
  if (message.starts_with("unterminated")) return true;
  for (char c : tail)
    if (!IsWordCont(static_cast<unsigned char>(c)) && c != '.' && c != '+' && c != '-' && c != '\\') return false;
  return true;
}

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
  wbase_ = from;
  expect_ = from;
  valid_ = true;
  scanError_.reset();
  errorAtCut_ = false;
  pieces_.clear();
  piece_ = 0;
  tokens_.clear();
  scanned_ += text.size();
  auto ranges = pg::SplitStatements(text);
  size_t limit = text.size();
  if (!ranges) {
    // The statements before the error still count: the text up to it
    // scans. The token scan names the error as the scanner does.
    size_t errorAt = 0;
    auto tokens = pg::ScanTokens(text, &errorAt);
    scanError_ = tokens ? ranges.error().Message() : tokens.error().Message();
    limit = std::min(errorAt, text.size());
    errorAtCut_ = ErrorRunsToCut(*scanError_, text.substr(limit));
    scanned_ += text.size();
    // An error inside a quoted string (a bad escape of an E'' string) is
    // named there: the text before it ends in the string, and the text
    // before that string's start scans.
    for (int tries = 0;; tries++) {
      scanned_ += limit;
      ranges = pg::SplitStatements(text.substr(0, limit));
      if (ranges || limit == 0 || tries == kErrorCutBacks) break;
      size_t back = limit;
      scanned_ += limit;
      (void)pg::ScanTokens(text.substr(0, limit), &back);
      limit = std::min(back, limit - 1);
    }
    if (!ranges) {
      ranges.emplace();
      limit = 0;
    }
  }
  wlimit_ = from + limit;
  pieces_.reserve(ranges->size());
  for (const auto& r : *ranges) {
    const size_t end = r.offset + r.length;
    pieces_.push_back(Piece{from + r.offset, from + end, end < limit && text[end] == ';'});
  }
  return {};
}

base::Status ScriptSplitter::ScanSpan(size_t at, size_t end) {
  const char* p;
  size_t n = r_.Peek(end - at, &p);
  scanned_ += n;
  auto tokens = pg::ScanTokens(std::string_view(p, n));
  if (!tokens) return base::Failf("statement {} (line {}): {}", number_ + 1, r_.Line(), tokens.error().Message());
  tokens_ = std::move(*tokens);
  return {};
}

void ScriptSplitter::Consume(size_t to) {
  if (to <= r_.Offset()) return;
  const char* p;
  r_.Skip(r_.Peek(to - r_.Offset(), &p));
}

size_t ScriptSplitter::EndOf(size_t k) const {
  if (k >= pieces_.size()) return wlimit_;
  return pieces_[k].terminated ? pieces_[k].end + 1 : pieces_[k].end;
}

base::Status ScriptSplitter::Stuck(std::optional<size_t> firstAt) {
  size_t at = firstAt.value_or(wlimit_);
  // A scanner error that does not reach the NUL byte is the script's own.
  if (nulAtLimit_ && (!scanError_ || errorAtCut_)) {
    Consume(at);
    return base::Failf("statement {} (line {}): the statement holds a NUL byte", number_ + 1, r_.Line());
  }
  if (scanError_ && (toEnd_ || !errorAtCut_)) {
    if (toEnd_ && scanError_->starts_with("unterminated /* comment"))
      return base::Fail("unterminated block comment at the end of the script");
    Consume(at);
    return base::Failf("statement {} (line {}): {}", number_ + 1, r_.Line(), *scanError_);
  }
  size_t held = wbase_ + window_ - r_.Offset();
  if (held >= kMaxStatement) {
    Consume(at);
    return base::Failf("statement {} (line {}): longer than 1 GiB", number_ + 1, r_.Line());
  }
  // A window shorter than the usual one (split after COPY data) doubles.
  return Scan(std::max(std::min(kScanWindow, 2 * window_), 2 * held));
}

base::Status ScriptSplitter::Meta(size_t at, bool between) {
  Consume(at);
  const int line = r_.Line();
  std::string text;
  r_.ReadLine(text);
  if (r_.Error()) return base::Fail(*r_.Error());
  return JudgeMetaCommand(text, line, between);
}

void ScriptSplitter::SkipByteOrderMark() {
  if (r_.Offset() != 0) return;
  const char* p;
  if (r_.Peek(3, &p) == 3 && std::string_view(p, 3) == "\xEF\xBB\xBF") r_.Skip(3);
}

void ScriptSplitter::TakeText(ScriptStatement& st, size_t from, size_t to, size_t through) {
  st.number = ++number_;
  Consume(from);
  st.line = r_.Line();
  const char* p;
  size_t n = r_.Peek(to - from, &p);
  st.text.assign(p, n);
  Consume(through);
  expect_ = r_.Offset();
}

bool ScriptSplitter::TakePlain(size_t at, ScriptStatement& st) {
  if (piece_ >= pieces_.size() || pieces_[piece_].start != at || !pieces_[piece_].terminated ||
      pieces_[piece_].end - at >= kMaxStatement)
    return false;
  const Piece pc = pieces_[piece_];
  const char* p;
  size_t n = r_.Peek(pc.end - at, &p);
  auto plain = PlainStatement(std::string_view(p, n));
  if (!plain) return false;
  TakeText(st, at + plain->first, at + plain->second, pc.end + 1);
  piece_++;
  return true;
}

size_t ScriptSplitter::FirstStatementToken() const {
  size_t i = 0;
  while (i < tokens_.size() && (tokens_[i].IsComment() || tokens_[i].Is(pg::TokenKind::Semicolon))) i++;
  return i;
}

base::Result<bool> ScriptSplitter::PassBlanks(size_t spanEnd, bool atEnd) {
  if (spanEnd < wlimit_) {
    Consume(spanEnd);
    expect_ = r_.Offset();
    return false;
  }
  if (atEnd) {
    Consume(wlimit_);
    expect_ = r_.Offset();
    return true;
  }
  if (auto s = Stuck(std::nullopt); !s) return std::unexpected(s.error());
  return false;
}

base::Status ScriptSplitter::RefuseMetaInside(size_t at, size_t from, size_t last) {
  for (size_t b = from; b <= last; ++b)
    if (tokens_[b].Is(pg::TokenKind::Backslash)) {
      auto s = Meta(at + tokens_[b].start, false);
      return base::Fail(s ? base::Error("import: a psql command inside a statement") : s.error());
    }
  return {};
}

base::Result<bool> ScriptSplitter::TakeByTokens(size_t at, std::optional<ScriptStatement>& out) {
  const bool atEnd = toEnd_ && !scanError_ && !nulAtLimit_;  // the window holds the rest of the script
  for (size_t k = piece_;;) {
    const size_t spanEnd = EndOf(k);
    if (auto s = ScanSpan(at, spanEnd); !s) return std::unexpected(s.error());
    const size_t i = FirstStatementToken();
    if (i == tokens_.size()) return PassBlanks(spanEnd, atEnd);
    const size_t firstAt = at + tokens_[i].start;
    if (tokens_[i].Is(pg::TokenKind::Backslash)) {
      if (auto s = Meta(firstAt, true); !s) return std::unexpected(s.error());
      valid_ = false;  // the scanner read the line as SQL: split again after it
      return false;
    }
    ScriptStatement st;
    size_t last = i;
    const size_t j = StatementEnd(tokens_, i, &st.lead, &last);
    const bool terminated = j < tokens_.size();
    // A routine body goes on past the scanner's statement end.
    if (!terminated && spanEnd < wlimit_) {
      while (k < pieces_.size() && EndOf(k) <= spanEnd) k++;
      continue;
    }
    if (!terminated && !atEnd) {
      if (auto s = Stuck(firstAt); !s) return std::unexpected(s.error());
      return false;
    }
    if (auto s = RefuseMetaInside(at, i, last); !s) return std::unexpected(s.error());
    const size_t textEnd = at + tokens_[last].end;
    if (textEnd - firstAt >= kMaxStatement) {
      Consume(firstAt);
      return base::Failf("statement {} (line {}): longer than 1 GiB", number_ + 1, r_.Line());
    }
    TakeText(st, firstAt, textEnd, terminated ? at + tokens_[j].end : wlimit_);
    out = std::move(st);
    return true;
  }
}

base::Result<std::optional<ScriptStatement>> ScriptSplitter::Next() {
  SkipByteOrderMark();
  for (;;) {
    // Someone read on from where the splitter stopped (COPY data, which
    // ends with its line), or a meta-command's line was skipped: what the
    // window held after that was not read as the server reads it. The new
    // window is twice what the splitter took of the one before (it grows as
    // it runs out), so that a script of many small COPY blocks is split in
    // time linear in its size.
    if (!valid_ || r_.Offset() != expect_) {
      const size_t want =
          window_ == 0 ? kScanWindow : std::clamp(2 * (expect_ - wbase_), kMinWindow, kScanWindow);
      if (auto s = Scan(want); !s) return std::unexpected(s.error());
    }
    const size_t at = r_.Offset();
    while (piece_ < pieces_.size() && pieces_[piece_].start < at) piece_++;
    ScriptStatement st;
    if (TakePlain(at, st)) return std::optional<ScriptStatement>(std::move(st));
    std::optional<ScriptStatement> out;
    auto done = TakeByTokens(at, out);
    if (!done) return std::unexpected(done.error());
    if (*done) return out;
  }
}

}  // namespace quelt::db
