/*
 * Covers the lists a store keeps about recent work: query history, recently opened directories and
 * the connection remembered for each directory. Some tests write a full JSON file themselves and
 * then make one call, which shows the size caps without hundreds of calls. Appended history is
 * flushed before its file is read, while the directory lists are read from disk straight after the
 * call.
 */
#include "store_fixture.h"

#include "base/timefmt.h"
#include "config/runlog.h"

namespace quelt::testing {
namespace {

namespace json = boost::json;
using HistoryStore = StoreTest;

// The number goes into the SQL text, the duration and the row count, so an entry can be told apart
// by its SQL alone.
config::HistoryEntry Entry(const std::string& conn, int n) {
  return config::HistoryEntry{conn, "select " + std::to_string(n), "2024-05-01T10:00:00Z", n, n, "", ""};
}

TEST_F(HistoryStore, NewestFirstCappedAndFiltered) {
  auto s = Open();
  // 300 stored entries, newest (299) first; then the 301st arrives.
  json::array stored;
  // Odd numbers belong to "b" and even ones to "a", with the newest first as the store keeps them.
  for (int i = 299; i >= 0; --i) stored.push_back(config::HistoryEntryToJSON(Entry(i % 2 ? "b" : "a", i)));
  WriteText(File("history.json"), json::serialize(stored), 0600);
  ASSERT_TRUE(s->AppendHistory(Entry("b", 300)));
  auto all = s->History();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 300u);
  EXPECT_EQ(all->front().SQL, "select 300");
  EXPECT_EQ(all->back().SQL, "select 1");  // entry 0 was pushed out

  auto b = s->History("b");
  ASSERT_TRUE(b);
  // The odd numbers from 1 to 299 make 150 entries, and number 300 was added for "b" as well. It
  // is the only even one, so 299 and 297 follow it.
  ASSERT_EQ(b->size(), 151u);
  EXPECT_EQ(b->front().SQL, "select 300");
  EXPECT_EQ((*b)[1].SQL, "select 299");
  EXPECT_EQ((*b)[2].SQL, "select 297");
  for (const auto& e : *b) EXPECT_EQ(e.ConnectionID, "b");
}

TEST_F(HistoryStore, EntriesKeepTheirFieldsAndLayout) {
  auto s = Open();
  // The accented letter, the line feed and the time with a fraction and zone offset must all come
  // back as given; the time is kept as text and not converted to UTC.
  config::HistoryEntry e{"c1", "select 'é'\n", "2024-05-01T10:00:00.5+02:00", 12, 3, "boom", "mcp"};
  ASSERT_TRUE(s->AppendHistory(e));
  ASSERT_TRUE(s->AppendHistory(Entry("c2", 1)));
  auto got = s->History("c1");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front(), e);

  ASSERT_TRUE(s->Flush());
  std::string text = ReadText(File("history.json"));
  // rfind with position 0 tests only the start of the text. The entry for c2 was appended last and
  // so comes first.
  EXPECT_EQ(text.rfind("[\n  {\n    \"connectionId\": \"c2\",\n    \"sql\"", 0), 0u) << text;
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(Mode(File("history.json")), 0600u);
  auto list = json::parse(text).as_array();
  EXPECT_FALSE(list[0].as_object().contains("error"));  // left out when empty
  EXPECT_FALSE(list[0].as_object().contains("source"));

  ASSERT_TRUE(s->ClearHistory());
  // No Flush comes before this read: clearing reaches the file by itself and leaves an empty
  // array, not a missing file.
  EXPECT_EQ(ReadText(File("history.json")), "[]");
  auto none = s->History();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(HistoryStore, RecentDirectoriesMoveToTheFrontAndAreCleaned) {
  auto s = Open();
  ASSERT_TRUE(s->RememberRecentDir(""));
  EXPECT_FALSE(Exists(File("recentdirs.json")));

  // The path is cleaned to /w/a/b/c before it is stored. The third call, with the clean spelling,
  // therefore moves this entry to the front and adds no second one.
  ASSERT_TRUE(s->RememberRecentDir("/w/a//b/./c/"));
  ASSERT_TRUE(s->RememberRecentDir("/w/other"));
  auto before = s->RecentDirs();
  ASSERT_TRUE(before);
  ASSERT_TRUE(s->RememberRecentDir("/w/a/b/c"));
  auto list = s->RecentDirs();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Path, "/w/a/b/c");
  EXPECT_EQ((*list)[1].Path, "/w/other");
  // In the earlier list /w/other is at 0 and /w/a/b/c at 1, so the new time is compared with the
  // entry's own old time and then with that of the directory it overtook.
  EXPECT_GE((*list)[0].LastOpenedAt, (*before)[1].LastOpenedAt);
  EXPECT_GT((*list)[0].LastOpenedAt, (*before)[0].LastOpenedAt);

