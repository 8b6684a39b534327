// A cache of idle threads for the connection handlers. Each task runs on a
// thread of its own as before (handlers block on libpq, files and long
// streams, so a fixed pool could deadlock), but a thread whose task ended
// waits a while for the next one instead of exiting, which spares a thread
// creation per connection. The cache grows as far as the load asks and
// shrinks again as idle threads time out.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace quelt::server {

// What a ThreadCache does once it has gone quiet: no task has ended for
// `after` since the last one did (once per such pause, however long). The
// idle threads beyond `keep` leave first (their stacks and their
// allocator caches go with them), then `run` runs, on the thread whose task
// ended last, which counts as idle the while and takes a task handed to it
// after the hook.
struct QuietHook {
  std::chrono::milliseconds after{0};
  std::function<void()> run;
  size_t keep = 0;
};

class ThreadCache {
 public:
  // Idle threads beyond maxIdle exit at once; the others after idleTimeout.
  explicit ThreadCache(size_t maxIdle = 64, std::chrono::milliseconds idleTimeout = std::chrono::seconds(30),
                       QuietHook quiet = {});
  // Lets idle threads go and joins them; tasks still running finish on their
  // own.
  ~ThreadCache();
  ThreadCache(const ThreadCache&) = delete;
  ThreadCache& operator=(const ThreadCache&) = delete;

  // Runs task on an idle thread, or on a new one when none is idle. False
  // when no thread could be made (the task did not run).
  bool Run(std::function<void()> task);

  // Threads alive (running a task or idle) and of those the idle ones.
  size_t Threads() const;
  size_t Idle() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace quelt::server
