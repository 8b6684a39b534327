/*
 * Exercises the life of the per-process session files under mcp-sessions: written, listed, touched
 * and removed. The test rewinds file times instead of waiting, then checks both the returned list
 * and what is left on disk, since listing also deletes stale files.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include "store_fixture.h"

namespace quelt::testing {
namespace {

namespace json = boost::json;
using McpStore = StoreTest;

// Sets access and modification time alike. A failed assertion here returns only from this helper,
// so the calling test carries on.
void Age(const std::string& path, int seconds) {
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  timespec times[2] = {{now.tv_sec - seconds, now.tv_nsec}, {now.tv_sec - seconds, now.tv_nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(McpStore, SessionFilesAreListedUntilTheyGoStale) {
  auto s = Open();
  auto none = s->ActiveMCPSessions();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  ASSERT_TRUE(s->WriteMCPSession(200, true, "2024-05-01T10:00:00Z"));
  ASSERT_TRUE(s->WriteMCPSession(100, false, "2024-05-01T09:00:00Z"));
  ASSERT_TRUE(s->WriteMCPSession(300, false, "x"));
  std::string p = File("mcp-sessions/200.json");
  EXPECT_EQ(ReadText(p), R"({"pid":200,"readOnly":true,"startedAt":"2024-05-01T10:00:00Z"})");
  EXPECT_EQ(Mode(p), 0600u);
  EXPECT_EQ(Mode(File("mcp-sessions")), 0700u);
  WriteText(File("mcp-sessions/400.json"), "{not json", 0600);

  // The two ages straddle the cutoff: at 75 seconds session 100 is still listed, at 76 session 300
  // is left out and its file deleted.
  Age(File("mcp-sessions/100.json"), 75);
  Age(File("mcp-sessions/300.json"), 76);
  auto list = s->ActiveMCPSessions();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // Session 100 comes first although 200 was written before it.
  EXPECT_EQ((*list)[0], (config::MCPSession{100, false, "2024-05-01T09:00:00Z"}));
  EXPECT_EQ((*list)[1].PID, 200);
  EXPECT_FALSE(Exists(File("mcp-sessions/300.json")));
  EXPECT_TRUE(Exists(File("mcp-sessions/400.json")));  // unreadable, but not stale

  // A touch brings a session back from the edge; a missing file stays missing.
  Age(p, 70);
  ASSERT_TRUE(s->TouchMCPSession(200));
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_LT(std::abs(st.st_mtim.tv_sec - ::time(nullptr)), 5);
  EXPECT_FALSE(s->TouchMCPSession(300));
  EXPECT_FALSE(Exists(File("mcp-sessions/300.json")));

  s->RemoveMCPSession(200);
  s->RemoveMCPSession(12345);
  EXPECT_FALSE(Exists(p));
}

}  // namespace
}  // namespace quelt::testing
