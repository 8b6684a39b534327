// The gate that holds keys typed before the window's page can take them.
#include <gtest/gtest.h>

#include <string>

#include "core/key_gate.h"

namespace quelt::desktop {
namespace {

// Drives a gate with a script of steps and returns what reached the page,
// in order: keys passed at once and keys handed on by a ready page.
struct Step {
  enum Kind { Key, Started, Finished, FinishedOwn, Ready, ReadyStale } kind;
  char key = 0;
};

std::string Drive(const std::vector<Step>& steps) {
  KeyGate<char> g;
  std::string page;
  uint64_t asked = 0, previous = 0;
  for (const auto& s : steps) {
    switch (s.kind) {
      case Step::Key:
        if (g.Offer(s.key)) page += s.key;
        break;
      case Step::Started:
        g.LoadStarted();
        break;
      case Step::Finished:
        previous = asked;
        if (uint64_t n = g.LoadFinished(true)) asked = n;
        break;
      case Step::FinishedOwn:
        EXPECT_EQ(g.LoadFinished(false), 0u);
        break;
      case Step::Ready:
        for (char c : g.PageReady(asked)) page += c;
        break;
      case Step::ReadyStale:
        EXPECT_TRUE(g.PageReady(previous).empty());
        break;
    }
  }
  return page;
}

Step K(char c) { return {Step::Key, c}; }
constexpr Step kStarted{Step::Started}, kFinished{Step::Finished}, kOwn{Step::FinishedOwn}, kReady{Step::Ready},
    kStale{Step::ReadyStale};

TEST(KeyGate, KeysReachThePageOnceAndInOrder) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"typed on the blank page, then the server's page", {kStarted, K('a'), kOwn, K('b'), kStarted, K('c'),
                                                          kFinished, K('d'), kReady, K('e')}, "abcde"},
      {"the splash page never takes keys", {kStarted, kOwn, K('a'), kStarted, kOwn, K('b')}, ""},
      {"a page that is not ready yet holds them", {kStarted, kFinished, K('a'), K('b')}, ""},
      {"ready before any key", {kStarted, kFinished, kReady, K('a'), K('b')}, "ab"},
      {"a second load holds again until its page is ready",
       {kStarted, kFinished, kReady, K('a'), kStarted, K('b'), kFinished, K('c'), kReady, K('d')}, "abcd"},
      {"the answer of a page already replaced changes nothing",
       {kStarted, kFinished, K('a'), kStarted, kFinished, kStale, K('b'), kReady, K('c')}, "abc"},
      {"a ready answer before the load finished is ignored", {kStarted, K('a'), kReady, K('b')}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Drive(c.steps), c.want);
  }
}

TEST(KeyGate, HoldsABoundedNumber) {
  KeyGate<int> g;
  for (size_t i = 0; i < KeyGate<int>::kMaxHeld + 10; ++i) EXPECT_FALSE(g.Offer(static_cast<int>(i)));
  EXPECT_EQ(g.Held(), KeyGate<int>::kMaxHeld);
  g.LoadStarted();
  uint64_t n = g.LoadFinished(true);
  auto out = g.PageReady(n);
  ASSERT_EQ(out.size(), KeyGate<int>::kMaxHeld);
  EXPECT_EQ(out.front(), 0);
  EXPECT_EQ(out.back(), static_cast<int>(KeyGate<int>::kMaxHeld - 1));
  EXPECT_TRUE(g.Open());
}

}  // namespace
}  // namespace quelt::desktop
