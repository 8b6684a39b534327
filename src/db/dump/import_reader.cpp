// Reading a script: the buffered reader (its splitter is in pg/splitsql.cpp)
// and the source of COPY data lines.
#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "db/dump/import.h"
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
      if (done_) break;
      pending_.clear();
      off_ = 0;
      bool got = r_.ReadLine(pending_);
      if (r_.Error()) return base::Fail(*r_.Error());
      if (!got) {
        done_ = true;
        break;
      }
      size_t e = pending_.size();
      while (e > 0 && (pending_[e - 1] == '\n' || pending_[e - 1] == '\r')) e--;
      if (e == 2 && pending_[0] == '\\' && pending_[1] == '.') {
        pending_.clear();
        done_ = true;
        break;
      }
    }
    size_t k = std::min(cap - n, pending_.size() - off_);
    std::memcpy(buf + n, pending_.data() + off_, k);
    off_ += k;
    n += k;
  }
  return n;
}

}  // namespace quelt::db
