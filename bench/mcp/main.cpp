// bench_mcp: what an agent's run_query costs, against what a fresh
// PostgreSQL connection costs. Each round runs, for every quelt binary given
// (alternating: A B A B ...) and for pgbench -C beside them:
//   - `quelt mcp` over standard input and output, one tools/call run_query
//     at a time;
//   - the workbench's /mcp route (switched on through POST /api/mcp/http),
//     one request at a time on a keep-alive connection;
//   - pgbench -C (a new connection per transaction, the floor of a
//     connection per call) with the same statement, one client;
// each with `select 1` and a one-row key lookup, on a writable saved
// connection and on one marked read-only (pgbench then connects with
// default_transaction_read_only on, as quelt does). Every figure carries the
// one-minute load average it was taken under.
//
//   bench_mcp --quelt PATH [--quelt PATH2] [--calls N] [--rounds R] [--only stdio|http]
//   connection: QUELT_TEST_PGHOST, _PGPORT, _PGUSER, _PGDATABASE.
//   QUELT_BENCH_WRAP: a command that `quelt mcp` runs under (strace, perf).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../common/http_client.h"
#include "../common/env.h"
#include "config/store.h"
#include "secrets/keyring.h"

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

using quelt::bench::Env;
using quelt::bench::PgDb;
using quelt::bench::PgHost;
using quelt::bench::PgPort;
using quelt::bench::PgUser;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_mcp: %s\n", what.c_str());
  std::exit(1);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double LoadAverage() {
  std::ifstream f("/proc/loadavg");
  double v = 0;
  f >> v;
  return v;
}

// The CPU time of a process's live threads so far, in milliseconds (their
// scheduler statistics: nanoseconds on a CPU).
double CpuMs(pid_t pid) {
  double ns = 0;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(t.path() / "schedstat");
    double v = 0;
    if (f >> v) ns += v;
  }
  return ns / 1e6;
}

struct Stats {
  double p50 = 0, avg = 0;
};
Stats Summary(std::vector<double> v) {
  Stats s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.p50 = v[v.size() / 2];
  s.avg = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
  return s;
}

constexpr const char* kLookupTable = "quelt_bench_lookup";
constexpr const char* kLookup = "select * from quelt_bench_lookup where id = 4242";

void Psql(const std::string& sql) {
  std::string cmd = fmt::format("/usr/lib/postgresql/15/bin/psql -XAtq -v ON_ERROR_STOP=1 -h {} -p {} -U {} -d {} "
                                "-c \"{}\" >/dev/null",
                                PgHost(), PgPort(), PgUser(), PgDb(), sql);
  if (std::system(cmd.c_str()) != 0) Die("psql failed: " + sql);
}

void MakeLookupTable() {
  Psql(fmt::format("create table if not exists {0} (id int primary key, name text, n int, at timestamptz);"
                   "insert into {0} select g, md5(g::text), g % 1000, now() from generate_series(1, 100000) g "
                   "where not exists (select 1 from {0});",
                   kLookupTable));
  Psql(fmt::format("vacuum analyze {}", kLookupTable));
}

// One quelt binary in a sandbox of its own: a copy beside its own global
// directory (.quelt), a private HOME and the file keyring, and two saved
// connections to the bench's server, "rw" and "ro" (marked read-only).
struct Sandbox {
  std::string dir, bin;
  explicit Sandbox(const std::string& binary) {
    char tmpl[] = "/tmp/quelt-bench-mcp.XXXXXX";
    if (!mkdtemp(tmpl)) Die("mkdtemp");
    dir = tmpl;
    fs::create_directories(dir + "/app");
    fs::create_directories(dir + "/home");
    fs::create_directories(dir + "/cfg/quelt");
    bin = dir + "/app/quelt";
    fs::copy_file(binary, bin);
    fs::permissions(bin, fs::perms::owner_all);
    auto store = quelt::config::NewStore(dir + "/app/.quelt",
                                         quelt::secrets::NewFileKeyring(dir + "/cfg/quelt/vault.key"));
    if (!store) Die("store: " + store.error().Message());
    for (bool ro : {false, true}) {
      quelt::config::Connection c;
      c.Name = ro ? "ro" : "rw";
      c.Host = PgHost();
      c.Port = std::atoi(PgPort().c_str());
      c.Database = PgDb();
      c.User = PgUser();
      // Two identities for one server ("allow" tries without TLS first, as
      // "disable" does), so that the two records stay apart.
      c.SSLMode = ro ? "allow" : "disable";
      c.ReadOnly = ro;
      auto saved = (*store)->Save(c);
      if (!saved) Die("save: " + saved.error().Message());
    }
  }
  ~Sandbox() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void Env() const {
    setenv("HOME", (dir + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir + "/cfg").c_str(), 1);
    setenv("QUELT_KEYRING", "file", 1);
  }
};

std::string CallJSON(int id, const std::string& connection, const std::string& sql) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"run_query",)"
                     R"("arguments":{{"connection":"{}","sql":"{}"}}}}}})",
                     id, connection, sql);
}

