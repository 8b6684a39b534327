// bench_dump: how the native plain-SQL export compares with pg_dump's plain
// format on a database holding one table of 1,000,000 rows (integers, text,
// numeric, timestamps, some NULLs).
//
// It creates a scratch database on the cluster named by QUELT_TEST_PGHOST,
// _PGPORT, _PGUSER (default 127.0.0.1:55432, postgres), dumps it once with
// each tool into a scratch directory, prints both times, the output sizes,
// the ratio and the peak memory of this process and of pg_dump, then drops
// the database.
//
// Usage: bench_dump [rows]
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <libpq-fe.h>

#include "../common/pg.h"
#include "base/context.h"
#include "base/files.h"
#include "db/session/engine.h"
#include "db/dump/export.h"
#include "db/dump/tools.h"

namespace {

using Clock = std::chrono::steady_clock;

using quelt::bench::Env;
bool Exec(const quelt::config::Connection& c, const std::string& sql) { return quelt::bench::Exec("bench_dump", c, sql); }

long long FileSize(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
  quelt::config::Connection admin;
  admin.ID = "bench";
  admin.Host = Env("QUELT_TEST_PGHOST", "127.0.0.1");
  admin.Port = std::atoi(Env("QUELT_TEST_PGPORT", "55432").c_str());
  admin.User = Env("QUELT_TEST_PGUSER", "postgres");
  admin.Database = Env("QUELT_TEST_PGDATABASE", "postgres");
  admin.SSLMode = "disable";

  auto tools = quelt::db::DetectTools();
  if (tools.pgDump.empty()) {
    std::fprintf(stderr, "bench_dump: pg_dump not found\n");
    return 1;
  }
  quelt::config::Connection db = admin;
  db.Database = fmt::format("qexp_bench_{}", ::getpid());
  if (!Exec(admin, fmt::format("create database {}", db.Database))) return 1;
  int rc = 0;
  std::string dir = fmt::format("{}/quelt-bench-dump-{}", Env("TMPDIR", "/tmp"), ::getpid());
  std::filesystem::create_directories(dir);
  if (!Exec(db, fmt::format("create table items (id bigint primary key, name text, price numeric(12,2),"
                            " created timestamptz, note text);"
                            " insert into items select g, 'item ' || g, (g % 10000) / 7.0,"
                            " timestamptz '2024-01-01' + g * interval '1 second',"
                            " case when g % 5 = 0 then null else md5(g::text) end"
                            " from generate_series(1, {}) g",
                            rows)) ||
      !Exec(db, "vacuum analyze items")) {
    rc = 1;
  } else {
    quelt::db::Engine engine;
    std::string native = dir + "/native.sql", tool = dir + "/pg_dump.sql";

    auto t0 = Clock::now();
    auto st = quelt::db::NativeExport(engine, quelt::base::Context(), native, "plain", false, false, db);
    auto t1 = Clock::now();
    if (!st) {
      std::fprintf(stderr, "bench_dump: native export: %s\n", st.error().Message().c_str());
      rc = 1;
    }
    struct rusage self;
    getrusage(RUSAGE_SELF, &self);

    quelt::db::ToolEndpoint ep{db.Host, "", db.Port};
    auto t2 = Clock::now();
    auto st2 = quelt::db::RunTool(quelt::base::Context(), tools.pgDump,
                                  {"--no-password", "--file=" + tool, "--format=plain", quelt::db::ToolURI(ep, db).value()}, db);
    auto t3 = Clock::now();
    if (!st2) {
      std::fprintf(stderr, "bench_dump: pg_dump: %s\n", st2.error().Message().c_str());
      rc = 1;
    }
    struct rusage children;
    getrusage(RUSAGE_CHILDREN, &children);

    double native_s = std::chrono::duration<double>(t1 - t0).count();
    double tool_s = std::chrono::duration<double>(t3 - t2).count();
    std::printf("rows                 %ld\n", rows);
    std::printf("native export        %.3f s  %lld bytes  peak rss %ld KiB (this process)\n", native_s,
                FileSize(native), self.ru_maxrss);
    std::printf("pg_dump --format=plain %.3f s  %lld bytes  peak rss %ld KiB (pg_dump)\n", tool_s, FileSize(tool),
                children.ru_maxrss);
    std::printf("ratio native/pg_dump %.2f\n", tool_s > 0 ? native_s / tool_s : 0.0);
  }
  std::filesystem::remove_all(dir);
  Exec(admin, fmt::format("drop database if exists {} with (force)", db.Database));
  return rc;
}
