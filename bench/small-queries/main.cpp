// bench_small_queries: runs the real `quelt` binary (a copy in a scratch
// directory, so that its global directory is a fresh .quelt beside it) with
// the connection on its command line, and measures:
//   - exec to the ready line, and the idle RSS a second later;
//   - one client, keep-alive: GET /api/meta against `select 1` through
//     POST /api/sessions/{sid}/query (p50, p99, and what the query adds);
//   - N concurrent sessions (default 50 and 200), each running `select 1`
//     in a loop, against pgbench -f (select 1;) with -c N at the same
//     concurrency: average and p99 latency and their ratios. The client
//     spreads the sessions over 8 threads as pgbench -j 8 does
//     (--thread-per-client: one blocking thread per session instead);
//   - the same for a one-row primary-key lookup on a table of 100k rows
//     (kLookup), sequential beside `select 1`, and at N sessions against
//     pgbench -f running the same statement;
//   - four concurrent NDJSON streams of 1M rows (g, md5(g::text)): the server's peak RSS
//     (VmHWM) and its RSS once the load has ended.
//
//   bench_small_queries --quelt PATH [--seconds S] [--clients 50,200] [--no-big | --only-big]
//                       [--thread-per-client] [--only-lookup | --only-select1]
//   connection: QUELT_TEST_PGHOST, _PGPORT, _PGUSER, _PGDATABASE. When that
//   server's max_connections cannot hold pgbench's clients beside quelt's
//   sessions, the bench starts a cluster of its own (scripts/pg.sh) with
//   room for both, and stops it at the end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numeric>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../common/env.h"

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

using quelt::bench::Env;
using quelt::bench::PgDb;
using quelt::bench::PgHost;
using quelt::bench::PgPort;
using quelt::bench::PgUser;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_small_queries: %s\n", what.c_str());
  std::exit(1);
}

// The lookup: one row by its key, a statement that never changes (as
// pgbench runs it too).
constexpr const char* kLookupTable = "quelt_bench_lookup";
constexpr const char* kLookup = "select * from quelt_bench_lookup where id = 4242";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Stats {
  double avg = 0, p50 = 0, p99 = 0;
  size_t n = 0;
};
Stats Summary(std::vector<double> v) {
  Stats s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.n = v.size();
  s.avg = std::accumulate(v.begin(), v.end(), 0.0) / v.size();
  s.p50 = v[v.size() / 2];
  s.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  return s;
}

long ProcStatus(pid_t pid, const char* key) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}

// Where a process's resident memory lies, from /proc/PID/smaps: the main
// heap, the allocator's other arenas (anonymous mappings on a 64 MiB
// boundary, glibc's heap alignment), thread stacks (anonymous mappings of
// the default stack size), other anonymous memory, and files (code and
// libraries), in KiB. A thread count beside them.
std::string MemoryBreakdown(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/smaps", pid));
  long heap = 0, arenas = 0, stacks = 0, anon = 0, files = 0;
  int arenaCount = 0;
  std::string line;
  unsigned long start = 0, end = 0;
  std::string path;
  constexpr unsigned long kArenaAlign = 64ul << 20, kStack = 8ul << 20;
  while (std::getline(f, line)) {
    // A mapping's line starts with its address range (lower-case hex); the
    // lines of its figures with a capitalised key.
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
        !std::isupper(static_cast<unsigned char>(line[0]))) {
      std::istringstream ls(line);
      std::string range, perms, off, dev, inode;
      ls >> range >> perms >> off >> dev >> inode;
      std::getline(ls, path);
      path.erase(0, path.find_first_not_of(' '));
      start = std::stoul(range.substr(0, range.find('-')), nullptr, 16);
      end = std::stoul(range.substr(range.find('-') + 1), nullptr, 16);
      if (path.empty() && start % kArenaAlign == 0 && perms.rfind("rw", 0) == 0) arenaCount++;
      continue;
    }
    if (line.rfind("Rss:", 0) != 0) continue;
    long kb = std::atol(line.c_str() + 4);
    if (path == "[heap]") heap += kb;
    else if (!path.empty() && path[0] != '[') files += kb;
    else if (path.empty() && start % kArenaAlign == 0) arenas += kb;
    else if (path.empty() && end - start == kStack) stacks += kb;
    else anon += kb;
  }
  return fmt::format("heap {:.1f} MiB, {} other arenas {:.1f} MiB, stacks {:.1f} MiB, other anonymous {:.1f} MiB, "
                     "files {:.1f} MiB; {} threads",
                     heap / 1024.0, arenaCount, arenas / 1024.0, stacks / 1024.0, anon / 1024.0, files / 1024.0,
                     ProcStatus(pid, "Threads:"));
}

