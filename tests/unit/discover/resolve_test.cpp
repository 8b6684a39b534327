// The variable and placeholder resolvers as tables.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "discover/resolve.h"
#include "helpers.h"

namespace quelt::discover {
namespace {

using testing::MapLookup;

// Folds the warnings into the text, each in square brackets and in order, so that one string
// comparison checks both. An unset ${DB} with one warning shows as "${DB} [${DB} is not set]".
std::string Show(const Resolved& r) {
  std::string s = r.text;
  for (const auto& w : r.warnings) s += " [" + w + "]";
  return s;
}

// DB, NOPE, PORT, X and A are left out on purpose of the tables below. MapLookup gives an empty
// string for a missing name, so a resolver cannot tell EMPTY from an unset variable. Adding a name
// here can change the expected rows.
const Lookup kVars = MapLookup({{"HOME", "/home/me"}, {"H", "db"}, {"DB_HOST", "dbhost"}, {"EMPTY", ""}});

TEST(ResolveShellVars, Table) {
  struct Case {
    std::string in, want;
  };
  // A default replaces an empty variable as well as a missing one, and an empty default is
  // accepted without a warning. Without a default the reference stays in the text and is warned
  // about. The nested row gives back ${B} with no warning, so a default is not itself resolved.
  const std::vector<Case> cases = {
      {"plain $HOME", "plain $HOME"},
      {"${HOME}/app", "/home/me/app"},
      {"${DB:-app}", "app"},
      {"${DB:app}", "app"},
      {"${DB:-}", ""},
      {"${EMPTY:-x}", "x"},
      {"${DB}", "${DB} [${DB} is not set]"},
      {"${1X} ${A-B} ${}", "${1X} ${A-B} ${}"},
      {"a ${HOME} ${open", "a /home/me ${open"},
      {"${A:-${B}}", "${B}"},
      {"${H:-x}:${NOPE}:${H}", "db:${NOPE}:db [${NOPE} is not set]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Show(ResolveShellVars(c.in, kVars)), c.want) << c.in;
}

TEST(ResolveLocalEnv, Table) {
  struct Case {
    std::string in, want;
  };
  // This resolver returns bare text with no warnings: an unset name without a default becomes
  // empty, where ResolveShellVars would keep the reference. Plain ${HOME} is left for others, and
  // a malformed or unclosed reference stays as written.
  const std::vector<Case> cases = {
      {"${localEnv:HOME:/tmp}", "/home/me"},
      {"${localEnv:NOPE:/tmp}/x", "/tmp/x"},
      {"${localEnv:NOPE}", ""},
      {"${localEnv:1X}", "${localEnv:1X}"},
      {"${localEnv:H", "${localEnv:H"},
      {"${HOME} ${localEnv:H}", "${HOME} db"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveLocalEnv(c.in, kVars), c.want) << c.in;
}

TEST(ResolvePlaceholders, Table) {
  struct Case {
    std::string in, want;
  };
  // With the exclamation mark an unset name becomes empty and is warned about, unless a default
  // follows, even an empty one. Without it an unset name stays as written and silent, and {H:x} is
  // no placeholder although H is set.
  const std::vector<Case> cases = {
      {"Host={!NOPE}", "Host= [{!NOPE} is not set]"},
      {"Host={!NOPE:localhost}", "Host=localhost"},
      {"Host={!NOPE:}", "Host="},
      {"Host={NOPE}", "Host={NOPE}"},
      {"Host={H};Db={!H}", "Host=db;Db=db"},
      {"{H:x} {!} {1X} {", "{H:x} {!} {1X} {"},
  };
  for (const auto& c : cases) EXPECT_EQ(Show(ResolvePlaceholders(c.in, kVars)), c.want) << c.in;
}

TEST(ResolveERB, Table) {
  struct Case {
    std::string in, want;
  };
  // An empty default counts as none here: the tag for X is kept and warned about, unlike ${DB:-}
  // in the shell table.
  const std::vector<Case> cases = {
      {"<%= ENV['DB_HOST'] %>", "dbhost"},
      {"<%= ENV[\"NOPE\"] %>", "<%= ENV[\"NOPE\"] %> [ENV[NOPE] is not set]"},
      // A block default must be quoted; otherwise the tag is no match at all.
      {"<%= ENV.fetch('PORT') { 5432 } %>", "<%= ENV.fetch('PORT') { 5432 } %>"},
      {"<%= ENV.fetch(\"PORT\") { \"5432\" } %>", "5432"},
      {"<%= ENV.fetch('PORT', '5433') %>", "5433"},
      {"<%= ENV.fetch(\"X\", \"\") %>", "<%= ENV.fetch(\"X\", \"\") %> [ENV[X] is not set]"},
      {"<%=ENV.fetch('DB_HOST', 'x')%>:<%= ENV['H'] %>", "dbhost:db"},
      {"<% ENV['H'] %> no output tag", "<% ENV['H'] %> no output tag"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(Show(ResolveERB(c.in, kVars)), c.want) << c.in;
}

TEST(PythonEnvValue, Table) {
  struct Case {
    std::string in;
    bool isEnv;
    std::string value, warning;
  };
  // The call must be the whole value apart from outer spaces, so a trailing "or 'x'" makes isEnv
  // false. A set variable wins over the default, and an empty default still warns.
  const std::vector<Case> cases = {
      {"os.environ.get('DB_NAME', 'app')", true, "app", ""},
      {"config('DB_NAME', default='app')", true, "app", ""},
      {"env(\"DB_NAME\", 'app')", true, "app", ""},
      {"os.environ['DB_NAME']", true, "", "DB_NAME is not set"},
      {"  os.getenv(\"DB_HOST\")  ", true, "dbhost", ""},
      {"os.environ.get('DB_HOST', 'fallback')", true, "dbhost", ""},
      {"os.environ.get('NOPE', '')", true, "", "NOPE is not set"},
      {"'plain'", false, "", ""},
      {"os.environ.get('A') or 'x'", false, "", ""},
  };
  for (const auto& c : cases) {
    PyEnv e = PythonEnvValue(c.in, kVars);
    EXPECT_EQ(e.isEnv, c.isEnv) << c.in;
    EXPECT_EQ(e.value, c.value) << c.in;
    EXPECT_EQ(e.warning, c.warning) << c.in;
  }
}

TEST(EnvCallName, Table) {
  // Only a double-quoted argument counts. The function takes no lookup, so it yields the name
  // alone, and an empty string means no such call.
  EXPECT_EQ(EnvCallName("env(\"DATABASE_URL\")"), "DATABASE_URL");
  EXPECT_EQ(EnvCallName(" env( \"X_1\" ) "), "X_1");
  EXPECT_EQ(EnvCallName("env('DATABASE_URL')"), "");
  EXPECT_EQ(EnvCallName("env(DATABASE_URL)"), "");
  EXPECT_EQ(EnvCallName("\"postgres://h/db\""), "");
}

TEST(LookupVar, EnvChainFirstThenCaller) {
  ScanCtx ctx;
  ctx.lookup = MapLookup({{"DB_HOST", "prod"}, {"ONLY", "caller"}});
  ctx.envChain = {{"DB_HOST", "db"}, {"EMPTY", ""}};
  EXPECT_EQ(ctx.LookupVar("DB_HOST"), "db");
  EXPECT_EQ(ctx.LookupVar("ONLY"), "caller");
  // An empty chain entry counts as unset, so the caller's value shows through again.
  ctx.envChain["DB_HOST"] = "";
  EXPECT_EQ(ctx.LookupVar("DB_HOST"), "prod");
  EXPECT_EQ(ctx.LookupVar("NOPE"), "");
}

}  // namespace
}  // namespace quelt::discover
