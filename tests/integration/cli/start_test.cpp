// What start-up tells and keeps: flags after the positional arguments, a
// named workspace that must exist, connection input read as libpq reads
// it, a connection that fails told on standard error while the app serves,
// no password in any process's arguments, the desktop keyring asked once
// and never before the ready line, and the MCP command's hint.
#include <dirent.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <fstream>
#include <set>
#include <sstream>

#include "live.h"
#include "unit/secrets/fixture.h"

namespace quelt::clitest {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

int Lines(const std::string& path) {
  std::string t = Slurp(path);
  return static_cast<int>(std::count(t.begin(), t.end(), '\n'));
}

// Every process of that executable (a terminal's keeper is forked from
// quelt and then left to init) and every process below them.
std::set<pid_t> ProcessesOf(const std::string& exe) {
  std::set<pid_t> out;
  std::map<pid_t, pid_t> parent;
  DIR* d = ::opendir("/proc");
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    pid_t p = std::atoi(e->d_name);
    if (p <= 0) continue;
    std::string dir = "/proc/" + std::string(e->d_name);
    char buf[4096];
    ssize_t n = ::readlink((dir + "/exe").c_str(), buf, sizeof buf - 1);
    if (n > 0 && std::string(buf, static_cast<size_t>(n)) == exe) out.insert(p);
    std::string stat = Slurp(dir + "/stat");
    size_t close = stat.rfind(')');
    int ppid = 0;
    char state;
    if (close != std::string::npos && std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2)
      parent[p] = ppid;
  }
  if (d) ::closedir(d);
  for (bool grew = true; grew;) {
    grew = false;
    for (auto [p, pp] : parent)
      if (!out.contains(p) && out.contains(pp)) grew = out.insert(p).second;
  }
  return out;
}

std::vector<std::string> Serving(std::vector<std::string> args) {
  args.insert(args.end(), {"-no-open", "-port", "0", "-watch-stdin"});
  return args;
}

