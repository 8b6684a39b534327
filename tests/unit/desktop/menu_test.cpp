// The menu table, the scripts the shell runs in the page, accelerators.
#include <gtest/gtest.h>

#include "core/menu_table.h"
#include "core/navigation.h"

namespace quelt::desktop {
namespace {

TEST(Menu, TableShape) {
  const auto& bar = MenuBar();
  std::vector<std::string> titles;
  for (const auto& m : bar) titles.push_back(m.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Quelt", "File", "Edit", "Selection", "View", "Window"}));
  std::string ids;
  int customs = 0, editors = 0;
  for (const auto& m : bar)
    for (const auto& e : m.entries) {
      if (e.kind != ItemKind::Custom) continue;
      ++customs;
      ids += e.id + " ";
      if (EditorCommand(e.id)) ++editors;
      if (!e.accelerator.empty()) { EXPECT_TRUE(ParseAccelerator(e.accelerator)) << e.accelerator; }
    }
  EXPECT_EQ(ids,
            "check-updates settings open-file new-project edit-undo edit-redo edit-find edit-replace "
            "edit-comment-line edit-block-comment sel-select-all sel-expand sel-shrink sel-copy-line-up "
            "sel-copy-line-down sel-move-line-up sel-move-line-down sel-duplicate sel-cursor-above "
            "sel-cursor-below sel-cursor-line-ends sel-next-occurrence sel-prev-occurrence "
            "sel-all-occurrences view-toggle-sidebar view-top-queries view-activity ");
  EXPECT_EQ(customs, 27);
  EXPECT_EQ(editors, 20);
  EXPECT_EQ(bar[0].entries[2].label, "Check for Updates\u2026");
  EXPECT_EQ(bar[0].entries[3].accelerator, "CmdOrCtrl+,");
}

TEST(Menu, ScriptsById) {
  struct Case {
    const char* id;
    MenuAction action;
    const char* script;
  } cases[] = {
      {"settings", MenuAction::PageScript, "window.__queltOpenSettings && window.__queltOpenSettings();"},
      {"view-toggle-sidebar", MenuAction::PageScript, "window.__queltToggleSidebar && window.__queltToggleSidebar();"},
      {"view-top-queries", MenuAction::PageScript, "window.__queltOpenTopQueries && window.__queltOpenTopQueries();"},
      {"view-activity", MenuAction::PageScript, "window.__queltOpenActivity && window.__queltOpenActivity();"},
      {"edit-undo", MenuAction::PageScript, "window.__queltEditCommand && window.__queltEditCommand('undo');"},
      {"sel-cursor-line-ends", MenuAction::PageScript,
       "window.__queltEditCommand && window.__queltEditCommand('cursorLineEnds');"},
      {"check-updates", MenuAction::CheckUpdates, ""},
      {"open-file", MenuAction::OpenFile, ""},
      {"new-project", MenuAction::NewProject, ""},
      {"Settings", MenuAction::None, ""},
      {"settings ", MenuAction::None, ""},
      {"", MenuAction::None, ""},
  };
  for (const auto& c : cases) {
    auto cmd = MenuCommandOf(c.id);
    EXPECT_EQ(cmd.action, c.action) << c.id;
    EXPECT_EQ(cmd.script, c.script) << c.id;
  }
}

TEST(Menu, OpenFileScriptCarriesTextUnchanged) {
  EXPECT_EQ(OpenFileScript("a.sql", "select 1"),
            "window.__queltOpenExternalFile && window.__queltOpenExternalFile(\"a.sql\", \"select 1\");");
  EXPECT_EQ(OpenFileScript("a\"b\\c\nd", "it's\n</script>\u2028"),
            "window.__queltOpenExternalFile && window.__queltOpenExternalFile("
            "\"a\\\"b\\\\c\\nd\", \"it's\\n</script>\\u2028\");");
  EXPECT_EQ(OpenFileScript("", ""), "window.__queltOpenExternalFile && window.__queltOpenExternalFile(\"\", \"\");");
  EXPECT_EQ(OpenFileScript("\xff", "\xfe"),
            "window.__queltOpenExternalFile && window.__queltOpenExternalFile(\"file\", \"\");");
}

TEST(Menu, InitScriptAndAccelerators) {
  std::string s = InitScript();
  EXPECT_EQ(s.rfind("window.__QUELT_VERSION__ = '0.20.0';", 0), 0u);
  for (const char* part : {"__queltCheckUpdates", "quelt-check-updates", "__queltStartDrag",
                           "plugin:window|start_dragging", "__queltToggleMaximize",
                           "plugin:window|internal_toggle_maximize", "messageHandlers.quelt"})
    EXPECT_NE(s.find(part), std::string::npos) << part;

  auto a = ParseAccelerator("CmdOrCtrl+Shift+O");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->ctrl && a->shift && !a->alt);
  EXPECT_EQ(a->key, "o");
  a = ParseAccelerator("Shift+Alt+Right");
  ASSERT_TRUE(a);
  EXPECT_TRUE(!a->ctrl && a->shift && a->alt);
  EXPECT_EQ(a->key, "Right");
  EXPECT_EQ(ParseAccelerator("CmdOrCtrl+,")->key, ",");
  EXPECT_FALSE(ParseAccelerator("Meta+X"));
  EXPECT_FALSE(ParseAccelerator("Ctrl+F12"));
}

}  // namespace
}  // namespace quelt::desktop

