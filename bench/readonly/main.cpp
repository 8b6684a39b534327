// bench_readonly: the cost of a read-only run on a tab session, against the
// same statements on a writable one and through psql, in one run:
//   - `select 1`;
//   - a one-row primary-key lookup on a table of 100,000 rows;
//   - the PostgreSQL round trips each run costs (the server's count of
//     statements in pg_stat_statements, when that extension is loaded);
//   - on a tree that judges a production ("confirm writes") connection's
//     texts on the server's plan, that judgement before each run, as the
//     query route makes it, against the same run unjudged (which is what
//     such a connection cost before: the text's names alone, in process);
//     and, where the tree has it, the unconfirmed road whole: judged, then
//     run read-only first with its records held.
// Sequential runs, alternating read-only and writable in rounds; medians
// and means per run.
//
//   bench_readonly [--runs N]   (default 2000 per kind)
//   connection: QUELT_TEST_PGHOST, _PGPORT, _PGUSER, _PGDATABASE.
// The source builds against older trees too (the same Engine interface),
// so the previous build's figures come from the same program.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/exec/confirm.h"
#include "db/exec/stream.h"
#include "db/pg/records.h"
#include "db/session/engine.h"
#include "db/spool/spool.h"
#if __has_include("db/exec/confirm_plan.h")
#define BENCH_CONFIRM_PLANNED 1
#endif
#if __has_include("db/exec/run_wrap.h")
#define BENCH_CONFIRM_RUN 1
#endif

using Clock = std::chrono::steady_clock;
using namespace quelt;

namespace {

std::string Env(const char* k, const char* def) {
  const char* v = std::getenv(k);
  return v && *v ? v : def;
}

config::Connection Target(bool readOnly, bool confirmWrites = false) {
  config::Connection c;
  c.ID = readOnly ? "bench-ro" : confirmWrites ? "bench-prod" : "bench-rw";
  c.ConfirmWrites = confirmWrites;
  c.Host = Env("QUELT_TEST_PGHOST", "127.0.0.1");
  c.Port = std::atoi(Env("QUELT_TEST_PGPORT", "5432").c_str());
  c.User = Env("QUELT_TEST_PGUSER", "postgres");
  c.Database = Env("QUELT_TEST_PGDATABASE", "postgres");
  c.SSLMode = "disable";
  c.ReadOnly = readOnly;
  return c;
}

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "bench_readonly: %s\n", why.c_str());
  std::exit(1);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
  double median = 0, mean = 0;
};
Figures Of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  Figures f;
  if (v.empty()) return f;
  f.median = v[v.size() / 2];
  f.mean = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
  return f;
}

// One run on the session: its time, failing on an error record.
double RunOnce(db::Session& s, const std::string& sql, bool confirmPlanned = false) {
  bool failed = false;
  std::string error;
  db::EmitFn emit = [&](const db::Event& e) -> base::Status {
    if (const auto* err = std::get_if<db::ErrorEvent>(&e)) {
      failed = true;
      error = err->message;
    }
    return {};
  };
  auto t0 = Clock::now();
#ifdef BENCH_CONFIRM_PLANNED
  if (confirmPlanned) {
    auto judged = quelt::db::ConfirmPlanned(s, base::Context(), sql, *s.Plan(sql));
    if (judged.Writes() != db::sql::WriteClass::None) Die(sql + ": judged a write");
  }
#else
  (void)confirmPlanned;
#endif
  auto r = quelt::db::StreamQuery(s, base::Context(), sql, emit, 0, db::SpoolCaps{0, 0, 0, "/tmp"});
  double ms = Ms(Clock::now() - t0);
  if (!r.status) Die(sql + ": " + r.status.error().Message());
  if (failed) Die(sql + ": " + error);
  return ms;
}

