// Workspace switching, recent directories and meta; the settings, history
// and MCP routes; monitoring.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/files.h"
#include "fixture.h"

namespace quelt::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Exercises the workspace, settings, history, MCP and monitoring routes against a server running
// in the test process. Most tests send a request and then compare the JSON answer with the server
// object, the settings object or the files on disk. Files that must exist before the server starts
// are written in the options callback; later changes go through requests or direct calls. The
// monitoring test needs a PostgreSQL server.
TEST(Workspace, SwitchTable) {
  ServerEnv env;
  fs::create_directories(env.tmp / "a/b");
  WriteText(env.tmp / "file.txt", "x");
  char cwd[4096];
  ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
  // The server shares this process's working directory, so a relative path built from it also
  // resolves there. The checks after the loop expect the absolute form back.
  std::string rel = fs::relative(env.tmp / "a/b", cwd).string();

  struct Case {
    std::string dir;
    int status;
    std::string error;  // a prefix
  };
  // The accepted directory comes last, so the state checked after the loop is the result of that
  // one switch. The slash operator joins before the plus, so the expected errors are the full path
  // with text before or after it.
  for (const auto& c : std::vector<Case>{{"", 400, "no directory given"},
                                         {env.tmp / "file.txt", 400, env.tmp / "file.txt is not a directory"},
                                         {env.tmp / "missing", 400, "stat " + env.tmp / "missing"},
                                         {rel, 200, ""}}) {
    auto res = env.Post("/api/workspace", json::serialize(json::object{{"dir", c.dir}}));
    EXPECT_EQ(res.status, c.status) << c.dir;
    if (c.status != 200) {
      // Only the start is compared, which leaves the system's own wording after the path in a stat
      // error free.
      EXPECT_EQ(std::string(J(res.body).at("error").as_string()).rfind(c.error, 0), 0u) << res.body;
    }
  }
  EXPECT_EQ(env.srv->Workspace(), env.tmp / "a/b");
  auto meta = J(env.Get("/api/meta").body).as_object();
  EXPECT_EQ(meta.at("workspace").as_string(), env.tmp / "a/b");
  EXPECT_EQ(meta.at("localDir").as_string(), env.tmp / "a/b/.quelt");
  // The settings object follows the switch as well; otherwise local settings would still be
  // written to the previous workspace.
  EXPECT_EQ(env.settings->LocalPath(), env.tmp / "a/b/.quelt/settings.json");
  EXPECT_FALSE(fs::exists(env.tmp / "a/b/.quelt"));  // nothing made on disk
}

TEST(Workspace, SwitchDropsDiscoveredConnectionsAndRescans) {
  // The file is written in the callback so that the first workspace already holds a connection
  // when the server starts.
  ServerEnv env(true, [](server::Options& o) {
    WriteText(o.Workspace + "/.env", "DATABASE_URL=postgres://a@h/one\n");
  });
  fs::create_directories(env.tmp / "two");
  WriteText(env.tmp / "two/.env", "DATABASE_URL=postgres://a@h/two\n");
  auto list = J(env.Get("/api/connections").body).as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("database").as_string(), "one");
  ASSERT_EQ(env.Post("/api/workspace", json::serialize(json::object{{"dir", env.tmp / "two"}})).status, 200);
  // This must be checked before the next listing request, because that request scans the new
  // directory and fills the list again.
  EXPECT_TRUE(env.srv->Eph().List().empty());
  list = J(env.Get("/api/connections").body).as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("database").as_string(), "two");
  // Switching to the same directory again drops and rescans again.
  ASSERT_EQ(env.Post("/api/workspace", json::serialize(json::object{{"dir", env.tmp / "two"}})).status, 200);
  // A switch to the current directory is not skipped as a no-op, so it can serve to pick up
  // changed files.
  EXPECT_TRUE(env.srv->Eph().List().empty());
  EXPECT_EQ(J(env.Get("/api/connections").body).as_array().size(), 1u);
}

TEST(Workspace, RecentDirsLeaveOutTheCurrentAndTheDeleted) {
  ServerEnv env;
  for (std::string d : {"r1", "r2", "r3"}) {
    fs::create_directories(env.tmp / d);
    ASSERT_TRUE(env.store->RememberRecentDir(env.tmp / d));
  }
  // After these two steps r2 no longer exists and r3 is the current workspace, so only r1 and the
  // starting directory, ws, are left to list.
  fs::remove(env.tmp / "r2");
  ASSERT_TRUE(env.srv->SwitchWorkspace(env.tmp / "r3"));
  auto list = J(env.Get("/api/recent-dirs").body).as_array();
  std::vector<std::string> names;
  for (const auto& e : list) names.emplace_back(e.at("name").as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"r1", "ws"}));
  // The time is in milliseconds; a value in seconds would be about a thousand times smaller and
  // fail here.
  EXPECT_GT(list[0].at("lastOpenedAt").as_int64(), 1600000000000);
}

