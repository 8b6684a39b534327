// bench_rows: the row loop, memory and listing figures of the server, each
// paired in one run with what it is measured against.
//
//   stream:  `select * from t` of 1M x 6 and 10M x 2 through POST
//            /api/sessions/{sid}/query to its done record (a fresh server
//            process per run), alternating with
//            psql -c '\copy (select * from t) to /dev/null'.
//   memory:  one server; RSS above idle after each of 10 rounds of four
//            concurrent 1M-row streams, then the peak RSS of 5 rounds of 20
//            concurrent 1M-row runs.
//   soak:    --minutes M (default 15) of 4 streamers of 200k-row results,
//            8 editors (query, page, update a row) and 2 terminals; RSS every
//            10 s, its range after the first minutes and the peak.
//   listing: GET /api/connections with 200 saved connections and with none.
//
//   bench_rows [--case stream|memory|soak|listing|all] [--runs K] [--minutes M]
//   connection: QUELT_TEST_PGHOST, _PGPORT, _PGUSER, _PGDATABASE
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "../common/http_client.h"
#include "../common/pg.h"
#include "config/appsettings.h"
#include "config/store.h"
#include "db/session/engine.h"
#include "secrets/keyring.h"
#include "server/server.h"
#include "term/term.h"

using namespace quelt;
using bench::HttpClient;
using Clock = std::chrono::steady_clock;

