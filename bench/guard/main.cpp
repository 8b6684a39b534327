// bench_guard: the read-only judgement's peak memory and time on big texts,
// through every caller that judges a text: the guard alone (GuardReadOnly),
// a read-only tab (Session::StreamQuery), a one-shot query (Engine::Query),
// MCP's run_query (the same with its options), MCP's explain_query
// (ExplainAnalyze) and the assistant's explain (the confirm-writes plan and
// ExplainJSON). The peak is the RSS above idle (VmHWM after resetting it,
// freed memory handed back first). Then the parse alone (ForEachStatement,
// each tree dropped at once) and a 70,000-term chain of operators, which is
// refused before the parser runs.
//
// The texts:
//   many    1,500,000 `select 1; ` then `delete from t` (15 MB): refused
//   in4     a query with an IN list of 4 MB
//   in8     the same of 8.2 MB
//   dense   a select list of 1,000,000 one-digit constants (2 MB)
//
//   bench_guard [--statements N] [--only NAME[,NAME...]] [--callers NAME[,...]]
//               [--file PATH]...   (a text of one's own besides)
//   connection: QUELT_TEST_PGHOST, _PGPORT, _PGUSER, _PGDATABASE.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <libpq-fe.h>

#include "../common/pg.h"
#include "base/context.h"
#include "db/exec/stream.h"
#include "db/catalog/explain_conn.h"
#include "db/exec/query.h"
#include "db/pg/conn.h"
#include "db/pg/parse.h"
#include "db/pg/records.h"
#include "db/session/engine.h"
#include "db/exec/readonly/guard_functions.h"
#include "db/session/session.h"
#include "db/exec/readonly/sqlguard.h"
#include "db/spool/spool.h"
#include "db/sql/plan.h"

namespace {

using namespace quelt;

long StatusKB(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return 0;
}

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Figures {
  double secs, cpu, mib;
};

// Runs fn and gives its time in seconds (wall and CPU, all threads) and
// its peak RSS above the RSS before it, in MiB.
Figures Measure(const std::function<void()>& fn) {
  db::ReleaseFreedMemory();
  std::ofstream("/proc/self/clear_refs") << "5";  // resets VmHWM to the current RSS
  const long idle = StatusKB("VmRSS:");
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return {secs, CpuSeconds() - cpu0, (StatusKB("VmHWM:") - idle) / 1024.0};
}

config::Connection Target() {
  config::Connection c = bench::TestConnection();
  c.ID = "bench-guard";
  c.ReadOnly = true;
  return c;
}

// The first line of a message, cut short.
std::string Short(std::string s) {
  if (auto nl = s.find('\n'); nl != std::string::npos) s.resize(nl);
  if (s.size() > 110) s = s.substr(0, 107) + "...";
  return s;
}

std::string InList(size_t bytes) {
  std::string sql = "select id from bench_guard_t where id in (";
  for (long i = 1; sql.size() < bytes; i++) sql += fmt::format("{}, ", i % 1000000);
  sql += "0)";
  return sql;
}

bool Wanted(const std::string& list, const std::string& name) {
  if (list.empty()) return true;
  return ("," + list + ",").find("," + name + ",") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  long statements = 1500000;
  std::string only, callers;
  std::vector<std::string> files;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--statements") statements = std::atol(argv[i + 1]);
    else if (a == "--only") only = argv[i + 1];
    else if (a == "--callers") callers = argv[i + 1];
    else if (a == "--file") files.emplace_back(argv[i + 1]);
  }
  const config::Connection target = Target();
  {
    config::Connection rw = target;
    rw.ReadOnly = false;
    if (!bench::Exec("bench_guard", rw,
                     "create table if not exists bench_guard_t (id int primary key); "
                     "insert into bench_guard_t select g from generate_series(1, 1000) g on conflict do nothing; "
                     "create table if not exists t (id int)"))
      return 1;
  }

  std::vector<std::pair<std::string, std::string>> texts;
  if (Wanted(only, "many")) {
    std::string sql;
    sql.reserve(static_cast<size_t>(statements) * 10 + 16);
    for (long i = 0; i < statements; i++) sql += "select 1; ";
    sql += "delete from t";
    texts.emplace_back("many", std::move(sql));
  }
  if (Wanted(only, "in4")) texts.emplace_back("in4", InList(4000000));
  if (Wanted(only, "in8")) texts.emplace_back("in8", InList(8200000));
  for (const auto& path : files) {
    std::ifstream f(path);
    texts.emplace_back(path, std::string(std::istreambuf_iterator<char>(f), {}));
  }
  if (Wanted(only, "dense")) {
    // The most nodes per byte: a select list of one-digit constants.
    std::string sql = "select 1";
    while (sql.size() < 2000000) sql += ",1";
    texts.emplace_back("dense", std::move(sql));
  }

