// What a new terminal gets besides its size: the shell, the environment and
// an identifier.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "term/term.h"

namespace quelt::term {
namespace {

// The order is the setting, then $SHELL, then the first of /bin/bash and /bin/sh that exists, and
// /bin/sh when neither does.
TEST(ResolveShell, ChoiceTable) {
  struct Case {
    std::string setting, envShell;
    // Stands in for the file system through the predicate below, so the result does not depend on
    // which shells the machine has.
    std::set<std::string> existing;
    std::string want;
  };
  const Case cases[] = {
      {"/usr/bin/fish", "/bin/zsh", {"/bin/bash", "/bin/sh"}, "/usr/bin/fish"},
      {"zsh", "", {}, "zsh"},  // unchanged, unchecked
      {"/no/such/shell", "", {"/bin/bash"}, "/no/such/shell"},
      {"", "/bin/zsh", {"/bin/bash"}, "/bin/zsh"},  // $SHELL unchecked
      {"", "", {"/bin/bash", "/bin/sh"}, "/bin/bash"},
      {"", "", {"/bin/sh"}, "/bin/sh"},
      {"", "", {}, "/bin/sh"},
  };
  for (const auto& c : cases) {
    auto got = ResolveShellFrom(c.setting, c.envShell,
                                [&](const std::string& p) { return c.existing.count(p) > 0; });
    EXPECT_EQ(got.name, c.want) << "setting " << c.setting << ", SHELL " << c.envShell;
    // The shell is started without arguments, whichever rule picked it.
    EXPECT_TRUE(got.args.empty());
  }
}

TEST(BuildEnv, DropsTerminalSizeAndTypeAndAppendsOurs) {
  // Names are compared whole and with case: TERM goes, while TERM_PROGRAM, TERMINFO and term stay,
  // as does COLUMNSX next to COLUMNS. Four of the eleven entries are dropped.
  std::vector<std::string> in = {"PATH=/usr/bin",      "TERM=screen", "COLORTERM=24bit",
                                 "LINES=40",           "COLUMNS=120", "TERM_PROGRAM=vscode",
                                 "PGHOST=db",          "TERMINFO=/x", "term=lower",
                                 "QUELT_WORKSPACE=/w", "COLUMNSX=1"};
  // The seven kept entries hold their order, and the two new ones come last, making nine.
  std::vector<std::string> want = {"PATH=/usr/bin", "TERM_PROGRAM=vscode", "PGHOST=db",
                                   "TERMINFO=/x",   "term=lower",          "QUELT_WORKSPACE=/w",
                                   "COLUMNSX=1",    "TERM=xterm-256color", "COLORTERM=truecolor"};
  EXPECT_EQ(BuildEnvFrom(in), want);
}

TEST(BuildEnv, TakesTheProcessEnvironment) {
  ::setenv("QUELT_TERM_UNIT_PROBE", "x y", 1);
  // Must be read while the probe is set; the strings are the test's own and outlast the unsetenv.
  auto env = BuildEnv();
  ::unsetenv("QUELT_TERM_UNIT_PROBE");
  EXPECT_NE(std::find(env.begin(), env.end(), "QUELT_TERM_UNIT_PROBE=x y"), env.end());
  // Stops the test here on a shorter list, where size() - 2 would wrap around to a huge index.
  ASSERT_GE(env.size(), 2u);
  EXPECT_EQ(env[env.size() - 2], "TERM=xterm-256color");
  EXPECT_EQ(env.back(), "COLORTERM=truecolor");
}

TEST(NewTermID, ThirtyTwoHexAndFresh) {
  std::regex re("^[0-9a-f]{32}$");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string id = NewTermID();
    EXPECT_TRUE(std::regex_match(id, re)) << id;
    // insert reports false for an identifier already in the set, so one repeat among the 50 fails
    // the test.
    EXPECT_TRUE(seen.insert(id).second);
  }
}

}  // namespace
}  // namespace quelt::term
