// The connection threads: reused when idle, as many as the load asks (long
// streams must never starve new connections), and gone again when idle long.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "server/http/thread_cache.h"

namespace quelt::testing {
namespace {

using namespace std::chrono_literals;
using server::ThreadCache;

// Waits (generously) until cond holds.
template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 3000 && !cond(); ++i) std::this_thread::sleep_for(10ms);
  return cond();
}

// Tasks that each block until all n of them have started.
struct Gathering {
  explicit Gathering(int count) : n(count) {}
  std::function<void()> Task() {
    return [this] {
      std::unique_lock lk(mu);
      ++started;
      cv.notify_all();
      cv.wait(lk, [&] { return started == n; });
    };
  }
  bool AllStarted() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 30s, [&] { return started == n; });
  }
  const int n;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
};

TEST(ThreadCache, SequentialTasksReuseOneThread) {
  ThreadCache cache;
  std::atomic<int> ran = 0;
  std::mutex mu;
  std::set<std::thread::id> ids;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(Eventually([&] { return ran == i && (i == 0 || cache.Idle() == 1); }));
    ASSERT_TRUE(cache.Run([&] {
      std::lock_guard lk(mu);
      ids.insert(std::this_thread::get_id());
      ++ran;
    }));
  }
  ASSERT_TRUE(Eventually([&] { return ran == 20; }));
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(cache.Threads(), 1u);
}

// Tasks that block until all of them run at once: a fixed pool smaller than
// their number would never finish.
TEST(ThreadCache, GrowsForBlockedTasksAndShrinksWhenIdle) {
  for (size_t maxIdle : {size_t(4), size_t(64)}) {
    SCOPED_TRACE(maxIdle);
    ThreadCache cache(maxIdle, 200ms);
    Gathering g(40);
    for (int i = 0; i < g.n; ++i) ASSERT_TRUE(cache.Run(g.Task()));
    ASSERT_TRUE(g.AllStarted());
    // At most maxIdle stay for a while; then all time out.
    ASSERT_TRUE(Eventually([&] { return cache.Threads() <= maxIdle; }));
    EXPECT_TRUE(Eventually([&] { return cache.Threads() == 0; }));
  }
}

// The quiet hook runs once the tasks have stopped ending for its pause, once
// per pause, on an idle thread that still takes the next task.
TEST(ThreadCache, QuietHookRunsOncePerPause) {
  std::atomic<int> quiet = 0;
  ThreadCache cache(64, 30s, server::QuietHook{50ms, [&] { ++quiet; }});
  std::atomic<int> ran = 0;
  ASSERT_TRUE(cache.Run([&] { ++ran; }));
  ASSERT_TRUE(Eventually([&] { return quiet == 1; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(quiet, 1);
  Gathering g(8);
  for (int i = 0; i < g.n; ++i) ASSERT_TRUE(cache.Run(g.Task()));
  ASSERT_TRUE(g.AllStarted());
  ASSERT_TRUE(Eventually([&] { return quiet >= 2; }));
  const int before = quiet;
  ASSERT_TRUE(cache.Run([&] { ++ran; }));
  ASSERT_TRUE(Eventually([&] { return ran == 2 && quiet > before; }));
}

// Once quiet, the idle threads beyond the hook's count leave before it runs.
TEST(ThreadCache, QuietCacheKeepsAFewIdleThreads) {
  std::atomic<size_t> threadsAtHook = 0;
  std::shared_ptr<ThreadCache> cache;
  cache = std::make_shared<ThreadCache>(64, 30s, server::QuietHook{50ms, [&] { threadsAtHook = cache->Threads(); }, 3});
  Gathering g(12);
  for (int i = 0; i < g.n; ++i) ASSERT_TRUE(cache->Run(g.Task()));
  ASSERT_TRUE(g.AllStarted());
  ASSERT_TRUE(Eventually([&] { return threadsAtHook != 0; }));
  EXPECT_EQ(threadsAtHook, 3u);
  EXPECT_EQ(cache->Threads(), 3u);
  std::atomic<int> ran = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Eventually([&] { return cache->Idle() == 3; }));
    ASSERT_TRUE(cache->Run([&] { ++ran; }));
  }
  EXPECT_TRUE(Eventually([&] { return ran == 3; }));
}

TEST(ThreadCache, TasksOutliveTheCache) {
  std::atomic<bool> release = false, done = false;
  {
    ThreadCache cache;
    ASSERT_TRUE(cache.Run([&] {
      while (!release) std::this_thread::sleep_for(1ms);
      done = true;
    }));
  }
  release = true;
  EXPECT_TRUE(Eventually([&] { return done.load(); }));
}

// Threads of this process, from /proc.
size_t ProcessThreads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Idle threads have ended, not just been told to, once the cache is gone:
// a thread still ending beside the process's exit frees library state that
// the exit frees too.
TEST(ThreadCache, IdleThreadsHaveEndedWhenTheCacheIsGone) {
  const size_t before = ProcessThreads();
  {
    ThreadCache cache;
    Gathering g(8);
    for (int i = 0; i < g.n; ++i) ASSERT_TRUE(cache.Run(g.Task()));
    ASSERT_TRUE(Eventually([&] { return cache.Idle() == size_t(g.n); }));
    EXPECT_EQ(ProcessThreads(), before + g.n);
  }
  EXPECT_EQ(ProcessThreads(), before);
}

// Hand-overs racing the idle time-out: with a time-out of a millisecond,
// tasks handed over in bursts meet threads that are just timing out, just
// leaving and just going idle. Every task runs exactly once, the counts
// stay within their bounds, and the cache ends with no thread left behind.
TEST(ThreadCache, HandOversRacingTheIdleTimeOutRunEveryTaskOnce) {
  const size_t before = ProcessThreads();
  constexpr int kBursts = 120, kPerBurst = 10;
  std::vector<std::atomic<int>> runs(kBursts * kPerBurst);
  {
    ThreadCache cache(6, 1ms);
    std::atomic<int> done = 0;
    for (int b = 0; b < kBursts; ++b) {
      for (int i = 0; i < kPerBurst; ++i) {
        int id = b * kPerBurst + i;
        ASSERT_TRUE(cache.Run([&, id] {
          runs[id].fetch_add(1);
          done.fetch_add(1);
        }));
      }
      EXPECT_LE(cache.Idle(), 6u);
      EXPECT_LE(cache.Idle(), cache.Threads());
      // Every few bursts, let the idle threads time out (or not quite).
      if (b % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200 * (b % 11)));
    }
    ASSERT_TRUE(Eventually([&] { return done.load() == kBursts * kPerBurst; }));
  }
  for (size_t id = 0; id < runs.size(); ++id) ASSERT_EQ(runs[id].load(), 1) << "task " << id;
  EXPECT_TRUE(Eventually([&] { return ProcessThreads() == before; }));
}

}  // namespace
}  // namespace quelt::testing
