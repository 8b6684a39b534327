// The serving half of the program in a process of its own: the ready line,
// shutdown on SIGINT and on the end of standard input, and the fatal exit
// when the port is taken. The child is this test program itself, started
// again with only the RunChild case selected.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "fixture.h"
#include "base/fatal.h"
#include "server/run.h"

namespace quelt::testing {
namespace {

TEST(RunChild, Main) {
  const char* dir = std::getenv("QUELT_RUN_CHILD");
  if (!dir) GTEST_SKIP() << "only runs as the child of the Run tests";
  std::string global = std::string(dir) + "/global";
  if (const char* n = std::getenv("QUELT_RUN_NOFILE")) {
    rlimit rl{static_cast<rlim_t>(std::atoi(n)), static_cast<rlim_t>(std::atoi(n))};
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  auto st = config::NewStore(global, secrets::NewFileKeyring(std::string(dir) + "/vault.key"));
  if (!st) base::Fatal("config: " + st.error().Message());
  server::RunOptions o;
  o.server.Host = "127.0.0.1";
  o.server.Port = std::atoi(std::getenv("QUELT_RUN_PORT"));
  o.server.Store = std::shared_ptr<config::Store>(std::move(*st));
  o.server.AppSettings = config::NewAppSettings(global, "");
  o.server.GlobalDir = global;
  o.server.Version = "v9.9.9";
  o.NoOpen = true;
  o.WatchStdin = std::getenv("QUELT_RUN_WATCH") != nullptr;
  int rc = server::RunServer(o);
  std::fflush(stdout);
  std::_Exit(rc);
}

struct Child {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
  std::string outText, errText;

  Child(const std::string& dir, int port, bool watch, int nofile = 0) {
    int i[2], o[2], e[2];
    EXPECT_EQ(::pipe(i), 0);
    EXPECT_EQ(::pipe(o), 0);
    EXPECT_EQ(::pipe(e), 0);
    pid = ::fork();
    if (pid == 0) {
      ::dup2(i[0], 0);
      ::dup2(o[1], 1);
      ::dup2(e[1], 2);
      for (int fd : {i[0], i[1], o[0], o[1], e[0], e[1]}) ::close(fd);
      ::setenv("QUELT_RUN_CHILD", dir.c_str(), 1);
      ::setenv("QUELT_RUN_PORT", std::to_string(port).c_str(), 1);
      if (watch) ::setenv("QUELT_RUN_WATCH", "1", 1);
      if (nofile) ::setenv("QUELT_RUN_NOFILE", std::to_string(nofile).c_str(), 1);
      ::execl("/proc/self/exe", "integration_server", "--gtest_filter=RunChild.Main", nullptr);
      ::_exit(127);
    }
    ::close(i[0]);
    ::close(o[1]);
    ::close(e[1]);
    in = i[1];
    out = o[0];
    err = e[0];
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    for (int fd : {in, out, err})
      if (fd >= 0) ::close(fd);
  }
  // Reads standard output until it holds `what` or the time runs out.
  bool WaitOut(const std::string& what, int ms = 20000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (outText.find(what) == std::string::npos) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      if (left <= 0) return false;
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) return false;
      char buf[4096];
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) return outText.find(what) != std::string::npos;
      outText.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  int Wait() {
    int status = 0;
    for (int i = 0; i < 400; ++i) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(out, buf, sizeof buf)) > 0) outText.append(buf, static_cast<size_t>(n));
        while ((n = ::read(err, buf, sizeof buf)) > 0) errText.append(buf, static_cast<size_t>(n));
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }
  int Port() {
    size_t at = outText.find("ready on http://127.0.0.1:");
    return at == std::string::npos ? 0 : std::atoi(outText.c_str() + at + 26);
  }
};

TEST(Run, ReadyLineThenShutdownOnSIGINT) {
  TempDir tmp;
  Child c(tmp.path(), 0, false);
  // (The child is a test program, so its own banner comes first.)
  ASSERT_TRUE(c.WaitOut("ready on")) << c.outText;
  ASSERT_TRUE(c.WaitOut("\n", 5000));
  size_t line = c.outText.find("Quelt v9.9.9 ready on http://127.0.0.1:");
  ASSERT_NE(line, std::string::npos) << c.outText;
  EXPECT_TRUE(line == 0 || c.outText[line - 1] == '\n');
  ASSERT_NE(c.outText.find('\n', line), std::string::npos);
  int port = c.Port();
  ASSERT_GT(port, 0);
  EXPECT_EQ(Fetch(port, "GET", "/api/meta").status, 200);
  ::kill(c.pid, SIGINT);
  EXPECT_EQ(c.Wait(), 0) << c.errText;
  EXPECT_NE(c.outText.find("\n\nshutting down\n"), std::string::npos) << c.outText;
  // Nothing but the ready line names a URL.
  EXPECT_EQ(c.outText.find("http://"), c.outText.rfind("http://"));
}

TEST(Run, EndOfStandardInputShutsDown) {
  TempDir tmp;
  Child c(tmp.path(), 0, true);
  ASSERT_TRUE(c.WaitOut("ready on")) << c.outText;
  ::close(c.in);
  c.in = -1;
  EXPECT_EQ(c.Wait(), 0) << c.errText;
  EXPECT_NE(c.outText.find("shutting down"), std::string::npos);
}

TEST(Run, RunningOutOfDescriptorsIsNotFatal) {
  TempDir tmp;
  Child c(tmp.path(), 0, false, 48);
  ASSERT_TRUE(c.WaitOut("ready on")) << c.outText << c.errText;
  ASSERT_TRUE(c.WaitOut("\n", 5000));
  int port = c.Port();
  ASSERT_GT(port, 0);
  // Walk the paths once while descriptors are plenty: the sanitizers'
  // first check of a type needs a pipe of its own.
  EXPECT_EQ(Fetch(port, "GET", "/api/meta").status, 200);
  { HttpConn quiet(port); }
  {
    // More connections than the server has descriptors: accept fails with
    // EMFILE until some go away.
    std::vector<std::unique_ptr<HttpConn>> hog;
    for (int i = 0; i < 80; ++i) hog.push_back(std::make_unique<HttpConn>(port));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(::waitpid(c.pid, nullptr, WNOHANG), 0) << "the server died";
  }
  auto res = Fetch(port, "GET", "/api/meta");
  EXPECT_EQ(res.status, 200);
  ::kill(c.pid, SIGTERM);
  EXPECT_EQ(c.Wait(), 0) << c.errText;
}

TEST(Run, ATakenPortIsFatal) {
  auto held = server::ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(held);
  int port = std::atoi(held->addr.substr(held->addr.rfind(':') + 1).c_str());
  TempDir tmp;
  Child c(tmp.path(), port, false);
  EXPECT_EQ(c.Wait(), 1);
  EXPECT_EQ(c.errText.rfind("quelt: server: listen tcp 127.0.0.1:", 0), 0u) << c.errText;
  EXPECT_EQ(c.outText.find("ready"), std::string::npos);
  ::close(held->fd);
}

}  // namespace
}  // namespace quelt::testing
