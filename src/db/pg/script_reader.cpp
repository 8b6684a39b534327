// The buffered reader of a script (its splitter is in splitsql.cpp): a file
// descriptor read in growing chunks, or a text held whole.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "db/pg/splitsql.h"

namespace quelt::db {

ScriptReader::ScriptReader(int fd, size_t buffer) : fd_(fd), buf_(buffer < 128 ? 128 : buffer) {}

ScriptReader::ScriptReader(std::string_view text) : fd_(-1), buf_(text.begin(), text.end()), end_(text.size()), eof_(true) {}

bool ScriptReader::Fill() {
  if (eof_ || err_) return false;
  if (pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    base_ += pos_;
    pos_ = 0;
  }
  // A look-ahead longer than the buffer (one long statement) grows it.
  if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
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


size_t ScriptReader::Peek(size_t n, const char** p) {
  while (end_ - pos_ < n && Fill()) {
  }
  *p = buf_.data() + pos_;
  return std::min(n, end_ - pos_);
}

void ScriptReader::Skip(size_t n) {
  if (n == 0) return;
  const char* b = buf_.data() + pos_;
  for (const char* q = b; (q = static_cast<const char*>(std::memchr(q, '\n', static_cast<size_t>(b + n - q)))); q++)
    line_++;
  pos_ += n;
}

void ScriptReader::Splice(std::string_view text, int line) {
  if (text.empty()) return;
  const int now = Line();
  const size_t at = Offset(), n = text.size();
  if (pos_ >= n) {
    // Into the bytes already consumed: the offsets of what follows move up.
    pos_ -= n;
    base_ += n;
    std::memcpy(buf_.data() + pos_, text.data(), n);
  } else {
    buf_.insert(buf_.begin() + static_cast<std::ptrdiff_t>(pos_), text.begin(), text.end());
    end_ += n;
    // Here too the offsets of what follows move up by n.
  }
  const int feeds = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  spliceEnd_ = at + n;
  spliceLine_ = line;
  spliceRaw_ = line_;
  bias_ = now - (line_ + feeds);
}

bool ScriptReader::ReadLine(std::string& out) {
  bool got = false;
  for (;;) {
    if (pos_ == end_ && !Fill()) return got;
    const char* b = buf_.data() + pos_;
    const void* nl = std::memchr(b, '\n', end_ - pos_);
    size_t n = nl ? static_cast<size_t>(static_cast<const char*>(nl) - b) + 1 : end_ - pos_;
    out.append(b, n);
    pos_ += n;
    got = true;
    if (nl) {
      line_++;
      return true;
    }
  }
}

}  // namespace quelt::db
