// bench_stream_builds: `select * from t` to the done record through the HTTP
// API of one or more `quelt` executables (this build and earlier ones, each
// a fresh process per run), alternating in one run with `psql -X -A -t -c`
// and `psql -c '\copy (select * from t) to /dev/null'`. For each quelt run
// it reads the CPU that the query cost the server process (/proc/<pid>/stat)
// and its PostgreSQL backend (/proc/<backendPid>/schedstat); for psql, the
// client's own CPU. Prints per-run figures and the medians.
//
//   bench_stream_builds --quelt NAME=PATH [--quelt NAME=PATH ...]
//                       [--table wide|narrow|both] [--runs K]
//   connection: QUELT_TEST_PGHOST, _PGPORT, _PGUSER, _PGDATABASE
//
// Each executable is copied into a temporary directory first, so that the
// global directory it makes beside itself is a throwaway one.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../common/http_client.h"
#include "../common/psql_run.h"
#include "../common/stream_tables.h"

using namespace quelt;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

using Table = bench::StreamTable;
const Table& kWide = bench::kWideTable;
const Table& kNarrow = bench::kNarrowTable;
config::Connection Target() { return bench::StreamTarget(); }

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_stream_builds: %s\n", what.c_str());
  std::exit(1);
}

// A table that can't be prepared ends the program here, so the timed runs start only after this
// call has succeeded.
void Ensure(const Table& t) {
  if (!bench::EnsureStreamTable("bench_stream_builds", t)) Die("prepare " + t.name);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// CPU of a whole process (all its threads, finished ones included), ms.
double ProcessCpuMs(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The second field of stat is the command name in parentheses, which may itself hold spaces or
  // ")". Searching for the last ")" keeps the field count right, and the +2 below skips it and its
  // space, so reading starts at the state.
  size_t close = s.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  // Fields from the state (3rd) on; utime and stime are the 14th and 15th.
  for (int i = 3; i <= 15 && in >> field; i++) {
    if (i == 14) utime = std::atof(field.c_str());
    if (i == 15) stime = std::atof(field.c_str());
  }
  // The counters are in clock ticks. At 100 ticks a second one tick is 10 ms, so utime 30 and
  // stime 12 give 420 ms, and short queries show up only in steps of 10 ms.
  return (utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU of one thread (a backend), ms, from its schedstat.
double ThreadCpuMs(int pid) {
  std::ifstream f(fmt::format("/proc/{}/schedstat", pid));
  double ns = -1;
  // The first number in schedstat is the time spent on the CPU in nanoseconds, a much finer
  // measure than the ticks used for the server.
  f >> ns;
  return ns / 1e6;
}

// One timed run. For a psql run serverCpuMs holds the CPU of the psql client and backendCpuMs
// stays 0, which the final table prints as "-".
struct Sample {
  double ms = 0, serverCpuMs = 0, backendCpuMs = 0;
};

// The name keys the samples and becomes part of directory names, so it must be distinct, differ
// from the psql labels and be valid in a path. main replaces exe with the path of its temporary
// copy before the first run.
struct Build {
  std::string name, exe;
};

// A quelt server process on a free loopback port.
struct QueltProcess {
  pid_t pid = -1;
  int port = 0;
  // Starts the server with its stdout on a pipe and blocks until its first line arrives, so once
  // the constructor returns the port is known and requests can be sent.
  QueltProcess(const Build& b, const std::string& work) {
    config::Connection c = Target();
    std::string ws = work + "/ws-" + b.name;
    fs::create_directories(ws);
    int out[2];
    if (pipe(out) != 0) Die("pipe");
    pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      setenv("QUELT_KEYRING", "file", 1);
      // HOME points into the temporary directory and XDG_CONFIG_HOME is removed, so neither leads
      // the server to the user's own configuration.
      setenv("HOME", (work + "/home").c_str(), 1);
      unsetenv("XDG_CONFIG_HOME");
      std::string port = std::to_string(c.Port);
      execl(b.exe.c_str(), b.exe.c_str(), "-no-open", "-port", "0", "-dir", ws.c_str(), "-h", c.Host.c_str(), "-p",
            port.c_str(), "-U", c.User.c_str(), "-d", c.Database.c_str(), (char*)nullptr);
      // Reached only if execl fails. _exit skips the stdio buffers and exit handlers inherited
      // from the parent; the pipe then closes and the parent stops with "no ready line".
      _exit(127);
    }
    // The parent must drop its own write end, or the read loop below would never see end of file
    // when the child dies early.
    close(out[1]);
    std::string line;
    char ch;
    while (read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
    close(out[0]);
    // The port follows the last colon: from a line ending in ":41234/" atoi takes 41234 and stops
    // at the slash.
    size_t colon = line.rfind(':');
    if (line.find("ready on http://") == std::string::npos || colon == std::string::npos)
      Die(b.name + ": no ready line (" + line + ")");
    port = std::atoi(line.c_str() + colon + 1);
  }
  // Waits for the server to exit after SIGTERM, so it no longer competes with the next run for
  // CPU.
  ~QueltProcess() {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
  }
};

// A plain text search, not a JSON parser: it needs no space after the colon and no escaped quotes
// in the value. For backendPid in {"backendPid":4711,"a":1} it skips the 10 letters plus two
// quotes and the colon, then reads up to the comma: 4711. A missing key gives an empty string.
std::string Field(const std::string& json, const std::string& key) {
  size_t at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return {};
  at += key.size() + 3;
  if (json[at] == '"') return json.substr(at + 1, json.find('"', at + 1) - at - 1);
  return json.substr(at, json.find_first_of(",}", at) - at);
}

Sample QueltRun(const Build& b, const Table& t, const std::string& work) {
  QueltProcess q(b, work);
  bench::HttpClient http(q.port);
  std::string body;
  if (http.Do("POST", "/api/sessions", R"({"connectionId":"env","owner":"tab","label":"bench"})", &body) != 200)
    Die(b.name + ": create session: " + body);
  std::string sid = Field(body, "sessionId");
  int backend = std::atoi(Field(body, "backendPid").c_str());
  if (sid.empty() || backend <= 0) Die(b.name + ": session answer " + body);
  // maxRows is the table's row count but at least 1,000,000; maxBytes is 8 GiB above a million
  // rows and otherwise 0. The int64_t matters, as 8 << 30 does not fit an int.
  std::string query = fmt::format(R"({{"sql":"select * from {}","spool":{{"maxRows":{},"maxBytes":{}}}}})", t.name,
                                  std::max<int64_t>(t.rows, 1000000), t.rows > 1000000 ? (int64_t(8) << 30) : 0);
  Sample s;
  // Both baselines are read after the session exists, so process start and connecting are left
  // out. The second readings come before q is destroyed, while the server's /proc entry still
  // exists.
  double server0 = ProcessCpuMs(q.pid), backend0 = ThreadCpuMs(backend);
  auto t0 = Clock::now();
  int status = http.Do("POST", "/api/sessions/" + sid + "/query", query, &body, "\"type\":\"done\"");
  s.ms = Ms(Clock::now() - t0);
  s.serverCpuMs = ProcessCpuMs(q.pid) - server0;
  s.backendCpuMs = ThreadCpuMs(backend) - backend0;
  if (status != 200 || body.find("\"type\":\"done\"") == std::string::npos) Die(b.name + ": query: " + body);
  // A 200 status does not prove success, since the body can carry an error record as well.
  if (body.find("\"type\":\"error\"") != std::string::npos) Die(b.name + ": query failed: " + body);
  return s;
}

Sample PsqlRun(const Table& t, bool copy) {
  std::string sql = copy ? fmt::format("\\copy (select * from {}) to /dev/null", t.name) : "select * from " + t.name;
  bench::PsqlRunResult r = bench::RunPsql(Target(), sql, true);
  if (!r.ok()) Die("psql failed");
  Sample s;
  s.ms = r.ms;
  s.serverCpuMs = r.cpuMs;
  return s;
}

// Takes a copy, so sorting leaves the caller's order alone. An even count gives the upper middle
// value: 1, 2, 3, 4 yields 3.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Build> builds;
  std::string which = "both";
  int runs = 7;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--quelt" && i + 1 < argc) {
      std::string v = argv[++i];
      // Splits at the first "=", so a path may contain further ones but a name may not.
      size_t eq = v.find('=');
      if (eq == std::string::npos) Die("--quelt takes NAME=PATH");
      builds.push_back(Build{v.substr(0, eq), v.substr(eq + 1)});
    } else if (a == "--table" && i + 1 < argc) {
      which = argv[++i];
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr,
                   "usage: bench_stream_builds --quelt NAME=PATH [--quelt NAME=PATH ...] [--table wide|narrow|both]"
                   " [--runs K]\n");
      return 2;
    }
  }
  if (builds.empty()) Die("name at least one quelt executable with --quelt NAME=PATH");
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
  char tmpl[] = "/tmp/quelt-bench-builds.XXXXXX";
  if (!mkdtemp(tmpl)) Die("mkdtemp");
  std::string work = tmpl;
  fs::create_directories(work + "/home");
  for (auto& b : builds) {
    std::string dir = work + "/bin-" + b.name;
    fs::create_directories(dir);
    fs::copy_file(b.exe, dir + "/quelt", fs::copy_options::overwrite_existing);
    b.exe = dir + "/quelt";
  }
  // The positions matter: index 0 is the plain select and index 1 the \copy, both for choosing the
  // run and for the two ratio columns.
  const std::vector<std::string> peers = {"psql -At", "psql \\copy"};
  for (const Table* t : {&kWide, &kNarrow}) {
    if (which != "both" && which != (t == &kWide ? "wide" : "narrow")) continue;
    Ensure(*t);
    std::vector<std::string> order;
    for (const auto& b : builds) order.push_back(b.name);
    for (const auto& p : peers) order.push_back(p);
    std::map<std::string, std::vector<Sample>> got;
    for (int r = 0; r < runs; r++) {
      std::string line = fmt::format("  {} run {}:", t->name, r + 1);
      for (size_t k = 0; k < order.size(); k++) {
        // Each run starts one place further on, so no contender keeps the same slot. With A, B and
        // the two peers, run 1 goes A, B, -At, \copy and run 2 goes B, -At, \copy, A.
        const std::string& name = order[(k + static_cast<size_t>(r)) % order.size()];
        Sample s;
        if (name == peers[0] || name == peers[1]) {
          s = PsqlRun(*t, name == peers[1]);
        } else {
          // The result can be dereferenced unchecked, because a name in order that is not a peer
          // was taken from builds.
          const Build& b = *std::find_if(builds.begin(), builds.end(), [&](const Build& x) { return x.name == name; });
          s = QueltRun(b, *t, work);
        }
        got[name].push_back(s);
        line += fmt::format(" {} {:.0f}", name, s.ms);
      }
      // Progress goes to stderr, so stdout carries just the tables of medians.
      std::fprintf(stderr, "%s\n", line.c_str());
    }
    double psql = Median([&] {
      std::vector<double> v;
      for (const auto& s : got[peers[0]]) v.push_back(s.ms);
      return v;
    }());
    double copy = Median([&] {
      std::vector<double> v;
      for (const auto& s : got[peers[1]]) v.push_back(s.ms);
      return v;
    }());
    std::printf("%s (%lld rows), medians of %d runs:\n", t->name.c_str(), static_cast<long long>(t->rows), runs);
    std::printf("  %-12s %9s %9s %9s %14s %14s\n", "", "ms", "/psql-At", "/\\copy", "client CPU ms", "backend CPU ms");
    for (const auto& name : order) {
      std::vector<double> ms, cpu, be;
      for (const auto& s : got[name]) {
        ms.push_back(s.ms);
        cpu.push_back(s.serverCpuMs);
        be.push_back(s.backendCpuMs);
      }
      bool peer = name == peers[0] || name == peers[1];
      // Ratios are median over median, so 2.00 means twice psql's time. The formatted temporary
      // lives until printf returns, which keeps its c_str() valid.
      std::printf("  %-12s %9.0f %9.2f %9.2f %14.0f %14s\n", name.c_str(), Median(ms), Median(ms) / psql,
                  Median(ms) / copy, Median(cpu), peer ? "-" : fmt::format("{:.0f}", Median(be)).c_str());
    }
    std::fflush(stdout);
  }
  std::error_code ec;
  // The error_code form does not throw on a file system error, so a failed cleanup leaves the exit
  // status at 0.
  fs::remove_all(work, ec);
  return 0;
}
