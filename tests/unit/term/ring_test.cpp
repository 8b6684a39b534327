// The replay buffer keeps exactly the newest bytes, whatever the sizes of
// the chunks that brought them.
#include "term/ring.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace quelt::term {
namespace {

std::string Bytes(size_t n, size_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((seed + i * 7) % 251);
  return s;
}

TEST(OutputRing, EmptyGivesNothing) {
  OutputRing r(8);
  EXPECT_EQ(r.Total(), 0);
  EXPECT_EQ(r.Start(), 0);
  EXPECT_EQ(r.From(0), "");
  EXPECT_EQ(r.From(-5), "");
}

TEST(OutputRing, KeepsTheLastCapacityBytes) {
  struct Case {
    std::vector<std::string> chunks;
    std::string held;
  };
  const Case cases[] = {
      {{"abc"}, "abc"},
      {{"abcdefgh"}, "abcdefgh"},        // exactly full
      {{"abcdefghij"}, "cdefghij"},      // one chunk beyond the capacity
      {{"abcde", "fghij"}, "cdefghij"},  // the second chunk fills and wraps
      {{"abcdefgh", "ij"}, "cdefghij"},  // full, then wraps
      {{"ab", "cd", "ef", "gh", "ij", "kl"}, "efghijkl"},
      {{"abcdefg", "hijklmnopqrs"}, "lmnopqrs"},  // a chunk larger than the ring
      {{"", "a", ""}, "a"},
  };
  for (const auto& c : cases) {
    OutputRing r(8);
    size_t total = 0;
    for (const auto& ch : c.chunks) {
      r.Append(ch);
      total += ch.size();
    }
    EXPECT_EQ(r.Total(), static_cast<int64_t>(total));
    EXPECT_EQ(r.From(0), c.held) << c.chunks.size() << " chunks";
    EXPECT_EQ(r.From(r.Start()), c.held);
  }
}

TEST(OutputRing, FromAnOffsetInsideAndOutside) {
  OutputRing r(8);
  r.Append("abcdefghij");  // offsets 0..9; 2..9 held
  EXPECT_EQ(r.Start(), 2);
  EXPECT_EQ(r.From(5), "fghij");
  EXPECT_EQ(r.From(9), "j");
  EXPECT_EQ(r.From(10), "");
  EXPECT_EQ(r.From(11), "");
  EXPECT_EQ(r.From(1), "cdefghij");  // gone bytes are skipped
}

// Against the plain rule: the last min(total, capacity) bytes of the whole
// output, over many random chunk sizes around the capacity's.
TEST(OutputRing, MatchesTheWholeOutputsTail) {
  std::mt19937 rng(42);
  for (size_t cap : {size_t(1), size_t(7), size_t(64), size_t(262144)}) {
    OutputRing r(cap);
    std::string all;
    std::uniform_int_distribution<size_t> len(0, cap + cap / 2 + 2);
    for (int i = 0; i < 60; ++i) {
      std::string ch = Bytes(len(rng), all.size());
      r.Append(ch);
      all += ch;
      size_t keep = std::min(all.size(), cap);
      ASSERT_EQ(r.Total(), static_cast<int64_t>(all.size()));
      ASSERT_EQ(r.Size(), keep);
      ASSERT_EQ(r.From(0), all.substr(all.size() - keep)) << "cap " << cap << " step " << i;
      int64_t mid = r.Start() + static_cast<int64_t>(keep / 2);
      ASSERT_EQ(r.From(mid), all.substr(static_cast<size_t>(mid)));
    }
  }
}

}  // namespace
}  // namespace quelt::term