TEST(Workspace, MetaWithoutWorkspace) {
  ServerEnv env(false);
  auto meta = J(env.Get("/api/meta").body).as_object();
  // The members must be present and empty, not left out: at throws on a missing key, so a client
  // can read them without a test.
  for (const char* k : {"workspace", "localDir", "scriptsDir", "dirConnection", "envConnectionId"})
    EXPECT_EQ(meta.at(k).as_string(), "") << k;
  EXPECT_EQ(meta.at("os").as_string(), "linux");
  EXPECT_FALSE(meta.at("termSupported").as_bool());
  EXPECT_FALSE(meta.at("devInspect").as_bool());
  EXPECT_EQ(meta.at("vaultPath").as_string(), env.global + "/vault.json");
  EXPECT_EQ(meta.at("version").as_string(), "v0.0.0-test");
}

TEST(Settings, RoutesOverBothScopes) {
  ServerEnv env;
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // The first case has both a bad scope and an empty key, and the scope error must win. It also
  // shows that scope names are case-sensitive, since Global is refused.
  for (const auto& c : std::vector<Case>{
           {R"({"scope":"Global","key":""})", 400, "scope must be global or local"},
           {R"({"scope":"global","key":""})", 400, "key is required"},
           {R"({"scope":"global","key":"results.spoolMaxRows","value":5000})", 200, ""},
           {R"({"scope":"local","key":"editor.fontSize","value":14})", 200, ""},
       }) {
    auto res = env.Post("/api/settings", c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(J(res.body).at("error").as_string(), c.error);
    }
  }
  auto p = J(env.Get("/api/settings").body).as_object();
  EXPECT_EQ(p.at("global").at("results.spoolMaxRows").as_int64(), 5000);
  EXPECT_EQ(p.at("local").at("editor.fontSize").as_int64(), 14);
  EXPECT_EQ(p.at("globalPath").as_string(), env.global + "/settings.json");
  EXPECT_EQ(p.at("localPath").as_string(), env.workspace + "/.quelt/settings.json");
  // The error member appears only when there is something to report, so its presence is itself the
  // signal.
  EXPECT_FALSE(p.contains("error"));
  // Absent and null values remove the key.
  env.Post("/api/settings", R"({"scope":"global","key":"results.spoolMaxRows"})");
  env.Post("/api/settings", R"({"scope":"local","key":"editor.fontSize","value":null})");
  p = J(env.Get("/api/settings").body).as_object();
  EXPECT_TRUE(p.at("global").as_object().empty());
  EXPECT_TRUE(p.at("local").as_object().empty());
  // A broken file is not an HTTP failure.
  WriteText(env.global + "/settings.json", "{ broken");
  auto res = env.Get("/api/settings");
  EXPECT_EQ(res.status, 200);
  p = J(res.body).as_object();
  // The broken global file reads as an empty object with the reason in error, so the settings can
  // still be shown.
  EXPECT_TRUE(p.at("global").as_object().empty());
  EXPECT_FALSE(p.at("error").as_string().empty());

  // Local settings live inside a workspace, so without one a local write is refused with 400,
  // while a global write still works.
  ServerEnv none(false);
  res = none.Post("/api/settings", R"({"scope":"local","key":"results.spoolDir","value":"/x"})");
  EXPECT_EQ(res.status, 400);
  res = none.Post("/api/settings", R"({"scope":"global","key":"results.spoolDir","value":"/x"})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(J(res.body).at("global").at("results.spoolDir").as_string(), "/x");
}

TEST(Settings, MCPSwitchWritesOnlyItsKeyAndSurvivesARestart) {
  ServerEnv env;
  // The comment and the trailing comma make this more than strict JSON. The switch has to read
  // such a file and add its key beside the others; treating it as broken would lose the user's
  // values.
  WriteText(env.global + "/settings.json",
            "{\n  // the user's own\n  \"aiModel\": \"claude-sonnet-5\",\n  \"discover.dirs\": \"cfg\",\n}\n");
  EXPECT_EQ(env.Get("/mcp").status, 404);
  auto res = env.Post("/api/mcp/http", R"({"enabled":true})", {"Content-Type: text/plain"});
  EXPECT_EQ(res.body, "{\"enabled\":true}\n");
  auto file = J(ReadText(env.global + "/settings.json")).as_object();
  EXPECT_EQ(file.at("mcpHttpEnabled").as_bool(), true);
  EXPECT_EQ(file.at("aiModel").as_string(), "claude-sonnet-5");
  EXPECT_EQ(file.at("discover.dirs").as_string(), "cfg");
  // The route opens on the running server. Only 404 is ruled out, since a plain GET without the
  // protocol's headers may be refused in another way.
  EXPECT_NE(env.Get("/mcp").status, 404);
  EXPECT_TRUE(J(env.Get("/api/mcp/status").body).at("httpEnabled").as_bool());

  // A server built over the same directory reads the switch back.
  server::Options o;
  o.Port = 0;
  // The new server shares the store, engine and settings objects with env but has its own switch
  // state, so a true answer must come from what was saved.
  o.Store = env.store;
  o.Engine = env.engine;
  o.GlobalDir = env.global;
  o.AppSettings = env.settings;
  EXPECT_TRUE(server::New(o)->MCPHTTPEnabled());
  // A broken record leaves it off.
  WriteText(env.global + "/settings.json", "{ not json");
  // Another server is built for this check, so the answer cannot be one that an earlier server had
  // already read.
  EXPECT_FALSE(server::New(o)->MCPHTTPEnabled());
}

TEST(Settings, HistoryAndMCPStatus) {
  ServerEnv env;
  // Odd numbers go to env and even ones to abc, six each, so the newest env entry is 11. Entries 0
  // to 9 are marked mcp and the last two are not, which lets the status check show that it filters
  // by source.
  for (int i = 0; i < 12; ++i) {
    config::HistoryEntry h;
    h.ConnectionID = i % 2 ? "env" : "abc";
    h.SQL = fmt::format("select {}", i);
    h.At = "2024-01-01T00:00:00Z";
    h.Source = i < 10 ? "mcp" : "";
    ASSERT_TRUE(env.store->AppendHistory(h));
  }
  auto hist = J(env.Get("/api/history?connectionId=env").body).as_array();
  EXPECT_EQ(hist.size(), 6u);
  EXPECT_EQ(hist[0].at("sql").as_string(), "select 11");
  ASSERT_TRUE(env.store->WriteMCPSession(4242, true, "2024-01-01T00:00:00Z"));
  // The request names localhost as its host, and httpUrl below must repeat that name rather than a
  // fixed address.
  auto res = Fetch(env.port, "GET", "/api/mcp/status", "", {}, fmt::format("localhost:{}", env.port));
  auto st = J(res.body).as_object();
  // Of the ten mcp entries only the newest 8 are returned, starting at 9; entries 10 and 11 are
  // newer but have no mcp source.
  EXPECT_EQ(st.at("recent").as_array().size(), 8u);
  EXPECT_EQ(st.at("recent").as_array()[0].at("sql").as_string(), "select 9");
  EXPECT_EQ(st.at("sessions").as_array().size(), 1u);
  EXPECT_EQ(st.at("sessions").as_array()[0].at("pid").as_int64(), 4242);
  EXPECT_EQ(st.at("httpUrl").as_string(), fmt::format("http://localhost:{}/mcp", env.port));
  // A slash at position 0 means the command is an absolute path, so it does not depend on the
  // caller's directory or search path.
  EXPECT_EQ(st.at("command").as_string().find('/'), 0u);
  EXPECT_EQ(env.Delete("/api/history").status, 200);
  EXPECT_EQ(env.Get("/api/history").body, "[]\n");
}

TEST(Monitor, ActivityKillAndStatements) {
  QUELT_REQUIRE_PG();
  ServerEnv env(true, [](server::Options& o) {
    auto c = TestPg();
    c.ID = "env";
    o.EnvConnection = c;
  });
  auto res = env.Post("/api/connections/nope/activity/abc/kill", "");
  EXPECT_EQ(res.status, 404);  // the connection first, then the pid
  res = env.Post("/api/connections/env/activity/abc/kill", "");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(J(res.body).at("error").as_string(), "invalid pid");

  // The test opens its own session to get a backend pid it knows. It looks for that pid in the
  // activity list and then terminates it, so no other client's backend is touched.
  auto s = env.Post("/api/sessions", R"({"connectionId":"env","owner":"tab"})");
  ASSERT_EQ(s.status, 200);
  int64_t pid = J(s.body).at("backendPid").to_number<int64_t>();
  auto act = env.Get("/api/connections/env/activity");
  ASSERT_EQ(act.status, 200) << act.body;
  bool found = false;
  auto backends = J(act.body).as_array();
  for (const auto& b : backends)
    if (b.at("pid").to_number<int64_t>() == pid) found = true;
  EXPECT_TRUE(found);
  res = env.Post(fmt::format("/api/connections/env/activity/{}/kill?terminate=true", pid), "");
  EXPECT_EQ(res.body, "{\"ok\":true}\n");
  auto stm = env.Get("/api/connections/env/statements?order=calls");
  EXPECT_EQ(stm.status, 200) << stm.body;
  // Only the member's presence is checked, not its value, so the test does not depend on whether
  // the database offers statement statistics.
  EXPECT_TRUE(J(stm.body).as_object().contains("available"));
}

}  // namespace
}  // namespace quelt::testing
