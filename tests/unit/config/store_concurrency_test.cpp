#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "store_fixture.h"

namespace quelt::testing {
namespace {

namespace json = boost::json;
using StoreConcurrency = StoreTest;

config::HistoryEntry Entry(const std::string& who, int i) {
  return config::HistoryEntry{who, std::string(2000, 'x') + std::to_string(i), "2024-05-01T10:00:00Z", i, i, "", ""};
}

TEST_F(StoreConcurrency, ThreadsSharingOneStoreLoseNoEntry) {
  auto s = Open();
  constexpr int kThreads = 4, kEach = 12;
  std::vector<std::thread> ts;
  std::atomic<int> failures = 0;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (!s->AppendHistory(Entry("t" + std::to_string(t), i))) ++failures;
        if (!s->RecordConnect("id", "v")) ++failures;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures, 0);
  auto h = s->History();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->size(), size_t(kThreads * kEach));
  auto stats = s->ConnStatsAll();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->at("id").ConnectCount, kThreads * kEach);
}

// A server and `quelt mcp` write the same files with no lock between them.
// Each may lose the other's last change, but no reader and no writer may
// ever see a torn file.
TEST_F(StoreConcurrency, ProcessesWritingTheSameFilesNeverTearThem) {
  ASSERT_TRUE(Open());
  constexpr int kProcs = 3, kEach = 25;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto s = config::NewStore(Dir(), secrets::NewFileKeyring(tmp / "keys/vault.key"));
      int bad = s ? 0 : 1;
      for (int i = 0; s && i < kEach; ++i) {
        if (!(*s)->AppendHistory(Entry("p" + std::to_string(p), i))) ++bad;
        if (!(*s)->RecordConnect("id" + std::to_string(i % 5), "v")) ++bad;
        // Each round reaches the files, so that the processes race there.
        if (s && !(*s)->Flush()) ++bad;
      }
      ::_exit(bad ? 1 : 0);
    }
    kids.push_back(pid);
  }
  int reads = 0, torn = 0;
  // Readers see the old or the new file, never a mixture.
  std::vector<int> statuses;
  while (true) {
    for (const char* f : {"history.json", "connstats.json"}) {
      std::string text = ReadText(File(f));
      if (text.empty()) continue;
      boost::system::error_code ec;
      json::parse(text, ec);
      ++reads;
      if (ec) ++torn;
    }
    bool running = false;
    for (pid_t k : kids) {
      int st = 0;
      pid_t r = ::waitpid(k, &st, WNOHANG);
      if (r == 0) running = true;
      else if (r == k) statuses.push_back(st);
    }
    if (!running) break;
  }
  ASSERT_EQ(statuses.size(), size_t(kProcs));
  for (int st : statuses) EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_GT(reads, 0);
  EXPECT_EQ(torn, 0);

  auto s = Open();
  auto h = s->History();
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_GT(h->size(), 0u);
  EXPECT_LE(h->size(), size_t(kProcs * kEach));
  ASSERT_TRUE(s->ConnStatsAll());
  // No temporary file is left behind.
  for (const auto& e : std::filesystem::directory_iterator(Dir()))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

}  // namespace
}  // namespace quelt::testing

namespace quelt::testing {
namespace {

// The listing is kept between calls, but never past a change another store
// (another process) made to the vault or to the names, nor past a
// document written to the vault behind the store's back.
TEST_F(StoreConcurrency, KeptConnectionsFollowChangesOfOtherWriters) {
  auto a = Open();
  auto b = Open();
  ASSERT_TRUE(a && b);
  config::Connection c;
  c.Name = "first";
  c.Host = "db1.example.test";
  c.Database = "app";
  c.User = "u";
  auto saved = b->Save(c);
  ASSERT_TRUE(saved);
  auto names = [&] {
    auto list = a->Connections();
    EXPECT_TRUE(list) << list.error().Message();
    std::string out;
    for (const auto& x : *list) out += x.Name + (x.Password.empty() ? ";" : ":" + x.Password + ";");
    return out;
  };
  EXPECT_EQ(names(), "first;");
  EXPECT_EQ(names(), "first;");  // from what was kept
  ASSERT_TRUE(b->SetMeta(saved->ID, "renamed", ""));
  EXPECT_EQ(names(), "renamed;");
  c = *saved;
  c.Password = std::string("secret");
  ASSERT_TRUE(b->Save(c));  // a save names the connection again
  EXPECT_EQ(names(), "first:secret;");
  // A document written straight to the vault, of the same size as before.
  auto doc = VaultDoc();
  doc.as_object()["connections"].as_array()[0].as_object()["password"] = "SECRET";
  SaveVaultDoc(doc);
  EXPECT_EQ(names(), "first:SECRET;");
  ASSERT_TRUE(b->Delete(saved->ID));
  EXPECT_EQ(names(), "");
}

}  // namespace
}  // namespace quelt::testing
