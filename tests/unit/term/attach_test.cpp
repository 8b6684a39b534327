// Attaching and streaming over a terminal whose output the test supplies:
// replay, skipping for a slow receiver, generations and the exit.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "term/term.h"
#include "term/term_testing.h"

namespace quelt::term {
namespace {

using namespace std::chrono_literals;

// Byte i is (from + i) % 253, so Bytes(3, 252) holds 252, 0, 1. A slice taken at a slightly wrong
// offset therefore differs from the expected one instead of matching by luck.
std::string Bytes(size_t n, size_t from) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((from + i) % 253);
  return s;
}

// Collects the chunks a stream sends, for the test thread to wait on.
struct Sink {
  // Guards chunks, which the stream's thread appends to while the test thread waits on or copies
  // it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> chunks;
  // The returned function holds a bare pointer to this Sink, so the Sink must outlive the stream.
  // The tests declare it before the Running, whose future is then destroyed first.
  SendFn Fn() {
    return [this](std::string_view c) {
      std::lock_guard lk(mu);
      // Copies the bytes, since the view need not stay valid after the call returns.
      chunks.emplace_back(c);
      cv.notify_all();
      return base::Status{};
    };
  }
  // Returns true as soon as at least n chunks are there and false on timeout. The long default
  // costs time only when a test is failing.
  bool WaitFor(size_t n, std::chrono::milliseconds t = 60s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, t, [&] { return chunks.size() >= n; });
  }
  // Returns a copy made under the lock, so a test can compare it while the stream is still
  // sending.
  std::vector<std::string> Get() {
    std::lock_guard lk(mu);
    return chunks;
  }
};

// The future comes from std::async, so destroying it blocks until the stream has returned.
// Something must end the stream first: cancel, Finish or a newer attach.
struct Running {
  std::future<StreamResult> result;
  std::function<void()> cancel;
};

Running StartStream(const std::shared_ptr<Term>& t, Sink& sink) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  // Taken on the caller's thread, so generations follow the order of the StartStream calls and the
  // attach is already counted when this returns.
  uint64_t gen = t->BeginAttach();
  auto fut = std::async(std::launch::async, [t, ctx, gen, send = sink.Fn()] {
    auto r = t->Stream(ctx, gen, send);
    // Runs before the result is delivered, so a test that has called result.get() can rely on
    // Attached() no longer counting this stream.
    t->EndAttach();
    return r;
  });
  return {std::move(fut), cancel};
}

TEST(Attach, NothingBeforeTheFirstOutput) {
  auto t = TermTesting::NewDetached("a");
  Sink sink;
  auto s = StartStream(t, sink);
  EXPECT_FALSE(sink.WaitFor(1, 150ms));
  TermTesting::Feed(*t, "hello");
  // Waiting here before feeding again keeps the two pieces from being joined into one chunk.
  ASSERT_TRUE(sink.WaitFor(1));
  TermTesting::Feed(*t, " world");
  ASSERT_TRUE(sink.WaitFor(2));
  EXPECT_EQ(sink.Get(), (std::vector<std::string>{"hello", " world"}));
  s.cancel();
  auto r = s.result.get();
  EXPECT_EQ(r.status, StreamStatus::Aborted);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Message(), "context canceled");
  EXPECT_EQ(t->Attached(), 0);
}

TEST(Attach, ExitWithoutOutputEndsAtOnceWithoutAChunk) {
  auto t = TermTesting::NewDetached("a");
  Sink sink;
  auto s = StartStream(t, sink);
  // This may run before or after the other thread enters Stream; the outcome has to be the same
  // either way.
  TermTesting::Finish(*t, 3);
  auto r = s.result.get();
  EXPECT_EQ(r.status, StreamStatus::Exited);
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_TRUE(sink.Get().empty());
}

TEST(Attach, ReplaysExactlyTheLastReplayBytesAsOneChunk) {
  auto t = TermTesting::NewDetached("a");
  // Exactly 12345 bytes more than the buffer holds, so the replay has to start at offset 12345.
  const size_t n = Term::kReplayBytes + 12345;
  std::string all = Bytes(n, 0);
  for (size_t i = 0; i < n; i += 32768) TermTesting::Feed(*t, std::string_view(all).substr(i, 32768));
  // Finishing before the attach lets the stream end by itself after the replay, so get() needs no
  // cancel.
  TermTesting::Finish(*t, 0);
  Sink sink;
  auto r = StartStream(t, sink).result.get();
  EXPECT_EQ(r.status, StreamStatus::Exited);
  auto chunks = sink.Get();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0], all.substr(n - Term::kReplayBytes));
}

// A receiver that is still sending while more than the buffer holds
// arrives loses the bytes in between, without notice, and gets the newest
// kReplayBytes as one chunk.
TEST(Attach, SlowReceiverSkipsWhatLeftTheBuffer) {
  auto t = TermTesting::NewDetached("a");
  TermTesting::Feed(*t, "p");  // offset 0 = p
  // The burst takes offsets 1 to kReplayBytes + 5000, so the buffer then starts at offset 5001.
  // The stream, which had got to offset 1, misses 5000 bytes.
  std::string burst = Bytes(Term::kReplayBytes + 5000, 1);
  // Needs no lock: only the stream's thread appends, and the test reads it after fut.get().
  std::vector<std::string> got;
  std::atomic<bool> fed{false};
  SendFn send = [&](std::string_view c) {
    got.emplace_back(c);
    // The exchange makes only the first send feed the burst. Feeding from inside send requires
    // Stream to hold no lock there that Feed also takes.
    if (!fed.exchange(true)) TermTesting::Feed(*t, burst);  // arrives while we "send"
    return base::Status{};
  };
  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  uint64_t gen = t->BeginAttach();
  auto fut = std::async(std::launch::async, [&, ctx = ctx] { return t->Stream(ctx, gen, send); });
  // Waits up to 12000 times 5 ms, or 60 s, for the whole burst to be counted, so that Finish
  // cannot come ahead of it.
  for (int i = 0; i < 12000 && t->TotalOutput() < static_cast<int64_t>(1 + burst.size()); ++i)
    std::this_thread::sleep_for(5ms);
  TermTesting::Finish(*t, 0);
  auto r = fut.get();
  t->EndAttach();
  EXPECT_EQ(r.status, StreamStatus::Exited);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "p");
  EXPECT_EQ(got[1], burst.substr(burst.size() - Term::kReplayBytes));
}

