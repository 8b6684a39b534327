// The hand-off to quelt-desktop: when it happens, its environment, and
// start-up from the global directory to the settings when it does not.
#include <sys/stat.h>

#include "run.h"

namespace quelt::clitest {
namespace {


using Env = std::map<std::string, std::string>;

std::string Get(const Env& e, const std::string& k) {
  auto it = e.find(k);
  return it == e.end() ? "<unset>" : it->second;
}

TEST(HandOff, Environment) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Env inherited;
    std::string cwd;        // relative to the sandbox; empty for the sandbox
    std::string pgpass;     // ~/.pgpass content (mode 0600) when set
    std::string workspace;  // relative to the sandbox
    Env want;               // "<unset>" for variables that must be absent
  } cases[] = {
      {"a directory only: no PG* entries",
       {"ws"},
       {},
       "",
       "",
       "ws",
       {{"PGHOST", "<unset>"},
        {"PGPORT", "<unset>"},
        {"PGUSER", "<unset>"},
        {"PGPASSWORD", "<unset>"}}},
      {"the current directory is the default workspace",
       {},
       {},
       "ws",
       "",
       "ws",
       {{"PGHOST", "<unset>"}}},
      {"URI then directory",
       {"postgres://ann:pw1@db1:6001/shop?sslmode=require", "ws"},
       {},
       "",
       "",
       "ws",
       {{"PGHOST", "db1"},
        {"PGPORT", "6001"},
        {"PGDATABASE", "shop"},
        {"PGUSER", "ann"},
        {"PGPASSWORD", "pw1"},
        {"PGSSLMODE", "require"},
        {"PGSSLCERT", "<unset>"}}},
      {"directory then URI, the relative directory made absolute",
       {"./ws/../ws", "postgresql://bob@db2/app"},
       {},
       "",
       "",
       "ws",
       {{"PGHOST", "db2"},
        {"PGPORT", "5432"},
        {"PGDATABASE", "app"},
        {"PGUSER", "bob"},
        {"PGPASSWORD", "<unset>"}}},
      {"flags win over positional arguments",
       {"-dir", "ws", "-d", "postgres://first/one", "other", "postgres://second/two"},
       {},
       "",
       "",
       "ws",
       {{"PGHOST", "first"}, {"PGDATABASE", "one"}}},
      {"PG* variables only: nothing added, inherited as they are",
       {"ws"},
       {{"PGHOST", "envhost"}, {"PGPASSWORD", "envpw"}},
       "",
       "",
       "ws",
       {{"PGHOST", "envhost"},
        {"PGPASSWORD", "envpw"},
        {"PGPORT", "<unset>"},
        {"PGUSER", "<unset>"},
        {"PGDATABASE", "<unset>"}}},
      {"added entries replace inherited ones",
       {"-h", "cli-host", "-U", "cli-user", "-d", "cli-db", "ws"},
       {{"PGHOST", "old"}, {"QUELT_WORKSPACE", "/old"}, {"PGPORT", "6100"}},
       "",
       "",
       "ws",
       {{"PGHOST", "cli-host"},
        {"PGUSER", "cli-user"},
        {"PGDATABASE", "cli-db"},
        {"PGPORT", "6100"}}},
      {"a password from the password file goes along",
       {"-h", "pghost", "-U", "u", "-d", "db", "ws"},
       {},
       "",
       "pghost:5432:db:u:from-pgpass\n",
       "ws",
       {{"PGHOST", "pghost"}, {"PGPORT", "5432"}, {"PGPASSWORD", "from-pgpass"}}},
      {"port 0 hands off no PGPORT, and hides an inherited one",
       {"-d", "postgres://h:/db", "ws"},
       {{"PGPORT", "6000"}},
       "",
       "*:5432:db:*:pw0\n",
       "ws",
       {{"PGHOST", "h"}, {"PGPORT", "<unset>"}, {"PGDATABASE", "db"}, {"PGPASSWORD", "pw0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    sb.FakeProgram("quelt-desktop");
    WriteText(sb / "ws/.keep", "");
    if (!c.pgpass.empty()) WriteText(sb / "home/.pgpass", c.pgpass, 0600);
    for (const auto& [k, v] : c.inherited) sb.SetEnv(k, v);
    auto r = sb.Run(c.args, false, c.cwd.empty() ? "" : sb / c.cwd);
    std::string ws = sb / c.workspace;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Opening the Quelt app in " + ws + "\n");
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(sb.Ran("quelt-desktop"));
    EXPECT_EQ(sb.RecordedArgs("quelt-desktop"), "\n") << "started with no arguments";
    auto env = sb.RecordedEnv("quelt-desktop");
    EXPECT_EQ(Get(env, "QUELT_WORKSPACE"), ws);
    EXPECT_EQ(Get(env, "HOME"), sb / "home") << "the rest of the environment is inherited";
    for (const auto& [k, v] : c.want) EXPECT_EQ(Get(env, k), v) << k;
  }
}

TEST(HandOff, WaylandAloneIsADisplay) {
  Sandbox sb;
  sb.FakeProgram("quelt-desktop");
  sb.UnsetEnv("DISPLAY");
  sb.SetEnv("WAYLAND_DISPLAY", "wayland-0");
  auto r = sb.Run({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(sb.Ran("quelt-desktop"));
}

// Each of these serves instead (here: runs start-up up to the server step).
TEST(HandOff, Skipped) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool display = true;
    bool desktopOnPath = true;
  } cases[] = {
      {"-no-open", {"-no-open"}}, {"-watch-stdin", {"-watch-stdin"}},
      {"-browser", {"-browser"}}, {"-app", {"--app"}},
      {"no display", {}, false},  {"no desktop program", {}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    if (c.desktopOnPath) sb.FakeProgram("quelt-desktop");
    if (!c.display) {
      sb.UnsetEnv("DISPLAY");
      sb.SetEnv("WAYLAND_DISPLAY", "");
    }
    auto r = sb.Serve(c.args);
    ExpectServedAndShutDown(r);
    EXPECT_FALSE(sb.Ran("quelt-desktop", std::chrono::milliseconds(300)));
  }
}

int Mode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST(StartUp, GlobalDirBesideTheExecutableKeyringAndStore) {
  Sandbox sb;
  auto r = sb.Serve({"-no-open"});
  ExpectServedAndShutDown(r);
  EXPECT_EQ(Mode(sb / "app/.quelt"), 0700) << "global directory beside the executable";
  EXPECT_EQ(Mode(sb / "app/.quelt/vault.json"), 0600) << "the store made its vault";
  EXPECT_EQ(Mode(sb / "cfg/quelt/vault.key"), 0600) << "the file keyring holds its key";
}

TEST(StartUp, FallbackAdoptsLegacySettingsOnce) {
  Sandbox sb;
  // An executable inside an application bundle never keeps the global
  // directory beside itself, so start-up falls back to the configuration
  // directory and carries the old settings over.
  std::string bundle = sb / "Q.app/Contents/MacOS";
  WriteText(bundle + "/.quelt/settings.json", "{ // old\n \"editor.fontSize\": 15 }\n");
  WriteText(bundle + "/.keep", "");
  LinkOrCopy(QUELT_BIN, bundle + "/quelt");
  base::SpawnOptions o;
  o.program = bundle + "/quelt";
  o.args = {"-no-open", "-port", "0"};
  o.clear_env = true;
  o.env = {"PATH=/usr/bin:/bin", "HOME=" + (sb / "home"), "XDG_CONFIG_HOME=" + (sb / "cfg"),
           "QUELT_KEYRING=file"};
  o.dir = sb.dir().path();
  Output first = ServeUntilReady(o);
  ExpectServedAndShutDown(first);
  EXPECT_EQ(ReadText(sb / "cfg/quelt/settings.json"), "{ // old\n \"editor.fontSize\": 15 }\n");
  EXPECT_EQ(Mode(sb / "cfg/quelt/vault.json"), 0600) << "the store lives in the fallback";
  EXPECT_EQ(Mode(bundle + "/.quelt/vault.json"), -1);

  WriteText(bundle + "/.quelt/settings.json", "{\"changed\": true}\n");
  ExpectServedAndShutDown(ServeUntilReady(o));
  EXPECT_EQ(ReadText(sb / "cfg/quelt/settings.json"), "{ // old\n \"editor.fontSize\": 15 }\n")
      << "adopted once, never over an existing file";
}

}  // namespace
}  // namespace quelt::clitest