void CheckReply(const std::string& reply, const std::string& what) {
  if (reply.find("\"isError\"") != std::string::npos || reply.find("\"statements") == std::string::npos)
    Die(what + ": unexpected reply: " + reply.substr(0, 400));
}

// `quelt mcp` on pipes.
class Stdio {
 public:
  explicit Stdio(const Sandbox& sb) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) Die("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      sb.Env();
      dup2(in[0], 0);
      dup2(out[1], 1);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      close(in[1]);
      close(out[0]);
      // QUELT_BENCH_WRAP (strace -f -o FILE, say) runs quelt mcp under it.
      if (const char* wrap = std::getenv("QUELT_BENCH_WRAP"))
        execl("/bin/sh", "sh", "-c", fmt::format("exec {} {} mcp", wrap, sb.bin).c_str(), (char*)nullptr);
      execl(sb.bin.c_str(), sb.bin.c_str(), "mcp", (char*)nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    Line(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
  }
  pid_t Pid() const { return pid_; }
  ~Stdio() {
    close(in_);
    int st;
    waitpid(pid_, &st, 0);
    close(out_);
  }
  std::string Line(const std::string& req) {
    std::string data = req + "\n";
    if (write(in_, data.data(), data.size()) != static_cast<ssize_t>(data.size())) Die("write to quelt mcp");
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      char tmp[1 << 16];
      ssize_t n = read(out_, tmp, sizeof tmp);
      if (n <= 0) Die("quelt mcp ended");
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
};

// The workbench server with /mcp switched on.
class Http {
 public:
  explicit Http(const Sandbox& sb) {
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) Die("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      sb.Env();
      dup2(out[1], 1);
      dup2(in[0], 0);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      close(out[0]);
      close(in[1]);
      execl(sb.bin.c_str(), sb.bin.c_str(), "-no-open", "-watch-stdin", "-port", "0", "-dir", sb.dir.c_str(),
            (char*)nullptr);
      _exit(127);
    }
    close(out[1]);
    close(in[0]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    if (line.find("http://") == std::string::npos) Die("no ready line: " + line);
    port_ = std::atoi(line.c_str() + line.rfind(':') + 1);
    client_ = std::make_unique<quelt::bench::HttpClient>(port_);
    std::string body;
    if (client_->Do("POST", "/api/mcp/http", R"({"enabled":true})", &body) != 200) Die("mcp/http: " + body);
    // The route's calls belong to a session that initialize starts.
    if (client_->Do("POST", "/mcp",
                    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})",
                    &body) != 200)
      Die("initialize: " + body);
    session_ = client_->Header("Mcp-Session-Id");
    if (session_.empty()) session_ = client_->Header("mcp-session-id");
  }
  pid_t Pid() const { return pid_; }
  ~Http() {
    client_.reset();
    close(stdin_);
    int st;
    waitpid(pid_, &st, 0);
  }
  std::string Call(const std::string& req) {
    std::string body;
    int status = client_->Do("POST", "/mcp", req, &body, nullptr,
                             session_.empty() ? "" : "Mcp-Session-Id: " + session_ + "\r\n");
    if (status != 200) Die(fmt::format("/mcp answered {}: {}", status, body));
    return body;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, port_ = 0;
  std::unique_ptr<quelt::bench::HttpClient> client_;
  std::string session_;
};

// n calls of sql on the connection, after a few that warm up; their
// latencies in ms.
template <class Send>
std::vector<double> Calls(Send send, const std::string& connection, const std::string& sql, int n) {
  std::vector<double> out;
  for (int i = 0; i < n + 5; i++) {
    auto t0 = Clock::now();
    std::string reply = send(CallJSON(i + 1, connection, sql));
    double ms = Ms(Clock::now() - t0);
    CheckReply(reply, connection + " " + sql);
    if (i >= 5) out.push_back(ms);
  }
  return out;
}

// pgbench -C, one client, n transactions: the wall time per transaction
// (connect, statement, disconnect, as each call above pays them).
double PgbenchC(const std::string& sql, bool readOnly, int n) {
  std::string dir = fmt::format("/tmp/quelt-bench-mcp-pgbench.{}", getpid());
  fs::create_directories(dir);
  { std::ofstream(dir + "/q.sql") << sql << ";\n"; }
  std::string cmd = fmt::format(
      "cd {} && {}/usr/lib/postgresql/15/bin/pgbench -n -C -f q.sql -c 1 -j 1 -t {} -h {} -p {} -U {} {} "
      "> pgbench.out 2>&1",
      dir, readOnly ? "PGOPTIONS='-c default_transaction_read_only=on' " : "", n, PgHost(), PgPort(), PgUser(),
      PgDb());
  auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) Die("pgbench failed; see " + dir + "/pgbench.out");
  double ms = Ms(Clock::now() - t0) / n;
  std::error_code ec;
  fs::remove_all(dir, ec);
  return ms;
}