  db::Engine engine;
  auto tab = engine.CreateSession(base::Context(), "tab", "bench_guard", target);
  if (!tab) {
    std::fprintf(stderr, "bench_guard: %s\n", tab.error().Message().c_str());
    return 1;
  }
  const std::string conninfo = fmt::format("host={} port={} user={} dbname={} sslmode=disable", target.Host,
                                           target.Port, target.User, target.Database);
  db::pg::Conn c(PQconnectdb(conninfo.c_str()));
  if (PQstatus(c) != CONNECTION_OK) {
    std::fprintf(stderr, "bench_guard: %s", PQerrorMessage(c));
    return 1;
  }

  using Caller = std::function<std::string(const std::string&)>;
  const std::vector<std::pair<std::string, Caller>> all = {
      {"guard",
       [&](const std::string& sql) {
         size_t refused = 0;
         auto g = db::GuardReadOnly(base::Context(), c, sql, &refused);
         return g ? std::string("allowed") : fmt::format("{} (statement {})", g.error().Message(), refused + 1);
       }},
      {"tab",
       [&](const std::string& sql) {
         std::string outcome = "ran";
         db::EmitFn emit = [&](const db::Event& e) -> base::Status {
           if (const auto* err = std::get_if<db::ErrorEvent>(&e)) outcome = err->message;
           return {};
         };
         auto plan = tab->session->Plan(sql);
         auto r = quelt::db::StreamQuery(*tab->session, base::Context(), sql, *plan, emit, 0, db::SpoolCaps{0, 0, 0, "/tmp"});
         if (!r.status) outcome = r.status.error().Message();
         return outcome;
       }},
      {"one-shot",
       [&](const std::string& sql) {
         auto r = quelt::db::Query(engine, base::Context(), sql, 200, target);
         return r ? std::string("ran") : r.error().Message();
       }},
      {"mcp run_query",
       [&](const std::string& sql) {
         db::QueryOptions how;
         how.source = "mcp";
         how.askRole = true;
         auto r = quelt::db::Query(engine, base::Context(), sql, 200, target, how);
         return r ? std::string("ran") : r.error().Message();
       }},
      {"mcp explain_query",
       [&](const std::string& sql) {
         auto r = db::ExplainAnalyze(engine, base::Context(), sql, target);
         return r ? fmt::format("plan of {} bytes", r->size()) : r.error().Message();
       }},
      {"ai explain",
       [&](const std::string& sql) {
         // A "confirm writes" connection plans the text first.
         auto planned = db::sql::PlanText(sql, db::sql::PlanOptions{.readOnly = false, .copyUpTo = 0, .limited = true});
         auto r = db::ExplainJSON(engine, base::Context(), sql, target);
         return r ? fmt::format("plan of {} bytes", r->size()) : r.error().Message();
       }},
  };

  for (const auto& [name, sql] : texts) {
    std::printf("%s: %.1f MB\n", name.c_str(), sql.size() / 1e6);
    for (const auto& [caller, fn] : all) {
      if (!Wanted(callers, caller)) continue;
      std::string outcome;
      auto f = Measure([&] { outcome = fn(sql); });
      std::printf("  %-18s %6.2f s (%6.2f s CPU), peak %7.1f MiB above idle: %s\n", caller.c_str(), f.secs, f.cpu,
                  f.mib, Short(outcome).c_str());
      std::fflush(stdout);
    }
    if (!Wanted(callers, "parse")) continue;
    size_t handed = 0;
    auto parse = Measure([&] {
      auto st = db::pg::ForEachStatement(sql, [&](db::pg::ParsedStatement&&) -> base::Status {
        handed++;
        return {};
      });
      if (!st) std::printf("  ForEachStatement: %s\n", st.error().Message().c_str());
    });
    std::printf("  %-18s %6.2f s (%6.2f s CPU), peak %7.1f MiB above idle, %zu statements\n", "parse alone",
                parse.secs, parse.cpu, parse.mib, handed);
  }

  if (Wanted(only, "chain")) {
    std::string chain = "select 1";
    for (int i = 0; i < 70000; i++) chain += "+1";
    std::string chainVerdict;
    auto deep = Measure([&] {
      auto g = db::GuardReadOnly(base::Context(), c, chain);
      chainVerdict = g ? "allowed" : g.error().Message();
    });
    std::printf("70,000-term chain: %.3f s, peak %.1f MiB above idle: %s\n", deep.secs, deep.mib,
                chainVerdict.c_str());
  }
  return 0;
}
