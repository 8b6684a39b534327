// The per-workspace UI state document and event log: keys, limits,
// rotation, the legacy moves, and writers that race.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "fixture.h"
#include "server/state/workspace_files.h"

namespace quelt::testing {
namespace {

namespace fs = std::filesystem;

// Checks the UI state document and the event log both through HTTP and directly on disk. Both
// files are named by a key derived from the workspace path, so each workspace has its own. The
// tests seed current, rotated or legacy files, send requests, then look at what the reads return
// and which files remain. Line builds the numbered JSON records the log tests use; its padding
// sets their size, and the number shows which records survived and in what order.
std::string Line(int i, size_t pad = 0) {
  return fmt::format("{{\"i\":{},\"pad\":\"{}\"}}", i, std::string(pad, 'x'));
}

// The path is normalised before it becomes a key: a trailing slash, a dot segment and x/.. make no
// difference, but letter case does. The key is 16 lowercase hex digits, so it can serve as a file
// name.
TEST(WsState, WorkspaceKey) {
  EXPECT_EQ(server::WorkspaceKey("/home/u/proj"), server::WorkspaceKey("/home/u/proj/"));
  EXPECT_EQ(server::WorkspaceKey("/home/u/proj"), server::WorkspaceKey("/home/u/./x/../proj"));
  EXPECT_NE(server::WorkspaceKey("/home/u/proj"), server::WorkspaceKey("/home/u/Proj"));
  std::string k = server::WorkspaceKey("/home/u/proj");
  EXPECT_EQ(k.size(), 16u);
  EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(WsState, PathsFollowTheWorkspace) {
  ServerEnv env;
  std::string key = server::WorkspaceKey(env.workspace);
  EXPECT_EQ(env.srv->UIStatePath(), env.global + "/sessions/" + key + ".json");
  EXPECT_EQ(env.srv->ScriptsPath(), env.global + "/scripts/" + key);
  EXPECT_EQ(env.srv->EventLogPath(), env.global + "/logs/" + key + ".jsonl");
  fs::create_directories(env.tmp / "other");
  // The paths must follow a switch on the running server, with no restart.
  ASSERT_TRUE(env.srv->SwitchWorkspace(env.tmp / "other"));
  EXPECT_EQ(env.srv->UIStatePath(),
            env.global + "/sessions/" + server::WorkspaceKey(env.tmp / "other") + ".json");
}

TEST(WsState, LimitTable) {
  struct Case {
    std::string text;
    bool present;
    int want;
  };
  // Numbers are clamped to 1 through 2000; absent or unparsable text gives 500. The long values
  // tell the two apart: 99999999999 fits 64 bits and is clamped to 2000, while
  // 99999999999999999999 overflows 64 bits and counts as unparsable.
  for (const auto& c : std::vector<Case>{{"", false, 500},
                                         {"abc", true, 500},
                                         {"0", true, 1},
                                         {"-4", true, 1},
                                         {"5000", true, 2000},
                                         {"7", true, 7},
                                         {"99999999999", true, 2000},
                                         {"-99999999999", true, 1},
                                         {"99999999999999999999", true, 500},
                                         {"9223372036854775807", true, 2000},
                                         {"+12", true, 12}}) {
    EXPECT_EQ(server::EventLogLimit(c.text, c.present), c.want) << c.text;
  }
}

TEST(WsState, SessionDocumentRoundTripAndNoWorkspace) {
  ServerEnv env;
  EXPECT_EQ(env.Get("/api/session").body, "{}");
  // The uneven spacing shows that the document is stored as bytes; parsing and writing it again
  // would change it.
  std::string doc = R"({"tabs":[1,2,3], "raw": "kept as sent"})";
  auto res = env.Post("/api/session", doc, {"Content-Type: text/plain;charset=UTF-8"});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"ok\":true}\n");
  res = env.Get("/api/session");
  EXPECT_EQ(res.body, doc);
  EXPECT_EQ(res.Header("Content-Type"), "application/json");
  struct stat st;
  ASSERT_EQ(::stat(env.srv->UIStatePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Without a workspace there is no key to store under: reads give empty values, writes still
  // report success, and neither directory is created.
  ServerEnv none(false);
  EXPECT_EQ(none.Get("/api/session").body, "{}");
  EXPECT_EQ(none.Post("/api/session", "{}").body, "{\"ok\":true}\n");
  EXPECT_EQ(none.Get("/api/eventlog").body, "[]");
  EXPECT_EQ(none.Post("/api/eventlog/append", "{}\n").body, "{\"ok\":true}\n");
  EXPECT_FALSE(fs::exists(none.global + "/sessions"));
  EXPECT_FALSE(fs::exists(none.global + "/logs"));
}

TEST(WsState, OversizedSessionDocumentIsRefusedAndTheStoredOneKept) {
  ServerEnv env;
  ASSERT_EQ(env.Post("/api/session", R"({"good":true})").status, 200);
  std::string big(server::kUIStateMax + 10, 'x');
  auto res = env.Post("/api/session", big);
  EXPECT_EQ(res.status, 413);
  EXPECT_EQ(env.Get("/api/session").body, R"({"good":true})");
  // The limit is inclusive: exactly kUIStateMax bytes are accepted, even when they are all spaces.
  std::string exact(server::kUIStateMax, ' ');
  EXPECT_EQ(env.Post("/api/session", exact).status, 200);
}

TEST(WsState, ConcurrentSessionWritesNeverTearTheDocument) {
  ServerEnv env;
  std::vector<std::string> docs;
  // Each document is over 200000 bytes and filled with its own letter, so a mixture of two writes,
  // or a cut-off one, equals none of the six.
  for (int i = 0; i < 6; ++i) docs.push_back(fmt::format("{{\"writer\":{},\"fill\":\"{}\"}}", i, std::string(200000, 'a' + i)));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      auto body = env.Get("/api/session").body;
      // An empty object is allowed because the reader may run before the first write has landed.
      if (body != "{}" && std::find(docs.begin(), docs.end(), body) == docs.end()) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int i = 0; i < 6; ++i)
    writers.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k) EXPECT_EQ(env.Post("/api/session", docs[i]).status, 200);
    });
  // The writers are joined before stop is set, so the reader keeps polling for as long as any
  // write is under way.
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  auto final = env.Get("/api/session").body;
  EXPECT_NE(std::find(docs.begin(), docs.end(), final), docs.end());
}

