// A hook that runs right before an operation on a connection sleeps waiting
// for the PostgreSQL server (the waits of db/pg/io.h).
#pragma once

#include <functional>

#include "db/pg/handles.h"

namespace quelt::db {

// While one lives, its function runs right before every wait of WaitReady
// and WaitInput on c that would sleep: a caller that holds its output back
// (records of a run) sends it then, once per wake-up, rather than once per
// record. Nested ones: the innermost runs.
class BeforeWait {
 public:
  BeforeWait(pg::Conn& c, std::function<void()> fn);
  ~BeforeWait();
  BeforeWait(const BeforeWait&) = delete;
  BeforeWait& operator=(const BeforeWait&) = delete;

 private:
  pg::Conn& c_;
  std::function<void()> fn_;
  const std::function<void()>* prev_;
};

}  // namespace quelt::db
