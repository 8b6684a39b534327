// bench_stream_paths: what each way of reading a big result costs the
// PostgreSQL backend and the client, with libpq alone (no spool, no
// records): every row's cells are copied, length-prefixed, into a small
// buffer that is reused, as a spool's page would take them.
//
//   copy       COPY (query) TO STDOUT, each line decoded into cells
//   single     one simple query in single-row mode (a PGresult per row)
//   whole      one simple query, the whole result in one PGresult (psql -At)
//   fetch-N    begin; declare a cursor; FETCH N per round trip; commit
//   pipe-N     the same with the next FETCH already queued (pipeline mode)
//
// The paths alternate within each run; per path the medians of the time to
// the last row, the backend's CPU per row (its /proc/<pid>/schedstat) and
// the client's CPU per row.
//
//   bench_stream_paths [--table wide|narrow|both] [--runs K] [--paths a,b,...]
//   connection: QUELT_TEST_PGHOST, _PGPORT, _PGUSER, _PGDATABASE
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <libpq-fe.h>

#include "../common/stream_tables.h"
#include "db/session/copyrows.h"

using namespace quelt;
using Clock = std::chrono::steady_clock;

namespace {

using Table = bench::StreamTable;
const Table& kWide = bench::kWideTable;
const Table& kNarrow = bench::kNarrowTable;
config::Connection Target() { return bench::StreamTarget(); }

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_stream_paths: %s\n", what.c_str());
  std::exit(1);
}

void Ensure(const Table& t) {
  if (!bench::EnsureStreamTable("bench_stream_paths", t)) Die("prepare " + t.name);
}

PGconn* Connect() {
  config::Connection c = Target();
  std::string port = std::to_string(c.Port);
  const char* kw[] = {"host", "port", "user", "dbname", "sslmode", nullptr};
  const char* val[] = {c.Host.c_str(), port.c_str(), c.User.c_str(), c.Database.c_str(), "disable", nullptr};
  PGconn* conn = PQconnectdbParams(kw, val, 0);
  if (PQstatus(conn) != CONNECTION_OK) Die(PQerrorMessage(conn));
  return conn;
}

// Nanoseconds a process has run on a CPU (first field of schedstat; the
// backend is one thread).
int64_t RunNs(int pid) {
  std::ifstream f(fmt::format("/proc/{}/schedstat", pid));
  int64_t ns = -1;
  f >> ns;
  return ns;
}

int64_t ThreadNs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Where the rows go: cells copied with a length prefix into a reused page.
struct Sink {
  std::string page;
  int64_t rows = 0;
  uint64_t bytes = 0;
  Sink() { page.reserve(1 << 17); }
  void Cell(const char* p, size_t n, bool null) {
    uint32_t len = null ? 0xffffffffu : static_cast<uint32_t>(n);
    page.append(reinterpret_cast<const char*>(&len), sizeof len);
    if (!null) page.append(p, n);
  }
  void EndRow() {
    rows++;
    if (page.size() >= (1 << 16)) {
      bytes += page.size();
      page.clear();
    }
  }
  void Result(const PGresult* r) {
    int n = PQntuples(r), f = PQnfields(r);
    for (int i = 0; i < n; i++) {
      for (int k = 0; k < f; k++) {
        int len = PQgetlength(r, i, k);
        Cell(PQgetvalue(r, i, k), static_cast<size_t>(len), len == 0 && PQgetisnull(r, i, k));
      }
      EndRow();
    }
  }
};

void Expect(PGresult* r, ExecStatusType want, const char* what) {
  if (PQresultStatus(r) != want) Die(fmt::format("{}: {}", what, PQresultErrorMessage(r)));
  PQclear(r);
}

void Command(PGconn* c, const std::string& sql) { Expect(PQexec(c, sql.c_str()), PGRES_COMMAND_OK, sql.c_str()); }

void ReadCopy(PGconn* c, const std::string& query, Sink& sink) {
  std::string sql = "COPY (" + query + ") TO STDOUT";
  Expect(PQexec(c, sql.c_str()), PGRES_COPY_OUT, "copy");
  std::vector<db::CellRef> cells;
  std::string scratch;
  int ncols = -1;
  for (;;) {
    char* buf = nullptr;
    int n = PQgetCopyData(c, &buf, 0);
    if (n == -1) break;
    if (n < 0) Die(PQerrorMessage(c));
    std::string_view line(buf, static_cast<size_t>(n));
    if (ncols < 0) ncols = static_cast<int>(std::count(line.begin(), line.end(), '\t')) + 1;
    if (!db::DecodeCopyLine(line, static_cast<size_t>(ncols), cells, scratch)) Die("copy line");
    for (const auto& cell : cells) sink.Cell(cell.data, cell.size, !cell.data);
    sink.EndRow();
    PQfreemem(buf);
  }
  Expect(PQgetResult(c), PGRES_COMMAND_OK, "copy end");
  if (PGresult* more = PQgetResult(c)) {
    PQclear(more);
    Die("copy: more results");
  }
}

void ReadSingle(PGconn* c, const std::string& query, Sink& sink) {
  if (!PQsendQuery(c, query.c_str()) || !PQsetSingleRowMode(c)) Die(PQerrorMessage(c));
  while (PGresult* r = PQgetResult(c)) {
    ExecStatusType k = PQresultStatus(r);
    if (k != PGRES_SINGLE_TUPLE && k != PGRES_TUPLES_OK) Die(PQresultErrorMessage(r));
    sink.Result(r);
    PQclear(r);
  }
}