TEST(WsState, AppendAddsLineFeedsAndSkipsBlanks) {
  ServerEnv env;
  std::string log = env.srv->EventLogPath();
  EXPECT_EQ(env.Post("/api/eventlog/append", "{\"a\":1}").status, 200);
  EXPECT_EQ(ReadText(log), "{\"a\":1}\n");
  EXPECT_EQ(env.Post("/api/eventlog/append", "{\"b\":2}\n{\"c\":3}\n").status, 200);
  EXPECT_EQ(env.Post("/api/eventlog/append", "  \n\t ").status, 200);
  EXPECT_EQ(ReadText(log), "{\"a\":1}\n{\"b\":2}\n{\"c\":3}\n");
  // A broken line is stored but skipped by reads.
  EXPECT_EQ(env.Post("/api/eventlog/append", "{broken\n{\"d\":4}").status, 200);
  EXPECT_EQ(env.Get("/api/eventlog").body, R"([{"a":1},{"b":2},{"c":3},{"d":4}])");
  // A limit of 0 is raised to 1, which leaves the newest record.
  EXPECT_EQ(env.Get("/api/eventlog?limit=0").body, R"([{"d":4}])");
  // The broken line stands between c and d, yet two records come back: the limit counts readable
  // records, not stored lines.
  EXPECT_EQ(env.Get("/api/eventlog?limit=2").body, R"([{"c":3},{"d":4}])");
  EXPECT_EQ(env.Delete("/api/eventlog").status, 200);
  EXPECT_EQ(env.Get("/api/eventlog").body, "[]");
}

TEST(WsState, ReadsSpanTheRotatedAndTheCurrentFile) {
  ServerEnv env;
  std::string log = env.srv->EventLogPath();
  std::string rotated, current;
  // Records 0 to 299 go to the rotated file and 300 to 599 to the current one. The default limit
  // of 500 drops the oldest 100, so the result starts at 100 inside the rotated file; a limit of
  // 5000 is clamped to 2000 and returns all 600.
  for (int i = 0; i < 300; ++i) rotated += Line(i) + "\n";
  for (int i = 300; i < 600; ++i) current += Line(i) + "\n";
  WriteText(server::RotatedLogPath(log), rotated);
  WriteText(log, current);
  auto arr = J(env.Get("/api/eventlog").body).as_array();
  ASSERT_EQ(arr.size(), 500u);
  EXPECT_EQ(arr.front().at("i").as_int64(), 100);
  EXPECT_EQ(arr.back().at("i").as_int64(), 599);
  EXPECT_EQ(J(env.Get("/api/eventlog?limit=5000").body).as_array().size(), 600u);
}