// The quelt child: started from a copy of the binary in a scratch directory.
struct Quelt {
  pid_t pid = -1;
  int port = 0;
  double readyMs = 0;
  std::string dir;

  Quelt(const std::string& binary) {
    char tmpl[] = "/tmp/quelt-bench-small.XXXXXX";
    if (!mkdtemp(tmpl)) Die("mkdtemp");
    dir = tmpl;
    fs::copy_file(binary, dir + "/quelt");
    fs::permissions(dir + "/quelt", fs::perms::owner_all);
    // The global directory beside the copy: its settings let one connection
    // hold the bench's hundreds of sessions (the server's own slots, which
    // EnsureSlots provides, still bound them).
    fs::create_directories(dir + "/.quelt");
    fs::permissions(dir + "/.quelt", fs::perms::owner_all);
    std::FILE* f = std::fopen((dir + "/.quelt/settings.json").c_str(), "w");
    if (!f) Die("settings.json");
    std::fputs("{\"connection.maxConnections\": 10000, \"connection.maxSessions\": 1000}\n", f);
    std::fclose(f);
  }
  ~Quelt() {
    Stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void Start() {
    int out[2], in[2];
    if (pipe(out) != 0 || pipe(in) != 0) Die("pipe");
    auto t0 = Clock::now();
    pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      dup2(in[0], 0);
      close(out[0]);
      close(in[1]);
      setenv("HOME", dir.c_str(), 1);
      setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
      std::string bin = dir + "/quelt";
      execl(bin.c_str(), bin.c_str(), "-no-open", "-watch-stdin", "-port", "0", "-h", PgHost().c_str(), "-p",
            PgPort().c_str(), "-U", PgUser().c_str(), "-d", PgDb().c_str(), "-dir", dir.c_str(), (char*)nullptr);
      _exit(127);
    }
    close(out[1]);
    close(in[0]);
    stdinFd_ = in[1];
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    readyMs = Ms(Clock::now() - t0);
    close(out[0]);
    auto at = line.find("http://");
    if (at == std::string::npos) Die("no ready line: " + line);
    port = std::atoi(line.c_str() + line.rfind(':') + 1);
  }
  void Stop() {
    if (pid <= 0) return;
    close(stdinFd_);  // watch-stdin: an orderly shutdown
    int st = 0;
    for (int i = 0; i < 100; i++) {
      if (waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    pid = -1;
  }
  int stdinFd_ = -1;
};

// A blocking keep-alive HTTP client; bodies are de-chunked.
class Client {
 public:
  explicit Client(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("connect");
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    host_ = fmt::format("127.0.0.1:{}", port);
  }
  ~Client() { close(fd_); }
  int Do(const char* method, const std::string& path, const std::string& json, std::string* body) {
    std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\n"
                                  "Content-Length: {}\r\n\r\n{}",
                                  method, path, host_, json.size(), json);
    if (send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) Die("send");
    size_t headEnd;
    while ((headEnd = buf_.find("\r\n\r\n")) == std::string::npos) Fill();
    int status = std::atoi(buf_.c_str() + 9);
    std::string head = buf_.substr(0, headEnd);
    buf_.erase(0, headEnd + 4);
    body->clear();
    if (head.find("Transfer-Encoding: chunked") == std::string::npos) {
      size_t cl = head.find("Content-Length: ");
      size_t n = cl == std::string::npos ? 0 : std::strtoul(head.c_str() + cl + 16, nullptr, 10);
      while (buf_.size() < n) Fill();
      *body = buf_.substr(0, n);
      buf_.erase(0, n);
      return status;
    }
    for (;;) {
      size_t nl;
      while ((nl = buf_.find("\r\n")) == std::string::npos) Fill();
      size_t size = std::strtoul(buf_.c_str(), nullptr, 16);
      while (buf_.size() < nl + 2 + size + 2) Fill();
      if (size == 0) {
        buf_.erase(0, nl + 4);
        return status;
      }
      // Only the tail matters (the done record); big streams are dropped.
      if (body->size() < (1 << 16)) body->append(buf_, nl + 2, size);
      else body->assign(buf_, nl + 2, size);
      buf_.erase(0, nl + 2 + size + 2);
    }
  }

 private:
  void Fill() {
    char tmp[1 << 16];
    ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) Die("recv");
    buf_.append(tmp, static_cast<size_t>(n));
  }
  int fd_;
  std::string host_, buf_;
};

