// bench_http_stream: runs `select * from t` (the table of bench_stream) three
// ways, alternating, each in a fresh child process so that its peak memory
// can be read: through a real server's HTTP API (create a session, POST the
// query, read the NDJSON stream to its done record), through the engine's
// StreamQuery alone, and through `psql -X -A -t -c ... > /dev/null`. Prints
// the medians, the ratios to psql, what HTTP adds to the engine, the
// server's peak RSS; then the server's start-up time (New + Start) and idle
// RSS, and the time of GET /api/connections with 200 saved connections.
//
//   bench_http_stream [--rows N] [--runs K]
//   connection: QUELT_TEST_PGHOST, _PGPORT, _PGUSER, _PGDATABASE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "../common/pg.h"
#include "../common/psql_run.h"
#include "config/appsettings.h"
#include "config/store.h"
#include "db/exec/stream.h"
#include "db/session/conn.h"
#include "db/pg/io.h"
#include "db/pg/records.h"
#include "secrets/keyring.h"
#include "server/server.h"

using namespace quelt;
using Clock = std::chrono::steady_clock;

namespace {

// Each measured run builds its whole world (temporary store, engine, server, client) inside a
// forked child, and the figures come back to the parent as one RunResult over a pipe, joined there
// by the peak memory the kernel reports. The table is made once beforehand and reused. The HTTP
// and engine paths must ask for the same rows under the same spool limits, or the difference
// between them no longer shows what HTTP costs. A failure at any step ends the process through
// Die, and a parent that sees a failed child ends too.
config::Connection Target() {
  config::Connection c = quelt::bench::TestConnection();
  c.ID = "env";
  c.Name = "bench (env)";
  return c;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes a copy, so sorting leaves the caller's order alone. An even count yields the upper of the
// two middle values: four values give the third smallest. No values give 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The key must include its colon, as in "VmRSS:"; atol then skips the padding and stops at the
// unit, which leaves the number of kB. A key that is not found gives -1.
long Status(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}

// Also used inside the forked children, where exit code 1 reaches the parent through wait4 and
// makes InChild die in turn.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_http_stream: %s\n", what.c_str());
  std::exit(1);
}

std::string Table(int64_t rows) { return fmt::format("quelt_bench_stream_{}", rows); }

// The row count is part of the table name, so each --rows value gets a table of its own and later
// runs find it ready. The engine is local and gone before the first measuring child is forked.
void Prepare(int64_t rows) {
  db::Engine e;
  auto st = WithConn(e, base::Context(), Target(), [&](const base::Context& ctx, quelt::db::pg::Conn& c) -> base::Status {
    auto have = db::Exec(ctx, c, fmt::format("select count(*) from pg_class where relname = '{}'", Table(rows)));
    if (!have) return std::unexpected(have.error());
    if (std::string(PQgetvalue(have->get(), 0, 0)) == "1") return {};
    std::fprintf(stderr, "creating %s ...\n", Table(rows).c_str());
    // Every column derives from g, so the data is the same on each creation. For g = 7: b is
    // 7000021, d is seven seconds past midnight, e is 1.0000 and f is false.
    auto r = db::ExecSimple(ctx, c,
                            fmt::format("create table {0} (a int, b bigint, c text, d timestamptz, e numeric, f bool);"
                                        "insert into {0} select g, g::bigint * 1000003, left(md5(g::text), 20),"
                                        " timestamptz '2024-01-01' + g * interval '1 second',"
                                        " round(g / 7.0, 4), g % 2 = 0 from generate_series(1, {1}) g",
                                        Table(rows), rows));
    if (!r) return std::unexpected(r.error());
    // Sent on its own because PostgreSQL refuses VACUUM in a transaction block, and several
    // statements in one simple query run as one implicit transaction.
    r = db::ExecSimple(ctx, c, "vacuum analyze " + Table(rows));
    if (!r) return std::unexpected(r.error());
    return {};
  });
  if (!st) Die("prepare: " + st.error().Message());
}

// A blocking HTTP exchange on loopback; the answer's body is de-chunked.
class Client {
 public:
  explicit Client(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("connect");
    // With Nagle's algorithm off, a small request leaves at once and adds no delay to the measured
    // time.
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    host_ = fmt::format("127.0.0.1:{}", port);
  }
  ~Client() { close(fd_); }
  // Sends a POST and returns the status; the body lands in *body. With
  // untilDone the body is read line by line until the done record.
  int Post(const std::string& path, const std::string& json, std::string* body, bool untilDone = false) {
    return Do("POST", path, json, body, untilDone);
  }
  int Get(const std::string& path, std::string* body) { return Do("GET", path, "", body, false); }
  int Do(const char* method, const std::string& path, const std::string& json, std::string* body, bool untilDone) {
    std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\n"
                                  "Content-Length: {}\r\n\r\n{}",
                                  method, path, host_, json.size(), json);
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would kill
    // the process without a message.
    if (send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) Die("send");
    buf_.clear();
    size_t headEnd;
    while ((headEnd = buf_.find("\r\n\r\n")) == std::string::npos) Fill();
    // The status code starts after the nine characters of "HTTP/1.1 ".
    int status = std::atoi(buf_.c_str() + 9);
    std::string head = buf_.substr(0, headEnd);
    buf_.erase(0, headEnd + 4);
    bool chunked = head.find("Transfer-Encoding: chunked") != std::string::npos;
    body->clear();
    if (!chunked) {
      // 16 is the length of "Content-Length: ". Without that header the body counts as empty.
      size_t cl = head.find("Content-Length: ");
      size_t n = cl == std::string::npos ? 0 : std::strtoul(head.c_str() + cl + 16, nullptr, 10);
      while (buf_.size() < n) Fill();
      *body = buf_.substr(0, n);
      buf_.erase(0, n);
      return status;
    }
    // Chunks: keep only the tail needed to see the done record.
    for (;;) {
      // A chunk is its size in hex, CRLF, the data, CRLF. For "1a" the size is 26 and nl is 2, so
      // 2 + 2 + 26 + 2 = 32 bytes must be buffered before the chunk is cut out.
      size_t nl;
      while ((nl = buf_.find("\r\n")) == std::string::npos) Fill();
      size_t size = std::strtoul(buf_.c_str(), nullptr, 16);
      while (buf_.size() < nl + 2 + size + 2) Fill();
      // The zero chunk ends the answer. Removing it together with its blank line leaves the
      // connection ready for the next request.
      if (size == 0) {
        buf_.erase(0, nl + 4);
        return status;
      }
      std::string chunk = buf_.substr(nl + 2, size);
      buf_.erase(0, nl + 2 + size + 2);
      bytes += size;
      // Other chunks are dropped, so a large result does not pile up in this process and inflate
      // its peak. *body was cleared above, so it stays empty if no done record is seen.
      if (untilDone && chunk.find("\"type\":\"done\"") != std::string::npos) *body = chunk;
    }
  }
  size_t bytes = 0;

