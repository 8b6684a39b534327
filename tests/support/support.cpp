#include "support/support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <sys/stat.h>

namespace quelt::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/quelt-test.XXXXXX";
  char* p = ::mkdtemp(tmpl.data());
  if (!p) std::abort();
  path_ = p;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void WriteText(const std::string& path, const std::string& text, int mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  f.close();
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string Nest(std::string_view head, std::string_view unit, size_t n, std::string_view middle,
                 std::string_view close) {
  std::string out(head);
  for (size_t i = 0; i < n; i++) out += unit;
  out += middle;
  for (size_t i = 0; i < n; i++) out += close;
  return out;
}

static std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool HavePg() { return !Env("QUELT_TEST_PGPORT").empty(); }

config::Connection TestPg() {
  config::Connection c;
  c.ID = "test";
  c.Name = "test";
  c.Host = Env("QUELT_TEST_PGHOST").empty() ? "127.0.0.1" : Env("QUELT_TEST_PGHOST");
  c.Port = std::atoi(Env("QUELT_TEST_PGPORT").c_str());
  c.User = Env("QUELT_TEST_PGUSER").empty() ? "postgres" : Env("QUELT_TEST_PGUSER");
  c.Database = Env("QUELT_TEST_PGDATABASE").empty() ? "postgres" : Env("QUELT_TEST_PGDATABASE");
  c.SSLMode = "disable";
  return c;
}

}  // namespace quelt::testing