std::string Session(Client& c) {
  std::string body;
  if (c.Do("POST", "/api/sessions", R"({"connectionId":"env","owner":"tab","label":"bench"})", &body) != 200)
    Die("create session: " + body);
  auto at = body.find("\"sessionId\":\"");
  if (at == std::string::npos) Die("no session id: " + body);
  at += 13;
  return body.substr(at, body.find('"', at) - at);
}

double Query(Client& c, const std::string& sid, const std::string& sql) {
  std::string body;
  auto t0 = Clock::now();
  int st = c.Do("POST", "/api/sessions/" + sid + "/query", fmt::format(R"({{"sql":"{}"}})", sql), &body);
  double ms = Ms(Clock::now() - t0);
  if (st != 200 || body.find("\"type\":\"done\"") == std::string::npos) Die("query: " + body);
  return ms;
}

// The process's user and system CPU so far, in milliseconds.
double CpuMs(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::atof(field.c_str());
    if (i == 15) {
      stime = std::atof(field.c_str());
      break;
    }
  }
  return (utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The context switches of the process's live threads so far (voluntary:
// the thread waited; involuntary: it was preempted). Threads that ended
// in between take theirs along, so a difference can come out short.
std::pair<long, long> CtxSwitches(pid_t pid) {
  long vol = 0, invol = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream f(e.path() / "status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) vol += std::atol(line.c_str() + 24);
      if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) invol += std::atol(line.c_str() + 27);
    }
  }
  return {vol, invol};
}

// Server CPU per request: n requests of one kind in a row on one
// keep-alive connection, the server's CPU before and after.
void CpuPerRequest(Quelt& q, int n) {
  Client c(q.port);
  std::string sid = Session(c), body;
  for (int i = 0; i < 200; i++) {
    c.Do("GET", "/api/meta", "", &body);
    Query(c, sid, "select 1");
  }
  double t0 = CpuMs(q.pid);
  for (int i = 0; i < n; i++)
    if (c.Do("GET", "/api/meta", "", &body) != 200) Die("meta");
  double t1 = CpuMs(q.pid);
  for (int i = 0; i < n; i++) Query(c, sid, "select 1");
  double t2 = CpuMs(q.pid);
  double meta = (t1 - t0) / n, run = (t2 - t1) / n;
  std::printf("server CPU per request (%d each): GET /api/meta %.3f ms; select 1 run %.3f ms; ratio %.2fx "
              "(goal <= 1.5x)\n",
              n, meta, run, meta > 0 ? run / meta : 0.0);
}

void Sequential(Quelt& q, int n) {
  Client c(q.port);
  std::string sid = Session(c), body;
  std::vector<double> meta, run;
  for (int i = 0; i < n / 10; i++) {  // warm-up
    c.Do("GET", "/api/meta", "", &body);
    Query(c, sid, "select 1");
  }
  for (int i = 0; i < n; i++) {
    auto t0 = Clock::now();
    if (c.Do("GET", "/api/meta", "", &body) != 200) Die("meta");
    meta.push_back(Ms(Clock::now() - t0));
    run.push_back(Query(c, sid, "select 1"));
  }
  Stats m = Summary(meta), r = Summary(run);
  std::printf("sequential (%d each): GET /api/meta p50 %.3f ms p99 %.3f ms; select 1 p50 %.3f ms p99 %.3f ms; "
              "the run adds p50 %.3f ms p99 %.3f ms (goal < 1 ms)\n",
              n, m.p50, m.p99, r.p50, r.p99, r.p50 - m.p50, r.p99 - m.p99);
}

// The lookup beside `select 1`, alternating on one session.
void SequentialLookup(Quelt& q, int n) {
  Client c(q.port);
  std::string sid = Session(c);
  std::vector<double> one, lookup;
  for (int i = 0; i < n / 10; i++) {  // warm-up
    Query(c, sid, "select 1");
    Query(c, sid, kLookup);
  }
  for (int i = 0; i < n; i++) {
    one.push_back(Query(c, sid, "select 1"));
    lookup.push_back(Query(c, sid, kLookup));
  }
  Stats a = Summary(one), b = Summary(lookup);
  std::printf("sequential (%d each): select 1 p50 %.3f ms p99 %.3f ms; key lookup p50 %.3f ms p99 %.3f ms; "
              "ratio p50 %.2fx (goal <= 1.3x)\n",
              n, a.p50, a.p99, b.p50, b.p99, b.p50 / a.p50);
}

