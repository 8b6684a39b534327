// Cancellation contexts: propagation down the tree, deadlines, callbacks
// and their removal while a cancel runs on another thread.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"

namespace quelt::base {
namespace {

TEST(Context, CancelReachesChildrenNotParents) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_EQ(bg.PollTimeoutMs(), -1);
  auto [parent, cancelParent] = Context::WithCancel(bg);
  auto [child, cancelChild] = Context::WithCancel(parent);
  auto [grand, cancelGrand] = Context::WithCancel(child);
  cancelChild();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grand.Cancelled());
  EXPECT_EQ(grand.Err(), "context canceled");
  cancelChild();  // again: harmless
  cancelParent();
  EXPECT_TRUE(parent.Done());
}

TEST(Context, DeadlinesAreInheritedAndNotCancellations) {
  auto [ctx, cancel] = Context::WithTimeout(Context(), std::chrono::milliseconds(30));
  auto [child, c2] = Context::WithCancel(ctx);
  EXPECT_TRUE(child.Deadline().has_value());
  EXPECT_GT(child.PollTimeoutMs(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(child.Cancelled());
  EXPECT_EQ(child.Err(), "context deadline exceeded");
  EXPECT_EQ(child.PollTimeoutMs(), 0);
  // A later deadline on a child never extends the parent's.
  auto [later, c3] = Context::WithDeadline(ctx, Context::Clock::now() + std::chrono::hours(1));
  EXPECT_TRUE(later.Done());
}

TEST(Context, CallbacksRunOnceAndCanBeRemoved) {
  auto [ctx, cancel] = Context::WithCancel(Context());
  int ran = 0, removed = 0;
  auto keep = ctx.OnCancel([&] { ran++; });
  {
    auto gone = ctx.OnCancel([&] { removed++; });
  }
  cancel();
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(removed, 0);
  int late = 0;
  auto after = ctx.OnCancel([&] { late++; });  // already cancelled: runs at once
  EXPECT_EQ(late, 1);
}

// Removing a registration while another thread runs its callback returns
// only once the callback has finished: a callback seen started is seen
// finished, and what it uses can be freed at once (under ASan a use after
// that free is reported too).
TEST(Context, RemovingACallbackWaitsForItToFinish) {
  for (int round = 0; round < 50; round++) {
    auto [ctx, cancel] = Context::WithCancel(Context());
    auto flag = std::make_unique<std::atomic<int>>(0);
    std::atomic<int>* p = flag.get();
    auto reg = std::make_unique<Context::Registration>(ctx.OnCancel([p] {
      p->store(1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      p->store(2);
    }));
    std::thread t([c = cancel] { c(); });
    std::this_thread::sleep_for(std::chrono::microseconds(round * 10));
    reg.reset();  // returns only once the callback is done with p
    int seen = p->load();
    EXPECT_NE(seen, 1) << "round " << round << ": the registration was removed while its callback ran";
    flag.reset();  // so freeing what it uses is safe
    t.join();
  }
}

}  // namespace
}  // namespace quelt::base
