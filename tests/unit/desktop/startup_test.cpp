// Data directory choice, workspace path, the child's arguments and ready-line
// parsing, and the page grants.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/app_config.h"
#include "core/server_child.h"
#include "core/startup.h"
#include "support/support.h"

namespace quelt::desktop {
namespace {

using quelt::testing::TempDir;

bool Exists(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0;
}

TEST(DataDir, WritableExecutableDirUsesDotQueltAndLeavesNoProbe) {
  TempDir t;
  std::string dir = ResolveDataDirFrom(t / "quelt-desktop", std::string("/xdg"), std::string("/home/u"));
  EXPECT_EQ(dir, t / ".quelt");
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0077, 0u);
  EXPECT_FALSE(Exists(t / ".quelt/.probe"));
  // An existing one is used again.
  EXPECT_EQ(ResolveDataDirFrom(t / "quelt-desktop", std::nullopt, std::nullopt), t / ".quelt");
}

TEST(DataDir, FallbacksInOrder) {
  TempDir t;
  // ".quelt" as a regular file cannot be the candidate.
  quelt::testing::WriteText(t / ".quelt", "x");
  std::string exe = t / "quelt-desktop";
  struct Case {
    std::optional<std::string> xdg, home;
    std::string want;
  } cases[] = {
      {std::string("/x/cfg"), std::string("/home/u"), "/x/cfg/quelt"},
      {std::string("rel"), std::string("/home/u"), "rel/quelt"},  // relative kept as is
      {std::string(""), std::string("/home/u"), "/home/u/.config/quelt"},
      {std::nullopt, std::string(""), t / ".quelt"},
      {std::nullopt, std::nullopt, t / ".quelt"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveDataDirFrom(exe, c.xdg, c.home), c.want);
  EXPECT_EQ(ResolveDataDirFrom(std::nullopt, std::nullopt, std::nullopt), ".quelt");
}

TEST(DataDir, MacBundleDirectoryIsNeverTheFirstChoice) {
  TempDir t;
  std::string bundle = t / "Quelt.app/Contents/MacOS/sub";
  ASSERT_EQ(system(("mkdir -p '" + bundle + "'").c_str()), 0);
  EXPECT_EQ(ResolveDataDirFrom(bundle + "/quelt-desktop", std::string("/x"), std::nullopt), "/x/quelt");
  EXPECT_EQ(ResolveDataDirFrom(bundle + "/quelt-desktop", std::nullopt, std::nullopt), bundle + "/.quelt");
  EXPECT_FALSE(Exists(bundle + "/.quelt"));
}

TEST(DataDir, DirectoryThatRefusesTheProbeFallsBack) {
  TempDir t;
  // A ".probe" that is itself a directory cannot be written, even by root.
  ASSERT_EQ(system(("mkdir -p '" + (t / "app/.quelt/.probe") + "'").c_str()), 0);
  EXPECT_EQ(ResolveDataDirFrom(t / "app/quelt-desktop", std::string("/x"), std::nullopt), "/x/quelt");
  EXPECT_TRUE(Exists(t / "app/.quelt/.probe"));  // left as it was
}

TEST(WorkspacePath, Table) {
  struct Case {
    std::optional<std::string> ws, cwd;
    std::string want;
  } cases[] = {
      {std::string("/srv/app"), std::string("/home/u"), "/srv/app"},
      {std::string("app"), std::string("/home/u"), "/home/u/app"},
      {std::string("../app"), std::string("/home/u"), "/home/u/../app"},
      {std::string("/srv/app/"), std::string("/home/u"), "/srv/app/"},
      {std::string(""), std::string("/home/u"), "/home/u"},
      {std::nullopt, std::string("/home/u"), "/home/u"},
      {std::string("bad\xff"), std::string("/home/u"), "/home/u"},
      {std::string("app"), std::nullopt, "app"},
      {std::nullopt, std::nullopt, ""},
      {std::nullopt, std::string("/home/\xff"), "/home/\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(WorkspacePathFrom(c.ws, c.cwd), c.want);
}

TEST(ServerChild, Arguments) {
  std::vector<std::string> five = {"-no-open", "-port", "7433", "-port-fallback", "-watch-stdin"};
  EXPECT_EQ(ServerArguments(std::nullopt), five);
  EXPECT_EQ(ServerArguments(std::string("")), five);
  EXPECT_EQ(ServerArguments(std::string("p\xff")), five);
  auto seven = five;
  seven.push_back("-dir");
  seven.push_back("proj");
  EXPECT_EQ(ServerArguments(std::string("proj")), seven);
  EXPECT_EQ(ServerProgramPath(std::string("/opt/q/quelt-desktop")), "/opt/q/quelt");
  EXPECT_EQ(ServerProgramPath(std::nullopt), "");
}

TEST(ServerChild, ReadyLines) {
  struct Case {
    std::string line;
    std::optional<std::string> want;
  } cases[] = {
      {"Quelt v0.20.0 ready on http://127.0.0.1:7433\n", "http://127.0.0.1:7433/"},
      {"Quelt v0.20.0 ready on http://127.0.0.1:40111", "http://127.0.0.1:40111/"},
      {"  http://127.0.0.1:7433/app?x=1#f  \r\n", "http://127.0.0.1:7433/app?x=1#f"},
      {"http://127.0.0.1:7433 word", std::nullopt},
      {"see https://127.0.0.1:7433", std::nullopt},
      {"HTTP://127.0.0.1:7433", std::nullopt},
      {"no url here", std::nullopt},
      {"http://", std::nullopt},
      {"http://127.0.0.1:99999", std::nullopt},
      {"http://[::1]:7433", "http://[::1]:7433/"},
      {"http://127.0.0.1:80/", "http://127.0.0.1/"},
      {"bad \xff then http://127.0.0.1:1", "http://127.0.0.1:1/"},
      // the first "http://" counts: the rest of the line is not one URL
      {"http://a:1 http://127.0.0.1:2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(NavigationTarget(c.line), c.want) << c.line;
}

// The splash learns from the child's error output that it waits for the
// keyring (and keeps waiting), and why it stopped.
TEST(ServerChild, ErrorLines) {
  using K = ServerErrorLine::Kind;
  struct Case {
    std::string line;
    K kind;
    std::string text;
  } cases[] = {
      {"quelt: waiting for the desktop keyring (unlock or create it in the prompt)\u2026\n", K::KeyringWait,
       "waiting for the desktop keyring (unlock or create it in the prompt)\u2026"},
      {"quelt: config: create vault: secret service: the keyring that holds the vault key was not unlocked\n",
       K::Message, "config: create vault: secret service: the keyring that holds the vault key was not unlocked"},
      {"quelt: server: listen tcp 127.0.0.1:7433: address in use", K::Message,
       "server: listen tcp 127.0.0.1:7433: address in use"},
      {"quelt: warning: cannot tell which account a local connection comes from\n", K::Other, ""},
      {"(secret-tool:12): GLib-WARNING **: something\n", K::Other, ""},
      {"Quelt v0.20.0 ready on http://127.0.0.1:7433\n", K::Other, ""},
      {"quelt: bad \xff byte", K::Message, "bad \uFFFD byte"},
  };
  for (const auto& c : cases) {
    auto r = ReadServerErrorLine(c.line);
    EXPECT_EQ(r.kind, c.kind) << c.line;
    EXPECT_EQ(r.text, c.text) << c.line;
  }
  EXPECT_EQ(SplashStateScript("ended", "a \"b\" </script>\n"),
            "window.__queltSplash && window.__queltSplash(\"ended\", \"a \\\"b\\\" </script>\\n\");");
}

TEST(PageGrants, Table) {
  const std::string cmds[] = {std::string(kCmdEmit), std::string(kCmdStartDragging),
                              std::string(kCmdToggleMaximize)};
  const char* allowed[] = {"http://127.0.0.1:7433/", "http://127.0.0.1:1/x?y#z", "http://localhost:9/",
                           "quelt-shell://app/index.html"};
  const char* refused[] = {"https://127.0.0.1:7433/", "https://localhost:1/", "http://[::1]:7433/",
                           "http://127.0.0.1.evil.example:80/", "http://localhost.evil:1/",
                           "http://127.0.0.1:1@evil.example/", "http://example.com:7433/",
                           "file:///tmp/x.html", "about:blank", "", "http://127.0.0.1/"};
  for (const auto& cmd : cmds) {
    for (auto* u : allowed) EXPECT_TRUE(PageMayCall("main", u, cmd)) << u << " " << cmd;
    for (auto* u : refused) EXPECT_FALSE(PageMayCall("main", u, cmd)) << u << " " << cmd;
    EXPECT_FALSE(PageMayCall("other", "http://127.0.0.1:7433/", cmd));
  }
  for (auto* cmd : {"plugin:dialog|open", "plugin:shell|spawn", "plugin:updater|check",
                    "plugin:window|close", "plugin:event|listen", "plugin:window|start_dragging "})
    EXPECT_FALSE(PageMayCall("main", "http://127.0.0.1:7433/", cmd)) << cmd;
}

}  // namespace
}  // namespace quelt::desktop
