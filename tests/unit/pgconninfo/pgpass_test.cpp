#include <gtest/gtest.h>

#include <cstdlib>

#include "pgconninfo/pgconninfo.h"
#include "support/support.h"

namespace quelt::pgconninfo {
namespace {

using quelt::testing::TempDir;
using quelt::testing::WriteText;

TEST(LookupPgpass, Matching) {
  TempDir dir;
  std::string file = dir / "pgpass";
  WriteText(file,
            "# comment line\n"
            "   # indented comment\n"
            "\n"
            "db1:5432:app:alice:first\r\n"
            "db1:5432:app:alice:shadowed\n"
            "db1:5432:shop:bob:pa:ss\n"       // unescaped ':' -> six fields, skipped
            "db1:5432:shop:bob:pa\\:ss\n"     // escaped ':' matches
            "db\\:2:*:*:carol:esc\\\\aped\n"  // escaped ':' in the host, '\\' -> '\'
            "*:6000:*:*:any-host\n"
            "db1:5432:*:dave:trailing\\\n"
            "short:line\n"
            "*:*:*:*:fallback\n",
            0600);
  struct Case {
    std::string host;
    int port;
    std::string db, user, want;
  } cases[] = {
      {"db1", 5432, "app", "alice", "first"},
      {"db1", 5432, "shop", "bob", "pa:ss"},
      {"db:2", 1, "x", "carol", "esc\\aped"},
      {"anything", 6000, "x", "y", "any-host"},
      {"db1", 5432, "x", "dave", "trailing\\"},
      {"DB1", 5432, "app", "alice", "fallback"},  // byte-exact comparison
      {"db1", 5433, "app", "alice", "fallback"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(LookupPgpass(file, c.host, c.port, c.db, c.user), c.want) << c.host << " " << c.user;
}

TEST(LookupPgpass, NoMatchIsEmpty) {
  TempDir dir;
  WriteText(dir / "pgpass", "h:5432:d:u:pw\n", 0600);
  EXPECT_EQ(LookupPgpass(dir / "pgpass", "h", 5432, "d", "other"), "");
}

TEST(LookupPgpass, FileModesAndKinds) {
  TempDir dir;
  const std::string line = "*:*:*:*:pw\n";
  struct Case {
    int mode;
    std::string want;
  } cases[] = {{0600, "pw"}, {0400, "pw"}, {0640, ""}, {0604, ""}, {0610, ""}, {0644, ""}};
  for (const auto& c : cases) {
    std::string f = dir / ("pgpass-" + std::to_string(c.mode));
    WriteText(f, line, c.mode);
    EXPECT_EQ(LookupPgpass(f, "h", 5432, "d", "u"), c.want) << std::oct << c.mode;
  }
  EXPECT_EQ(LookupPgpass(dir.path(), "h", 5432, "d", "u"), "") << "a directory";
  EXPECT_EQ(LookupPgpass(dir / "missing", "h", 5432, "d", "u"), "");
}

TEST(LookupPgpass, DefaultPathFromPGPASSFILE) {
  TempDir dir;
  WriteText(dir / "pgpass", "*:*:*:*:from-env\n", 0600);
  const char* old = std::getenv("PGPASSFILE");
  std::string saved = old ? old : "";
  ::setenv("PGPASSFILE", (dir / "pgpass").c_str(), 1);
  EXPECT_EQ(LookupPgpass("", "h", 5432, "d", "u"), "from-env");
  if (old)
    ::setenv("PGPASSFILE", saved.c_str(), 1);
  else
    ::unsetenv("PGPASSFILE");
}

}  // namespace
}  // namespace quelt::pgconninfo
