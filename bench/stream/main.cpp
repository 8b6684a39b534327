// bench_stream: runs `select * from t` on a 6-column table through
// StreamQuery (every row into the result spool, the first window as NDJSON
// records written to /dev/null) and through `psql -X -A -t -c ... > /dev/null`,
// alternating, each run in a fresh child process so that its peak memory can
// be read. Prints the medians, their ratio, the peak RSS of each (Quelt's
// above its idle size), a breakdown of where the time goes, and, with
// --pages, the cost of a 500-row page deep in the spilled result against a
// page at offset 0.
//
//   bench_stream [--rows N] [--runs K] [--pages]
//   connection: QUELT_TEST_PGHOST, _PGPORT, _PGUSER, _PGDATABASE
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "../common/pg.h"
#include "../common/psql_run.h"
#include "db/exec/stream.h"
#include "db/session/conn.h"
#include "db/pg/io.h"
#include "db/pg/records.h"
#include "db/spool/spool.h"

using namespace quelt;
using Clock = std::chrono::steady_clock;

namespace {

config::Connection Target() {
  config::Connection c = quelt::bench::TestConnection();
  c.ID = "bench";
  return c;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes its argument by value, so the sort leaves the caller's samples in run order. An even count
// gives the upper of the two middle values: {1, 2, 3, 4} picks index 2, which is 3. An empty
// vector gives 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// VmRSS / VmHWM of this process in KiB.
long Status(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  // The key has to include its colon, as in "VmRSS:", because atol starts right behind it, skips
  // the padding and stops at the unit. A missing key or an unreadable file gives -1.
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}

void Check(const base::Status& st, const char* what) {
  if (!st) {
    std::fprintf(stderr, "bench_stream: %s: %s\n", what, st.error().Message().c_str());
    std::exit(1);
  }
}

// The row count is part of the name, so each size keeps its own table and a later run with the
// same --rows finds it again.
std::string Table(int64_t rows) { return fmt::format("quelt_bench_stream_{}", rows); }

// Creates the table once (kept between runs of the benchmark).
void Prepare(db::Engine& e, int64_t rows) {
  Check(WithConn(e, base::Context(), Target(),
                   [&](const base::Context& ctx, quelt::db::pg::Conn& c) -> base::Status {
                     auto have = db::Exec(ctx, c,
                                          fmt::format("select count(*) from pg_class where relname = '{}'", Table(rows)));
                     if (!have) return std::unexpected(have.error());
                     // Existence is judged by name alone; the rows of a table that is found are
                     // not checked.
                     if (std::string(PQgetvalue(have->get(), 0, 0)) == "1") return {};
                     std::fprintf(stderr, "creating %s ...\n", Table(rows).c_str());
                     // Both statements travel in one string, which PostgreSQL runs as a single
                     // implicit transaction. A failed insert therefore leaves no empty table
                     // behind for the next run to take as ready.
                     auto r = db::ExecSimple(
                         ctx, c,
                         fmt::format("create table {0} (a int, b bigint, c text, d timestamptz, e numeric, f bool);"
                                     "insert into {0} select g, g::bigint * 1000003, left(md5(g::text), 20),"
                                     " timestamptz '2024-01-01' + g * interval '1 second',"
                                     " round(g / 7.0, 4), g % 2 = 0 from generate_series(1, {1}) g",
                                     Table(rows), rows));
                     if (!r) return std::unexpected(r.error());
                     // VACUUM cannot run inside a transaction, so it must stay out of the string
                     // above.
                     r = db::ExecSimple(ctx, c, "vacuum analyze " + Table(rows));
                     if (!r) return std::unexpected(r.error());
                     return {};
                   }),
        "prepare table");
}

// Crosses the pipe as raw bytes, so it must stay trivially copyable: no strings, vectors or
// pointers.
struct ChildResult {
  double ms = 0;
  // Stays 0 in what the child sends; the parent fills it in after the child has ended.
  long peakKb = 0;  // ru_maxrss of the child
  long idleKb = 0;  // Quelt: RSS before the query
  double pageDeepMs = 0, pageZeroMs = 0;
};

// Runs one StreamQuery in a forked child; the child reports through a pipe.
ChildResult QueltRun(int64_t rows, bool pages) {
  int p[2];
  if (pipe(p) != 0) std::exit(1);
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    ChildResult out;
    db::Engine e;
    auto s = e.CreateSession(base::Context(), "tab", "bench", Target());
    if (!s) _exit(3);
    // Read once the engine and session exist but before the query, so their memory counts as idle
    // size and not as a cost of streaming.
    out.idleKb = Status("VmRSS:");
    int devnull = open("/dev/null", O_WRONLY);
    db::EmitFn emit = [&](const db::Event& ev) -> base::Status {
      std::string line = boost::json::serialize(db::ToJSON(ev));
      line += '\n';
      if (write(devnull, line.data(), line.size()) < 0) return base::Fail("write");
      return {};
    };
    db::SpoolCaps caps;
    // The row cap never falls below a million: 200000 rows give 1000000, 5000000 rows give
    // 5000000. The byte cap becomes 8 GiB only above a million rows; at exactly a million it is
    // still 0.
    caps.MaxRows = std::max<int64_t>(rows, 1000000);
    caps.MaxBytes = rows > 1000000 ? (int64_t(8) << 30) : 0;
    std::string rid;
    db::EmitFn keep = [&](const db::Event& ev) -> base::Status {
      // The start event is where the result's id becomes known; SpoolRows needs it below to find
      // the spilled rows.
      if (auto* st = std::get_if<db::StartEvent>(&ev)) rid = st->resultId;
      return emit(ev);
    };
    // On a thread of its own, as the server runs each request.
    db::StreamResult r;
    // The join follows at once, so the captured locals outlive the thread, and r and out.ms can be
    // read without a lock.
    std::thread([&] {
      auto t0 = Clock::now();
      r = quelt::db::StreamQuery(*s->session, base::Context(), "select * from " + Table(rows), keep, 0, caps);
      out.ms = Ms(Clock::now() - t0);
    }).join();
    // Each failure has its own exit code: 3 session, 4 query, 5 page, 6 pipe. The parent prints
    // the raw wait status, so code 4 shows up as 1024.
    if (!r.status || !r.firstError.empty()) _exit(4);
    if (pages) {
      std::vector<double> deep, zero;
      for (int i = 0; i < 41; i++) {
        auto a = Clock::now();
        // With 1000000 rows this asks for 500 rows from offset 999000. Deep and zero reads take
        // turns, and each time is taken before the result is checked, so the check is not
        // measured.
        auto pg = s->session->SpoolRows(rid, rows - 1000, 500);
        deep.push_back(Ms(Clock::now() - a));
        if (!pg || pg->rows.size() != 500) _exit(5);
        a = Clock::now();
        pg = s->session->SpoolRows(rid, 0, 500);
        zero.push_back(Ms(Clock::now() - a));
        if (!pg || pg->rows.size() != 500) _exit(5);
      }
      out.pageDeepMs = Median(deep);
      out.pageZeroMs = Median(zero);
    }
    // The struct is far smaller than a pipe's buffer, so this write does not have to wait for the
    // parent to read.
    if (write(p[1], &out, sizeof out) != sizeof out) _exit(6);
    e.CloseAll();  // removes the spill file
    // _exit skips the exit handlers and the stdio buffers inherited through fork, which could
    // otherwise print the parent's pending output twice. It also skips destructors, hence the
    // explicit CloseAll before it.
    _exit(0);
  }
  // Without this the parent would itself hold a write end open, and the read below would block
  // forever if the child died before reporting.
  close(p[1]);
  ChildResult out;
  ssize_t n = read(p[0], &out, sizeof out);
  close(p[0]);
  int status = 0;
  rusage ru{};
  // wait4 returns the usage of this one child, whereas RUSAGE_CHILDREN would give the largest peak
  // of all children so far. On Linux ru_maxrss is in KiB.
  wait4(pid, &status, 0, &ru);
  if (n != sizeof out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench_stream: quelt run failed (status %d)\n", status);
    std::exit(1);
  }
  out.peakKb = ru.ru_maxrss;
  return out;
}

ChildResult PsqlRun(int64_t rows) {
  bench::PsqlRunResult p = bench::RunPsql(Target(), "select * from " + Table(rows));
  if (!p.ok()) {
    std::fprintf(stderr, "bench_stream: psql failed (status %d)\n", p.status);
    std::exit(1);
  }
  // The idle size and page times stay 0, as they have no counterpart for psql.
  ChildResult out;
  out.ms = p.ms;
  out.peakKb = p.peakKb;
  return out;
}

// Where the time goes: libpq alone in single-row mode, the spool's encoding
// of the same rows, and the JSON of a 500-row first window.
void Breakdown(int64_t rows) {
  db::Engine e;
  std::vector<db::Row> sample;
  double libpqMs = 0;
  Check(WithConn(e, base::Context(), Target(),
                   [&](const base::Context& ctx, quelt::db::pg::Conn& c) -> base::Status {
                     auto t0 = Clock::now();
                     if (!PQsendQuery(c, ("select * from " + Table(rows)).c_str())) return base::Fail("send");
                     // Must come directly after the send and before the first result is fetched;
                     // otherwise libpq collects the whole result in memory.
                     PQsetSingleRowMode(c);
                     for (;;) {
                       auto r = db::NextResult(ctx, c);
                       if (!r) return std::unexpected(r.error());
                       if (!*r) break;
                       // Keeps copies of the first 10000 rows for the two later measurements. The
                       // status test leaves out the empty PGRES_TUPLES_OK result that ends a
                       // single-row stream. The copying falls inside the timed loop.
                       if (sample.size() < 10000 && PQresultStatus(r->get()) == PGRES_SINGLE_TUPLE) {
                         db::Row row;
                         for (int i = 0; i < PQnfields(r->get()); i++)
                           row.emplace_back(std::string(PQgetvalue(r->get(), 0, i)));
                         sample.push_back(std::move(row));
                       }
                     }
                     libpqMs = Ms(Clock::now() - t0);
                     return {};
                   }),
        "libpq loop");
  db::SpoolCaps caps;
  caps.MaxRows = rows;
  caps.MaxBytes = int64_t(8) << 30;
  auto t0 = Clock::now();
  {
    // The inner scope destroys the spool before the clock is read, so its teardown is part of the
    // spool time.
    db::ResultSpool spool("benchspool", std::vector<db::Column>(6, db::Column{"x", "text", false}), caps);
    // Cycles through the sample instead of holding the whole table: row 10000 is sample[0] again.
    for (int64_t i = 0; i < rows; i++) spool.Append(sample[static_cast<size_t>(i) % sample.size()]);
    spool.Finish(false);
  }
  double spoolMs = Ms(Clock::now() - t0);
  db::RowsEvent ev;
  ev.resultId = "r";
  t0 = Clock::now();
  size_t bytes = 0;
  // Five events of 100 rows make up the 500-row window; each carries the same first 100 sample
  // rows.
  for (int k = 0; k < 5; k++) {
    ev.rows.assign(sample.begin(), sample.begin() + 100);
    bytes += boost::json::serialize(db::ToJSON(db::Event(ev))).size();
  }
  double jsonMs = Ms(Clock::now() - t0);
  // Milliseconds times 1000 over rows gives microseconds per row: 250 ms for 1000000 rows is 0.25
  // us/row.
  std::printf("breakdown (%lld rows): libpq single-row loop %.0f ms (%.2f us/row); spool Append %.0f ms (%.2f us/row);"
              " JSON of a 500-row window %.2f ms (%zu bytes)\n",
              static_cast<long long>(rows), libpqMs, libpqMs * 1000 / rows, spoolMs, spoolMs * 1000 / rows, jsonMs,
              bytes);
}

}  // namespace

