// bench_guard: judges a long text for a read-only run the way a read-only
// tab does (GuardReadOnly), and measures the peak RSS above idle (VmHWM
// after resetting it) and the time; then the same for the parse alone
// (ForEachStatement, each tree dropped at once) and for a 70,000-term chain
// of operators, which is refused before the parser runs.
//
//   bench_guard [--statements N]   (default 1,500,000 `select 1;` then
//                                    `delete from t`: 13.5 MB)
//   connection: QUELT_TEST_PGHOST, _PGPORT, _PGUSER, _PGDATABASE.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <libpq-fe.h>

#include "../common/pg.h"
#include "base/context.h"
#include "db/pg/parse.h"
#include "db/session/guard_functions.h"
#include "db/session/sqlguard.h"

namespace {

using quelt::bench::Env;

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
  std::ofstream("/proc/self/clear_refs") << "5";  // resets VmHWM to the current RSS
  const long idle = StatusKB("VmRSS:");
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return {secs, CpuSeconds() - cpu0, (StatusKB("VmHWM:") - idle) / 1024.0};
}

}  // namespace

int main(int argc, char** argv) {
  long statements = 1500000;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--statements") statements = std::atol(argv[i + 1]);

  std::string sql;
  sql.reserve(static_cast<size_t>(statements) * 9 + 16);
  for (long i = 0; i < statements; i++) sql += "select 1;";
  sql += "delete from t";

  const std::string conninfo = fmt::format("host={} port={} user={} dbname={} sslmode=disable",
                                           Env("QUELT_TEST_PGHOST", "127.0.0.1"), Env("QUELT_TEST_PGPORT", "55432"),
                                           Env("QUELT_TEST_PGUSER", "postgres"), Env("QUELT_TEST_PGDATABASE", "postgres"));
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::fprintf(stderr, "bench_guard: %s", PQerrorMessage(c));
    return 1;
  }

  std::printf("text: %ld statements, %.1f MB\n", statements + 1, sql.size() / 1e6);
  std::string verdict;
  auto guard = Measure([&] {
    size_t refused = 0;
    auto g = quelt::db::GuardReadOnly(quelt::base::Context(), c, sql, &refused);
    verdict = g ? "allowed" : fmt::format("{} (statement {})", g.error().Message(), refused + 1);
  });
  std::printf("GuardReadOnly: %.2f s (%.2f s CPU), peak %.1f MiB above idle: %s\n", guard.secs, guard.cpu, guard.mib,
              verdict.c_str());

  size_t handed = 0;
  auto parse = Measure([&] {
    auto st = quelt::db::pg::ForEachStatement(sql, [&](quelt::db::pg::ParsedStatement&&) -> quelt::base::Status {
      handed++;
      return {};
    });
    if (!st) std::printf("ForEachStatement: %s\n", st.error().Message().c_str());
  });
  std::printf("ForEachStatement: %.2f s (%.2f s CPU), peak %.1f MiB above idle, %zu statements\n", parse.secs,
              parse.cpu, parse.mib, handed);

  std::string chain = "select 1";
  for (int i = 0; i < 70000; i++) chain += "+1";
  std::string chainVerdict;
  auto deep = Measure([&] {
    auto g = quelt::db::GuardReadOnly(quelt::base::Context(), c, chain);
    chainVerdict = g ? "allowed" : g.error().Message();
  });
  std::printf("70,000-term chain: %.3f s, peak %.1f MiB above idle: %s\n", deep.secs, deep.mib, chainVerdict.c_str());
  PQfinish(c);
  return 0;
}
