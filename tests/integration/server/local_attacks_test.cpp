// What a hostile cloned repository or a crafted request can try against the
// real server, with links, FIFOs and NUL bytes: each attempt is refused (or
// does nothing), nothing outside the workspace changes, and the user's own
// next request is served as always.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "base/files.h"
#include "config/globaldir.h"
#include "pgenv.h"

namespace quelt::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// The content of every file below dir, by relative path (links as their
// target text), to compare before and after.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir);
    if (e.is_symlink()) out[rel] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_regular_file()) out[rel] = ReadText(e.path());
    else out[rel] = "(dir)";
  }
  return out;
}

void MakeOld(const std::string& path) {
  struct timespec t[2] = {{::time(nullptr) - 600, 0}, {::time(nullptr) - 600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A folder elsewhere that a link points into: an old temporary at the top
// and eight levels down, a settings file and a key.
std::string MakeElsewhere(const TempDir& tmp) {
  std::string out = tmp / "elsewhere";
  fs::create_directories(out + "/a/b/c/d/e/f/g/h");
  WriteText(out + "/settings.json", "{\"keep\": true}\n");
  WriteText(out + "/id_key", "PRIVATE KEY\n", 0600);
  for (std::string p : {out + "/x.json.tmp.0123456789ab", out + "/a/b/c/d/e/f/g/h/y.tmp.0123456789ab"}) {
    WriteText(p, "old");
    MakeOld(p);
  }
  return out;
}

// The request every case is followed by: the user's own, served as always.
void ExpectServing(ServerEnv& env, const std::string& after) {
  auto res = env.Get("/api/settings");
  EXPECT_EQ(res.status, 200) << "after " << after << ": " << res.body;
  res = env.Post("/api/files/write", R"({"path":"ok.sql","content":"select 1"})");
  EXPECT_EQ(res.status, 200) << "after " << after << ": " << res.body;
  EXPECT_EQ(ReadText(env.workspace + "/ok.sql"), "select 1");
}

// The workspace's .quelt is a link to a folder elsewhere: the start-up and
// switch sweeps, the settings route and the settings file root never touch
// what lies behind it.
TEST(LocalAttacks, ALinkedDotQueltLeadsNowhere) {
  ServerEnv env;
  std::string elsewhere = MakeElsewhere(env.tmp);
  fs::create_directory_symlink(elsewhere, env.workspace + "/.quelt");
  auto before = Snapshot(elsewhere);
  // The sweep at start refuses the link.
  EXPECT_EQ(config::SweepLocalTemps(env.workspace + "/.quelt"), 0);
  EXPECT_EQ(Snapshot(elsewhere), before);

  struct Case {
    std::string name;
    std::function<HttpResponse()> attempt;
    int status;
  } cases[] = {
      {"switch to the workspace (sweeps it)",
       [&] { return env.Post("/api/workspace", json::serialize(json::object{{"dir", env.workspace}})); }, 200},
      {"local setting through the settings route",
       [&] { return env.Post("/api/settings", R"({"scope":"local","key":"k","value":1})"); }, 400},
      {"read of the local settings file",
       [&] { return env.Get("/api/files/read?root=settings&path=local/settings.json"); }, 400},
      {"write of the local settings file",
       [&] {
         return env.Post("/api/files/write",
                         R"({"root":"settings","path":"local/settings.json","content":"{\"owned\":1}"})");
       },
       400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = c.attempt();
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(res.body.find("keep"), std::string::npos) << res.body;
    EXPECT_EQ(Snapshot(elsewhere), before);
    ExpectServing(env, c.name);
  }
  // The settings as a whole still read; the local scope names the link.
  auto res = env.Get("/api/settings");
  EXPECT_NE(res.body.find("symbolic link"), std::string::npos) << res.body;
}

// Links and special files inside a real .quelt and inside the workspace.
TEST(LocalAttacks, LinksAndSpecialFilesAreNeitherReadNorWritten) {
  ServerEnv env;
  std::string elsewhere = MakeElsewhere(env.tmp);
  fs::create_directories(env.workspace + "/.quelt");
  fs::create_symlink(elsewhere + "/id_key", env.workspace + "/.quelt/settings.json");
  ASSERT_EQ(::mkfifo((env.workspace + "/pipe.sql").c_str(), 0644), 0);
  fs::create_symlink("pipe.sql", env.workspace + "/to-pipe.sql");
  auto before = Snapshot(elsewhere);

  struct Case {
    std::string name;
    std::string method, target, body;
    int status;
  } cases[] = {
      {"read the linked local settings", "GET", "/api/files/read?root=settings&path=local/settings.json", "", 400},
      {"write the linked local settings", "POST", "/api/files/write",
       R"({"root":"settings","path":"local/settings.json","content":"{}"})", 400},
      {"local setting over the link", "POST", "/api/settings", R"({"scope":"local","key":"k","value":1})", 400},
      {"write into a FIFO", "POST", "/api/files/write", R"({"path":"pipe.sql","content":"x"})", 400},
      {"write through a link to a FIFO", "POST", "/api/files/write", R"({"path":"to-pipe.sql","content":"x"})",
       400},
      {"read a FIFO", "GET", "/api/files/read?path=pipe.sql", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Fetch(env.port, c.method, c.target, c.body);
    if (c.status) EXPECT_EQ(res.status, c.status) << res.body;
    else EXPECT_NE(res.status, 200) << res.body;
    EXPECT_EQ(res.body.find("PRIVATE"), std::string::npos) << res.body;
    EXPECT_EQ(Snapshot(elsewhere), before);
    struct stat st {};
    EXPECT_EQ(::lstat((env.workspace + "/pipe.sql").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_TRUE(fs::is_symlink(env.workspace + "/.quelt/settings.json"));
    ExpectServing(env, c.name);
  }
  // The user's own settings file, once it is a file again, is edited as
  // always.
  fs::remove(env.workspace + "/.quelt/settings.json");
  auto res = env.Post("/api/files/write", R"({"root":"settings","path":"local/settings.json","content":"{\"a\":1}"})");
  EXPECT_EQ(res.status, 200) << res.body;
  res = env.Post("/api/settings", R"({"scope":"local","key":"b","value":2})");
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(ReadText(env.workspace + "/.quelt/settings.json"), "{\n  \"a\": 1,\n  \"b\": 2\n}\n");
}

// NUL bytes in fields that reach libpq, a path or a command: refused with
// the field's name, and nothing is saved or switched.
TEST(LocalAttacks, NulInAnyFieldIsRefusedWithTheFieldsName) {
  PgEnv env;
  config::Connection pg = TestPg();
  auto conn = [&](const std::string& key, const std::string& value) {
    json::object o{{"name", "n"}, {"host", pg.Host}, {"port", pg.Port}, {"database", pg.Database}, {"user", pg.User}};
    o[key] = value;
    return json::serialize(o);
  };
  const std::string nul("postgres\0x", 10);
  struct Case {
    std::string name, target, body, field;
  } cases[] = {
      {"database of a saved connection", "/api/connections", conn("database", nul), "database"},
      {"host of a saved connection", "/api/connections", conn("host", std::string("127.0.0.1\0evil", 14)), "host"},
      {"user of a tested connection", "/api/connections/test", conn("user", nul), "user"},
      {"password of a tested connection", "/api/connections/test", conn("password", nul), "password"},
      {"client key file", "/api/connections", conn("sslKey", std::string("/tmp/k\0x", 8)), "sslKey"},
      {"ssh key file", "/api/connections", conn("sshKeyFile", std::string("/tmp/k\0x", 8)), "sshKeyFile"},
      {"workspace folder", "/api/workspace", json::serialize(json::object{{"dir", std::string("/tmp\0/x", 7)}}),
       "dir"},
      {"file path", "/api/files/write",
       json::serialize(json::object{{"path", std::string("a.sql\0.txt", 10)}, {"content", "x"}}), "path"},
      {"export path", "/api/connections/env/export",
       json::serialize(json::object{{"outputPath", std::string("/tmp/x.sql\0y", 12)}}), "outputPath"},
      {"import path", "/api/connections/env/import",
       json::serialize(json::object{{"inputPath", std::string("/tmp/x.sql\0y", 12)}}), "inputPath"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = env.Post(c.target, c.body);
    EXPECT_EQ(res.status, 400) << res.body;
    EXPECT_NE(res.body.find("field \\\"" + c.field + "\\\" contains a NUL character"), std::string::npos)
        << res.body;
    auto list = env.store->Connections();
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
    EXPECT_EQ(env.srv->Workspace(), env.workspace);
    // The user's own next request is served.
    std::string sid = env.Create();
    EXPECT_FALSE(sid.empty());
  }
  // A record that already holds one (saved before, or discovered) never
  // connects to the cut name.
  config::Connection bad = pg;
  bad.Name = "bad";
  bad.Database = nul;
  auto saved = env.store->Save(bad);
  ASSERT_TRUE(saved) << saved.error().Message();
  auto res = env.Post("/api/sessions", json::serialize(json::object{{"connectionId", saved->ID}, {"owner", "tab"}}));
  EXPECT_NE(res.status, 200) << res.body;
  EXPECT_NE(res.body.find("field \\\"database\\\" contains a NUL character"), std::string::npos) << res.body;
}

}  // namespace
}  // namespace quelt::testing
