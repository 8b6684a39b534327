#include "server/http/thread_cache.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace quelt::server {

// Shared with the threads, so that a thread still running its task when the
// cache goes away finds its state alive.
struct ThreadCache::State {
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::deque<std::function<void()>> handed;  // tasks for idle threads
  size_t threads = 0, idle = 0;
  size_t maxIdle;
  std::chrono::milliseconds idleTimeout;
  bool closed = false;

  static void Loop(std::shared_ptr<State> st, std::function<void()> task) {
    for (;;) {
      task();
      task = nullptr;  // its captures go before the thread waits
      std::unique_lock lk(st->mu);
      if (st->closed || st->idle >= st->maxIdle) break;
      ++st->idle;
      bool got = st->cv.wait_for(lk, st->idleTimeout, [&] { return st->closed || !st->handed.empty(); });
      if (!got || st->handed.empty()) {
        --st->idle;
        break;
      }
      // Run took the idle count down when it handed the task over.
      task = std::move(st->handed.front());
      st->handed.pop_front();
    }
    std::lock_guard lk(st->mu);
    --st->threads;
  }
};

ThreadCache::ThreadCache(size_t maxIdle, std::chrono::milliseconds idleTimeout)
    : st_(std::make_shared<State>()) {
  st_->maxIdle = maxIdle;
  st_->idleTimeout = idleTimeout;
}

ThreadCache::~ThreadCache() {
  std::lock_guard lk(st_->mu);
  st_->closed = true;
  st_->cv.notify_all();
}

bool ThreadCache::Run(std::function<void()> task) {
  bool handed = false;
  {
    std::lock_guard lk(st_->mu);
    // Only as many tasks wait in the hand-over queue as there are idle
    // threads to take them, so none waits behind a busy thread.
    if (st_->idle > 0) {
      --st_->idle;
      st_->handed.push_back(std::move(task));
      handed = true;
    } else {
      ++st_->threads;
    }
  }
  if (handed) {
    // Woken after the lock is let go, the thread does not wait for it at
    // once (the event loop hands tasks over here). Whichever idle thread
    // takes the task, the count above already stands for it.
    st_->cv.notify_one();
    return true;
  }
  try {
    std::thread(&State::Loop, st_, std::move(task)).detach();
    return true;
  } catch (const std::system_error&) {
    std::lock_guard lk(st_->mu);
    --st_->threads;
    return false;
  }
}

size_t ThreadCache::Threads() const {
  std::lock_guard lk(st_->mu);
  return st_->threads;
}

size_t ThreadCache::Idle() const {
  std::lock_guard lk(st_->mu);
  return st_->idle;
}

}  // namespace quelt::server
