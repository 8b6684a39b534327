// Reading a script: the buffered reader, the statement splitter and the
// source of COPY data lines.
#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "db/import.h"

namespace quelt::db {
namespace {

// Turns the bytes of a file descriptor into trimmed SQL statements and, after a COPY, into its raw
// data lines. SqlSplitter and CopyReader hold a reference to a ScriptReader and keep no input of
// their own beyond one pending COPY line, so when both use the same reader, each starts at the
// byte where the other stopped. Short look-aheads go through Peek and are consumed by Skip only
// once they match. A read error stays in the reader, and callers find it through Error().
bool Space(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v'; }

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && Space(s[b])) b++;
  while (e > b && Space(s[e - 1])) e--;
  return s.substr(b, e - b);
}

bool TagChar(char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_';
}

// "\c" and "\connect" switch the session to another database.
bool IsConnect(const std::string& line) {
  // The word ends at white space or at a second backslash, so "\c\q" gives "c" and matches, while
  // "\copy t" gives "copy" and does not.
  size_t i = 1;  // after the backslash
  size_t b = i;
  while (i < line.size() && !Space(line[i]) && line[i] != '\\') i++;
  std::string word = line.substr(b, i - b);
  return word == "c" || word == "connect";
}

}  // namespace

// The floor of 128 keeps room for the longest look-ahead, 64 bytes for a dollar tag. With a full
// buffer, Fill would ask read for zero bytes and take the 0 it returns for the end of the input.
ScriptReader::ScriptReader(int fd, size_t buffer) : fd_(fd), buf_(buffer < 128 ? 128 : buffer) {}

bool ScriptReader::Fill() {
  if (eof_ || err_) return false;
  // Moving the unread bytes to the front frees the room behind them. It also makes any pointer
  // from an earlier Peek stale.
  if (pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n < 0) {
      if (errno == EINTR) continue;
      err_ = base::Error(std::string("read: ") + std::strerror(errno));
      return false;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    end_ += static_cast<size_t>(n);
    return true;
  }
}

int ScriptReader::Get() {
  if (pos_ == end_ && !Fill()) return err_ ? kError : kEnd;
  // Through unsigned char, byte 0xFF comes back as 255; as a signed char it would be -1, which is
  // kEnd.
  return static_cast<unsigned char>(buf_[pos_++]);
}

size_t ScriptReader::Peek(size_t n, const char** p) {
  while (end_ - pos_ < n && Fill()) {
  }
  *p = buf_.data() + pos_;
  return std::min(n, end_ - pos_);
}

bool ScriptReader::ReadLine(std::string& out) {
  bool got = false;
  for (;;) {
    // A read error also ends here, possibly with part of a line in out and true returned, so
    // callers check Error() before they use the line.
    if (pos_ == end_ && !Fill()) return got;
    const char* b = buf_.data() + pos_;
    const void* nl = std::memchr(b, '\n', end_ - pos_);
    size_t n = nl ? static_cast<size_t>(static_cast<const char*>(nl) - b) + 1 : end_ - pos_;
    out.append(b, n);
    pos_ += n;
    got = true;
    if (nl) return true;
  }
}

std::optional<std::string> SqlSplitter::tryDollarTag() {
  // Looks one byte further each time and consumes nothing until the closing "$". For "$fn$" the
  // loop stops at i = 3 with "fn$"; for "$1," it gives up at the comma, and the caller keeps the
  // "$" as plain text.
  for (size_t i = 1; i <= 64; i++) {
    const char* p;
    if (r_.Peek(i, &p) < i) return std::nullopt;
    char last = p[i - 1];
    if (last == '$') {
      std::string tag(1, '$');
      tag.append(p, i);
      r_.Skip(i);
      return tag;
    }
    if (!TagChar(last)) return std::nullopt;
  }
  return std::nullopt;
}

base::Status SqlSplitter::skipBlockComment() {
  int depth = 1;
  for (;;) {
    int ch = r_.Get();
    if (ch == ScriptReader::kError) return base::Fail(*r_.Error());
    // A script cut off inside a comment is not complete: refuse it rather
    // than commit what came before and drop the statement in front.
    if (ch == ScriptReader::kEnd) return base::Fail("unterminated block comment at the end of the script");
    const char* p;
    if (ch == '/' && r_.Peek(1, &p) == 1 && p[0] == '*') {
      r_.Skip(1);
      depth++;
    } else if (ch == '*' && r_.Peek(1, &p) == 1 && p[0] == '/') {
      r_.Skip(1);
      if (--depth == 0) return {};
    }
  }
}