// One complete HTTP/1.1 response at the front of in (chunked or with a
// length): its length, or 0 while more is needed.
size_t ResponseLength(const std::string& in) {
  size_t headEnd = in.find("\r\n\r\n");
  if (headEnd == std::string::npos) return 0;
  std::string_view head(in.data(), headEnd);
  size_t at = headEnd + 4;
  if (head.find("Transfer-Encoding: chunked") == std::string_view::npos) {
    size_t cl = head.find("Content-Length: ");
    size_t n = cl == std::string_view::npos ? 0 : std::strtoul(in.c_str() + cl + 16, nullptr, 10);
    return in.size() >= at + n ? at + n : 0;
  }
  for (;;) {
    size_t nl = in.find("\r\n", at);
    if (nl == std::string::npos) return 0;
    size_t size = std::strtoul(in.c_str() + at, nullptr, 16);
    if (in.size() < nl + 2 + size + 2) return 0;
    at = nl + 2 + size + 2;
    if (size == 0) return at;
  }
}

// N sessions, each on its own keep-alive connection running `select 1` in
// a loop; the connections are spread over a few client threads that each
// wait on theirs with epoll (as pgbench -j does), so that the client's own
// thread switches are not what is measured.
Stats Concurrent(Quelt& q, int clients, double seconds, const std::string& sql) {
  const int threads = std::min(clients, 8);
  std::vector<std::string> sids(clients);
  {
    Client c(q.port);
    for (auto& sid : sids) {
      sid = Session(c);
      Query(c, sid, sql);
    }
  }
  std::vector<std::vector<double>> lat(threads);
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++)
    ts.emplace_back([&, t] {
      struct Conn {
        int fd;
        std::string req, in;
        Clock::time_point t0;
      };
      std::vector<Conn> conns;
      int ep = epoll_create1(0);
      for (int i = t; i < clients; i += threads) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(q.port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("connect");
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string json = fmt::format(R"({{"sql":"{}"}})", sql);
        conns.push_back(Conn{fd,
                             fmt::format("POST /api/sessions/{}/query HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                         "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                                         sids[i], q.port, json.size(), json),
                             {},
                             {}});
      }
      for (size_t k = 0; k < conns.size(); k++) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = k;
        epoll_ctl(ep, EPOLL_CTL_ADD, conns[k].fd, &ev);
      }
      auto send1 = [&](Conn& c) {
        c.t0 = Clock::now();
        if (send(c.fd, c.req.data(), c.req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(c.req.size()))
          Die("send");
      };
      size_t active = conns.size();
      for (auto& c : conns) send1(c);
      std::vector<bool> done(conns.size(), false);
      epoll_event evs[64];
      char tmp[1 << 16];
      while (active > 0) {
        int n = epoll_wait(ep, evs, 64, 1000);
        for (int e = 0; e < n; e++) {
          Conn& c = conns[evs[e].data.u64];
          ssize_t got = recv(c.fd, tmp, sizeof tmp, 0);
          if (got <= 0) Die("recv");
          c.in.append(tmp, static_cast<size_t>(got));
          size_t len = ResponseLength(c.in);
          if (len == 0) continue;
          auto now = Clock::now();
          if (c.in.compare(9, 3, "200") != 0 || c.in.find("\"type\":\"done\"") == std::string::npos) {
            Die("query: " + c.in.substr(0, 400));
          }
          c.in.erase(0, len);
          lat[t].push_back(Ms(now - c.t0));
          if (now < end) {
            send1(c);
          } else if (!done[evs[e].data.u64]) {
            done[evs[e].data.u64] = true;
            active--;
          }
        }
      }
      for (auto& c : conns) close(c.fd);
      close(ep);
    });
  for (auto& t : ts) t.join();
  {
    Client c(q.port);
    std::string body;
    for (const auto& sid : sids) c.Do("DELETE", "/api/sessions/" + sid, "", &body);
  }
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  return Summary(all);
}