TEST(Attach, NewerAttachSupersedesAndReplaysFromTheStart) {
  auto t = TermTesting::NewDetached("a");
  TermTesting::Feed(*t, "one ");
  Sink first;
  auto s1 = StartStream(t, first);
  ASSERT_TRUE(first.WaitFor(1));
  TermTesting::Feed(*t, "two ");
  // Both pieces have now gone out separately, which fixes the first stream's count at two for the
  // check further down.
  ASSERT_TRUE(first.WaitFor(2));

  Sink second;
  auto s2 = StartStream(t, second);
  // The second attach itself wakes the first, which steps aside.
  ASSERT_EQ(s1.result.wait_for(60s), std::future_status::ready);
  auto r1 = s1.result.get();
  EXPECT_EQ(r1.status, StreamStatus::Superseded);
  EXPECT_FALSE(r1.err);
  ASSERT_TRUE(second.WaitFor(1));
  // The replay joins what the first stream got in two chunks, because both pieces were buffered
  // before this attach.
  EXPECT_EQ(second.Get()[0], "one two ");
  TermTesting::Feed(*t, "three");
  ASSERT_TRUE(second.WaitFor(2));
  EXPECT_EQ(first.Get().size(), 2u);  // nothing reaches the superseded stream
  TermTesting::Finish(*t, -1);
  auto r2 = s2.result.get();
  EXPECT_EQ(r2.status, StreamStatus::Exited);
  EXPECT_EQ(r2.exitCode, -1);
  EXPECT_EQ(t->Attached(), 0);
}

TEST(Attach, ExitedTerminalReplaysThenReportsTheExit) {
  auto t = TermTesting::NewDetached("a");
  TermTesting::Feed(*t, "bye\r\n");
  TermTesting::Finish(*t, 7);
  for (int i = 0; i < 2; ++i) {  // every attach, not only the first
    Sink sink;
    // Each pass attaches anew, so neither the buffered output nor the exit code may be used up by
    // an earlier stream.
    auto r = StartStream(t, sink).result.get();
    EXPECT_EQ(r.status, StreamStatus::Exited);
    EXPECT_EQ(r.exitCode, 7);
    EXPECT_EQ(sink.Get(), (std::vector<std::string>{"bye\r\n"}));
  }
}

TEST(Attach, SendFailureAbortsWithItsError) {
  auto t = TermTesting::NewDetached("a");
  TermTesting::Feed(*t, "x");
  uint64_t gen = t->BeginAttach();
  // Runs on the test's own thread. The buffered "x" makes Stream call send at once, and the
  // failure is what ends it.
  auto r = t->Stream(base::Context(), gen,
                     [](std::string_view) -> base::Status { return base::Fail("broken pipe"); });
  t->EndAttach();
  EXPECT_EQ(r.status, StreamStatus::Aborted);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Message(), "broken pipe");
}

TEST(Attach, GenerationsCountAndEndAttachNeverGoesBelowZero) {
  auto t = TermTesting::NewDetached("a");
  t->EndAttach();
  EXPECT_EQ(t->Attached(), 0);
  EXPECT_EQ(t->BeginAttach(), 1u);
  EXPECT_EQ(t->BeginAttach(), 2u);
  EXPECT_EQ(t->Attached(), 2);
  t->EndAttach();
  t->EndAttach();
  // One call more than there were attaches; the count stays at 0.
  t->EndAttach();
  EXPECT_EQ(t->Attached(), 0);
  // The generation is 3 although nobody is attached: EndAttach lowers the count but never hands a
  // generation out again.
  EXPECT_EQ(t->BeginAttach(), 3u);
  // A stream of an older generation ends at once.
  auto r = t->Stream(base::Context(), 2, [](std::string_view) { return base::Status{}; });
  EXPECT_EQ(r.status, StreamStatus::Superseded);
}

TEST(Attach, DeadlineEndsTheWait) {
  auto t = TermTesting::NewDetached("a");
  // Nothing is fed and the terminal never finishes, so the deadline alone can end this stream.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context(), 100ms);
  uint64_t gen = t->BeginAttach();
  auto start = Clock::now();
  auto r = t->Stream(ctx, gen, [](std::string_view) { return base::Status{}; });
  t->EndAttach();
  EXPECT_EQ(r.status, StreamStatus::Aborted);
  // A wide bound for slow machines: the stream should end after about 100 ms.
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(Attach, WriteAndResizeWithoutAShellFail) {
  auto t = TermTesting::NewDetached("a");
  // Finish was never called here; having no shell is enough to get the same error as after an
  // exit.
  auto w = t->Write("x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "terminal has exited");
  auto z = t->Resize(80, 24);
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().Message(), "terminal has exited");
}

}  // namespace
}  // namespace quelt::term