namespace quelt::desktop {
namespace {

TEST(Navigation, StaysOnShellAndServerPages) {
  std::vector<std::string> origins = {"http://127.0.0.1:7433"};
  struct Case {
    const char* uri;
    bool new_window, gesture;
    Navigation want;
  } cases[] = {
      {"quelt-shell://app/index.html", false, false, Navigation::Allow},
      {"about:blank", false, false, Navigation::Allow},
      {"http://127.0.0.1:7433/", false, false, Navigation::Allow},
      {"http://127.0.0.1:7433/api/x?y=1", false, false, Navigation::Allow},
      {"http://127.0.0.1:7434/", false, true, Navigation::OpenOutside},
      {"http://127.0.0.1:7434/", false, false, Navigation::Drop},
      {"http://localhost:7433/", false, true, Navigation::OpenOutside},
      {"https://example.com/docs", false, true, Navigation::OpenOutside},
      {"https://example.com/docs", true, true, Navigation::OpenOutside},
      {"http://127.0.0.1:7433/", true, true, Navigation::OpenOutside},
      {"https://example.com/", true, false, Navigation::Drop},
      {"mailto:a@b.example", false, true, Navigation::OpenOutside},
      {"file:///etc/passwd", false, true, Navigation::Drop},
      {"javascript:alert(1)", false, true, Navigation::Drop},
      {"-oProxyCommand=x", false, true, Navigation::Drop},
      {"http://127.0.0.1:7433@evil.example/", false, false, Navigation::Drop},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NavigationDecision(c.uri, origins, c.new_window, c.gesture), c.want) << c.uri;
  EXPECT_EQ(NavigationDecision("http://127.0.0.1:7433/", {}, false, false), Navigation::Drop);
}

// The splash comes up only while nothing is shown and nothing was asked for:
// a server page still waiting for the web process must not be replaced.
TEST(Navigation, SplashNeverReplacesAnAskedServerPage) {
  struct Case {
    const char* shown;
    bool serverAsked, want;
  } cases[] = {
      {nullptr, false, true},
      {"about:blank", false, true},
      {"about:blank", true, false},
      {nullptr, true, false},
      {"quelt-shell://app/index.html", false, false},
      {"http://127.0.0.1:7433/", true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SplashDue(c.shown, c.serverAsked), c.want) << (c.shown ? c.shown : "(none)") << " " << c.serverAsked;
  EXPECT_TRUE(ShowsPlaceholder("about:blank"));
  EXPECT_FALSE(ShowsPlaceholder("http://127.0.0.1:7433/"));
}

TEST(Navigation, OpenFileName) {
  EXPECT_EQ(OpenFileNameOf("/home/u/a.sql"), "a.sql");
  EXPECT_EQ(OpenFileNameOf("/home/u/\xff.sql"), "\xef\xbf\xbd.sql");
  EXPECT_EQ(OpenFileNameOf("/home/u/.."), "");
  EXPECT_EQ(OpenFileNameOf("/"), "");
  EXPECT_EQ(OpenFileNameOf("b.sql"), "b.sql");
}

}  // namespace
}  // namespace quelt::desktop