// A client thread per session, each blocking on its own connection.
Stats ConcurrentThreads(Quelt& q, int clients, double seconds, const std::string& sql) {
  std::vector<std::vector<double>> lat(clients);
  std::atomic<int> ready = 0;
  std::atomic<bool> go = false;
  std::vector<std::thread> ts;
  for (int i = 0; i < clients; i++)
    ts.emplace_back([&, i] {
      Client c(q.port);
      std::string sid = Session(c);
      Query(c, sid, sql);
      ++ready;
      while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      auto end = Clock::now() + std::chrono::duration<double>(seconds);
      while (Clock::now() < end) lat[i].push_back(Query(c, sid, sql));
      std::string body;
      c.Do("DELETE", "/api/sessions/" + sid, "", &body);
    });
  while (ready < clients) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  go = true;
  for (auto& t : ts) t.join();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  return Summary(all);
}

// pgbench counts the time its clients take to connect against -T: at 200
// clients on a loaded machine that can be most of a 5 s run (and none left
// for transactions). The run is made longer by a generous connect allowance,
// so that the latencies it logs cover about as long a steady stretch as
// quelt's.
int PgbenchSeconds(int clients, double seconds) {
  return static_cast<int>(seconds) + (clients >= 100 ? (clients + 19) / 20 : 0);
}

Stats Pgbench(int clients, double seconds, const std::string& sql) {
  std::string dir = fmt::format("/tmp/quelt-bench-pgbench.{}", getpid());
  fs::create_directories(dir);
  { std::ofstream(dir + "/select1.sql") << sql << ";\n"; }
  std::string cmd = fmt::format(
      "cd {} && /usr/lib/postgresql/15/bin/pgbench -n -f select1.sql -c {} -j {} -T {} -l -h {} -p {} -U {} {} "
      "> pgbench.out 2>&1",
      dir, clients, std::min(clients, 8), PgbenchSeconds(clients, seconds), PgHost(), PgPort(), PgUser(), PgDb());
  if (std::system(cmd.c_str()) != 0) Die("pgbench failed; see " + dir + "/pgbench.out");
  std::vector<double> all;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind("pgbench_log", 0) != 0) continue;
    std::ifstream f(e.path());
    std::string line;
    while (std::getline(f, line)) {
      std::istringstream ls(line);
      long client, tx, us;
      if (ls >> client >> tx >> us) all.push_back(us / 1000.0);
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return Summary(all);
}

// The one-minute load average.
double LoadAverage() {
  std::ifstream f("/proc/loadavg");
  double v = 0;
  f >> v;
  return v;
}

