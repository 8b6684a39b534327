// The quelt binary's command line: exit statuses, usage, version, the mcp
// dispatch and fatal texts.
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <set>
#include <sstream>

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

// One flag of the usage's list as the parser prints it: "  -name" with the
// word for its value's kind, then a line of a tab and the description.
struct UsageFlag {
  std::string name, kind, text;
};

// The flag list below the usage's "Flags:" line; a line that fits no entry
// fails the test.
std::vector<UsageFlag> UsageFlags(const std::string& usage) {
  std::vector<UsageFlag> flags;
  auto at = usage.find("\nFlags:\n");
  EXPECT_NE(at, std::string::npos) << usage;
  if (at == std::string::npos) return flags;
  std::istringstream in(usage.substr(at + 8));
  std::string head, text;
  while (std::getline(in, head)) {
    EXPECT_TRUE(head.starts_with("  -")) << head;
    EXPECT_TRUE(std::getline(in, text) && text.starts_with("    \t")) << head << " has no description";
    if (!head.starts_with("  -") || !text.starts_with("    \t")) return flags;
    UsageFlag f;
    std::istringstream words(head.substr(3));
    words >> f.name >> f.kind;
    f.text = text.substr(5);
    flags.push_back(f);
  }
  return flags;
}

// The flags the README's flag table names (each entry's "-name"), the
// built-in -help aside.
std::set<std::string> ReadmeFlags() {
  std::set<std::string> names;
  std::istringstream in(ReadText(std::string(QUELT_SOURCE_DIR) + "/README.md"));
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("| `-")) continue;
    std::string first = line.substr(2, line.find(" |", 2) - 2);
    for (size_t i = first.find("`-"); i != std::string::npos; i = first.find("`-", i + 1)) {
      size_t from = i + 2, to = first.find_first_of(" `", from);
      if (std::string name = first.substr(from, to - from); name != "help") names.insert(name);
    }
  }
  return names;
}

TEST(CLI, HelpPrintsUsageWithStatusZero) {
  Sandbox sb;
  auto help = sb.Run({"-help"});
  for (std::string flag : {"-help", "--help"}) {
    auto r = sb.Run({flag});
    EXPECT_EQ(r.status, 0) << flag;
    // Asked for, the usage is the answer: standard output ("quelt --help | less").
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, help.out) << flag;
  }
  // The usage's opening lines are fixed wording, the usage line first.
  EXPECT_TRUE(
      help.out.starts_with("Usage: quelt [flags] [directory | postgres://...]\n"
                           "       quelt mcp [flags]\n"
                           "\n"
                           "Run `quelt` in a directory to open the app with that directory as the "
                           "SQL file workspace.\n"
                           "Connection input follows psql: -h -p -U -d flags, PG* environment "
                           "variables and ~/.pgpass.\n"
                           "Note: -h is the database host; use -help for this text.\n"
                           "\n"
                           "Flags:\n"))
      << help.out;

  // Below them the parser lists every flag it accepts, so the list is the
  // command line: it names each flag the README documents, and no other.
  auto listed = UsageFlags(help.out);
  std::set<std::string> names;
  for (const auto& f : listed) EXPECT_TRUE(names.insert(f.name).second) << f.name << " twice";
  EXPECT_EQ(names, ReadmeFlags());

  // Each flag's description is fixed wording too, as is the order of the
  // list; a default shows when it is not empty, off or zero.
  const UsageFlag want[] = {
      {"host", "string", "address to bind the local server to (default \"127.0.0.1\")"},
      {"port", "int", "port to bind the local server to (0 picks a free port) (default 7433)"},
      {"no-open", "", "do not open anything automatically"},
      {"app", "", "force a minimal app window even if the native desktop app is installed"},
      {"browser", "", "open a normal browser tab instead of an app window"},
      {"port-fallback", "", "fall back to a random free port when the requested port is taken"},
      {"version", "", "print version and exit"},
      {"dir", "string",
       "workspace directory to browse SQL files from (defaults to the current directory, or the "
       "positional argument)"},
      {"watch-stdin", "",
       "exit when stdin closes (used by the desktop shell to tie the server lifetime to the "
       "window)"},
      {"h", "string", "database host to connect to, like psql -h"},
      {"p", "string", "database port, like psql -p"},
      {"U", "string", "database user, like psql -U"},
      {"d", "string", "database name, postgres:// URI or key=value conninfo, like psql -d"},
  };
  ASSERT_EQ(listed.size(), std::size(want));
  for (size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i].name, want[i].name) << i;
    EXPECT_EQ(listed[i].kind, want[i].kind) << want[i].name;
    EXPECT_EQ(listed[i].text, want[i].text) << want[i].name;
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
