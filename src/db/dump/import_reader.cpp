// Reading a script: the source of COPY data lines (the buffered reader is in
// pg/script_reader.cpp).
#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "db/dump/import.h"
#include "db/pg/splitsql.h"

namespace quelt::db {

base::Result<size_t> CopyReader::Read(char* buf, size_t cap) {
  if (!started_) {
    started_ = true;
    // Whatever followed the statement on its line: the data begins on the
    // next line, and the rest of this one is read after the data.
    restLine_ = r_.Line();
    r_.ReadLine(rest_);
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
        End();
        break;
      }
      size_t e = pending_.size();
      while (e > 0 && (pending_[e - 1] == '\n' || pending_[e - 1] == '\r')) e--;
      if (e == 2 && pending_[0] == '\\' && pending_[1] == '.') {
        pending_.clear();
        End();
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

void CopyReader::End() {
  done_ = true;
  // As psql does: the statements after the COPY on its line run after its
  // data (a line of nothing but blanks holds none).
  if (rest_.find_first_not_of(" \t\r\n\f\v") != std::string::npos) r_.Splice(rest_, restLine_);
  rest_.clear();
}

}  // namespace quelt::db