struct Case {
  const char* name;
  const char* connection;
  const char* sql;
  bool readOnly;
};
const Case kCases[] = {
    {"select 1, writable", "rw", "select 1", false},
    {"key lookup, writable", "rw", kLookup, false},
    {"select 1, read-only", "ro", "select 1", true},
    {"key lookup, read-only", "ro", kLookup, true},
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> binaries;
  int calls = 40, rounds = 6;
  std::string only;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--quelt" && i + 1 < argc) binaries.push_back(argv[++i]);
    else if (a == "--calls" && i + 1 < argc) calls = std::atoi(argv[++i]);
    else if (a == "--rounds" && i + 1 < argc) rounds = std::atoi(argv[++i]);
    else if (a == "--only" && i + 1 < argc) only = argv[++i];
    else {
      std::fprintf(stderr, "usage: bench_mcp --quelt PATH [--quelt PATH2] [--calls N] [--rounds R] "
                           "[--only stdio|http]\n");
      return 2;
    }
  }
  if (binaries.empty()) Die("--quelt PATH is required (the release build's quelt)");
  ::signal(SIGPIPE, SIG_IGN);
  MakeLookupTable();
  std::vector<std::unique_ptr<Sandbox>> boxes;
  for (const auto& b : binaries) boxes.push_back(std::make_unique<Sandbox>(b));

  // Every quelt runs for the whole bench, both ways; each round takes every
  // case in turn, and each case pgbench -C and every quelt one after the
  // other, so that the figures side by side saw the same load.
  std::vector<std::unique_ptr<Stdio>> stdio;
  std::vector<std::unique_ptr<Http>> http;
  for (auto& b : boxes) {
    if (only.empty() || only == "stdio") stdio.push_back(std::make_unique<Stdio>(*b));
    if (only.empty() || only == "http") http.push_back(std::make_unique<Http>(*b));
  }
  // key: case, transport, binary index (-1: pgbench -C); per round the mean
  // per call and the load it saw.
  std::map<std::tuple<int, std::string, int>, std::vector<std::pair<double, double>>> got;
  for (int round = 0; round < rounds; round++) {
    for (int k = 0; k < 4; k++) {
      const Case& c = kCases[k];
      double ms = PgbenchC(c.sql, c.readOnly, calls);
      got[{k, "pgbench", -1}].push_back({ms, LoadAverage()});
      std::printf("round %d pgbench -C      %-22s avg %.3f ms load %.1f\n", round, c.name, ms, LoadAverage());
      for (size_t b = 0; b < stdio.size(); b++) {
        const double cpu0 = CpuMs(stdio[b]->Pid());
        auto st = Summary(Calls([&](const std::string& r) { return stdio[b]->Line(r); }, c.connection, c.sql, calls));
        const double cpu = (CpuMs(stdio[b]->Pid()) - cpu0) / (calls + 5);
        got[{k, "stdio", static_cast<int>(b)}].push_back({st.avg, LoadAverage()});
        got[{k, "stdio cpu", static_cast<int>(b)}].push_back({cpu, 0});
        std::printf("round %d quelt[%zu] stdio %-22s p50 %.3f ms avg %.3f ms, its CPU %.3f ms per call; load %.1f\n",
                    round, b, c.name, st.p50, st.avg, cpu, LoadAverage());
      }
      for (size_t b = 0; b < http.size(); b++) {
        const double cpu0 = CpuMs(http[b]->Pid());
        auto st = Summary(Calls([&](const std::string& r) { return http[b]->Call(r); }, c.connection, c.sql, calls));
        const double cpu = (CpuMs(http[b]->Pid()) - cpu0) / (calls + 5);
        got[{k, "http", static_cast<int>(b)}].push_back({st.avg, LoadAverage()});
        got[{k, "http cpu", static_cast<int>(b)}].push_back({cpu, 0});
        std::printf("round %d quelt[%zu] /mcp  %-22s p50 %.3f ms avg %.3f ms, its CPU %.3f ms per call; load %.1f\n",
                    round, b, c.name, st.p50, st.avg, cpu, LoadAverage());
      }
      std::fflush(stdout);
    }
  }

  auto med = [](const std::vector<std::pair<double, double>>& v, bool second) {
    std::vector<double> x;
    for (const auto& p : v) x.push_back(second ? p.second : p.first);
    std::sort(x.begin(), x.end());
    if (x.empty()) return 0.0;
    return x.size() % 2 ? x[x.size() / 2] : (x[x.size() / 2 - 1] + x[x.size() / 2]) / 2;
  };
  std::printf("\nmedians over %d rounds of %d calls: the mean per call of each round (pgbench -C: its wall time per transaction) "
              "(goal: within 1.5x pgbench -C)\n",
              rounds, calls);
  for (int k = 0; k < 4; k++) {
    double pg = med(got[{k, "pgbench", -1}], false);
    std::printf("%-22s pgbench -C %.3f ms", kCases[k].name, pg);
    for (const char* t : {"stdio", "http"})
      for (size_t b = 0; b < boxes.size(); b++) {
        auto& v = got[{k, t, static_cast<int>(b)}];
        if (v.empty()) continue;
        double q = med(v, false);
        std::printf(" | quelt[%zu] %s %.3f ms %.2fx (load %.0f; CPU %.3f ms)", b, t, q, q / pg, med(v, true),
                    med(got[{k, std::string(t) + " cpu", static_cast<int>(b)}], false));
      }
    std::printf("\n");
  }
  return 0;
}
