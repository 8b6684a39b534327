// A hook that runs on a thread right before it sleeps waiting for a
// PostgreSQL server (the waits of db/pg/io.h).
#pragma once

#include <functional>

namespace quelt::db {

// While one lives, its function runs on this thread right before every wait
// of WaitReady and WaitInput that would sleep: a caller that holds its
// output back (records of a run) sends it then, once per wake-up, rather
// than once per record. Nested ones: the innermost runs.
class BeforeWait {
 public:
  explicit BeforeWait(std::function<void()> fn);
  ~BeforeWait();
  BeforeWait(const BeforeWait&) = delete;
  BeforeWait& operator=(const BeforeWait&) = delete;

 private:
  std::function<void()> fn_;
  const std::function<void()>* prev_;
};

}  // namespace quelt::db