TEST(WsState, AppendPastTheLimitRotates) {
  ServerEnv env;
  std::string log = env.srv->EventLogPath();
  std::string base;
  int i = 0;
  while (base.size() < 524000 - 200) base += Line(i++, 100) + "\n";
  // The loop above stops within 200 bytes of the target, and a record there takes at most 120
  // bytes, so the unsigned subtraction cannot wrap. The filler brings the file to exactly 524000
  // bytes.
  base += std::string(524000 - base.size() - 1, ' ') + "\n";  // blank padding line
  ASSERT_EQ(base.size(), 524000u);
  WriteText(log, base);
  std::string add = Line(9999, 280);  // 299 bytes and the added line feed
  ASSERT_EQ(add.size() + 1, 300u);
  ASSERT_EQ(env.Post("/api/eventlog/append", add).status, 200);
  // The append brings the file to 524300 bytes and is rotated away with it, so no current file
  // exists until the next append. Record 9999 must then be found in the rotated file.
  EXPECT_FALSE(fs::exists(log));
  EXPECT_TRUE(fs::exists(server::RotatedLogPath(log)));
  auto arr = J(env.Get("/api/eventlog?limit=2000").body).as_array();
  EXPECT_EQ(arr.back().at("i").as_int64(), 9999);
  ASSERT_EQ(env.Post("/api/eventlog/append", Line(10000)).status, 200);
  EXPECT_EQ(ReadText(log), Line(10000) + "\n");
}

TEST(WsState, ConcurrentAppendsLoseNoLine) {
  ServerEnv env;
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      for (int k = 0; k < 40; ++k) {
        std::string body;
        for (int j = 0; j < 5; ++j) body += Line(t * 1000 + k * 5 + j, 50) + "\n";
        EXPECT_EQ(env.Post("/api/eventlog/append", body).status, 200);
      }
    });
  for (auto& t : ts) t.join();
  auto lines = server::ReadLogLines(env.srv->EventLogPath());
  // The 1600 lines take at most 70 bytes each, about 112000 in total, well below the size that
  // rotated above, so they are all expected in one file.
  EXPECT_EQ(lines.size(), 8u * 40 * 5);
  std::set<int64_t> seen;
  for (const auto& l : lines) seen.insert(J(l).at("i").as_int64());
  // Equal sizes mean no number occurs twice, so a lost line cannot be hidden by a repeated one.
  EXPECT_EQ(seen.size(), lines.size());
}

TEST(WsState, LegacyEventLogBecomesJSONLinesOnFirstRead) {
  ServerEnv env;
  std::string log = env.srv->EventLogPath();
  // The old form is one JSON array. The comma and bracket inside the string must not end an
  // element; spacing inside an element is kept, while that around it is dropped.
  WriteText(server::LegacyLogPath(log), "[ {\"a\": [1, \"x,]\"]} ,\n {\"b\":2}]");
  EXPECT_EQ(env.Get("/api/eventlog").body, "[{\"a\": [1, \"x,]\"]},{\"b\":2}]");
  EXPECT_FALSE(fs::exists(server::LegacyLogPath(log)));
  EXPECT_EQ(ReadText(log), "{\"a\": [1, \"x,]\"]}\n{\"b\":2}\n");
}

TEST(WsState, LegacySessionMovesOutOfTheWorkspace) {
  TempDir pre;
  // Prepared before the server starts: .quelt/session.json and nothing else.
  ServerEnv env(true, [&](server::Options& o) {
    WriteText(o.Workspace + "/.quelt/session.json", R"({"old":true})");
  });
  EXPECT_EQ(env.Get("/api/session").body, R"({"old":true})");
  EXPECT_FALSE(fs::exists(env.workspace + "/.quelt/session.json"));
  // The directory goes too, because the moved file was the only thing in it.
  EXPECT_FALSE(fs::exists(env.workspace + "/.quelt"));
  EXPECT_EQ(ReadText(env.srv->UIStatePath()), R"({"old":true})");
}

// A document already stored under the workspace's key wins over the legacy one, which is removed
// all the same. The settings file keeps the directory from being removed.
TEST(WsState, LegacySessionLeavesAnOccupiedLocalDirectory) {
  ServerEnv env(true, [&](server::Options& o) {
    WriteText(o.Workspace + "/.quelt/session.json", R"({"old":true})");
    WriteText(o.Workspace + "/.quelt/settings.json", "{}");
    WriteText(o.GlobalDir + "/sessions/" + server::WorkspaceKey(o.Workspace) + ".json", R"({"new":true})");
  });
  EXPECT_EQ(env.Get("/api/session").body, R"({"new":true})");
  EXPECT_FALSE(fs::exists(env.workspace + "/.quelt/session.json"));
  EXPECT_TRUE(fs::exists(env.workspace + "/.quelt/settings.json"));
}

}  // namespace
}  // namespace quelt::testing