namespace {

// The same settings serve two roads: bench::Exec uses them for direct SQL, and Server hands them
// over as EnvConnection. The ID "env" is the connectionId that Server::Session posts, so the two
// must change together.
config::Connection Target() {
  config::Connection c;
  c.ID = "env";
  c.Name = "bench (env)";
  c.Host = bench::Env("QUELT_TEST_PGHOST", "127.0.0.1");
  c.Port = std::atoi(bench::Env("QUELT_TEST_PGPORT", "5432").c_str());
  c.User = bench::Env("QUELT_TEST_PGUSER", "postgres");
  c.Database = bench::Env("QUELT_TEST_PGDATABASE", "postgres");
  c.SSLMode = "disable";
  return c;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes a copy, so the caller's samples keep their order. With an even count it picks the upper of
// the two middle values, for example index 2 of 4 samples; an empty list gives 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Bytes the allocator holds free (in every arena), MiB: what a trim could
// not give back stays among them.
double FreeHeldMiB() { return static_cast<double>(mallinfo2().fordblks) / (1 << 20); }

// The key must carry its colon, as "VmRSS:", because atol starts right after it, skips the blanks
// and stops at the unit. The figure is for this whole process, so it counts the bench's client
// threads along with the server. A key that is not found gives -1.
long StatusKb(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}

// In a forked child this ends the child with status 1, which InChild and its caller in the parent
// then turn into a failure of the whole bench.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_rows: %s\n", what.c_str());
  std::exit(1);
}

// Tables: name, row count, definition of the rows.
struct Table {
  std::string name;
  int64_t rows;
  // `select` holds one expression for each entry of `columns`, in the same order, over g, the
  // generate_series value running from 1 to `rows`.
  std::string columns, select;
};
// The values depend on g alone, so the table comes out the same wherever it is built. For g = 7, b
// is 7000021, e is 1.0000 and f is false. The cast to bigint is needed because b passes the range
// of int long before the last row.
const Table kWide{"quelt_bench_stream_1000000", 1000000,
                  "a int, b bigint, c text, d timestamptz, e numeric, f bool",
                  "g, g::bigint * 1000003, left(md5(g::text), 20), timestamptz '2024-01-01' + g * interval '1 second',"
                  " round(g / 7.0, 4), g % 2 = 0"};
// Above a million rows, so QueryBody asks for the explicit byte limit for this table.
const Table kNarrow{"quelt_bench_rows_10m_2", 10000000, "a int, b text", "g, left(md5(g::text), 12)"};
const Table kSoak{"quelt_bench_rows_200k", 200000, "a int, b bigint, c text, d timestamptz",
                  "g, g::bigint * 7, left(md5(g::text), 24), timestamptz '2024-01-01' + g * interval '1 minute'"};

// The probe reads no rows; it succeeds when the table can be selected from. Row count and columns
// are not compared, so after changing a Table definition, drop the old table or give it a new
// name. The vacuum analyze is part of the preparation, ahead of the timed runs.
void Ensure(const Table& t) {
  config::Connection c = Target();
  if (bench::Exec("bench_rows", c, fmt::format("select 1 from {} limit 0", t.name))) return;
  std::fprintf(stderr, "creating %s ...\n", t.name.c_str());
  if (!bench::Exec("bench_rows", c, fmt::format("create table {} ({})", t.name, t.columns)) ||
      !bench::Exec("bench_rows", c,
                   fmt::format("insert into {} select {} from generate_series(1, {}) g", t.name, t.select, t.rows)) ||
      !bench::Exec("bench_rows", c, "vacuum analyze " + t.name))
    Die("prepare " + t.name);
}

struct Store {
  std::string dir;
  std::shared_ptr<config::Store> store;
  Store() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/quelt-bench-rows.XXXXXX";
    if (!mkdtemp(tmpl)) Die("mkdtemp");
    dir = tmpl;
    auto s = config::NewStore(dir + "/g", secrets::NewFileKeyring(dir + "/key"));
    if (!s) Die("store: " + s.error().Message());
    store = std::shared_ptr<config::Store>(std::move(*s));
  }
  ~Store() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// A server on a free loopback port, in this process.
struct Server {
  // Declared first and so destroyed last: the directory stays in place until the server, terminal
  // manager and engine members have been released.
  Store st;
  std::shared_ptr<db::Engine> engine = std::make_shared<db::Engine>(false);
  std::shared_ptr<term::Manager> term = std::make_shared<term::Manager>();
  std::shared_ptr<server::Server> srv;
  int port = 0;
  explicit Server(bool terminals = false) {
    server::Options o;
    // Port 0 lets the system choose, so the real port is known only after Start and is read back
    // from the URL below.
    o.Port = 0;
    o.Store = st.store;
    o.Engine = engine;
    o.Version = "bench";
    o.GlobalDir = st.dir + "/g";
    o.AppSettings = config::NewAppSettings(o.GlobalDir, "");
    o.EnvConnection = Target();
    if (terminals) {
      o.Term = term;
      (void)o.AppSettings->Set("global", "terminal.enabled", true);
      (void)o.AppSettings->Set("global", "terminal.shell", "/bin/sh");
    }
    srv = server::New(o);
    auto started = srv->Start();
    if (!started) Die("start: " + started.error().Message());
    // Takes what follows the last colon: a URL ending in ":40123" gives 40123, and atoi would stop
    // at a slash after it.
    port = std::atoi(started->url.substr(started->url.rfind(':') + 1).c_str());
  }
  // The server is shut down first, so that it is no longer taking requests when the sessions and
  // terminals it works on are closed.
  ~Server() {
    srv->Shutdown(std::chrono::milliseconds(0));
    engine->CloseAll();
    term->CloseAll();
  }
  std::string Session(HttpClient& c) {
    std::string body;
    if (c.Do("POST", "/api/sessions", R"({"connectionId":"env","owner":"tab","label":"bench"})", &body) != 200)
      Die("create session: " + body);
    return std::string(boost::json::parse(body).at("sessionId").as_string());
  }
};

// The SQL is pasted into the JSON unescaped, so it must hold no double quote, backslash or line
// break. 200 rows give maxRows 1000000 and maxBytes 0; 10,000,000 rows give maxRows 10000000 and
// maxBytes 8589934592. Exactly a million rows still gets maxBytes 0.
std::string QueryBody(const std::string& sql, int64_t rows) {
  return fmt::format(R"({{"sql":"{}","spool":{{"maxRows":{},"maxBytes":{}}}}})", sql,
                     std::max<int64_t>(rows, 1000000), rows > 1000000 ? (int64_t(8) << 30) : 0);
}

// Runs a query to its done record; the done record's text.
std::string RunQuery(HttpClient& c, const std::string& sid, const std::string& sql, int64_t rows) {
  std::string body;
  int status = c.Do("POST", "/api/sessions/" + sid + "/query", QueryBody(sql, rows), &body, "\"type\":\"done\"");
  // The status alone is not enough: it goes out ahead of the body, so a run can still break off
  // after a 200. The done record shows that the stream reached its end.
  if (status != 200 || body.find("\"type\":\"done\"") == std::string::npos) Die("query: " + body);
  if (body.find("\"error\"") != std::string::npos && body.find("\"error\":\"\"") == std::string::npos &&
      body.find("\"type\":\"error\"") != std::string::npos)
    Die("query failed: " + body);
  return body;
}

// Forks, runs fn in the child and brings its one double back through a pipe. Whatever fn builds,
// such as a Server, is destroyed when fn returns and its memory goes with the child, so runs do
// not warm each other or raise this process's RSS.
template <class Fn>
double InChild(Fn fn) {
  int p[2];
  if (pipe(p) != 0) Die("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    double r = fn();
    if (write(p[1], &r, sizeof r) != sizeof r) _exit(6);
    // _exit skips the exit handlers and the flushing of stdio buffers, so text the parent had
    // buffered before the fork is not printed a second time.
    _exit(0);
  }
  // The parent must drop its own write end. Otherwise, if the child died without writing, the read
  // below would never see the end of the pipe and would hang.
  close(p[1]);
  double r = 0;
  ssize_t n = read(p[0], &r, sizeof r);
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (n != sizeof r || !WIFEXITED(status) || WEXITSTATUS(status) != 0) Die(fmt::format("child failed ({})", status));
  return r;
}

double HttpRun(const Table& t) {
  return InChild([&t] {
    Server s;
    HttpClient c(s.port);
    std::string sid = s.Session(c);
    // The clock starts once the server is up and the session exists, so neither is in the figure.
    // The elapsed time is worked out before the Server is torn down.
    auto t0 = Clock::now();
    std::string done = RunQuery(c, sid, "select * from " + t.name, t.rows);
    return Ms(Clock::now() - t0);
  });
}

// Times the whole psql process: fork, program start, connection, copy and exit.
double PsqlCopy(const Table& t) {
  config::Connection c = Target();
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    std::string port = std::to_string(c.Port), cmd = fmt::format("\\copy (select * from {}) to /dev/null", t.name);
    // -X keeps a user's psqlrc from changing the run. execlp returns only when it fails, and then
    // 127 reaches the parent as an ordinary failed exit.
    execlp("psql", "psql", "-X", "-q", "-h", c.Host.c_str(), "-p", port.c_str(), "-U", c.User.c_str(), "-d",
           c.Database.c_str(), "-c", cmd.c_str(), (char*)nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("psql failed");
  return Ms(Clock::now() - t0);
}

void StreamCase(int runs, const std::string& only) {
  for (const Table* t : {&kWide, &kNarrow}) {
    // `only` is compared with the full table name; an empty string runs both tables.
    if (!only.empty() && t->name != only) continue;
    Ensure(*t);
    std::vector<double> h, p;
    for (int i = 0; i < runs; i++) {
      // One run of each in turn, so that a slow spell of the machine or the database falls on both
      // sides instead of on one.
      h.push_back(HttpRun(*t));
      p.push_back(PsqlCopy(*t));
      std::printf("  %s run %d: quelt %.0f ms, psql \\copy %.0f ms\n", t->name.c_str(), i + 1, h.back(), p.back());
      // Also needed for the next fork: Die in a child goes through exit, which would flush a copy
      // of any text still buffered here.
      std::fflush(stdout);
    }
    // The ratio is quelt over psql: 1500 ms against 1000 ms prints 1.50, so below 1 quelt is the
    // faster.
    std::printf("stream %s (%lld rows): quelt median %.0f ms, psql \\copy %.0f ms, ratio %.2f\n", t->name.c_str(),
                static_cast<long long>(t->rows), Median(h), Median(p), Median(h) / Median(p));
    std::fflush(stdout);
  }
}

// Runs n concurrent streams of table t on n sessions, each on its own
// connection; returns the peak RSS seen meanwhile (KiB).
long ConcurrentRound(Server& s, std::vector<std::string>& sids, const Table& t, size_t n) {
  // `sids` must hold at least n sessions, since stream i runs on sids[i].
  std::atomic<bool> done{false};
  std::atomic<long> peak{0};
  std::thread sampler([&] {
    while (!done) {
      // The sampler is the only writer of `peak`, so a separate load and store are enough. A spike
      // shorter than the 20 ms pause can go unseen.
      peak = std::max(peak.load(), StatusKb("VmRSS:"));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::vector<std::thread> ts;
  for (size_t i = 0; i < n; i++)
    ts.emplace_back([&, i] {
      HttpClient c(s.port);
      RunQuery(c, sids[i], "select * from " + t.name, t.rows);
    });
  for (auto& th : ts) th.join();
  // Set only after the streams have been joined, so that sampling covers the whole round; the
  // sampler is then joined before `peak` is read.
  done = true;
  sampler.join();
  return peak;
}

void MemoryCase() {
  Ensure(kWide);
  Server s;
  std::vector<std::string> sids;
  {
    HttpClient c(s.port);
    // Twenty sessions, as many as the largest round needs; the rounds of four use the first four
    // of them.
    for (int i = 0; i < 20; i++) sids.push_back(s.Session(c));
    // Each session runs a statement before the idle figure is taken, so that the cost of first use
    // counts as idle and not as growth in round 1.
    for (auto& sid : sids) RunQuery(c, sid, "select 1", 1);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long idle = StatusKb("VmRSS:");
  std::printf("memory: idle RSS with 20 sessions %.1f MiB (allocator holds %.1f MiB free)\n", idle / 1024.0,
              FreeHeldMiB());
  for (int round = 1; round <= 10; round++) {
    long peak = ConcurrentRound(s, sids, kWide, 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long after = StatusKb("VmRSS:");
    // Both figures are differences from idle: 51200 KiB idle and 61440 KiB after print +10.0 MiB.
    // An "after" that levels off over the equal rounds means memory is reused; one that keeps
    // climbing means it is being retained.
    std::printf("  4 x 1M round %2d: peak +%.1f MiB, after +%.1f MiB over idle (allocator holds %.1f MiB free)\n",
                round, (peak - idle) / 1024.0, (after - idle) / 1024.0, FreeHeldMiB());
    std::fflush(stdout);
  }
  for (int round = 1; round <= 5; round++) {
    long peak = ConcurrentRound(s, sids, kWide, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long after = StatusKb("VmRSS:");
    std::printf("  20 x 1M round %d: peak +%.1f MiB, after +%.1f MiB over idle (allocator holds %.1f MiB free)\n",
                round, (peak - idle) / 1024.0, (after - idle) / 1024.0, FreeHeldMiB());
    std::fflush(stdout);
  }
}

void SoakCase(int minutes) {
  Ensure(kSoak);
  Server s(true);
  // Workers look at this between cycles, so each finishes the requests it has begun before its
  // thread ends.
  std::atomic<bool> stop{false};
  std::atomic<long> streams{0}, edits{0}, inputs{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; i++)
    ts.emplace_back([&] {
      HttpClient c(s.port);
      std::string sid = s.Session(c);
      while (!stop) {
        RunQuery(c, sid, "select * from " + kSoak.name, kSoak.rows);
        streams++;
      }
    });
  for (int i = 0; i < 8; i++)
    ts.emplace_back([&, i] {
      // Each editor has a table of its own, built anew with ids 1 to 200, so the editors do not
      // wait for one another's row locks.
      std::string table = fmt::format("quelt_bench_rows_edit_{}", i);
      bench::Exec("bench_rows", Target(),
                  fmt::format("drop table if exists {0}; create table {0} (id int primary key, v text);"
                              "insert into {0} select g, 'v' || g from generate_series(1, 200) g",
                              table));
      HttpClient c(s.port);
      std::string sid = s.Session(c);
      for (int64_t k = 0; !stop; k++) {
        std::string done = RunQuery(c, sid, fmt::format("select id, v from {} order by id", table), 200);
        (void)done;
        // The result id: run again and read it from the start record.
        std::string body;
        c.Do("POST", "/api/sessions/" + sid + "/query", QueryBody("select id, v from " + table + " order by id", 200),
             &body);
        size_t at = body.find("\"resultId\":\"");
        if (at == std::string::npos) Die("editor: no result id");
        // 12 is the length of the marker searched for, up to and including the quote that opens
        // the value; the id is taken as the 32 characters after it.
        std::string rid = body.substr(at + 12, 32);
        // `row` is the zero-based place in the result and the id is one more: k = 205 gives row 5
        // and id 6. This holds because the query orders by id; without that, row and where clause
        // could name different rows.
        int row = static_cast<int>(k % 200);
        boost::json::object m{{"schema", "public"},
                              {"table", table},
                              {"type", "update"},
                              {"set", boost::json::array{boost::json::object{{"column", "v"},
                                                                             {"value", fmt::format("e{}", k)}}}},
                              {"where", boost::json::array{boost::json::object{{"column", "id"},
                                                                               {"value", std::to_string(row + 1)}}}},
                              {"resultId", rid},
                              {"row", row}};
        if (c.Do("POST", "/api/sessions/" + sid + "/mutate", boost::json::serialize(m), &body) != 200)
          Die("mutate: " + body);
        // The offset stays between 0 and 149, so a page of 50 ends within the 200 rows.
        c.Do("GET", fmt::format("/api/sessions/{}/results/{}/rows?offset={}&limit=50", sid, rid, row % 150), "",
             &body);
        edits++;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  for (int i = 0; i < 2; i++)
    ts.emplace_back([&] {
      const std::string hdr = "X-Quelt-Terminal: 1\r\n";
      HttpClient c(s.port);
      std::string body;
      if (c.Do("POST", "/api/term", "{\"cols\":80,\"rows\":24}", &body, nullptr, hdr) != 200) Die("term: " + body);
      std::string id(boost::json::parse(body).at("id").as_string());
      // The stream request stays open for the life of the terminal, so input goes through the
      // other client.
      HttpClient stream(s.port);
      stream.Send("GET", "/api/term/" + id + "/stream", hdr);
      std::string in = boost::json::serialize(boost::json::object{{"data", "ZWNobyBoZWxsbzsgbHMgLwo="}});
      while (!stop) {
        c.Do("POST", "/api/term/" + id + "/input", in, &body, nullptr, hdr);
        inputs++;
        // Output is read between inputs so that it does not pile up unread.
        for (int k = 0; k < 5; k++) stream.Drain(40);
      }
      c.Do("DELETE", "/api/term/" + id, "", &body, nullptr, hdr);
    });
  auto t0 = Clock::now();
  std::vector<std::pair<double, long>> samples;
  // The time is checked before each 10 s wait, so the last sample falls at or just after the
  // requested end.
  while (Clock::now() - t0 < std::chrono::minutes(minutes)) {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    double at = Ms(Clock::now() - t0) / 60000.0;
    samples.emplace_back(at, StatusKb("VmRSS:"));
    std::printf("  soak %5.2f min: RSS %.1f MiB (streams %ld, edits %ld, terminal inputs %ld)\n", at,
                samples.back().second / 1024.0, streams.load(), edits.load(), inputs.load());
    std::fflush(stdout);
  }
  stop = true;
  for (auto& t : ts) t.join();
  // The first third of the run, but at most 5 minutes, is left out as warm-up: 15 minutes skip 5,
  // and 6 minutes skip 2.
  double warm = std::min(5.0, minutes / 3.0);
  long lo = LONG_MAX, hi = 0, first = 0, last = 0;
  for (auto& [at, kb] : samples) {
    if (at < warm) continue;
    // 0 stands for "no sample taken yet".
    if (!first) first = kb;
    last = kb;
    lo = std::min(lo, kb);
    hi = std::max(hi, kb);
  }
  // The range is the highest minus the lowest sample after the warm-up. VmHWM is the kernel's own
  // high-water mark for the process, so the peak also covers the warm-up and spikes between
  // samples.
  std::printf("soak %d min: RSS from minute %.1f: %.1f -> %.1f MiB, range %.1f MiB, peak RSS %.1f MiB\n", minutes,
              warm, first / 1024.0, last / 1024.0, (hi - lo) / 1024.0, StatusKb("VmHWM:") / 1024.0);
}

// touch: the store's files change before every call (a new modification
// time), so that nothing read before can be used again.
double ListingMs(int saved, bool touch = false) {
  // Runs in a child with a new Store, so each call begins with nothing saved and nothing read
  // before.
  return InChild([saved, touch] {
    Server s;
    for (int i = 0; i < saved; i++) {
      config::Connection c;
      c.Name = fmt::format("conn {:03}", i);
      c.Host = fmt::format("db{}.example.test", i);
      c.Port = 5432;
      c.Database = std::string("app");
      c.User = std::string("u");
      c.Password = std::string("p");
      // Saved straight into the store object the server was given, without going through HTTP.
      if (!s.st.store->Save(c)) Die("save");
    }
    HttpClient c(s.port);
    std::vector<double> ms;
    std::string body;
    // An odd count, so the median is a true middle sample, at index 250.
    for (int i = 0; i < 501; i++) {
      if (touch) {
        for (const char* f : {"/g/vault.json", "/g/connmeta.json"}) {
          timespec now[2];
          clock_gettime(CLOCK_REALTIME, &now[0]);
          // utimensat takes the access time first and the modification time second. The contents
          // of the files are left as they are.
          now[1] = now[0];
          utimensat(AT_FDCWD, (s.st.dir + f).c_str(), now, 0);
        }
      }
      // Started after the touch, so changing the file times is not part of the figure.
      auto t0 = Clock::now();
      if (c.Do("GET", "/api/connections", "", &body) != 200) Die("listing: " + body);
      ms.push_back(Ms(Clock::now() - t0));
    }
    return Median(ms);
  });
}

// `full` against `empty` shows what 200 connections add to a listing; `fresh` against `full` shows
// what rereading the files adds.
void ListingCase() {
  double full = ListingMs(200), fresh = ListingMs(200, true), empty = ListingMs(0);
  std::printf("listing: 200 saved connections median %.2f ms; read afresh every call %.2f ms; none %.2f ms"
              " (goal < 2 ms)\n",
              full, fresh, empty);
}

}  // namespace

int main(int argc, char** argv) {
  std::string which = "all";
  int runs = 5, minutes = 15;
  std::string table;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Each option needs a value after it; given last without one, it falls through to the usage
    // text and status 2.
    if (a == "--case" && i + 1 < argc) which = argv[++i];
    else if (a == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
    else if (a == "--minutes" && i + 1 < argc) minutes = std::atoi(argv[++i]);
    else if (a == "--table" && i + 1 < argc) table = argv[++i];
    else {
      std::fprintf(stderr, "usage: bench_rows [--case stream|memory|soak|listing|all] [--runs K] [--minutes M] [--table NAME]\n");
      return 2;
    }
  }
  // The cases that fork run first, while this process has started no server or worker threads of
  // its own: fork copies only the calling thread. It also keeps their servers out of the memory
  // case's idle figure.
  if (which == "listing" || which == "all") ListingCase();
  if (which == "stream" || which == "all") StreamCase(runs, table);
  if (which == "memory" || which == "all") MemoryCase();
  // Runs only when asked for by name, not under "all", because of its length.
  if (which == "soak") SoakCase(minutes);
  return 0;
}