  json::array full;
  for (int i = 99; i >= 0; --i)
    full.push_back(config::RecentDirToJSON({"/w/d" + std::to_string(i), base::Time::Now()}));
  WriteText(File("recentdirs.json"), json::serialize(full), 0600);
  ASSERT_TRUE(s->RememberRecentDir("/w/new"));
  list = s->RecentDirs();
  ASSERT_TRUE(list);
  // The file already held 100 directories, d99 first. One more pushes out the last, d0, and leaves
  // d1 at the end.
  ASSERT_EQ(list->size(), 100u);
  EXPECT_EQ(list->front().Path, "/w/new");
  EXPECT_EQ((*list)[1].Path, "/w/d99");
  EXPECT_EQ(list->back().Path, "/w/d1");

  // Stored as RFC 3339 text with the zone offset.
  auto raw = json::parse(ReadText(File("recentdirs.json")));
  auto t = base::ParseRFC3339(raw.at(0).at("lastOpenedAt").as_string());
  EXPECT_TRUE(t);
}

TEST_F(HistoryStore, RememberedWorkspaceConnection) {
  auto s = Open();
  ASSERT_TRUE(s->RememberDirConnection("", "x"));
  EXPECT_FALSE(Exists(File("dirconnections.json")));

  ASSERT_TRUE(s->RememberDirConnection("/w/p", "c1"));
  ino_t first = Inode(File("dirconnections.json"));
  ASSERT_TRUE(s->RememberDirConnection("/w/p", "c1"));
  EXPECT_EQ(Inode(File("dirconnections.json")), first) << "an unchanged entry was rewritten";
  ASSERT_TRUE(s->RememberDirConnection("/w/q", "c2"));
  auto got = s->DirConnection("/w/p");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "c1");

  // An empty connection removes the entry. A directory without one then reads as an empty string
  // and not as an error.
  ASSERT_TRUE(s->RememberDirConnection("/w/p", ""));
  got = s->DirConnection("/w/p");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "");
  EXPECT_EQ(json::parse(ReadText(File("dirconnections.json"))), json::parse(R"({"/w/q":"c2"})"));
}

TEST_F(HistoryStore, LogRunStampsTheEntryNowAndKeepsItsFields) {
  auto s = Open();
  const std::string before = base::NowUTCSeconds();
  // The text "ignored" is no valid time, so if At parses below, LogRun must have replaced it.
  config::LogRun(*s, config::HistoryEntry{"c1", "select 1", "ignored", 12, 3, "boom", "mcp"});
  config::LogRun(*s, config::HistoryEntry{"c2", "select 2", "", 0, 0, "", ""});
  const std::string after = base::NowUTCSeconds();
  ASSERT_TRUE(s->Flush());
  auto list = s->History("");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // The newest entry comes first, so the run logged first is at index 1.
  const config::HistoryEntry& e = (*list)[1];
  EXPECT_EQ(e.ConnectionID, "c1");
  EXPECT_EQ(e.SQL, "select 1");
  EXPECT_EQ(e.DurationMS, 12);
  EXPECT_EQ(e.Rows, 3);
  EXPECT_EQ(e.Error, "boom");
  EXPECT_EQ(e.Source, "mcp");
  EXPECT_TRUE(base::ParseRFC3339(e.At)) << e.At;
  EXPECT_GE(e.At, before);  // whole-second UTC texts order as times
  EXPECT_LE(e.At, after);
  EXPECT_EQ((*list)[0].ConnectionID, "c2");
}

}  // namespace
}  // namespace quelt::testing
