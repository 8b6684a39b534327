// Helpers shared by the tests: temporary directories and the PostgreSQL
// cluster that ./scripts/test starts.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "config/connection.h"

namespace quelt::testing {

// A fresh directory under TMPDIR, removed when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteText(const std::string& path, const std::string& text, int mode = 0644);

// head, unit n times, middle, close n times: a text nested n deep.
std::string Nest(std::string_view head, std::string_view unit, size_t n, std::string_view middle = "",
                 std::string_view close = "");
std::string ReadText(const std::string& path);

// The test cluster's connection (QUELT_TEST_PGHOST, _PGPORT, _PGUSER,
// _PGDATABASE). Tests that need it call RequirePg() first, which skips the
// test when the variables are unset (scripts/test always sets them).
bool HavePg();
config::Connection TestPg();
#define QUELT_REQUIRE_PG() \
  do { if (!::quelt::testing::HavePg()) GTEST_SKIP() << "no test cluster (run ./scripts/test)"; } while (0)

}  // namespace quelt::testing
