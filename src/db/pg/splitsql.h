// Splitting scripts into statements with PostgreSQL's own scanner
// (ScriptSplitter over a script of any size, for the import): quotes, E''
// escapes and string continuation, dollar quotes, nested comments and
// parentheses are read exactly as the server reads them. A text in memory is
// cut by its plan (sql/plan.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/pg/parse.h"

namespace quelt::db {

// A buffered reader over a file descriptor (or a text in memory) with a
// short look-ahead; it counts the lines it has consumed.
class ScriptReader {
 public:
  static constexpr size_t kBufferSize = 1 << 20;
  explicit ScriptReader(int fd, size_t buffer = kBufferSize);
  // Reads the text itself (no descriptor).
  explicit ScriptReader(std::string_view text);

  // The next byte (0..255), or kEnd at the end of the input, or kError.
  static constexpr int kEnd = -1, kError = -2;
  int Get() {
    if (pos_ == end_ && !Fill()) return err_ ? kError : kEnd;
    unsigned char c = static_cast<unsigned char>(buf_[pos_++]);
    if (c == '\n') line_++;
    return c;
  }
  // Makes up to n bytes available without consuming them (the buffer grows
  // when n exceeds it); gives how many are (fewer at the end of the input).
  // *p points at them.
  size_t Peek(size_t n, const char** p);
  // Consumes n bytes that Peek made available.
  void Skip(size_t n);
  // Appends the rest of the current line, through its line feed, to out.
  // False at the end of the input when nothing was left.
  bool ReadLine(std::string& out);
  // The read error, once Get, Peek or ReadLine met one.
  const std::optional<base::Error>& Error() const { return err_; }
  // The line (from 1) that the next byte is on.
  int Line() const { return Offset() < spliceEnd_ ? spliceLine_ + (line_ - spliceRaw_) : line_ + bias_; }
  // Puts text in front of what is left to read, as if it came next: the
  // rest of a COPY statement's line, which psql reads after the COPY's
  // data. Its lines count from `line` (where it stood in the script); the
  // lines after it go on from where they stand. Offset keeps growing.
  void Splice(std::string_view text, int line);
  // How many bytes have been consumed.
  size_t Offset() const { return base_ + pos_; }

 private:
  bool Fill();  // reads more after the buffered bytes; false at the end or on error

  int fd_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
  size_t base_ = 0;  // bytes consumed before buf_[0]
  bool eof_ = false;
  int line_ = 1;  // line feeds consumed, spliced ones included, plus 1
  // The spliced text runs up to the offset spliceEnd_; in it, lines count
  // from spliceLine_ (line_ was spliceRaw_ at its start), after it line_
  // is off by bias_.
  size_t spliceEnd_ = 0;
  int spliceLine_ = 0, spliceRaw_ = 0, bias_ = 0;
  std::optional<base::Error> err_;
};

// One statement of a script as PostgreSQL's scanner reads it.
struct ScriptStatement {
  // From its first token through its last, without the ";" (comments
  // inside it stay; comments in front of it and after it do not).
  std::string text;
  // Its number among the script's non-empty statements, from 1.
  int number = 0;
  // The line (from 1) of its first token.
  int line = 0;
  // The kinds of its first tokens (comments left out; up to kLeadTokens).
  // Left empty for a statement whose first word is none of those that
  // TokenKind names (the splitter then does not scan its tokens).
  static constexpr size_t kLeadTokens = 4;
  std::vector<int> lead;
  bool Leads(pg::TokenKind k) const { return !lead.empty() && lead[0] == static_cast<int>(k); }
};

// The index of the semicolon token that ends the statement whose tokens
// begin at tokens[from] (tokens.size() when none does): the first one
// outside parentheses and outside a routine body (BEGIN ATOMIC ... END of a
// statement that begins CREATE [OR REPLACE] FUNCTION / PROCEDURE, where
// CASE ... END nests; the grammar opens such a body nowhere else). Collects the
// kinds of its first tokens in *lead and the index of its last token in
// *last, when given.
size_t StatementEnd(const std::vector<pg::Token>& tokens, size_t from, std::vector<int>* lead, size_t* last);

// Splits a script that a ScriptReader reads into statements with the
// server's own scanner (quotes, E'' escapes and string continuation, dollar
// quotes, nested comments, parentheses all exactly as the server reads
// them), a window of the input at a time. A semicolon ends a statement
// outside parentheses and outside the BEGIN ATOMIC ... END body of CREATE
// FUNCTION / PROCEDURE. The scanner cuts each window at its statement ends
// (pg::SplitStatements); only a statement whose tokens decide something
// (a backslash, a comment, or a first word the import judges) has them
// scanned, from its start to those ends. A backslash outside quotes and comments is where
// psql reads a meta-command, through the end of its line; between
// statements, \restrict, \unrestrict, a stray \. and \set ON_ERROR_STOP on
// are skipped (they change nothing the import relies on), and every other
// meta-command, and any inside a statement, is refused ("import: psql
// command \if at line 3 is not supported"; \connect and \c add ": an
// import runs against one database"). A UTF-8 byte-order mark at the very
// start of the script is skipped, as psql skips it. The reader is consumed
// exactly through each statement's ";", so COPY data that follows a
// statement can be read from it between two calls; the splitter then
// splits afresh from where the reader stands, in a window about twice what
// it took of the one before, so that the cost stays linear in the script.
class ScriptSplitter {
 public:
  explicit ScriptSplitter(ScriptReader& r) : r_(r) {}
  // The next non-empty statement, or nullopt at the end of the script.
  // Errors: read errors, the meta-command refusals, "unterminated block comment
  // at the end of the script", "statement N (line L): <scanner error>" for
  // text the server's scanner rejects, "statement N (line L): the statement
  // holds a NUL byte", "statement N (line L): longer than 1 GiB".
  base::Result<std::optional<ScriptStatement>> Next();
  // How many bytes of text the scanner has been given so far (the windows
  // split and the statements scanned for their tokens).
  size_t ScannedBytes() const { return scanned_; }

