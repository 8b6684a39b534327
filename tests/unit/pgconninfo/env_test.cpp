#include <gtest/gtest.h>

#include <map>

// Expected rows list only the fields that matter to each case.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "pgconninfo/pgconninfo.h"

namespace quelt::pgconninfo {
namespace {

using Env = std::map<std::string, std::string>;

Getenv FakeEnv(Env env) {
  return [env = std::move(env)](const std::string& name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
}

struct Flags {
  std::string h, p, U, d;
};

// The precedence, highest first: -h -p -U, the content of -d, the PG*
// variables, the defaults.
TEST(FromCLIAndEnv, PrecedenceTable) {
  const std::string me = OSUser(FakeEnv({}));
  struct Case {
    const char* name;
    Flags flags;
    Env env;
    bool fromCLI, made;
    std::string host;
    int port;
    std::string db, user, password, sslmode;
  } cases[] = {
      {"nothing", {}, {}, false, false},
      {"PGPORT alone makes none", {}, {{"PGPORT", "6000"}}, false, false},
      {"SSL variables alone make none",
       {},
       {{"PGSSLMODE", "require"}, {"PGSSLCERT", "/c"}},
       false,
       false},
      {"PGUSER only", {}, {{"PGUSER", "ann"}}, false, true, "localhost", 5432, "ann", "ann"},
      {"PGPASSWORD only", {}, {{"PGPASSWORD", "pw"}}, false, true, "localhost", 5432, me, me, "pw"},
      {"PGHOST with PGPORT",
       {},
       {{"PGHOST", "db"}, {"PGPORT", "6000"}, {"PGSSLMODE", "require"}},
       false,
       true,
       "db",
       6000,
       me,
       me,
       "",
       "require"},
      {"flags over variables",
       {"fh", "7000", "fu", "fd"},
       {{"PGHOST", "eh"}, {"PGPORT", "6000"}, {"PGUSER", "eu"}, {"PGDATABASE", "ed"}},
       true,
       true,
       "fh",
       7000,
       "fd",
       "fu"},
      {"conninfo -d with -h",
       {"fh", "", "", "sslmode=require dbname=shop host=ignored"},
       {{"PGHOST", "eh"}},
       true,
       true,
       "fh",
       5432,
       "shop",
       me,
       "",
       "require"},
      {"URI -d over variables, flags over URI",
       {"", "", "fu", "postgres://uu:up@uh:5555/ud?sslmode=disable"},
       {{"PGUSER", "eu"}, {"PGPASSWORD", "ep"}, {"PGSSLMODE", "require"}},
       true,
       true,
       "uh",
       5555,
       "ud",
       "fu",
       "up",
       "disable"},
      {"plain -d is a database name",
       {"", "", "", "just-a-name"},
       {},
       true,
       true,
       "localhost",
       5432,
       "just-a-name",
       me},
      {"-d without a user makes the user the default",
       {"", "", "bob", ""},
       {},
       true,
       true,
       "localhost",
       5432,
       "bob",
       "bob"},
      {"URI with an empty port suppresses the default",
       {"", "", "", "postgres://h:/db"},
       {},
       true,
       true,
       "h",
       0,
       "db",
       me},
      {"an empty -d key counts as present",
       {"", "", "", "dbname=x host="},
       {{"PGHOST", "eh"}},
       true,
       true,
       "",
       5432,
       "x",
       me},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = FromCLIAndEnv(c.flags.h, c.flags.p, c.flags.U, c.flags.d, FakeEnv(c.env));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->fromCLI, c.fromCLI);
    EXPECT_EQ(got->made, c.made);
    if (!c.made) continue;
    EXPECT_EQ(got->conn.Host, c.host);
    EXPECT_EQ(got->conn.Port, c.port);
    EXPECT_EQ(got->conn.Database, c.db);
    EXPECT_EQ(got->conn.User, c.user);
    EXPECT_EQ(got->conn.Password, c.password);
    EXPECT_EQ(got->conn.SSLMode, c.sslmode);
  }
}

TEST(FromCLIAndEnv, Errors) {
  struct Case {
    Flags flags;
    Env env;
    std::string err;
  } cases[] = {
      {{"", "abc", "", ""}, {}, "invalid port \"abc\""},
      {{"", "", "", ""}, {{"PGHOST", "h"}, {"PGPORT", "99999"}}, "invalid port \"99999\""},
      {{"", "", "", "host=h dbname"}, {}, "conninfo: expected key=value near \"dbname\""},
      {{"", "", "", "postgres://u:pw@h:x/db"}, {}, "invalid connection URI: "},
  };
  for (const auto& c : cases) {
    auto got = FromCLIAndEnv(c.flags.h, c.flags.p, c.flags.U, c.flags.d, FakeEnv(c.env));
    ASSERT_FALSE(got) << c.err;
    EXPECT_TRUE(got.error().Message().starts_with(c.err)) << got.error().Message();
  }
}

TEST(OSUser, NeverEmpty) {
  EXPECT_FALSE(OSUser(FakeEnv({})).empty());
  EXPECT_EQ(OSUser(nullptr), OSUser(FakeEnv({{"USER", "someone-else"}})))
      << "the account name comes before USER";
}

}  // namespace
}  // namespace quelt::pgconninfo
