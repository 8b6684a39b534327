// The batched writer of history.json and connstats.json: order, the cap,
// nothing lost on a clean shutdown, merging with another process's writes,
// and a parsable file after a kill.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "store_fixture.h"

namespace quelt::testing {
namespace {

namespace json = boost::json;
using StoreWriter = StoreTest;

config::HistoryEntry Entry(const std::string& who, int i) {
  return config::HistoryEntry{who, "select " + std::to_string(i), "2024-05-01T10:00:00Z", i, i, "", ""};
}

int Seq(const config::HistoryEntry& e) { return std::stoi(e.SQL.substr(7)); }

std::vector<config::HistoryEntry> HistoryFile(const std::string& path) {
  std::vector<config::HistoryEntry> out;
  auto list = json::parse(ReadText(path)).as_array();
  for (const auto& v : list) out.push_back(*config::HistoryEntryFromJSON(v));
  return out;
}

TEST_F(StoreWriter, ConcurrentRunsKeepOrderAndCapAndSurviveAShutdown) {
  struct Case {
    const char* name;
    int threads, each;
  };
  for (const Case& c : {Case{"under the cap", 6, 40}, Case{"over the cap", 8, 60}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Dir());
    std::vector<std::string> order;  // the global order of the appends
    {
      auto s = Open();
      std::mutex orderMu;
      std::vector<std::thread> ts;
      for (int t = 0; t < c.threads; ++t)
        ts.emplace_back([&, t] {
          for (int i = 0; i < c.each; ++i) {
            std::lock_guard lk(orderMu);
            auto e = Entry("t" + std::to_string(t), i);
            ASSERT_TRUE(s->AppendHistory(e));
            ASSERT_TRUE(s->RecordConnect("id" + std::to_string(t % 3), "v"));
            order.push_back(e.ConnectionID + "/" + e.SQL);
            if (i % 7 == 0) std::this_thread::yield();
          }
        });
      for (auto& t : ts) t.join();
      // Nothing flushed by hand: the store's end writes what is queued.
    }
    auto h = HistoryFile(File("history.json"));
    size_t total = order.size(), want = std::min<size_t>(total, 300);
    ASSERT_EQ(h.size(), want);
    // Newest first, exactly the newest entries in the order they came.
    for (size_t k = 0; k < want; ++k)
      EXPECT_EQ(h[k].ConnectionID + "/" + h[k].SQL, order[total - 1 - k]) << k;

    auto s = Open();
    auto stats = s->ConnStatsAll();
    ASSERT_TRUE(stats);
    int64_t connects = 0;
    for (const auto& [id, st] : *stats) connects += st.ConnectCount;
    EXPECT_EQ(connects, c.threads * c.each);
  }
}

TEST_F(StoreWriter, ReadsSeeQueuedRecordsAndClearDropsThem) {
  auto s = Open();
  ASSERT_TRUE(s->AppendHistory(Entry("a", 1)));
  ASSERT_TRUE(s->AppendHistory(Entry("b", 2)));
  ASSERT_TRUE(s->RecordConnect("x", "15"));
  auto h = s->History();
  ASSERT_TRUE(h);
  ASSERT_EQ(h->size(), 2u);
  EXPECT_EQ(h->front().SQL, "select 2");
  auto a = s->History("a");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->size(), 1u);
  auto stats = s->ConnStatsAll();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->at("x").ConnectCount, 1);

  ASSERT_TRUE(s->AppendHistory(Entry("a", 3)));
  ASSERT_TRUE(s->ClearHistory());
  s.reset();
  s = Open();
  auto after = s->History();
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
  EXPECT_EQ(ReadText(File("history.json")), "[]");
}

// A `quelt mcp` process shares the files without a lock; each batch is
// merged into what the file holds when it is written.
TEST_F(StoreWriter, TwoStoresOnOneDirectoryKeepEachOthersEntries) {
  auto server = Open();
  auto mcp = Open();
  // Turn by turn, as a server and an agent that do not write at the same
  // moment (writes that do overlap may lose the other side's last batch).
  for (int round = 0; round < 4; ++round)
    for (auto* s : {server.get(), mcp.get()}) {
      for (int i = round * 5; i < round * 5 + 5; ++i) {
        ASSERT_TRUE(s->AppendHistory(Entry(s == server.get() ? "server" : "mcp", i)));
        ASSERT_TRUE(s->RecordConnect("id", "v"));
      }
      ASSERT_TRUE(s->Flush());
    }
  server.reset();
  mcp.reset();
  auto h = HistoryFile(File("history.json"));
  ASSERT_EQ(h.size(), 40u);
  for (const char* who : {"server", "mcp"}) {
    int last = 1000;
    int n = 0;
    for (const auto& e : h)
      if (e.ConnectionID == who) {
        EXPECT_LT(Seq(e), last) << who;  // newest first within each writer
        last = Seq(e);
        ++n;
      }
    EXPECT_EQ(n, 20) << who;
  }
  auto s = Open();
  auto stats = s->ConnStatsAll();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->at("id").ConnectCount, 40);
}

// Killed while it runs queries, the process leaves a whole history: every
// entry that had time to be written, in order, and never a torn file.
TEST_F(StoreWriter, AKillAfterRunsLeavesAParsableHistory) {
  ASSERT_TRUE(Open());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    auto s = config::NewStore(Dir(), secrets::NewFileKeyring(tmp / "keys/vault.key"));
    if (!s) ::_exit(1);
    for (int i = 0; i < 50; ++i) (void)(*s)->AppendHistory(Entry("k", i));
    char c = 'r';
    if (::write(ready[1], &c, 1) != 1) ::_exit(2);
    // Keeps running queries until it is killed.
    for (int i = 50;; ++i) {
      (void)(*s)->AppendHistory(Entry("k", i));
      (void)(*s)->RecordConnect("id", "v");
      ::usleep(200);
    }
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  // The first 50 reach the file on their own, without a flush or an exit.
  bool written = false;
  for (int tries = 0; tries < 600 && !written; ++tries) {
    std::string text = ReadText(File("history.json"));
    boost::system::error_code ec;
    auto v = json::parse(text, ec);
    written = !ec && v.is_array() && v.as_array().size() >= 60;
    if (!written) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(written);

  auto h = HistoryFile(File("history.json"));
  ASSERT_GE(h.size(), 60u);
  ASSERT_LE(h.size(), 300u);
  for (size_t k = 1; k < h.size(); ++k) EXPECT_EQ(Seq(h[k]), Seq(h[k - 1]) - 1) << k;
  if (h.size() < 300) {
    EXPECT_EQ(Seq(h.back()), 0);
  }
  auto s = Open();
  EXPECT_TRUE(s->ConnStatsAll());
}

}  // namespace
}  // namespace quelt::testing