 private:
  // Splits at least `want` bytes from the reader's position (more when the
  // script has them) at the scanner's statement ends, replacing the pieces.
  base::Status Scan(size_t want);
  // Scans the tokens of the text from absolute offset `at` to `end` into
  // tokens_ (their offsets relative to `at`).
  base::Status ScanSpan(size_t at, size_t end);

  // The steps of Next, from the reader's position `at`. A statement whose
  // tokens decide nothing goes as the scanner split it (TakePlain: false,
  // with nothing consumed, for any other).
  bool TakePlain(size_t at, ScriptStatement& st);
  // Otherwise its tokens decide, over the text up to the scanner's next
  // statement end, and on to the following ones while they say that the
  // statement goes on (a routine body). True when out is the answer (the
  // statement, or none at the end of the script); false when Next must look
  // again (the window moved or grew, or a meta-command's line was passed).
  base::Result<bool> TakeByTokens(size_t at, std::optional<ScriptStatement>& out);
  // The first of tokens_ that is neither a comment nor an empty statement's
  // ";" (tokens_.size() when none is).
  size_t FirstStatementToken() const;
  // Passes a span up to spanEnd that holds no statement; true at the end of
  // the script (atEnd: the window holds the rest of it).
  base::Result<bool> PassBlanks(size_t spanEnd, bool atEnd);
  // Inside a statement (tokens_[from..last]), psql would run a meta-command
  // and send the statement without it; the import refuses any there.
  base::Status RefuseMetaInside(size_t at, size_t from, size_t last);
  // Gives st its number and the text from absolute offset `from` to `to`,
  // and consumes the input through `through` (past its ";").
  void TakeText(ScriptStatement& st, size_t from, size_t to, size_t through);
  // What to do when the window ends before the statement does (or before
  // any statement starts, with firstAt unset): split more of the script, or
  // fail when more cannot help.
  base::Status Stuck(std::optional<size_t> firstAt);
  // The end of the text that closes with piece k (its ";" included), or of
  // all the window splits.
  size_t EndOf(size_t k) const;
  // A backslash outside quotes and comments (at `at`) is where psql reads a
  // meta-command, through the end of its line: judged, its line consumed.
  base::Status Meta(size_t at, bool between);
  // A UTF-8 byte-order mark in front of the script is no text of it (psql
  // skips it too); elsewhere it is the server's to judge.
  void SkipByteOrderMark();
  // Consumes the input up to the absolute offset `to`.
  void Consume(size_t to);

  ScriptReader& r_;
  // The window: the text from absolute offset wbase_ that the last Scan
  // split (window_ bytes looked at; up to wlimit_ it scans), cut at the
  // scanner's statement ends into pieces (absolute offsets; end is the
  // offset of the piece's ";" when terminated). Valid while the reader
  // stands where the splitter left it (at expect_).
  struct Piece {
    size_t start = 0, end = 0;
    bool terminated = false;
  };
  std::vector<Piece> pieces_;
  size_t piece_ = 0;  // the first piece not passed yet
  size_t wbase_ = 0, wlimit_ = 0, window_ = 0, expect_ = 0;
  bool valid_ = false;
  bool toEnd_ = false;  // the window ran to the end of the script
  // A scanner error at wlimit_ (the text before it was split), and whether
  // it may be the cut's, its text running to where the window was cut.
  std::optional<std::string> scanError_;
  bool errorAtCut_ = false;
  bool nulAtLimit_ = false;
  // The tokens of the text that ScanSpan scanned last.
  std::vector<pg::Token> tokens_;
  int number_ = 0;
  size_t scanned_ = 0;
};

}  // namespace quelt::db