base::Result<std::optional<std::string>> SqlSplitter::Next() {
  enum class Quote { kNone, kSingle, kDouble, kDollar };
  Quote q = Quote::kNone;
  std::string tag;
  std::string stmt;
  bool blank = true;  // the statement so far is only white space
  bool lineStart = true;
  auto add = [&](char ch) {
    stmt += ch;
    if (!Space(ch)) blank = false;
  };
  for (;;) {
    int got = r_.Get();
    if (got == ScriptReader::kError) return base::Fail(*r_.Error());
    if (got == ScriptReader::kEnd) {
      std::string t = Trim(stmt);
      // A last statement without its ";" still counts. Only blank text here means the end, whereas
      // a lone ";" gives an empty string.
      if (t.empty()) return std::optional<std::string>();
      return std::optional<std::string>(std::move(t));
    }
    char ch = static_cast<char>(got);
    // Needs blank as well as lineStart: a backslash that begins a later line of an unfinished
    // statement stays part of its text.
    if (q == Quote::kNone && lineStart && ch == '\\' && blank) {
      std::string line = "\\";
      r_.ReadLine(line);
      if (r_.Error()) return base::Fail(*r_.Error());
      if (IsConnect(line))
        return base::Fail("the psql meta-command \\connect is not supported: an import runs against one database");
      continue;  // the next byte begins a line again
    }
    lineStart = ch == '\n';
    const char* p;
    switch (q) {
      case Quote::kNone:
        if (ch == '"') {
          q = Quote::kDouble;
          add(ch);
        } else if (ch == '\'') {
          q = Quote::kSingle;
          add(ch);
        } else if (ch == '$') {
          if (auto t = tryDollarTag()) {
            tag = *t;
            stmt += tag;
            blank = false;
            q = Quote::kDollar;
          } else {
            add(ch);
          }
        } else if (ch == '-' && r_.Peek(1, &p) == 1 && p[0] == '-') {
          std::string discard;
          r_.ReadLine(discard);
          if (r_.Error()) return base::Fail(*r_.Error());
          // Stands in for the line feed that ReadLine took, so "select 1--x" followed by "+2"
          // keeps its tokens apart. Being white space, it leaves blank as it was.
          add('\n');
          lineStart = true;
        } else if (ch == '/' && r_.Peek(1, &p) == 1 && p[0] == '*') {
          r_.Skip(1);
          if (auto s = skipBlockComment(); !s) return std::unexpected(s.error());
          // The comment separates tokens as white space does: "select/**/1".
          add(' ');
        } else if (ch == ';') {
          return std::optional<std::string>(Trim(stmt));
        } else {
          add(ch);
        }
        break;
      case Quote::kSingle:
        add(ch);
        if (ch == '\'') {
          if (r_.Peek(1, &p) == 1 && p[0] == '\'') {
            r_.Skip(1);
            add('\'');
          } else {
            q = Quote::kNone;
          }
        }
        break;
      case Quote::kDouble:
        add(ch);
        if (ch == '"') q = Quote::kNone;
        break;
      case Quote::kDollar:
        add(ch);
        if (ch == '$') {
          // The "$" is already added, so only the remainder of the tag is compared: "fn$" for
          // "$fn$". On a mismatch nothing more is consumed, and a later "$" can still begin the
          // closing tag.
          size_t rest = tag.size() - 1;
          if (r_.Peek(rest, &p) == rest && std::memcmp(p, tag.data() + 1, rest) == 0) {
            stmt.append(p, rest);
            r_.Skip(rest);
            q = Quote::kNone;
          }
        }
        break;
    }
    // Peek shows a read error only as too few bytes, which looks like a failed match above, so the
    // error is caught here.
    if (r_.Error()) return base::Fail(*r_.Error());
  }
}

base::Result<size_t> CopyReader::Read(char* buf, size_t cap) {
  if (!started_) {
    started_ = true;
    std::string rest;  // whatever followed the statement on its line
    r_.ReadLine(rest);
    if (r_.Error()) return base::Fail(*r_.Error());
  }
  size_t n = 0;
  while (n < cap) {
    if (off_ >= pending_.size()) {
      // Once the data has ended, later calls return 0 without touching the reader, which leaves
      // the statements after "\." for the splitter.
      if (done_) break;
      pending_.clear();
      off_ = 0;
      bool got = r_.ReadLine(pending_);
      if (r_.Error()) return base::Fail(*r_.Error());
      if (!got) {
        done_ = true;
        break;
      }
      // Line ends are left out of the comparison only, so "\." followed by CR LF also ends the
      // data, while data lines keep theirs.
      size_t e = pending_.size();
      while (e > 0 && (pending_[e - 1] == '\n' || pending_[e - 1] == '\r')) e--;
      if (e == 2 && pending_[0] == '\\' && pending_[1] == '.') {
        pending_.clear();
        done_ = true;
        break;
      }
    }
    // A line may span calls: 10 pending bytes with a cap of 4 go out as 4, 4 and 2, the last call
    // filling up from the next line.
    size_t k = std::min(cap - n, pending_.size() - off_);
    std::memcpy(buf + n, pending_.data() + off_, k);
    off_ += k;
    n += k;
  }
  return n;
}

}  // namespace quelt::db