int main(int argc, char** argv) {
  int64_t rows = 1000000;
  int runs = 5;
  bool pages = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // An option that lacks its value fails the i + 1 test and falls through to the usage message.
    if (a == "--rows" && i + 1 < argc) rows = std::atoll(argv[++i]);
    else if (a == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
    else if (a == "--pages") pages = true;
    else {
      std::fprintf(stderr, "usage: bench_stream [--rows N] [--runs K] [--pages]\n");
      return 2;
    }
  }
  {
    // Scoped so that this engine is destroyed before the first child is forked.
    db::Engine e;
    Prepare(e, rows);
  }
  db::SweepSpoolDir(db::ApplySpoolDefaults({}).Dir);
  std::vector<double> q, ps, deep, zero;
  std::vector<long> qPeak, qAbove, pPeak;
  for (int i = 0; i < runs; i++) {
    ChildResult a = QueltRun(rows, pages);
    ChildResult b = PsqlRun(rows);
    q.push_back(a.ms);
    ps.push_back(b.ms);
    qPeak.push_back(a.peakKb);
    // Subtracted per run, because each child has its own idle size.
    qAbove.push_back(a.peakKb - a.idleKb);
    pPeak.push_back(b.peakKb);
    if (pages) {
      deep.push_back(a.pageDeepMs);
      zero.push_back(a.pageZeroMs);
    }
    std::printf("run %d: quelt %.0f ms (peak %ld KiB, %ld above idle), psql %.0f ms (peak %ld KiB)\n", i + 1, a.ms,
                a.peakKb, a.peakKb - a.idleKb, b.ms, b.peakKb);
    std::fflush(stdout);
  }
  double mq = Median(q), mp = Median(ps);
  std::printf("rows %lld: quelt median %.0f ms, psql median %.0f ms, ratio %.2f (goal <= 0.6)\n",
              static_cast<long long>(rows), mq, mp, mq / mp);
  // Memory is reported as the worst run, unlike the times, which are medians.
  std::printf("peak RSS: quelt %ld KiB (%.1f MiB above idle; goal < 64), psql %ld KiB\n",
              *std::max_element(qPeak.begin(), qPeak.end()),
              *std::max_element(qAbove.begin(), qAbove.end()) / 1024.0, *std::max_element(pPeak.begin(), pPeak.end()));
  if (pages)
    std::printf("page of 500 rows: at offset %lld %.3f ms, at offset 0 %.3f ms, ratio %.2f (goal <= 2, < 10 ms)\n",
                static_cast<long long>(rows - 1000), Median(deep), Median(zero), Median(deep) / Median(zero));
  // Runs last, in this process, so that its sample rows are not in the memory the measured
  // children inherit.
  Breakdown(rows);
  return 0;
}
