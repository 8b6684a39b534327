#include "server/http/thread_cache.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace quelt::server {

// Shared with the threads, so that a thread still running its task when the
// cache goes away finds its state alive.
//
// Threads are joined rather than left to end on their own: a thread's last
// steps (the destructors of its thread-local state, libraries' included) must
// not run beside the process's exit, which frees the same libraries' state.
// A thread that leaves the loop moves its own handle into `ended`; the next
// Run and the cache's destructor join those.
struct ThreadCache::State {
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::condition_variable left;  // a thread moved itself into ended
  std::deque<std::function<void()>> handed;  // tasks for idle threads
  std::unordered_map<std::thread::id, std::thread> live;
  std::vector<std::thread> ended;
  size_t threads = 0, idle = 0;
  size_t maxIdle;
  std::chrono::milliseconds idleTimeout;
  QuietHook quiet;
  uint64_t tasksEnded = 0;  // counts every task's end; the quiet hook's clock
  bool shedding = false;    // idle threads beyond quiet.keep leave
  bool closed = false;

  // With mu held: the calling thread's handle goes to ended.
  void Leave() {
    --threads;
    if (auto it = live.find(std::this_thread::get_id()); it != live.end()) {
      ended.push_back(std::move(it->second));
      live.erase(it);
    }
    left.notify_all();
  }

  static void Loop(std::shared_ptr<State> st, std::function<void()> task) {
    for (;;) {
      task();
      task = nullptr;  // its captures go before the thread waits
      std::unique_lock lk(st->mu);
      const uint64_t ended = ++st->tasksEnded;
      if (st->closed || st->idle >= st->maxIdle) {
        st->Leave();
        return;
      }
      ++st->idle;
      // Woken for a task, to close, or to leave while the cache sheds.
      auto woken = [&] {
        return st->closed || !st->handed.empty() || (st->shedding && st->idle > st->quiet.keep);
      };
      bool got = false;
      auto wait = st->idleTimeout;
      if (st->quiet.run && st->quiet.after < wait) {
        // The quiet hook's turn comes when no other task ended meanwhile.
        got = st->cv.wait_for(lk, st->quiet.after, woken);
        if (!got && st->tasksEnded == ended) {
          st->shedding = true;
          st->cv.notify_all();
          // This thread counts among the idle ones it waits for, which a
          // generous bound keeps from holding it.
          st->left.wait_for(lk, std::chrono::seconds(5), [&] {
            return st->idle <= std::max<size_t>(st->quiet.keep, 1) || st->closed || !st->handed.empty();
          });
          st->shedding = false;
          lk.unlock();
          st->quiet.run();
          lk.lock();
        }
        wait -= st->quiet.after;
      }
      if (!got) got = st->cv.wait_for(lk, wait, woken);
      if (!got || st->handed.empty()) {
        --st->idle;
        st->Leave();
        return;
      }
      // Run took the idle count down when it handed the task over.
      task = std::move(st->handed.front());
      st->handed.pop_front();
    }
  }
};

namespace {

void JoinAll(std::vector<std::thread>& threads) {
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

}  // namespace

ThreadCache::ThreadCache(size_t maxIdle, std::chrono::milliseconds idleTimeout, QuietHook quiet)
    : st_(std::make_shared<State>()) {
  st_->maxIdle = maxIdle;
  st_->idleTimeout = idleTimeout;
  st_->quiet = std::move(quiet);
}

ThreadCache::~ThreadCache() {
  std::vector<std::thread> ended;
  {
    std::unique_lock lk(st_->mu);
    st_->closed = true;
    st_->cv.notify_all();
    // The idle threads leave at once; a generous bound keeps a stuck one
    // from holding the shutdown.
    st_->left.wait_for(lk, std::chrono::seconds(10), [&] { return st_->idle == 0; });
    ended.swap(st_->ended);
    // Threads still running a task finish on their own.
    for (auto& [id, t] : st_->live) t.detach();
  }
  JoinAll(ended);
}

bool ThreadCache::Run(std::function<void()> task) {
  std::vector<std::thread> ended;
  bool handed = false, ok = true;
  {
    std::lock_guard lk(st_->mu);
    ended.swap(st_->ended);
    // Only as many tasks wait in the hand-over queue as there are idle
    // threads to take them, so none waits behind a busy thread.
    if (st_->idle > 0) {
      --st_->idle;
      st_->handed.push_back(std::move(task));
      handed = true;
    } else {
      // Made under the lock, so that its handle is in live before the
      // thread can leave.
      try {
        std::thread t(&State::Loop, st_, std::move(task));
        st_->live.emplace(t.get_id(), std::move(t));
        ++st_->threads;
      } catch (const std::system_error&) {
        ok = false;
      }
    }
  }
  // Woken after the lock is let go, the thread does not wait for it at
  // once (the event loop hands tasks over here). Whichever idle thread
  // takes the task, the count above already stands for it.
  if (handed) st_->cv.notify_one();
  JoinAll(ended);
  return ok;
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