 private:
  // Blocks until at least one byte arrives. End of stream is fatal, so the loops that wait for
  // more data cannot spin on a closed connection.
  void Fill() {
    char tmp[1 << 16];
    ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) Die("recv");
    buf_.append(tmp, static_cast<size_t>(n));
  }
  int fd_;
  std::string host_;
  std::string buf_;
};

struct Store {
  std::string dir;
  std::shared_ptr<config::Store> store;
  Store() {
    // mkdtemp writes the chosen name into this array, so it cannot be a string literal.
    char tmpl[] = "/tmp/quelt-bench-http.XXXXXX";
    if (!mkdtemp(tmpl)) Die("mkdtemp");
    dir = tmpl;
    auto s = config::NewStore(dir + "/g", secrets::NewFileKeyring(dir + "/key"));
    if (!s) Die("store: " + s.error().Message());
    store = std::shared_ptr<config::Store>(std::move(*s));
  }
  ~Store() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Port 0 lets the system pick a free port; callers read the real one from the URL that Start
// returns. The environment connection carries the ID "env", which HttpRun names when it creates
// its session.
std::shared_ptr<server::Server> MakeServer(Store& st, std::shared_ptr<db::Engine> engine) {
  server::Options o;
  o.Port = 0;
  o.Store = st.store;
  o.Engine = engine;
  o.Version = "bench";
  o.GlobalDir = st.dir + "/g";
  o.AppSettings = config::NewAppSettings(o.GlobalDir, "");
  o.EnvConnection = Target();
  return server::New(o);
}

// Reads the digits after the last colon and stops at any slash that follows, so the URL must state
// its port.
int PortOf(const std::string& url) { return std::atoi(url.substr(url.rfind(':') + 1).c_str()); }

// Crosses the pipe as raw bytes, so it must stay trivially copyable: no strings, vectors or
// pointers. InChild fills peakKb in the parent.
struct RunResult {
  double ms = 0;
  long peakKb = 0, idleKb = 0;
};

template <class Fn>
RunResult InChild(Fn fn) {
  int p[2];
  if (pipe(p) != 0) Die("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    RunResult r = fn();
    // The result is far smaller than PIPE_BUF, so it is written in one piece and the parent's
    // single read gets all of it.
    if (write(p[1], &r, sizeof r) != sizeof r) _exit(6);
    // _exit skips the exit handlers and stdio buffers inherited from the parent. The locals of fn,
    // such as the temporary store, were already destroyed when it returned.
    _exit(0);
  }
  // Without this close the parent would hold a write end itself, and its read would hang if the
  // child died before writing.
  close(p[1]);
  RunResult r;
  ssize_t n = read(p[0], &r, sizeof r);
  close(p[0]);
  int status = 0;
  rusage ru{};
  // wait4 reports the resource usage of this one child, where getrusage would merge all children
  // waited for. On Linux ru_maxrss is in KiB.
  wait4(pid, &status, 0, &ru);
  if (n != sizeof r || !WIFEXITED(status) || WEXITSTATUS(status) != 0) Die(fmt::format("child failed ({})", status));
  r.peakKb = ru.ru_maxrss;
  return r;
}

// EngineRun computes the same limits by hand, so change both together. For 1,000,000 rows this
// gives maxRows 1000000 and maxBytes 0; for 2,000,000 it gives 2000000 and 8589934592.
std::string SpoolCaps(int64_t rows) {
  return fmt::format("{{\"maxRows\":{},\"maxBytes\":{}}}", std::max<int64_t>(rows, 1000000),
                     rows > 1000000 ? (int64_t(8) << 30) : 0);
}

// Server and client share the child, so the peak covers both.
RunResult HttpRun(int64_t rows) {
  return InChild([rows] {
    Store st;
    auto engine = std::make_shared<db::Engine>(false);
    auto srv = MakeServer(st, engine);
    auto started = srv->Start();
    if (!started) Die("start: " + started.error().Message());
    Client c(PortOf(started->url));
    std::string body;
    if (c.Post("/api/sessions", R"({"connectionId":"env","owner":"tab","label":"bench"})", &body) != 200)
      Die("create session: " + body);
    std::string sid(boost::json::parse(body).at("sessionId").as_string());
    RunResult r;
    // Read once the session exists but before the query, so the result's memory is not in it.
    r.idleKb = Status("VmRSS:");
    std::string q = fmt::format(R"({{"sql":"select * from {}","spool":{}}})", Table(rows), SpoolCaps(rows));
    auto t0 = Clock::now();
    int status = c.Post("/api/sessions/" + sid + "/query", q, &body, true);
    r.ms = Ms(Clock::now() - t0);
    // The status line precedes the stream, so 200 alone does not show that the query finished; the
    // done record does.
    if (status != 200 || body.find("\"type\":\"done\"") == std::string::npos) Die("query: " + body);
    srv->Shutdown(std::chrono::milliseconds(0));
    engine->CloseAll();
    return r;
  });
}

RunResult EngineRun(int64_t rows) {
  return InChild([rows] {
    db::Engine e;
    auto s = e.CreateSession(base::Context(), "tab", "bench", Target());
    if (!s) Die("session: " + s.error().Message());
    RunResult r;
    r.idleKb = Status("VmRSS:");
    db::SpoolCaps caps;
    caps.MaxRows = std::max<int64_t>(rows, 1000000);
    caps.MaxBytes = rows > 1000000 ? (int64_t(8) << 30) : 0;
    size_t bytes = 0;
    // Serializes each event as the NDJSON stream would, with one byte for the newline, so the
    // engine's time includes building the JSON and leaves out only the transport.
    db::EmitFn emit = [&](const db::Event& ev) -> base::Status {
      bytes += boost::json::serialize(db::ToJSON(ev)).size() + 1;
      return {};
    };
    auto t0 = Clock::now();
    auto res = quelt::db::StreamQuery(*s->session, base::Context(), "select * from " + Table(rows), emit, 0, caps);
    r.ms = Ms(Clock::now() - t0);
    if (!res.status || !res.firstError.empty()) Die("stream failed");
    return r;
  });
}

// Needs no InChild, since RunPsql already reports psql's time and peak. idleKb stays 0.
RunResult PsqlRun(int64_t rows) {
  bench::PsqlRunResult p = bench::RunPsql(Target(), "select * from " + Table(rows));
  if (!p.ok()) Die("psql failed");
  RunResult r;
  r.ms = p.ms;
  r.peakKb = p.peakKb;
  return r;
}

// New + Start to a served request, and the RSS of the idle server.
void StartupFigures() {
  std::vector<double> ms;
  long idle = 0;
  for (int i = 0; i < 21; i++) {
    RunResult r = InChild([] {
      Store st;
      // The clock starts after the store is made, so creating its directory and key is not
      // counted.
      auto t0 = Clock::now();
      auto engine = std::make_shared<db::Engine>(false);
      auto srv = MakeServer(st, engine);
      auto started = srv->Start();
      RunResult out;
      out.ms = Ms(Clock::now() - t0);
      if (!started) Die("start");
      out.idleKb = Status("VmRSS:");
      return out;
    });
    ms.push_back(r.ms);
    // Keeps the worst idle figure of the 21 runs, while the time is a median.
    idle = std::max(idle, r.idleKb);
  }
  std::printf("start-up (engine, New, Start): median %.2f ms (goal < 50); idle RSS %ld KiB (%.1f MiB; goal < 30)\n",
              Median(ms), idle, idle / 1024.0);
}

void ListingFigures() {
  RunResult r = InChild([] {
    Store st;
    for (int i = 0; i < 200; i++) {
      config::Connection c;
      c.Name = fmt::format("conn {:03}", i);
      c.Host = fmt::format("db{}.example.test", i);
      c.Port = 5432;
      // Moved in, not copied from a literal: GCC 12 warns falsely (-Wrestrict) on the inlined copy.
      c.Database = std::string("app");
      c.User = std::string("u");
      c.Password = std::string("p");
      if (!st.store->Save(c)) Die("save");
    }
    auto engine = std::make_shared<db::Engine>(false);
    auto srv = MakeServer(st, engine);
    auto started = srv->Start();
    if (!started) Die("start");
    int port = PortOf(started->url);
    std::vector<double> ms;
    for (int i = 0; i < 21; i++) {
      // A new connection for each request, opened before the clock starts, so the figure covers
      // request and answer but not the connect.
      Client c(port);
      std::string body;
      auto t0 = Clock::now();
      if (c.Get("/api/connections", &body) != 200) Die("listing: " + body);
      ms.push_back(Ms(Clock::now() - t0));
    }
    RunResult out;
    // The median is taken in the child, because a vector could not pass through the pipe.
    out.ms = Median(ms);
    return out;
  });
  std::printf("listing of 200 saved connections: median %.2f ms (goal < 20)\n", r.ms);
}

}  // namespace

