// What tests ask of the stream and nothing else does.
#pragma once

#include <atomic>

namespace quelt::db {

// Whether a repeated lookup sends the editability rule's catalogue query
// along with itself (on by default); off, it is asked afterwards, as for
// any other result. Defined in stream.cpp.
extern std::atomic<bool> streamPipelining;

struct StreamTesting {
  static void SetPipelining(bool on) { streamPipelining.store(on); }
};

}  // namespace quelt::db
