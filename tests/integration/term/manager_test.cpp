// The manager over real shells: replay on re-attach, closing, the
// workspace switch and the idle reaper.
#include <gtest/gtest.h>

#include <thread>

#include "support/support.h"
#include "term/term.h"
#include "term/term_testing.h"
#include "watch.h"

namespace quelt::testing {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<term::Term> MustCreate(term::Manager& m) {
  auto t = m.Create(80, 24, "/bin/sh");
  if (!t) {
    ADD_FAILURE() << t.error().Message();
    return nullptr;
  }
  return *t;
}

bool WaitExited(term::Term& t, std::chrono::milliseconds limit = 60s) {
  auto until = term::Clock::now() + limit;
  while (!t.Exited()) {
    if (term::Clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(Manager, ReattachReplaysAndSupersedes) {
  term::Manager m;
  auto t = MustCreate(m);
  ASSERT_TRUE(t);
  auto first = std::make_unique<Watch>(t);
  ASSERT_TRUE(t->Write("echo ONE$((1))\n"));
  ASSERT_TRUE(first->WaitFor("ONE1"));

  Watch second(t);
  auto r = first->End();
  EXPECT_EQ(r.status, term::StreamStatus::Superseded);
  EXPECT_TRUE(second.WaitFor("ONE1"));
  // The replay starts at the terminal's first byte.
  EXPECT_EQ(second.Output().substr(0, 8), first->Output().substr(0, 8));
  ASSERT_TRUE(t->Write("echo TWO$((2))\n"));
  EXPECT_TRUE(second.WaitFor("TWO2"));
  EXPECT_EQ(first->Output().find("TWO2"), std::string::npos);
}

TEST(Manager, ListGetAndCloseAll) {
  term::Manager m;
  m.CloseAll();  // empty: nothing happens
  EXPECT_FALSE(m.Close("nope"));
  auto a = MustCreate(m), b = MustCreate(m);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->ID, b->ID);
  EXPECT_EQ(m.List().size(), 2u);
  EXPECT_EQ(m.Get(a->ID), a);
  EXPECT_EQ(m.Get("x"), nullptr);
  m.CloseAll();
  EXPECT_TRUE(m.List().empty());
  EXPECT_TRUE(WaitExited(*a));
  EXPECT_TRUE(WaitExited(*b));
  EXPECT_EQ(a->ExitCode(), -1);
  // Still usable afterwards.
  auto c = MustCreate(m);
  ASSERT_TRUE(c);
  EXPECT_EQ(m.List().size(), 1u);
}

TEST(Manager, SetWorkspaceClosesEveryTerminalEvenForTheSameDir) {
  TempDir one, two;
  term::Manager m(one.path());
  auto a = MustCreate(m);
  ASSERT_TRUE(a);
  m.SetWorkspace(one.path());
  EXPECT_TRUE(m.List().empty());
  EXPECT_TRUE(WaitExited(*a));

  m.SetWorkspace(two.path());
  EXPECT_EQ(m.Workspace(), two.path());
  auto b = MustCreate(m);
  ASSERT_TRUE(b);
  Watch w(b);
  ASSERT_TRUE(b->Write("echo P:$(pwd):P\n"));
  EXPECT_TRUE(w.WaitFor("P:" + two.path() + ":P")) << w.Output();
}

TEST(Manager, ReapOnceBounds) {
  term::Manager m;
  auto idleExact = MustCreate(m), idleLonger = MustCreate(m), attached = MustCreate(m),
       busy = MustCreate(m);
  ASSERT_TRUE(idleExact && idleLonger && attached && busy);
  auto now = term::Clock::now();
  const auto idle = 1200s;
  term::TermTesting::SetLastActive(*idleExact, now - idle);
  term::TermTesting::SetLastActive(*idleLonger, now - idle - 1ms);
  Watch w(attached);
  term::TermTesting::SetLastActive(*attached, now - 2 * idle);
  // Output is no interaction: a terminal that only prints is reaped.
  Watch printer(busy);
  ASSERT_TRUE(busy->Write("echo OUT$((5))\n"));
  ASSERT_TRUE(printer.WaitFor("OUT5"));
  printer.Cancel();
  ASSERT_EQ(printer.End().status, term::StreamStatus::Aborted);
  term::TermTesting::SetLastActive(*busy, now - idle - 1s);
  ASSERT_TRUE(busy->Write("echo MORE$((6))\n"));  // an interaction after all...
  term::TermTesting::SetLastActive(*busy, now - idle - 1s);  // ...undone; the output that follows does not count
  std::this_thread::sleep_for(100ms);

  m.ReapOnce(now, idle);
  EXPECT_EQ(m.Get(idleExact->ID), idleExact);
  EXPECT_EQ(m.Get(idleLonger->ID), nullptr);
  EXPECT_EQ(m.Get(attached->ID), attached);
  EXPECT_EQ(m.Get(busy->ID), nullptr);
  EXPECT_TRUE(WaitExited(*idleLonger));
  EXPECT_TRUE(WaitExited(*busy));
  EXPECT_FALSE(idleExact->Exited());
}

TEST(Manager, ReaperTicksAndStopsIdempotently) {
  term::Manager m;
  auto t = MustCreate(m);
  ASSERT_TRUE(t);
  auto stop = m.StartReaper(200ms, 50ms);
  auto until = term::Clock::now() + 60s;
  while (m.Get(t->ID) && term::Clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(m.Get(t->ID), nullptr);
  EXPECT_TRUE(WaitExited(*t));
  stop();
  stop();
  auto u = MustCreate(m);
  ASSERT_TRUE(u);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(m.Get(u->ID), u);  // no reaper any more
}

// The reaper's stop function holds what the reaper uses: called after the
// manager is gone it returns and touches no freed memory (a use after free
// is what ASan reports here; nothing else is observable).
TEST(Manager, StopOutlivesTheManager) {
  std::function<void()> stop;
  {
    term::Manager m;
    stop = m.StartReaper(1s, 10ms);
  }
  stop();
}

}  // namespace
}  // namespace quelt::testing
