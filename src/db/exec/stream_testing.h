// What tests ask of the stream and nothing else does.
#pragma once

#include <atomic>
#include <cstdint>

#include <mutex>

#include "db/exec/caches.h"

namespace quelt::db {

// Whether a repeated lookup sends the editability rule's catalogue query
// along with itself (on by default); off, it is asked afterwards, as for
// any other result. Defined in stream.cpp.
extern std::atomic<bool> streamPipelining;

struct StreamTesting {
  static void SetPipelining(bool on) { streamPipelining.store(on); }
  // How many full answers the editability rule read from the catalogue on
  // the session's connection.
  static uint64_t FullRelationAnswers(Session& s) {
    std::lock_guard ex(s.execMu_);
    return s.keep_ ? static_cast<ExecCaches&>(*s.keep_).relation.FullAnswers() : 0;
  }
};

}  // namespace quelt::db
