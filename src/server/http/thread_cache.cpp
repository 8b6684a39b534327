#include "server/http/thread_cache.h"

#include <algorithm>
#include <condition_variable>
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
//
// Each idle thread waits on a slot of its own: Run takes the slot of the
// thread idle for the shortest time and hands the task to it there, so a
// hand-over wakes that thread alone and the woken thread does not queue
// behind the cache's lock to take its task.
struct ThreadCache::State {
  struct Slot {
    std::mutex mu;  // guards task, handed and closed
    std::condition_variable cv;
    std::function<void()> task;
    bool handed = false;  // task holds what Run handed over
    bool closed = false;  // the cache is going away
  };

  std::mutex mu;  // guards everything below
  std::condition_variable left;  // a thread moved itself into ended
  // The idle threads' slots, the one idle for the shortest time last.
  std::vector<std::shared_ptr<Slot>> idleSlots;
  std::unordered_map<std::thread::id, std::thread> live;
  std::vector<std::thread> ended;
  // Threads alive, and those that wait for a task and have not been handed
  // one (a slot the destructor closed counts until its thread leaves).
  size_t threads = 0, idle = 0;
  size_t maxIdle;
  std::chrono::milliseconds idleTimeout;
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

  // Waits on the slot for a task; null when the thread is to leave (it has
  // then left).
  static std::function<void()> NextTask(State& st, const std::shared_ptr<Slot>& slot) {
    std::unique_lock sl(slot->mu);
    bool got = slot->cv.wait_for(sl, st.idleTimeout, [&] { return slot->handed || slot->closed; });
    if (!got) {
      sl.unlock();
      {
        std::lock_guard lk(st.mu);
        auto it = std::find(st.idleSlots.begin(), st.idleSlots.end(), slot);
        if (it != st.idleSlots.end()) {
          st.idleSlots.erase(it);
          --st.idle;
          st.Leave();
          return nullptr;
        }
      }
      // Taken by Run or the destructor just as the wait ran out: its task
      // or the close is on the way.
      sl.lock();
      slot->cv.wait(sl, [&] { return slot->handed || slot->closed; });
    }
    if (!slot->handed) {
      sl.unlock();
      std::lock_guard lk(st.mu);
      --st.idle;
      st.Leave();
      return nullptr;
    }
    // Run took the idle count down when it handed the task over.
    slot->handed = false;
    return std::move(slot->task);
  }

  static void Loop(std::shared_ptr<State> st, std::function<void()> task) {
    auto slot = std::make_shared<Slot>();
    for (;;) {
      task();
      task = nullptr;  // its captures go before the thread waits
      {
        std::lock_guard lk(st->mu);
        if (st->closed || st->idle >= st->maxIdle) {
          st->Leave();
          return;
        }
        ++st->idle;
        st->idleSlots.push_back(slot);
      }
      task = NextTask(*st, slot);
      if (!task) return;
    }
  }
};

namespace {

void JoinAll(std::vector<std::thread>& threads) {
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

}  // namespace

ThreadCache::ThreadCache(size_t maxIdle, std::chrono::milliseconds idleTimeout)
    : st_(std::make_shared<State>()) {
  st_->maxIdle = maxIdle;
  st_->idleTimeout = idleTimeout;
}

ThreadCache::~ThreadCache() {
  std::vector<std::thread> ended;
  {
    std::unique_lock lk(st_->mu);
    st_->closed = true;
    for (auto& slot : st_->idleSlots) {
      std::lock_guard sl(slot->mu);
      slot->closed = true;
      slot->cv.notify_one();
    }
    st_->idleSlots.clear();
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
  std::shared_ptr<State::Slot> slot;
  bool ok = true;
  {
    std::lock_guard lk(st_->mu);
    ended.swap(st_->ended);
    // Only idle threads get tasks, so none waits behind a busy thread.
    if (!st_->idleSlots.empty()) {
      slot = std::move(st_->idleSlots.back());
      st_->idleSlots.pop_back();
      --st_->idle;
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
  if (slot) {
    {
      std::lock_guard sl(slot->mu);
      slot->task = std::move(task);
      slot->handed = true;
    }
    // Woken after its lock is let go, the thread does not wait for it at
    // once (the event loop hands tasks over here); the slot is shared, so
    // it outlives a thread that is done with it before the call.
    slot->cv.notify_one();
  }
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
