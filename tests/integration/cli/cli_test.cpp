// The quelt binary's command line: exit statuses, usage, version, the mcp
// dispatch and fatal texts.
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include "run.h"

namespace quelt::clitest {
namespace {


TEST(CLI, Version) {
  Sandbox sb;
  // Nothing else runs: no HOME, no keyring, no configuration directory.
  sb.UnsetEnv("HOME");
  sb.UnsetEnv("XDG_CONFIG_HOME");
  sb.SetEnv("QUELT_KEYRING", "bogus");
  for (std::string flag : {"-version", "--version", "-version=true"}) {
    auto r = sb.Run({flag});
    EXPECT_EQ(r.status, 0) << flag << r.err;
    EXPECT_EQ(r.out, std::string("quelt ") + QUELT_VERSION + "\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(std::string(QUELT_VERSION).starts_with("v"));
}

TEST(CLI, HelpPrintsUsageWithStatusZero) {
  Sandbox sb;
  for (std::string flag : {"-help", "--help"}) {
    auto r = sb.Run({flag});
    EXPECT_EQ(r.status, 0) << flag;
    // Asked for, the usage is the answer: standard output ("quelt --help | less").
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(
        r.out.starts_with("Usage: quelt [flags] [directory | postgres://...]\n"
                          "       quelt mcp [flags]\n"
                          "\n"
                          "Run `quelt` in a directory to open the app with that directory as the "
                          "SQL file workspace.\n"
                          "Connection input follows psql: -h -p -U -d flags, PG* environment "
                          "variables and ~/.pgpass.\n"
                          "Note: -h is the database host; use -help for this text.\n"
                          "\n"
                          "Flags:\n"))
        << r.out;
    for (std::string want : {
             "  -host string\n    \taddress to bind the local server to (default \"127.0.0.1\")\n",
             "  -port int\n    \tport to bind the local server to (0 picks a free port) (default "
             "7433)\n",
             "  -no-open\n    \tdo not open anything automatically\n",
             "  -app\n    \tforce a minimal app window even if the native desktop app is "
             "installed\n",
             "  -browser\n    \topen a normal browser tab instead of an app window\n",
             "  -port-fallback\n    \tfall back to a random free port when the requested port is "
             "taken\n",
             "  -version\n    \tprint version and exit\n",
             "  -dir string\n    \tworkspace directory to browse SQL files from (defaults to the "
             "current "
             "directory, or the positional argument)\n",
             "  -watch-stdin\n    \texit when stdin closes (used by the desktop shell to tie the "
             "server "
             "lifetime to the window)\n",
             "  -h string\n    \tdatabase host to connect to, like psql -h\n",
             "  -p string\n    \tdatabase port, like psql -p\n",
             "  -U string\n    \tdatabase user, like psql -U\n",
             "  -d string\n    \tdatabase name, postgres:// URI or key=value conninfo, like psql "
             "-d\n",
         })
      EXPECT_NE(r.out.find(want), std::string::npos) << want;
  }
}

TEST(CLI, BadFlagsExitTwoWithUsage) {
  Sandbox sb;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port=99999999999"}, "invalid value \"99999999999\" for flag -port: value out of range"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-h"}, "flag needs an argument: -h"},  // -h is the database host, not help
      {{"-no-open=maybe"}, "invalid boolean value \"maybe\" for flag -no-open: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    auto r = sb.Run(c.args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.message + "\nUsage: quelt [flags]")) << r.err;
  }
}

TEST(CLI, ConnectionErrorsAreFatal) {
  Sandbox sb;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-p", "abc"}, "quelt: connection: invalid port \"abc\"\n"},
      {{"-d", "host=h dbname"},
       "quelt: connection: conninfo: expected key=value near \"dbname\"\n"},
      {{"-d", "password='x"}, "quelt: connection: conninfo: unterminated quoted value\n"},
      {{"postgres://h:70000/db"}, "quelt: connection: invalid port \"70000\"\n"},
  };
  for (const auto& c : cases) {
    auto r = sb.Run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST(CLI, FatalNeverEchoesAPassword) {
  Sandbox sb;
  const std::string pw = "Sup3rSecretPw";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  } cases[] = {
      {{"-d", "postgres://alice:" + pw + "@db:notaport/app"}, {}},
      {{"postgresql://alice:" + pw + "@db@x/app"}, {}},
      {{"-d", "user=alice password=" + pw + " " + pw + " host=db"}, {}},
      {{"-d", "user=alice password " + pw}, {}},
      {{"-p", pw}, {{"PGPASSWORD", pw}}},  // a password typed into the wrong flag
  };
  for (const auto& c : cases) {
    for (const auto& [k, v] : c.env) sb.SetEnv(k, v);
    auto r = sb.Run(c.args);
    for (const auto& [k, v] : c.env) sb.UnsetEnv(k);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(r.err.starts_with("quelt: connection: ")) << r.err;
    EXPECT_EQ(r.err.find(pw), std::string::npos) << r.err;
  }
}

TEST(CLI, McpOnlyAsTheFirstArgument) {
  Sandbox sb;
  // The MCP server reads requests from standard input, which is empty here:
  // it ends at once, having written nothing.
  auto r = sb.Run({"mcp", "-read-only"}, /*privateCopy=*/true);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");

  // Here "mcp" is a workspace directory: start-up runs to the server step.
  WriteText(sb / "mcp/.keep", "");
  sb.FakeProgram("quelt-desktop");
  r = sb.Serve({"-no-open", "mcp"});
  ExpectServedAndShutDown(r);
  EXPECT_FALSE(sb.Ran("quelt-desktop", std::chrono::milliseconds(300)));
}

// Start-up removes what crashed saves left in the global and the
// workspace .quelt folders, and nothing else.
TEST(CLI, StartSweepsStaleTemporaries) {
  Sandbox sb;
  std::string global = sb / "app/.quelt", local = sb / "ws/.quelt";
  struct Case {
    std::string path;
    bool old;
    bool removed;
  } cases[] = {
      {global + "/settings.json.tmp.0123456789ab", true, true},
      {global + "/vault.json.tmp.fedcba987654", true, true},
      {local + "/settings.json.tmp.00aa11bb22cc", true, true},
      {global + "/connections.json.tmp.0123456789ab", false, false},
      {global + "/notes.txt", true, false},
      {local + "/settings.json.tmp.backup", true, false},
  };
  for (const auto& c : cases) {
    WriteText(c.path, "{}");
    if (!c.old) continue;
    struct timespec t[2] = {{::time(nullptr) - 600, 0}, {::time(nullptr) - 600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, c.path.c_str(), t, 0), 0) << c.path;
  }
  sb.Binary(true);
  auto r = sb.Serve({"-no-open", sb / "ws"});
  ExpectServedAndShutDown(r);
  for (const auto& c : cases) EXPECT_EQ(::access(c.path.c_str(), F_OK) != 0, c.removed) << c.path;
}

}  // namespace
}  // namespace quelt::clitest
