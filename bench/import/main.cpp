// bench_import: how the native import of a plain SQL script compares with
// `psql -1 -f` on the same script, in the same run. Three scripts of N rows
// (default 300,000): one INSERT statement per row, one COPY FROM STDIN
// block as pg_dump writes it, and three INSERT statements then a COPY block
// of one row, over and over (the splitter starts afresh after each COPY's
// data). Each script is loaded into a fresh table by each importer,
// alternating, three times; the best time of each counts.
//
// Connection: QUELT_TEST_PGHOST, _PGPORT, _PGUSER, _PGDATABASE.
// Usage: bench_import [rows]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <libpq-fe.h>

#include "../common/pg.h"
#include "base/context.h"
#include "db/session/engine.h"
#include "db/dump/import.h"

namespace {

using Clock = std::chrono::steady_clock;

using quelt::bench::Env;
bool Exec(const quelt::config::Connection& c, const std::string& sql) { return quelt::bench::Exec("bench_import", c, sql); }

constexpr const char* kTable =
    "drop table if exists items;\n"
    "create table items (id bigint primary key, name text, price numeric(12,2), created timestamptz, note text);\n";

void WriteScripts(const std::string& inserts, const std::string& copy, const std::string& mixed, long rows) {
  std::ofstream a(inserts), b(copy), m(mixed);
  a << kTable;
  b << kTable << "copy items (id, name, price, created, note) from stdin;\n";
  m << kTable;
  for (long g = 1; g <= rows; g++) {
    std::string note = g % 5 == 0 ? "" : fmt::format("{:032x}", static_cast<unsigned long>(g) * 2654435761u);
    std::string price = fmt::format("{}.{:02}", g % 10000, g % 100);
    std::string insert = fmt::format("insert into items (id, name, price, created, note) values ({}, 'item {}', {}, "
                                     "'2024-01-01 00:00:00+00'::timestamptz + interval '{} seconds', {});\n",
                                     g, g, price, g, note.empty() ? "null" : "'" + note + "'");
    std::string line = fmt::format("{}\titem {}\t{}\t2024-01-01 00:00:00+00\t{}\n", g, g, price, note.empty() ? "\\N" : note);
    a << insert;
    b << line;
    if (g % 4 == 0) m << "copy items (id, name, price, created, note) from stdin;\n" << line << "\\.\n";
    else m << insert;
  }
  b << "\\.\n";
}

// The CPU time (user and system) this process has used so far, in seconds.
double CpuSeconds() {
  struct rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// The wall time of one native import; *cpu gets the CPU time it took here.
double Native(const quelt::config::Connection& db, const std::string& script, double* cpu) {
  quelt::db::Engine engine;
  double c0 = CpuSeconds();
  auto t0 = Clock::now();
  auto st = quelt::db::NativeImport(engine, quelt::base::Context(), script, db);
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  *cpu = CpuSeconds() - c0;
  if (!st) {
    std::fprintf(stderr, "bench_import: native import: %s\n", st.error().Message().c_str());
    std::exit(1);
  }
  return s;
}

double Psql(const quelt::config::Connection& db, const std::string& script) {
  std::string cmd = fmt::format("psql -X -q -1 -v ON_ERROR_STOP=1 -h {} -p {} -U {} -d {} -f {} >/dev/null", db.Host,
                                db.Port, db.User, db.Database, script);
  auto t0 = Clock::now();
  int rc = std::system(cmd.c_str());
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (rc != 0) {
    std::fprintf(stderr, "bench_import: psql failed (%d)\n", rc);
    std::exit(1);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  long rows = argc > 1 ? std::atol(argv[1]) : 300000;
  quelt::config::Connection admin;
  admin.ID = "bench";
  admin.Host = Env("QUELT_TEST_PGHOST", "127.0.0.1");
  admin.Port = std::atoi(Env("QUELT_TEST_PGPORT", "55432").c_str());
  admin.User = Env("QUELT_TEST_PGUSER", "postgres");
  admin.Database = Env("QUELT_TEST_PGDATABASE", "postgres");
  admin.SSLMode = "disable";

  quelt::config::Connection db = admin;
  db.Database = fmt::format("qimp_bench_{}", ::getpid());
  if (!Exec(admin, fmt::format("create database {}", db.Database))) return 1;
  std::string dir = fmt::format("{}/quelt-bench-import-{}", Env("TMPDIR", "/tmp"), ::getpid());
  std::filesystem::create_directories(dir);
  std::string inserts = dir + "/inserts.sql", copy = dir + "/copy.sql", mixed = dir + "/mixed.sql";
  WriteScripts(inserts, copy, mixed, rows);
  std::printf("rows %ld; script sizes: inserts %ju bytes, copy %ju bytes, mixed %ju bytes\n", rows,
              static_cast<uintmax_t>(std::filesystem::file_size(inserts)),
              static_cast<uintmax_t>(std::filesystem::file_size(copy)),
              static_cast<uintmax_t>(std::filesystem::file_size(mixed)));
  for (const auto& [name, script] :
       {std::pair{"inserts", inserts}, std::pair{"copy", copy}, std::pair{"mixed", mixed}}) {
    double bestN = 1e9, bestP = 1e9, bestCpu = 1e9;
    for (int i = 0; i < 3; i++) {
      double cpu = 0;
      bestN = std::min(bestN, Native(db, script, &cpu));
      bestCpu = std::min(bestCpu, cpu);
      bestP = std::min(bestP, Psql(db, script));
    }
    std::printf("%-8s native %.3f s (cpu here %.3f s)  psql -1 -f %.3f s  ratio %.2fx (goal <= 1.0x)\n", name, bestN,
                bestCpu, bestP, bestN / bestP);
    std::fflush(stdout);
  }
  std::filesystem::remove_all(dir);
  Exec(admin, fmt::format("drop database if exists {} with (force)", db.Database));
  return 0;
}