// A command's first line of output ("" when it fails).
std::string FirstLine(const std::string& cmd) {
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    if (std::fgets(buf, sizeof buf, f)) out = buf;
    ::pclose(f);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// A throwaway cluster started through scripts/pg.sh, for when the given
// server has too few connection slots.
struct OwnCluster {
  std::string dir;
  ~OwnCluster() {
    if (dir.empty()) return;
    std::string cmd = fmt::format(". {}/scripts/pg.sh && pg_stop {} >/dev/null 2>&1; rm -rf {}", QUELT_SOURCE_DIR,
                                  dir, dir);
    (void)std::system(("bash -c '" + cmd + "'").c_str());
  }
};

// Points the bench at a server with at least `need` connection slots.
void EnsureSlots(int need, OwnCluster& own) {
  std::string have = FirstLine(fmt::format(
      "/usr/lib/postgresql/15/bin/psql -XAtq -h {} -p {} -U {} -d {} -c 'show max_connections' 2>/dev/null",
      PgHost(), PgPort(), PgUser(), PgDb()));
  if (!have.empty() && std::atoi(have.c_str()) >= need) return;
  own.dir = fmt::format("/tmp/quelt-bench-cluster.{}", getpid());
  std::string cmd = fmt::format(". {}/scripts/pg.sh && PG_MAX_CONNECTIONS={} pg_start {} >&2 && echo $PG_PORT",
                                QUELT_SOURCE_DIR, need, own.dir);
  std::string port = FirstLine("bash -c '" + cmd + "'");
  if (port.empty()) Die("could not start a cluster with max_connections " + std::to_string(need));
  std::printf("max_connections %s < %d: own cluster on port %s\n", have.empty() ? "?" : have.c_str(), need,
              port.c_str());
  setenv("QUELT_TEST_PGHOST", "127.0.0.1", 1);
  setenv("QUELT_TEST_PGPORT", port.c_str(), 1);
  setenv("QUELT_TEST_PGUSER", "postgres", 1);
  setenv("QUELT_TEST_PGDATABASE", "postgres", 1);
}

// The lookup's table: 100k rows, made once per server.
void MakeLookupTable() {
  std::string make = fmt::format(
      "create table if not exists {0} (id int primary key, name text, n int, at timestamptz);"
      "insert into {0} select g, md5(g::text), g % 1000, now() from generate_series(1, 100000) g "
      "where not exists (select 1 from {0});",
      kLookupTable);
  std::string cmd = fmt::format("/usr/lib/postgresql/15/bin/psql -XAtq -v ON_ERROR_STOP=1 -h {} -p {} -U {} -d {} "
                                "-c '{}' -c 'vacuum analyze {}' >/dev/null",
                                PgHost(), PgPort(), PgUser(), PgDb(), make, kLookupTable);
  if (std::system(cmd.c_str()) != 0) Die("could not make the lookup table");
}

void ConcurrentRuns(Quelt& q, const std::vector<int>& clients, double seconds, bool threadPerClient,
                    const std::string& sql, const char* what, const char* goal) {
  for (int n : clients) {
    // The server's CPU and its threads' context switches over the run
    // (the sessions' setup included), per run: less at the mercy of the
    // machine's other load than the latencies.
    double cpu0 = CpuMs(q.pid);
    auto sw0 = CtxSwitches(q.pid);
    Stats a = threadPerClient ? ConcurrentThreads(q, n, seconds, sql) : Concurrent(q, n, seconds, sql);
    double cpu = (CpuMs(q.pid) - cpu0) / static_cast<double>(std::max<size_t>(a.n, 1));
    auto sw1 = CtxSwitches(q.pid);
    double vol = static_cast<double>(sw1.first - sw0.first) / static_cast<double>(std::max<size_t>(a.n, 1));
    double invol = static_cast<double>(sw1.second - sw0.second) / static_cast<double>(std::max<size_t>(a.n, 1));
    Stats b = Pgbench(n, seconds, sql);
    std::printf("%d sessions, %s for %.0f s: quelt avg %.3f ms p99 %.3f ms (%zu runs); pgbench avg %.3f ms "
                "p99 %.3f ms (%zu); ratio avg %.2fx p99 %.2fx (goal <= %s); server per run: CPU %.3f ms, "
                "switches %.2f waited %.2f preempted; load %.1f\n",
                n, what, seconds, a.avg, a.p99, a.n, b.avg, b.p99, b.n, a.avg / b.avg, a.p99 / b.p99, goal, cpu,
                vol, invol, LoadAverage());
    std::fflush(stdout);
  }
}

// idleKb, idleAnonKb: VmRSS and RssAnon of the idle server. What RSS gains
// beyond the anonymous memory is code and libraries paged in by the load.
void BigResults(Quelt& q, long idleKb, long idleAnonKb) {
  long before = ProcStatus(q.pid, "VmRSS:");
  const std::string beforeWhere = MemoryBreakdown(q.pid);
  for (int round = 0; round < 3; round++) {
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; i++)
      ts.emplace_back([&] {
        Client c(q.port);
        std::string sid = Session(c), body;
        Query(c, sid, "select g, md5(g::text) from generate_series(1,1000000) g");
        c.Do("DELETE", "/api/sessions/" + sid, "", &body);
      });
    for (auto& t : ts) t.join();
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long after = ProcStatus(q.pid, "VmRSS:"), peak = ProcStatus(q.pid, "VmHWM:");
  long afterAnon = ProcStatus(q.pid, "RssAnon:");
  std::printf("4 concurrent 1M-row streams, 3 rounds: peak RSS %.1f MiB (goal < 100); RSS after %.1f MiB, "
              "idle %.1f MiB: +%.1f MiB (goal < 16), of it anonymous +%.1f MiB; before the streams %.1f MiB: "
              "%+.1f MiB\n",
              peak / 1024.0, after / 1024.0, idleKb / 1024.0, (after - idleKb) / 1024.0,
              (afterAnon - idleAnonKb) / 1024.0, before / 1024.0, (after - before) / 1024.0);
  std::printf("  where it lies: before the streams %s; after %s\n", beforeWhere.c_str(),
              MemoryBreakdown(q.pid).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary;
  double seconds = 10;
  std::vector<int> clients = {50, 200};
  bool big = true, onlyBig = false, threadPerClient = false, onlyLookup = false, onlySelect1 = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--quelt" && i + 1 < argc) binary = argv[++i];
    else if (a == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
    else if (a == "--clients" && i + 1 < argc) {
      clients.clear();
      std::stringstream ss(argv[++i]);
      std::string part;
      while (std::getline(ss, part, ',')) clients.push_back(std::atoi(part.c_str()));
    } else if (a == "--no-big") big = false;
    else if (a == "--only-big") onlyBig = true;
    else if (a == "--thread-per-client") threadPerClient = true;
    else if (a == "--only-lookup") onlyLookup = true;
    else if (a == "--only-select1") onlySelect1 = true;
    else {
      std::fprintf(stderr, "usage: bench_small_queries --quelt PATH [--seconds S] [--clients 50,200] [--no-big | --only-big] [--thread-per-client] [--only-lookup | --only-select1]\n");
      return 2;
    }
  }
  if (binary.empty()) Die("--quelt PATH is required (the release build's quelt)");
  ::signal(SIGPIPE, SIG_IGN);

  // pgbench's clients and quelt's sessions (each with its connection) at
  // once, and a few for the rest.
  static OwnCluster own;  // stopped at exit, a failed run included
  if (!onlyBig && !clients.empty())
    EnsureSlots(2 * *std::max_element(clients.begin(), clients.end()) + 20, own);

  if (!onlyBig) MakeLookupTable();
  std::vector<double> ready;
  long idleKb = 0;
  if (onlyLookup) {
    Quelt q(binary);
    q.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    SequentialLookup(q, 2000);
    std::fflush(stdout);
    ConcurrentRuns(q, clients, seconds, threadPerClient, kLookup, "key lookup", "2.5x");
    return 0;
  }
  if (onlySelect1) {
    Quelt q(binary);
    q.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long idle = ProcStatus(q.pid, "VmRSS:");
    const std::string idleWhere = MemoryBreakdown(q.pid);
    ConcurrentRuns(q, clients, seconds, threadPerClient, "select 1", "select 1", "1.5x");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::printf("RSS idle %.1f MiB, after the runs %.1f MiB, peak %.1f MiB\n  where it lies: idle %s; after %s\n",
                idle / 1024.0, ProcStatus(q.pid, "VmRSS:") / 1024.0, ProcStatus(q.pid, "VmHWM:") / 1024.0,
                idleWhere.c_str(), MemoryBreakdown(q.pid).c_str());
    std::fflush(stdout);
    // QUELT_BENCH_HOLD=S keeps the server S seconds more, for a look inside.
    if (const char* hold = std::getenv("QUELT_BENCH_HOLD"))
      std::this_thread::sleep_for(std::chrono::seconds(std::atoi(hold)));
    return 0;
  }
  if (onlyBig) {
    Quelt q(binary);
    q.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    BigResults(q, ProcStatus(q.pid, "VmRSS:"), ProcStatus(q.pid, "RssAnon:"));
    return 0;
  }
  {
    // The first start creates the vault (a first run); the later ones are
    // the everyday start.
    Quelt q(binary);
    for (int i = 0; i < 12; i++) {
      q.Start();
      if (i > 0) ready.push_back(q.readyMs);
      if (i == 1) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        idleKb = ProcStatus(q.pid, "VmRSS:");
      }
      q.Stop();
    }
  }
  Stats r = Summary(ready);
  std::printf("exec to ready line: median %.2f ms p99 %.2f ms (goal < 20); idle RSS %.1f MiB (goal < 16)\n", r.p50,
              r.p99, idleKb / 1024.0);
  std::fflush(stdout);

  Quelt q(binary);
  q.Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long idle = ProcStatus(q.pid, "VmRSS:"), idleAnon = ProcStatus(q.pid, "RssAnon:");
  Sequential(q, 2000);
  std::fflush(stdout);
  CpuPerRequest(q, 5000);
  std::fflush(stdout);
  SequentialLookup(q, 2000);
  std::fflush(stdout);
  ConcurrentRuns(q, clients, seconds, threadPerClient, "select 1", "select 1", "1.5x");
  ConcurrentRuns(q, clients, seconds, threadPerClient, kLookup, "key lookup", "2.5x");
  if (big) BigResults(q, idle, idleAnon);
  return 0;
}