void ReadWhole(PGconn* c, const std::string& query, Sink& sink) {
  PGresult* r = PQexec(c, query.c_str());
  if (PQresultStatus(r) != PGRES_TUPLES_OK) Die(PQresultErrorMessage(r));
  sink.Result(r);
  PQclear(r);
}

void ReadFetch(PGconn* c, const std::string& query, int chunk, Sink& sink) {
  Command(c, "begin");
  Command(c, "declare quelt_bench_c no scroll cursor for " + query);
  std::string fetch = fmt::format("fetch forward {} from quelt_bench_c", chunk);
  for (;;) {
    PGresult* r = PQexec(c, fetch.c_str());
    if (PQresultStatus(r) != PGRES_TUPLES_OK) Die(PQresultErrorMessage(r));
    int n = PQntuples(r);
    sink.Result(r);
    PQclear(r);
    if (n < chunk) break;
  }
  Command(c, "commit");
}

// The next FETCH is queued (with a flush request) before the current one is
// read, so the backend never waits for the client between chunks.
void ReadPipelined(PGconn* c, const std::string& query, int chunk, Sink& sink) {
  Command(c, "begin");
  Command(c, "declare quelt_bench_c no scroll cursor for " + query);
  std::string fetch = fmt::format("fetch forward {} from quelt_bench_c", chunk);
  if (!PQenterPipelineMode(c)) Die(PQerrorMessage(c));
  auto send = [&] {
    if (!PQsendQueryParams(c, fetch.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) || !PQsendFlushRequest(c))
      Die(PQerrorMessage(c));
    PQflush(c);
  };
  int inFlight = 0;
  for (; inFlight < 2; inFlight++) send();
  bool more = true;
  while (inFlight > 0) {
    PGresult* r = PQgetResult(c);
    if (!r) {  // the end of one queued query's results
      inFlight--;
      if (more) {
        send();
        inFlight++;
      }
      continue;
    }
    if (PQresultStatus(r) != PGRES_TUPLES_OK) Die(PQresultErrorMessage(r));
    if (PQntuples(r) < chunk) more = false;
    sink.Result(r);
    PQclear(r);
  }
  if (!PQpipelineSync(c)) Die(PQerrorMessage(c));
  Expect(PQgetResult(c), PGRES_PIPELINE_SYNC, "sync");
  if (!PQexitPipelineMode(c)) Die(PQerrorMessage(c));
  Command(c, "commit");
}

struct Sample {
  double ms;
  double backendNsRow, clientNsRow;
};

Sample RunPath(const std::string& path, const Table& t) {
  PGconn* c = Connect();
  int pid = PQbackendPID(c);
  std::string query = "select * from " + t.name;
  Sink sink;
  int64_t b0 = RunNs(pid), c0 = ThreadNs();
  auto t0 = Clock::now();
  if (path == "copy") {
    ReadCopy(c, query, sink);
  } else if (path == "single") {
    ReadSingle(c, query, sink);
  } else if (path == "whole") {
    ReadWhole(c, query, sink);
  } else if (path.rfind("fetch-", 0) == 0) {
    ReadFetch(c, query, std::atoi(path.c_str() + 6), sink);
  } else if (path.rfind("pipe-", 0) == 0) {
    ReadPipelined(c, query, std::atoi(path.c_str() + 5), sink);
  } else {
    Die("unknown path " + path);
  }
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  int64_t b1 = RunNs(pid), c1 = ThreadNs();
  PQfinish(c);
  if (sink.rows != t.rows) Die(fmt::format("{}: {} rows, expected {}", path, sink.rows, t.rows));
  double rows = static_cast<double>(t.rows);
  return Sample{ms, static_cast<double>(b1 - b0) / rows, static_cast<double>(c1 - c0) / rows};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= s.size()) {
    size_t comma = s.find(',', at);
    if (comma == std::string::npos) comma = s.size();
    if (comma > at) out.push_back(s.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string which = "both";
  int runs = 5;
  std::string paths = "copy,single,whole,fetch-1000,fetch-10000,pipe-1000,pipe-10000";
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--table" && i + 1 < argc) which = argv[++i];
    else if (a == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
    else if (a == "--paths" && i + 1 < argc) paths = argv[++i];
    else {
      std::fprintf(stderr, "usage: bench_stream_paths [--table wide|narrow|both] [--runs K] [--paths a,b,...]\n");
      return 2;
    }
  }
  std::vector<std::string> list = Split(paths);
  for (const Table* t : {&kWide, &kNarrow}) {
    if (which != "both" && which != (t == &kWide ? "wide" : "narrow")) continue;
    Ensure(*t);
    std::map<std::string, std::vector<Sample>> got;
    for (int r = 0; r < runs; r++) {
      // Each run visits the paths in a rotated order.
      for (size_t k = 0; k < list.size(); k++) {
        const std::string& p = list[(k + static_cast<size_t>(r)) % list.size()];
        got[p].push_back(RunPath(p, *t));
      }
      std::fprintf(stderr, "  %s run %d done\n", t->name.c_str(), r + 1);
    }
    std::printf("%s (%lld rows), medians of %d runs:\n", t->name.c_str(), static_cast<long long>(t->rows), runs);
    std::printf("  %-12s %10s %16s %16s\n", "path", "ms", "backend ns/row", "client ns/row");
    for (const auto& p : list) {
      std::vector<double> ms, be, cl;
      for (const auto& s : got[p]) {
        ms.push_back(s.ms);
        be.push_back(s.backendNsRow);
        cl.push_back(s.clientNsRow);
      }
      std::printf("  %-12s %10.0f %16.0f %16.0f\n", p.c_str(), Median(ms), Median(be), Median(cl));
    }
    std::fflush(stdout);
  }
  return 0;
}