int main(int argc, char** argv) {
  int64_t rows = 1000000;
  int runs = 5;
  bool only = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--rows" && i + 1 < argc) rows = std::atoll(argv[++i]);
    else if (a == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
    else if (a == "--startup-only") only = true;
    else {
      std::fprintf(stderr, "usage: bench_http_stream [--rows N] [--runs K] [--startup-only]\n");
      return 2;
    }
  }
  if (!only) {
    Prepare(rows);
    std::vector<double> h, e, p;
    std::vector<long> hPeak;
    // One run of each kind per round, so a drift in machine load touches all three alike.
    for (int i = 0; i < runs; i++) {
      RunResult a = HttpRun(rows);
      RunResult b = EngineRun(rows);
      RunResult c = PsqlRun(rows);
      h.push_back(a.ms);
      e.push_back(b.ms);
      p.push_back(c.ms);
      hPeak.push_back(a.peakKb);
      std::printf("run %d: http %.0f ms (peak %ld KiB), engine %.0f ms, psql %.0f ms\n", i + 1, a.ms, a.peakKb, b.ms,
                  c.ms);
      // Shows progress at once when stdout is redirected, and empties the buffer before the next
      // fork; a child ending through exit would otherwise print its inherited copy again.
      std::fflush(stdout);
    }
    double mh = Median(h), me = Median(e), mp = Median(p);
    std::printf("rows %lld: http median %.0f ms, engine %.0f ms, psql %.0f ms\n", static_cast<long long>(rows), mh,
                me, mp);
    // With medians of 520 ms for HTTP, 500 for the engine and 1000 for psql, this prints 0.52,
    // 0.50 and 4.0%.
    std::printf("ratio http/psql %.2f (goal <= 0.6), engine/psql %.2f, http adds %.1f%% to the engine (goal < 5%%)\n",
                mh / mp, me / mp, (mh / me - 1) * 100);
    std::printf("peak RSS of the serving process: %ld KiB\n", *std::max_element(hPeak.begin(), hPeak.end()));
  }
  StartupFigures();
  ListingFigures();
  return 0;
}