// As psql: flags may follow the positional arguments ("--" ends them); a
// workspace that was named but is not there is an error.
TEST(StartUp, FlagsAfterArgumentsAndAWorkspaceThatMustExist) {
  Sandbox sb;
  WriteText(sb / "ws/.keep", "");
  WriteText(sb / "-dashed/.keep", "");
  WriteText(sb / "file.txt", "");
  {
    Live q(sb.Prepare({"ws", "-no-open", "-port", "0", "-watch-stdin"}));
    ASSERT_TRUE(q.WaitFor(" ready on ")) << q.Err();
    EXPECT_NE(q.Port(), 7433) << "-port after the directory was ignored";
    auto [code, meta] = Curl(q.Port(), "GET", "/api/meta");
    EXPECT_EQ(code, 200);
    EXPECT_NE(meta.find("\"workspace\":\"" + (sb / "ws") + "\""), std::string::npos) << meta;
    EXPECT_EQ(q.Stop(), 0) << q.Err();
  }
  {
    Live q(sb.Prepare({"-no-open", "-port", "0", "-watch-stdin", "--", "-dashed"}));
    ASSERT_TRUE(q.WaitFor(" ready on ")) << q.Err();
    auto [code, meta] = Curl(q.Port(), "GET", "/api/meta");
    EXPECT_NE(meta.find("\"workspace\":\"" + (sb / "-dashed") + "\""), std::string::npos) << meta;
    EXPECT_EQ(q.Stop(), 0) << q.Err();
  }
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // its beginning
  } cases[] = {
      {{"nope"}, 1, "quelt: workspace: " + (sb / "nope") + ": no such directory\n"},
      {{"-dir", "nope", "ws"}, 1, "quelt: workspace: " + (sb / "nope") + ": no such directory\n"},
      {{"file.txt"}, 1, "quelt: workspace: " + (sb / "file.txt") + ": not a directory\n"},
      {{"postgres://h/db", "-nope"}, 2, "flag provided but not defined: -nope\nUsage: quelt"},
      {{"ws", "-port"}, 2, "flag needs an argument: -port\nUsage: quelt"},
  };
  for (const auto& c : cases) {
    auto r = sb.Run(c.args);
    EXPECT_EQ(r.status, c.status) << c.err;
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// What libpq refuses is refused at start, in its words, before anything
// starts.
TEST(StartUp, ConnectionInputReadAsLibpqReadsIt) {
  Sandbox sb;
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string err;
  } cases[] = {
      {{"postgres://h/db?#"}, {}, "missing key/value separator \"=\" in URI query parameter: \"#\""},
      {{"postgres://h/db?foo=bar"}, {}, "invalid URI query parameter: \"foo\""},
      {{"postgresql://u:Pw-9@h/db?sslmode=bogus"}, {}, "invalid sslmode value: \"bogus\""},
      {{"-d", "host=h foo=1"}, {}, "invalid connection option \"foo\""},
      {{"-h", "h"}, {{"PGSSLMODE", "nope"}}, "invalid sslmode value: \"nope\""},
  };
  for (const auto& c : cases) {
    for (const auto& [k, v] : c.env) sb.SetEnv(k, v);
    auto r = sb.Run(c.args);
    for (const auto& [k, v] : c.env) sb.UnsetEnv(k);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, "quelt: connection: " + c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
}

// What libpq reads from a URI is what the connection holds: a "#" is part
// of the database name, "+" in the query is no blank, and -U still wins.
TEST(StartUp, TheConnectionHoldsWhatLibpqReads) {
  struct Case {
    std::vector<std::string> args;
    std::string database, user;
  } cases[] = {
      {{"postgres://127.0.0.1:1/db#x"}, "db#x", ""},
      {{"postgres://127.0.0.1:1/?dbname=a+b&user=u+v"}, "a+b", "u+v"},
      {{"-U", "flag", "postgres://uri@127.0.0.1:1/d%20b"}, "d b", "flag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.database);
    Sandbox sb;
    Live q(sb.Prepare(Serving(c.args)));
    ASSERT_TRUE(q.WaitFor(" ready on ")) << q.Err();
    auto [code, list] = Curl(q.Port(), "GET", "/api/connections");
    EXPECT_EQ(code, 200);
    EXPECT_NE(list.find("\"database\":\"" + c.database + "\""), std::string::npos) << list;
    if (!c.user.empty()) {
      EXPECT_NE(list.find("\"user\":\"" + c.user + "\""), std::string::npos) << list;
    }
    EXPECT_EQ(q.Stop(), 0) << q.Err();
  }
}

// A password typed on the command line is in no process's arguments (quelt
// and what it starts, a terminal's keeper and shell) nor in a child's
// environment.
TEST(StartUp, APasswordLeavesNoTraceInTheProcessTable) {
  const std::string pw = "Pw-Secret-71";
  struct Case {
    std::vector<std::string> args;
    std::string shown;  // what the arguments show instead
  } cases[] = {
      {{"postgres://alice:" + pw + "@127.0.0.1:1/db"}, "postgres://alice@127.0.0.1:1/db"},
      {{"-d", "host=127.0.0.1 port=1 password=" + pw}, "host=127.0.0.1 port=1 password="},
      {{"-d=postgres://127.0.0.1:1/db?password=" + pw}, "-d=postgres://127.0.0.1:1/db?password="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    Sandbox sb;
    Live q(sb.Prepare(Serving(c.args)));
    ASSERT_TRUE(q.WaitFor(" ready on ")) << q.Err();
    std::string args = Slurp("/proc/" + std::to_string(q.Pid()) + "/cmdline");
    EXPECT_NE(args.find(c.shown + '\0'), std::string::npos) << args;
    auto [code, body] = Curl(q.Port(), "POST", "/api/term", {"X-Quelt-Terminal: 1"});
    EXPECT_EQ(code, 200) << body;
    auto tree = ProcessesOf(sb / "app/quelt");
    EXPECT_GE(tree.size(), 3u) << "no keeper and shell beside quelt";
    for (pid_t p : tree) {
      std::string dir = "/proc/" + std::to_string(p);
      EXPECT_EQ(Slurp(dir + "/cmdline").find(pw), std::string::npos) << "arguments of " << p;
      if (p != q.Pid()) {
        EXPECT_EQ(Slurp(dir + "/environ").find(pw), std::string::npos) << "environment of " << p;
      }
    }
    EXPECT_EQ(q.Stop(), 0) << q.Err();
    EXPECT_EQ(q.Err().find(pw), std::string::npos) << q.Err();
  }
}

// A PostgreSQL cluster of this test's own, with a role that needs its
// password (the shared test cluster trusts every local connection).
class PasswordCluster {
 public:
  PasswordCluster() {
    base::SpawnOptions o;
    o.program = "bash";
    o.args = {"-c", R"(set -e
. "$1/scripts/pg.sh"
chmod 755 "$2"  # the postgres account reaches its cluster inside it (as root)
pg_start "$2/pg" >&2
printf 'host all pwuser 127.0.0.1/32 scram-sha-256\n' | cat - "$2/pg/data/pg_hba.conf" > "$2/hba"
cat "$2/hba" > "$2/pg/data/pg_hba.conf"
psql -X -q -h 127.0.0.1 -p "$PG_PORT" -U postgres -d postgres -c "create role pwuser login password 'right'" >&2
_pg_as "$PG_BIN/pg_ctl" -D "$2/pg/data" reload >&2
echo "$PG_PORT")",
              "pg", QUELT_SOURCE_DIR, dir_.path()};
    auto r = base::Run(o);
    EXPECT_TRUE(r && r->status == 0) << (r ? r->err : r.error().Message());
    if (r) port = std::atoi(r->out.c_str());
  }
  ~PasswordCluster() {
    base::SpawnOptions o;
    o.program = "bash";
    o.args = {"-c", ". \"$1/scripts/pg.sh\"; pg_stop \"$2/pg\"", "pg", QUELT_SOURCE_DIR, dir_.path()};
    (void)base::Run(o);
  }
  int port = 0;

 private:
  quelt::testing::TempDir dir_;
};

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Bad connection input: quelt still serves (the user mends it in the app),
// and says on standard error, in libpq's words, that the connection failed.
TEST(StartUp, AConnectionThatFailsIsToldOnStandardError) {
  if (::access("/usr/lib/postgresql/15/bin/initdb", X_OK) != 0) GTEST_SKIP() << "no PostgreSQL 15";
  PasswordCluster pg;
  ASSERT_NE(pg.port, 0);
  const std::string at = "@127.0.0.1:" + std::to_string(pg.port);
  struct Case {
    std::string uri, libpq;
  } cases[] = {
      {"postgres://postgres@127.0.0.1:" + std::to_string(FreePort()) + "/db", "Connection refused"},
      {"postgres://pwuser:wrong" + at + "/postgres", "password authentication failed for user \"pwuser\""},
      {"postgres://pwuser" + at + "/postgres", "no password supplied"},
      {"postgres://postgres" + at + "/nope", "database \"nope\" does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    Sandbox sb;
    Live q(sb.Prepare(Serving({c.uri})));
    ASSERT_TRUE(q.WaitFor(" ready on ")) << q.Err();
    ASSERT_TRUE(q.WaitFor(c.libpq, true)) << q.Err();
    std::string err = q.Err();
    EXPECT_TRUE(err.starts_with("quelt: warning: cannot connect to ")) << err;
    EXPECT_EQ(err.find("wrong"), std::string::npos) << "the password shows: " << err;
    EXPECT_EQ(Curl(q.Port(), "GET", "/api/connections").first, 200) << "the app stopped serving";
    EXPECT_EQ(q.Stop(), 0) << q.Err();
  }
  // The right password: nothing is said.
  Sandbox sb;
  Live q(sb.Prepare(Serving({"postgres://pwuser:right" + at + "/postgres"})));
  ASSERT_TRUE(q.WaitFor(" ready on ")) << q.Err();
  EXPECT_EQ(q.Stop(), 0);
  EXPECT_EQ(q.Err(), "");
}

// With a desktop keyring that answers slowly (here: not until the test lets
// it), the ready line comes without waiting for it, and the key is asked
// for once in the process, however many requests need it.
TEST(StartUp, TheDesktopKeyringIsAskedOnceAndNeverBeforeReady) {
  Sandbox sb;
  sb.UnsetEnv("QUELT_KEYRING");
  WriteText(sb / "bin/secret-tool", quelt::testing::kFakeSecretTool, 0755);
  WriteText(sb / "st/.keep", "");
  sb.SetEnv("FAKE_ST_DIR", sb / "st");
  sb.SetEnv("FAKE_LOOKUP_GATE", sb / "gate");
  const std::string calls = sb / "st/calls";
  struct Run {
    const char* name;
    int beforeReady, total;  // calls of secret-tool
  } runs[] = {
      // probe; lookup, search (no item), store, lookup again
      {"first start: the vault is made in the background", 1, 5},
      // probe and one lookup, when the listing first needs the key
      {"a later start", 0, 2},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    ::unlink(calls.c_str());
    ::unlink((sb / "gate").c_str());
    Live q(sb.Prepare({"-no-open", "-port", "0", "-watch-stdin"}));
    ASSERT_TRUE(q.WaitFor(" ready on ")) << "start-up waited for the keyring: " << q.Err();
    EXPECT_LE(Lines(calls), run.beforeReady) << Slurp(calls);
    WriteText(sb / "gate", "");
    for (int i = 0; i < 3; ++i) {
      auto [code, body] = Curl(q.Port(), "GET", "/api/connections");
      EXPECT_EQ(code, 200) << body;
    }
    EXPECT_EQ(q.Stop(), 0) << q.Err();
    // Counted once the process is gone: the first vault may still be in
    // the making while the listing answers (a missing vault lists nothing).
    EXPECT_EQ(Lines(calls), run.total) << Slurp(calls);
    EXPECT_EQ(::access((sb / "app/.quelt/vault.json").c_str(), F_OK), 0) << "no vault";
  }
}

TEST(StartUp, McpWithoutSavedConnectionsSaysHowToSaveOne) {
  Sandbox sb;
  auto r = sb.Run({"mcp"}, /*privateCopy=*/true);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("quelt mcp: no saved connections")) << r.err;
  EXPECT_NE(r.err.find("Copy to saved connection"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace quelt::clitest
