// bench_snapshot: how a schema snapshot compares with pg_dump -s on a
// catalogue of N tables (10 columns, a primary key, an index and a foreign
// key to the previous table each; default 10,000), and what its parts cost.
//
// It creates a scratch database on the cluster named by QUELT_TEST_PGHOST,
// _PGPORT, _PGUSER (default 127.0.0.1:55432, postgres), or uses the existing
// database QUELT_BENCH_DB as it is. It prints, with medians of alternating
// runs in the same process:
//   full build (forced) and pg_dump -s, their ratio, the peak memory of a build
//   the build's steps one by one (queries, mapping, dependency scan, tree, metadata)
//   the check that takes in one DDL statement (a comment, a column, a
//   function body), against the full build
//   the unchanged check: idle, after a transaction in the same database, after
//   a write in another database, after a data write, and from a new manager
//   (restart); beside it the floor of any check that reads the catalogues:
//   their rows only counted, and that floor's parts, each catalogue counted
//   alone, with and without the check's test of each row's xmin
//   the steps of those checks and refreshes: per step the wall time and the
//   client's CPU time (for a query the rest is the server's and the wire's)
//   single-object refresh of one table after "alter table ... add column",
//   the first call of a new manager too (median of three new managers), and
//   the first call after a new manager's unchanged check (the app's order: a
//   check at start, then refreshes), at once and a second later
// With 20000 tables the catalogue holds about 86,000 objects.
// then drops the scratch database.
//
// Usage: bench_snapshot [tables] [runs]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <libpq-fe.h>

#include "../common/pg.h"
#include "base/context.h"
#include "db/session/conn.h"
#include "db/dump/tools.h"
#include "base/jsonfmt.h"
#include "schemasnap/check.h"
#include "schemasnap/deps.h"
#include "schemasnap/manager.h"
#include "schemasnap/tree.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace snap = quelt::schemasnap;

using quelt::bench::Env;
bool Exec(const quelt::config::Connection& c, const std::string& sql) { return quelt::bench::Exec("bench_snapshot", c, sql); }

double Ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The peak resident size of this process since the last reset, in KiB.
long PeakKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The steps of several runs of one thing: per step (in the order of the
// first run) the median wall and thread CPU times.
void PrintSteps(const char* what, const std::vector<std::vector<snap::Step>>& runs) {
  if (runs.empty() || runs.front().empty()) return;
  std::printf("  steps of %s (median of %zu; wall ms / client cpu ms):\n", what, runs.size());
  for (const auto& step : runs.front()) {
    std::vector<double> wall, cpu;
    for (const auto& r : runs)
      for (const auto& s : r)
        if (s.Name == step.Name) wall.push_back(s.WallMS), cpu.push_back(s.CpuMS);
    std::printf("    %-40s %7.1f / %6.1f\n", step.Name.c_str(), Median(wall), Median(cpu));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int tables = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  quelt::config::Connection admin;
  admin.ID = "bench";
  admin.Host = Env("QUELT_TEST_PGHOST", "127.0.0.1");
  admin.Port = std::atoi(Env("QUELT_TEST_PGPORT", "55432").c_str());
  admin.User = Env("QUELT_TEST_PGUSER", "postgres");
  admin.Database = Env("QUELT_TEST_PGDATABASE", "postgres");
  admin.SSLMode = "disable";
  auto tools = quelt::db::DetectTools();
  if (tools.pgDump.empty()) {
    std::fprintf(stderr, "bench_snapshot: pg_dump not found\n");
    return 1;
  }

  quelt::config::Connection db = admin;
  const std::string existing = Env("QUELT_BENCH_DB", "");
  const bool scratch = existing.empty();
  db.Database = scratch ? fmt::format("qsnap_bench_{}", ::getpid()) : existing;
  if (scratch) {
    if (!Exec(admin, "create database " + db.Database)) return 1;
    // One table per statement batch: a single transaction would run out of locks.
    for (int from = 0; from < tables; from += 500) {
      std::string sql;
      for (int i = from; i < std::min(tables, from + 500); ++i) {
        sql += fmt::format("create table public.t{} (id int primary key, parent_id int{}", i,
                           i ? fmt::format(" references public.t{}(id)", i - 1) : "");
        for (int c = 1; c <= 8; ++c) sql += fmt::format(", c{} {}", c, c % 2 ? "int" : "text");
        sql += fmt::format("); create index t{0}_c1_idx on public.t{0} (c1);", i);
      }
      if (!Exec(db, sql)) return 1;
    }
    if (!Exec(db, "vacuum analyze")) return 1;
  }

  std::string dir = fmt::format("{}/quelt-bench-snapshot-{}", Env("TMPDIR", "/tmp"), ::getpid());
  std::filesystem::create_directories(dir);
  quelt::db::Engine engine;
  quelt::base::Context ctx;
  int rc = 0;
  {
    snap::Manager manager(dir);
    std::vector<double> build, dump;
    std::vector<long> peaks;
    long peak = 0;
    int objects = 0;
    for (int i = 0; i < runs && rc == 0; ++i) {
      ResetPeak();
      long before = PeakKiB();
      auto t0 = Clock::now();
      auto r = manager.Build(ctx, engine, true, db);
      auto t1 = Clock::now();
      if (!r) {
        std::fprintf(stderr, "bench_snapshot: build: %s\n", r.error().Message().c_str());
        rc = 1;
        break;
      }
      objects = r->ObjectCount;
      build.push_back(Ms(t0, t1));
      peaks.push_back(PeakKiB());
      peak = std::max(peak, peaks.back());
      (void)before;
      quelt::db::ToolEndpoint ep{db.Host, "", db.Port};
      auto t2 = Clock::now();
      auto st = quelt::db::RunTool(ctx, tools.pgDump,
                                   {"--no-password", "--schema-only", "--file=" + dir + "/dump.sql",
                                    quelt::db::ToolURI(ep, db).value()},
                                   db);
      auto t3 = Clock::now();
      if (!st) {
        std::fprintf(stderr, "bench_snapshot: pg_dump: %s\n", st.error().Message().c_str());
        rc = 1;
      }
      dump.push_back(Ms(t2, t3));
    }
    std::printf("tables               %d (%d objects)\n", tables, objects);
    std::printf("full build           median %.0f ms (runs:", Median(build));
    for (double b : build) std::printf(" %.0f", b);
    std::printf(")\npg_dump -s           median %.0f ms (runs:", Median(dump));
    for (double d : dump) std::printf(" %.0f", d);
    std::printf(")\nratio build/pg_dump  %.2f\n", Median(dump) > 0 ? Median(build) / Median(dump) : 0);
    // (A child's ru_maxrss counts the memory it shared with this process
    // before exec, so pg_dump's own peak is not reported here.)
    std::printf("peak rss of a build  %ld KiB (this process; per build:", peak);
    for (long p : peaks) std::printf(" %ld", p / 1024);
    std::printf(" MiB)\n");

    // The steps of a build, one by one.
    std::vector<snap::Row> rows;
    snap::OIDMap oids;
    auto st = WithConn(engine, ctx, db, [&](const quelt::base::Context& cx, quelt::db::pg::Conn& conn) -> quelt::base::Status {
      auto a = Clock::now();
      if (auto s = snap::PrepareSession(cx, conn); !s) return s;
      auto b = Clock::now();
      auto fp = snap::LoadFingerprintAt(cx, conn);
      auto c = Clock::now();
      auto rs = snap::LoadRows(cx, conn, {std::nullopt, snap::kStoredTypesPattern, std::nullopt});
      auto d = Clock::now();
      auto os = snap::LoadOIDs(cx, conn);
      auto e = Clock::now();
      if (!fp || !rs || !os) return quelt::base::Fail("a query failed");
      rows = std::move(*rs);
      oids = std::move(*os);
      std::printf("step session         %.1f ms\n", Ms(a, b));
      std::printf("step fingerprint     %.1f ms\n", Ms(b, c));
      std::printf("step search query    %.1f ms (%zu rows)\n", Ms(c, d), rows.size());
      std::printf("step oid query       %.1f ms\n", Ms(d, e));
      return {};
    });
    if (!st) {
      std::fprintf(stderr, "bench_snapshot: steps: %s\n", st.error().Message().c_str());
      rc = 1;
    } else {
      auto a = Clock::now();
      snap::Mapped mapped = snap::MapRows(rows);
      auto b = Clock::now();
      snap::AttachOIDs(mapped.objects, oids);
      auto c = Clock::now();
      snap::ComputeDeps(mapped.files, mapped.objects);
      auto d = Clock::now();
      auto ws = snap::WriteTree(dir + "/steps", "k", mapped.files);
      auto e = Clock::now();
      std::printf("step map rows        %.1f ms\n", Ms(a, b));
      std::printf("step attach oids     %.1f ms\n", Ms(b, c));
      std::printf("step dependency scan %.1f ms\n", Ms(c, d));
      std::printf("step write tree      %.1f ms (fresh%s)\n", Ms(d, e), ws ? "" : ", failed");
      snap::Meta meta;
      meta.ObjectCount = static_cast<int>(mapped.objects.size());
      for (const auto& o : mapped.objects) ++meta.CountsByType[o.Type];
      meta.Objects = std::move(mapped.objects);
      auto f = Clock::now();
      std::string text = snap::FormatMeta(meta);
      auto g = Clock::now();
      std::string tree;
      for (const auto& o : meta.Objects) tree += quelt::base::FormatJSON(snap::ObjectToJSON(o));
      auto g2 = Clock::now();
      auto wm = snap::WriteMeta(dir + "/steps/_meta.json", meta);
      auto h = Clock::now();
      std::printf("step metadata text   %.1f ms (%zu bytes) [tree per object %.1f ms]\n", Ms(f, g), text.size(), Ms(g, g2));
      std::printf("step metadata write  %.1f ms (with its sync%s)\n", Ms(g2, h), wm ? "" : ", failed");
    }

    // The unchanged check.
    std::vector<double> idle;
    for (int i = 0; i < 10; ++i) {
      auto r = manager.Build(ctx, engine, false, db);
      if (r && !r->Changed) idle.push_back(static_cast<double>(r->CheckDurationMS));
    }
    std::printf("unchanged check      median %.0f ms, idle (%zu of 10 answered unchanged)\n", Median(idle),
                idle.size());
    // A transaction that ends without touching the catalogue moves the horizon.
    Exec(db, "select txid_current()");
    auto t0 = Clock::now();
    auto moved = manager.Build(ctx, engine, false, db);
    auto t1 = Clock::now();
    std::printf("unchanged check      %.0f ms after another transaction (%s)\n", Ms(t0, t1),
                moved && !moved->Changed ? "unchanged" : "rebuilt");
    auto checkAfter = [&](const char* what, const quelt::config::Connection& on, const std::string& sql) {
      std::vector<double> v;
      std::vector<std::vector<snap::Step>> steps;
      int same = 0;
      for (int i = 0; i < 7; ++i) {
        Exec(on, sql);
        auto a = Clock::now();
        auto r = manager.Build(ctx, engine, false, db);
        auto b = Clock::now();
        if (r && !r->Changed) ++same;
        if (r) steps.push_back(r->Steps);
        v.push_back(Ms(a, b));
      }
      std::printf("unchanged check      median %.1f ms after %s (%d of 7 answered unchanged)\n", Median(v), what, same);
      PrintSteps("the check", steps);
    };
    checkAfter("a write in another database", admin, "select txid_current()");
    // The floor of a sound check that reads the catalogues: only counting
    // the rows of the same catalogues, nothing hashed or compared.
    {
      std::string floor = "select sum(n) from (";
      const char* cats[] = {"pg_attribute", "pg_attrdef", "pg_class", "pg_description", "pg_extension",
                            "pg_enum", "pg_trigger", "pg_inherits", "pg_index", "pg_depend",
                            "pg_collation", "pg_policy", "pg_am", "pg_namespace", "pg_constraint",
                            "pg_proc", "pg_sequence", "pg_rewrite", "pg_range", "pg_type",
                            "pg_language", "pg_partitioned_table", "pg_aggregate", "pg_opclass", "pg_operator"};
      for (size_t i = 0; i < std::size(cats); ++i)
        floor += fmt::format("{}select count(*) n from {}", i ? " union all " : "", cats[i]);
      floor += ") c";
      std::vector<double> v;
      (void)WithConn(engine, ctx, db, [&](const quelt::base::Context& cx, quelt::db::pg::Conn& conn) -> quelt::base::Status {
        for (int i = 0; i < 7; ++i) {
          auto a = Clock::now();
          if (auto r = quelt::db::Exec(cx, conn, floor); !r) return std::unexpected(r.error());
          v.push_back(Ms(a, Clock::now()));
        }
        return {};
      });
      std::printf("catalogue count only median %.1f ms (the rows of the checked catalogues counted, one round trip)\n",
                  Median(v));
      // What that floor is made of: each catalogue on its own, counted, and
      // counted with the check's test of each row's xmin.
      (void)quelt::db::WithConn(
          engine, ctx, db, [&](const quelt::base::Context& cx, quelt::db::pg::Conn& conn) -> quelt::base::Status {
        double total = 0, totalAge = 0;
        std::printf("  catalogue             rows    pages  count ms  +xmin test ms\n");
        for (const char* cat : cats) {
          std::vector<double> plain, aged;
          std::string rows = "?", pages = "?";
          for (int i = 0; i < 5; ++i) {
            auto a = Clock::now();
            auto r = quelt::db::Exec(cx, conn, fmt::format("select count(*) from {}", cat));
            auto b = Clock::now();
            auto r2 = quelt::db::Exec(
                cx, conn, fmt::format("select count(*) filter (where age(xmin) <= 1000) from {}", cat));
            auto c = Clock::now();
            if (!r || !r2) return quelt::base::Fail("count failed");
            rows = PQgetvalue(r->get(), 0, 0);
            plain.push_back(Ms(a, b));
            aged.push_back(Ms(b, c));
          }
          if (auto p = quelt::db::Exec(cx, conn, fmt::format("select pg_relation_size('{}') / 8192", cat)); p)
            pages = PQgetvalue(p->get(), 0, 0);
          total += Median(plain);
          totalAge += Median(aged);
          std::printf("  %-20s %7s %8s %9.2f %14.2f\n", cat, rows.c_str(), pages.c_str(), Median(plain), Median(aged));
        }
        std::printf("  sum of the parts                      %9.2f %14.2f (one round trip each)\n", total, totalAge);
        return {};
      });
    }
    checkAfter("a data write in the same database", db,
               "create table if not exists public.bench_data (x int); insert into public.bench_data values (1)");
    // One DDL statement, then the check that takes it in: a comment on one
    // table, a column added to one, a function's body replaced.
    Exec(db, "create or replace function public.bench_fn() returns int language sql as 'select 1'");
    (void)manager.Build(ctx, engine, false, db);
    struct OneChange {
      const char* what;
      std::string sql;
    };
    for (const auto& ch : {OneChange{"a comment", "comment on table public.t{0} is 'changed {1}'"},
                           OneChange{"a column added", "alter table public.t{0} add column ddl_{2}_{1} int"},
                           OneChange{"a function body", "create or replace function public.bench_fn() returns int "
                                                        "language sql as 'select {1}'"}}) {
      std::vector<double> v;
      std::vector<std::vector<snap::Step>> steps;
      int rebuilt = 0;
      for (int i = 0; i < runs; ++i) {
        Exec(db, fmt::format(fmt::runtime(ch.sql), tables / 2, i + 1, ::getpid()));
        auto a = Clock::now();
        auto r = manager.Build(ctx, engine, false, db);
        auto b = Clock::now();
        if (r && r->Changed) ++rebuilt;
        if (r) steps.push_back(r->Steps);
        v.push_back(Ms(a, b));
      }
      std::printf("refresh after one DDL median %.0f ms after %s, %.2fx a full build (%d of %d took it in)\n",
                  Median(v), ch.what, Median(build) > 0 ? Median(v) / Median(build) : 0, rebuilt, runs);
      PrintSteps("the refresh", steps);
    }
    snap::Manager restarted(dir);
    t0 = Clock::now();
    auto fresh = restarted.Build(ctx, engine, false, db);
    t1 = Clock::now();
    std::printf("unchanged check      %.0f ms from a new manager (%s)\n", Ms(t0, t1),
                fresh && !fresh->Changed ? "unchanged" : "rebuilt");

    // Single-object refresh.
    std::vector<double> refresh;
    const std::string path = fmt::format("public/tables/t{}.sql", tables / 2);
    {
      // Each a new manager, so each opens its connection and prepares anew.
      std::vector<double> first;
      int rewritten = 0;
      for (int i = 0; i < 3; ++i) {
        snap::Manager fresh2(dir);
        Exec(db, fmt::format("alter table public.t{} add column first_extra_{}_{} int", tables / 2, ::getpid(), i));
        auto a = Clock::now();
        auto r = fresh2.RefreshObject(ctx, engine, path, db);
        auto b = Clock::now();
        first.push_back(Ms(a, b));
        if (r && r->Changed) ++rewritten;
      }
      std::printf("single-object refresh median %.0f ms, first call of a new manager (runs: %.0f %.0f %.0f; %d of 3 rewritten)\n",
                  Median(first), first[0], first[1], first[2], rewritten);
    }
    // The app's own order: a new manager (a server start) checks first, the
    // user changes a table and refreshes its file; at once after the check,
    // and a second later (the time a person takes).
    for (int pause : {0, 1000}) {
      if (rc != 0) break;
      std::vector<double> checks, first;
      int rewritten = 0;
      for (int i = 0; i < 3; ++i) {
        // The snapshot takes in the last change first, so that the check is
        // an unchanged one.
        if (auto s = manager.Build(ctx, engine, false, db); !s) {
          std::fprintf(stderr, "bench_snapshot: build: %s\n", s.error().Message().c_str());
          rc = 1;
          break;
        }
        snap::Manager fresh2(dir);
        auto a = Clock::now();
        auto chk = fresh2.Build(ctx, engine, false, db);
        auto b = Clock::now();
        checks.push_back(Ms(a, b));
        if (!chk || chk->Changed) std::fprintf(stderr, "bench_snapshot: the check before a refresh rebuilt\n");
        if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        Exec(db, fmt::format("alter table public.t{} add column checked_{}_{}_{} int", tables / 2, ::getpid(), pause, i));
        auto c = Clock::now();
        auto r = fresh2.RefreshObject(ctx, engine, path, db);
        auto d = Clock::now();
        first.push_back(Ms(c, d));
        if (r && r->Changed) ++rewritten;
      }
      if (rc != 0) break;
      std::printf("single-object refresh median %.0f ms, first call after a new manager's check, %d ms later "
                  "(runs: %.0f %.0f %.0f; %d of 3 rewritten; checks %.0f %.0f %.0f ms)\n",
                  Median(first), pause, first[0], first[1], first[2], rewritten, checks[0], checks[1], checks[2]);
    }
    for (int i = 0; i < 5; ++i) {
      Exec(db, fmt::format("alter table public.t{} add column extra_{}_{} int", tables / 2, ::getpid(), i));
      auto a = Clock::now();
      auto r = manager.RefreshObject(ctx, engine, path, db);
      auto b = Clock::now();
      if (!r) {
        std::fprintf(stderr, "bench_snapshot: refresh: %s\n", r.error().Message().c_str());
        break;
      }
      refresh.push_back(Ms(a, b));
    }
    std::printf("single-object refresh median %.0f ms (%s)\n", Median(refresh), path.c_str());
  }
  std::filesystem::remove_all(dir);
  if (scratch) Exec(admin, fmt::format("drop database if exists {} with (force)", db.Database));
  return rc;
}
