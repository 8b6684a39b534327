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

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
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
  if (const char* bin = std::getenv("QUELT_RUN_OPEN")) {
    // Opens the UI with the browsers found on this PATH, and on a machine
    // where the owner of a connection cannot be found (token mode).
    ::setenv("PATH", (std::string(bin) + ":/usr/bin:/bin").c_str(), 1);
    o.NoOpen = false;
    o.server.PeerOwner = [](const sockaddr_storage&, const sockaddr_storage&) -> base::Result<uid_t> {
      return base::Fail("no owner lookup here");
    };
  }
  int rc = server::RunServer(o);
  std::fflush(stdout);
  std::_Exit(rc);
}

struct Child {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
  std::string outText, errText;

  Child(const std::string& dir, int port, bool watch, int nofile = 0, const std::string& openBin = "") {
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
      if (nofile) {
        ::setenv("QUELT_RUN_NOFILE", std::to_string(nofile).c_str(), 1);
        // Out of descriptors, the sanitizer's dynamic type check cannot make
        // the pipe it probes memory with and calls sound objects invalid:
        // those reports are printed, not fatal. Every other check still is.
        std::string ub = std::getenv("UBSAN_OPTIONS") ? std::getenv("UBSAN_OPTIONS") : "";
        ::setenv("UBSAN_OPTIONS", (ub + (ub.empty() ? "" : ":") + "halt_on_error=0").c_str(), 1);
      }
      if (!openBin.empty()) ::setenv("QUELT_RUN_OPEN", openBin.c_str(), 1);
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
    int status = 0;
    if (::waitpid(c.pid, &status, WNOHANG) == c.pid) {
      c.pid = -1;
      char buf[4096];
      ssize_t n;
      while ((n = ::read(c.err, buf, sizeof buf)) > 0) c.errText.append(buf, static_cast<size_t>(n));
      FAIL() << "the server died (wait status " << status << "): " << c.errText;
    }
  }
  auto res = Fetch(port, "GET", "/api/meta");
  EXPECT_EQ(res.status, 200);
  ::kill(c.pid, SIGTERM);
  EXPECT_EQ(c.Wait(), 0) << c.errText;
}

// Every command line of the machine, as (pid, arguments joined by blanks).
std::vector<std::pair<std::string, std::string>> CommandLines() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = ReadText(e.path() / "cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    out.emplace_back(name, cmd);
  }
  return out;
}

// In token mode the browser is started with the address of a page only this
// account can read, never with the token itself: no command line of the
// machine shows it while the browser runs, and the page takes the user's
// browser in.
TEST(Run, TheTokenNeverAppearsOnACommandLine) {
  TempDir tmp;
  std::string bin = tmp / "bin", run = tmp / "run";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(run);
  std::filesystem::permissions(run, std::filesystem::perms::owner_all);
  // The first browser of the list: records its arguments, then runs until
  // told to stop (at most a minute).
  WriteText(bin + "/google-chrome", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + tmp.path() +
                                        "/args.tmp && mv " + tmp.path() + "/args.tmp " + tmp.path() +
                                        "/args\ni=0\nwhile [ ! -e " + tmp.path() +
                                        "/stop ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n");
  std::filesystem::permissions(bin + "/google-chrome", std::filesystem::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  Child c(tmp.path(), 0, false, 0, bin);
  ::unsetenv("XDG_RUNTIME_DIR");
  ASSERT_TRUE(c.WaitOut("ready on")) << c.outText << c.errText;
  ASSERT_TRUE(c.WaitOut("\n", 5000));
  // The printed address still carries the token.
  size_t at = c.outText.find("/?token=");
  ASSERT_NE(at, std::string::npos) << c.outText;
  std::string token = c.outText.substr(at + 8, c.outText.find('\n', at) - at - 8);
  ASSERT_EQ(token.size(), 32u) << token;
  int port = c.Port();
  ASSERT_GT(port, 0);

  for (int i = 0; i < 1200 && !std::filesystem::exists(tmp / "args"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string args = ReadText(tmp / "args");
  ASSERT_FALSE(args.empty()) << "the browser was never started; " << c.errText;
  // Several looks while the browser runs.
  for (int pass = 0; pass < 5; ++pass) {
    for (const auto& [pid, cmd] : CommandLines()) EXPECT_EQ(cmd.find(token), std::string::npos) << pid << ": " << cmd;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(args.find(token), std::string::npos) << args;
  ASSERT_EQ(args.rfind("--app=file://" + run + "/quelt-open-", 0), 0u) << args;
  std::string page = args.substr(13, args.find('\n') - 13);
  struct stat st {};
  ASSERT_EQ(::lstat(page.c_str(), &st), 0) << page;
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::getuid());
  std::string html = ReadText(page);
  EXPECT_NE(html.find("http-equiv=\"refresh\" content=\"0;url=http://127.0.0.1:" + std::to_string(port) +
                      "/?token=" + token + "\""),
            std::string::npos)
      << html;

  // The user's own browser, following the page, is served; a request
  // without the token is not.
  auto res = Fetch(port, "GET", "/?token=" + token);
  EXPECT_EQ(res.status, 200);
  std::string cookie = res.Header("Set-Cookie");
  EXPECT_NE(cookie.find(token), std::string::npos) << cookie;
  EXPECT_EQ(Fetch(port, "GET", "/api/connections", "", {"Cookie: quelt_token=" + token}).status, 200);
  EXPECT_EQ(Fetch(port, "GET", "/api/connections").status, 401);

  WriteText(tmp / "stop", "");
  ::kill(c.pid, SIGINT);
  EXPECT_EQ(c.Wait(), 0) << c.errText;
  EXPECT_FALSE(std::filesystem::exists(page)) << "the page outlived the server";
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
