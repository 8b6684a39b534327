// Workspaces built to hurt the scan: files that block when read, YAML that
// expands to millions of nodes, files with far more candidates than the cap,
// invalid UTF-8 and quadratic search patterns. The scan must finish fast,
// with bounded work, and still report what the ordinary files declare.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.h"

namespace quelt::discover {
namespace {

using testing::IDs;
using testing::Workspace;

// Runs Scan on another thread; a scan that blocks ends the test program,
// since a thread stuck in read() cannot be taken back.
std::vector<Candidate> ScanWithin(const std::string& root, const std::vector<std::string>& dirs,
                                  std::chrono::seconds limit) {
  auto task = std::make_shared<std::packaged_task<std::vector<Candidate>()>>(
      [root, dirs] { return Scan(root, dirs, {}); });
  auto fut = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (fut.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "discovery scan of %s did not finish within %llds\n", root.c_str(),
                 static_cast<long long>(limit.count()));
    std::_Exit(1);
  }
  return fut.get();
}

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("PGPASSFILE");
    hadPgpass_ = old != nullptr;
    if (old) oldPgpass_ = old;
    ::setenv("PGPASSFILE", "/nonexistent/pgpass", 1);
  }
  void TearDown() override {
    if (hadPgpass_) ::setenv("PGPASSFILE", oldPgpass_.c_str(), 1);
    else ::unsetenv("PGPASSFILE");
  }
  bool hadPgpass_ = false;
  std::string oldPgpass_;
};

TEST_F(Hostile, FifosDevicesAndLinksAreNotRead) {
  Workspace ws;
  ASSERT_EQ(::mkfifo(ws.path(".env").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo(ws.path("settings.py").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/tty", ws.path(".env.local").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", ws.path("appsettings.json").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/stdin", ws.path("config.json").c_str()), 0);
  ASSERT_EQ(::symlink("/proc/self/fd/0", ws.path("docker-compose.yml").c_str()), 0);
  ASSERT_EQ(::symlink(".", ws.path("compose.yaml").c_str()), 0);  // a directory
  ws.Write("config/.env", "DATABASE_URL=postgres://u@h/real\n");
  ASSERT_EQ(::mkfifo(ws.path("config/database.yml").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo(ws.path("Api.csproj").c_str(), 0644), 0);

  auto got = ScanWithin(ws.root(), {"config"}, std::chrono::seconds(20));
  EXPECT_EQ(IDs(got), std::vector<std::string>{"disc:config/.env#DATABASE_URL"});
  // The signature stats the special files but opens none of them.
  EXPECT_FALSE(Signature(ws.root(), {"config"}).empty());

  std::string out = "untouched";
  EXPECT_FALSE(ReadCappedAbs(ws.path(".env"), out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(ReadCappedAbs("/dev/zero", out));
  EXPECT_FALSE(ReadCappedAbs(ws.root(), out));
}

TEST_F(Hostile, AliasBombsCostNoMoreThanTheBudget) {
  Workspace ws;
  // Every service aliases one environment of 2,000 connection strings.
  std::string compose = "x-env: &env\n";
  for (int k = 0; k < 2000; ++k) compose += "  V" + std::to_string(k) + ": postgres://u@h/d" + std::to_string(k) + "\n";
  compose += "services:\n";
  for (int s = 0; s < 2000; ++s) compose += "  s" + std::to_string(s) + ":\n    environment: *env\n";
  ws.Write("docker-compose.yml", compose);
  // The generic walk over nested aliases of database sections.
  std::string config = "l0: &l0\n";
  for (int k = 0; k < 50; ++k) config += "  k" + std::to_string(k) + ":\n    dsn: postgres://h/x" + std::to_string(k) + "\n";
  for (int lvl = 1; lvl < 4; ++lvl) {
    config += "l" + std::to_string(lvl) + ": &l" + std::to_string(lvl) + "\n";
    for (int k = 0; k < 50; ++k) config += "  k" + std::to_string(k) + ": *l" + std::to_string(lvl - 1) + "\n";
  }
  ws.Write("config/config.yml", config);
  // Rails environments merging one huge default.
  std::string rails = "default: &default\n  adapter: postgresql\n";
  for (int k = 0; k < 3000; ++k) rails += "  k" + std::to_string(k) + ": v\n";
  for (int e = 0; e < 3000; ++e) rails += "e" + std::to_string(e) + ":\n  <<: *default\n  database: d\n";
  ws.Write("config/database.yml", rails);
  ws.Write(".env", "DATABASE_URL=postgres://u@h/ok\n");

  auto got = ScanWithin(ws.root(), {"config"}, std::chrono::seconds(60));
  EXPECT_EQ(IDs(got), std::vector<std::string>{"disc:.env#DATABASE_URL"});
}

TEST_F(Hostile, HundredsOfCandidatesStopAtTheCap) {
  Workspace ws;
  // Within the YAML budget but far above the candidate cap.
  std::string config;
  for (int k = 0; k < 5000; ++k) {
    char name[16];
    std::snprintf(name, sizeof name, "k%04d", k);
    config += std::string(name) + ":\n  dsn: postgres://h/d" + std::to_string(k) + "\n";
  }
  ws.Write("config.yml", config);
  ws.Write(".env", "DATABASE_URL=postgres://u@h/first\n");
  auto got = ScanWithin(ws.root(), {}, std::chrono::seconds(60));
  ASSERT_EQ(got.size(), 64u);
  EXPECT_EQ(got[0].ID, "disc:.env#DATABASE_URL");
  EXPECT_EQ(got[1].ID, "disc:config.yml#k0000.dsn");
  EXPECT_EQ(got[63].ID, "disc:config.yml#k0062.dsn");
}

TEST_F(Hostile, InvalidUTF8IsReadAsBytes) {
  Workspace ws;
  ws.Write(".env", std::string("PGHOST=h\xff\xfe\nPGDATABASE=d\xc3\n\xff=1\nX=\x80postgres://h/x\n"));
  ws.Write("appsettings.json", "{\"ConnectionStrings\": {\"A\": \"Host=\xff\"}}");
  ws.Write("config.yml", "database:\n  host: \xe2\x28\xa1\n  name: \xf0\x90\n");
  auto got = ScanWithin(ws.root(), {}, std::chrono::seconds(20));
  ASSERT_EQ(IDs(got), (std::vector<std::string>{"disc:.env", "disc:config.yml#database"}));
  EXPECT_EQ(got[0].Conn.Host, "h\xff\xfe");
  EXPECT_EQ(got[0].Conn.Database, "d\xc3");
  EXPECT_EQ(got[1].Conn.Database, "\xf0\x90");
}

TEST_F(Hostile, QuadraticPatternsStayBounded) {
  Workspace ws;
  // Thousands of Laravel arrays that never close, each a walk to the end.
  std::string php = "<?php\n";
  while (php.size() < 250000) php += "'pgsql' => [ '";
  ws.Write("database.php", php);
  // A settings file of unclosed DATABASES dictionaries and alias lines.
  std::string py;
  while (py.size() < 250000) py += "DATABASES = {\n 'a': {\n";
  ws.Write("settings.py", py);
  // A knexfile of URL-looking text.
  std::string js;
  while (js.size() < 250000) js += "postgres://[";
  ws.Write("knexfile.js", js);
  // Bounded, this takes well under a second even with sanitizers; one
  // walk to the end of the file per array start takes tens of seconds.
  auto got = ScanWithin(ws.root(), {}, std::chrono::seconds(30));
  EXPECT_TRUE(got.empty());
}

}  // namespace
}  // namespace quelt::discover