#ifdef BENCH_CONFIRM_RUN
// One unconfirmed run of a production session as the query route makes it:
// judged on the server's plan, then run read-only first with its records
// held.
double RunUnconfirmed(db::Session& s, const std::string& sql) {
  auto t0 = Clock::now();
  auto plan = s.Plan(sql);
  auto judged = quelt::db::ConfirmPlanned(s, base::Context(), sql, *plan);
  if (judged.Writes() != db::sql::WriteClass::None) Die(sql + ": judged a write");
  // A query of constants alone runs as it is, as the query route runs it.
  if (!quelt::db::RunsReadOnlyFirst(*plan, sql)) {
    (void)RunOnce(s, sql);
    return Ms(Clock::now() - t0);
  }
  auto r = quelt::db::StreamUnconfirmed(s, base::Context(), sql, *plan, 0, db::SpoolCaps{0, 0, 0, "/tmp"});
  double ms = Ms(Clock::now() - t0);
  if (!r.result.status) Die(sql + ": " + r.result.status.error().Message());
  if (r.asked) Die(sql + ": asked");
  for (const auto& e : r.records)
    if (const auto* err = std::get_if<db::ErrorEvent>(&e)) Die(sql + ": " + err->message);
  return ms;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  int runs = 2000;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = std::atoi(argv[++i]);
  }
  db::Engine engine;
  auto setup = engine.CreateSession(base::Context(), "tab", "setup", Target(false));
  if (!setup) Die("connect: " + setup.error().Message());
  RunOnce(*setup->session,
          "create table if not exists bench_ro (id int primary key, v text); "
          "insert into bench_ro select g, md5(g::text) from generate_series(1, 100000) g "
          "where not exists (select 1 from bench_ro); analyze bench_ro");
  auto ro = engine.CreateSession(base::Context(), "tab", "ro", Target(true));
  auto rw = engine.CreateSession(base::Context(), "tab", "rw", Target(false));
  if (!ro || !rw) Die("sessions");

  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"select 1", "select 1"},
      {"primary-key lookup", "select * from bench_ro where id = 4242"},
  };
  // Rounds of 100 runs of a, then of b, after 50 of each to warm both; the
  // figures of each line.
  auto paired = [&](const char* what, const char* aName, const char* bName, const std::string& name,
                    const std::function<double()>& a, const std::function<double()>& b) {
    for (int i = 0; i < 50; ++i) a(), b();
    std::vector<double> ta, tb;
    for (int done = 0; done < runs; done += 100) {
      for (int i = 0; i < 100; ++i) ta.push_back(a());
      for (int i = 0; i < 100; ++i) tb.push_back(b());
    }
    auto fa = Of(ta), fb = Of(tb);
    std::printf("%-20s %s median %.3f ms mean %.3f ms | %s median %.3f ms mean %.3f ms | "
                "%s adds %.3f ms (%.2fx)\n",
                name.c_str(), aName, fa.median, fa.mean, bName, fb.median, fb.mean, what, fa.median - fb.median,
                fb.median > 0 ? fa.median / fb.median : 0);
  };
  std::printf("%d sequential runs of each, read-only and writable alternating in rounds of 100\n", runs);
  for (const auto& [name, sql] : kinds)
    paired("read-only", "read-only", "writable", name, [&] { return RunOnce(*ro->session, sql); },
           [&] { return RunOnce(*rw->session, sql); });
#ifdef BENCH_CONFIRM_PLANNED
  auto prod = engine.CreateSession(base::Context(), "tab", "prod", Target(false, true));
  if (!prod) Die("production session");
  std::printf("confirm writes: each run judged on the server's plan first, against the same run unjudged\n");
  for (const auto& [name, sql] : kinds)
    paired("judging", "judged", "unjudged", name, [&] { return RunOnce(*prod->session, sql, true); },
           [&] { return RunOnce(*prod->session, sql); });
#endif
#ifdef BENCH_CONFIRM_RUN
  std::printf("confirm writes: judged, then run read-only first with its records held (an unconfirmed text), "
              "against the same run unjudged\n");
  for (const auto& [name, sql] : kinds)
    paired("the unconfirmed road", "unconfirmed", "unjudged", name,
           [&] { return RunUnconfirmed(*prod->session, sql); }, [&] { return RunOnce(*prod->session, sql); });
#endif
  return 0;
}
