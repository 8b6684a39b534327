#include "server/run.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/browser.h"
#include "base/fatal.h"
#include "base/process.h"
#include "term/term.h"

namespace quelt::server {

namespace {

// SIGINT and SIGTERM cancel a context. The handler only writes to a pipe;
// a thread turns that into the cancel. Stop gives both signals their
// default action back; until then further signals are swallowed.
class SignalContext {
 public:
  SignalContext() {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context());
    ctx_ = ctx;
    cancel_ = cancel;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) base::Fatal("signals: cannot make a pipe");
    rd_ = fds[0];
    wr_.store(fds[1]);
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    struct sigaction sa {};
    sa.sa_handler = &SignalContext::OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::thread([rd = rd_, cancel = cancel_] {
      char c;
      for (;;) {
        ssize_t n = ::read(rd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == 'q') break;
        cancel();
      }
      ::close(rd);
    }).detach();
  }

  const base::Context& Ctx() const { return ctx_; }

  // Safe to call more than once and from any thread.
  void Stop() {
    std::call_once(stopped_, [this] {
      struct sigaction sa {};
      sa.sa_handler = SIG_DFL;
      sigemptyset(&sa.sa_mask);
      sigaction(SIGINT, &sa, nullptr);
      sigaction(SIGTERM, &sa, nullptr);
      cancel_();
      int fd = wr_.exchange(-1);
      if (fd >= 0) {
        char q = 'q';
        [[maybe_unused]] ssize_t n = ::write(fd, &q, 1);
        ::close(fd);
      }
    });
  }

 private:
  static void OnSignal(int) {
    int saved = errno;
    int fd = wr_.load();
    if (fd >= 0) {
      char s = 's';
      [[maybe_unused]] ssize_t n = ::write(fd, &s, 1);
    }
    errno = saved;
  }

  base::Context ctx_;
  std::function<void()> cancel_;
  int rd_ = -1;
  static inline std::atomic<int> wr_{-1};
  std::once_flag stopped_;
};

}  // namespace

int RunServer(RunOptions o) {
  // The browser closing a stream must cost a failed write, never the process.
  ::signal(SIGPIPE, SIG_IGN);

  // The query engine, with its idle reaper.
  auto engine = std::make_shared<db::Engine>(false);
  std::function<void()> stopDBReaper =
      engine->StartReaper(std::chrono::seconds(300), std::chrono::seconds(60));

  // The terminal manager, with its idle reaper.
  auto terms = std::make_shared<term::Manager>(o.server.Workspace);
  std::function<void()> stopTermReaper =
      terms->StartReaper(std::chrono::seconds(1200), std::chrono::seconds(60));
  std::function<void()> closeAllTerms = [terms] { terms->Shutdown(); };
  o.server.Term = terms;

  // The server over both.
  o.server.Engine = engine;
  std::string version = o.server.Version;
  auto srv = New(o.server);

  // SIGINT and SIGTERM, and with watch-stdin the end of standard input,
  // start the shutdown.
  auto signals = std::make_shared<SignalContext>();
  if (o.WatchStdin) {
    std::thread([signals] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
      }
      signals->Stop();
    }).detach();
  }

  // Listen and announce the address; the desktop shell reads this line.
  auto started = srv->Start();
  if (!started) base::Fatal("server: " + started.error().Message());
  std::printf("Quelt %s ready on %s\n", version.c_str(), started->url.c_str());
  std::fflush(stdout);

  // Open the UI. An address with the token never goes on the
  // browser's command line, which every account can read: the browser gets
  // a page that only this account can read and that carries the token.
  std::string redirectPage;
  if (!o.NoOpen) {
    std::string target = started->url;
    if (started->url.find("?token=") != std::string::npos) {
      std::string dir = base::PrivateRuntimeDir();
      if (dir.empty()) dir = o.server.GlobalDir;
      auto page = base::WriteRedirectPage(dir, started->url);
      if (page) {
        redirectPage = *page;
        target = base::FileURL(*page);
      } else {
        std::fprintf(stderr, "quelt: warning: not opening the app (%s); open the printed address\n",
                     page.error().Message().c_str());
        target.clear();
      }
    }
    if (target.empty()) {
    } else if (o.OpenUI) {
      o.OpenUI(target);
    } else if (o.Browser) {
      base::OpenBrowser(target);
    } else if (!base::OpenAppWindow(target)) {
      base::OpenBrowser(target);
    }
  }

  // Wait for a signal, the end of standard input or a serving failure.
  base::Error err;
  switch (started->errors->Wait(signals->Ctx(), &err)) {
    case ServeChannel::Event::Error:
      base::Fatal("server: " + err.Message());
    case ServeChannel::Event::Cancelled:
      std::printf("\nshutting down\n");
      std::fflush(stdout);
      srv->Shutdown(std::chrono::seconds(3));
      break;
    case ServeChannel::Event::Closed:
      break;
  }

  // Shut down in the reverse order of the start.
  signals->Stop();
  if (!redirectPage.empty()) ::unlink(redirectPage.c_str());
  stopTermReaper();
  closeAllTerms();
  stopDBReaper();
  engine->CloseAll();
  // Requests cut at the end of the grace period return once their database
  // work is cancelled; give them a moment so that nothing runs while the
  // process tears down its globals.
  bool idle = srv->WaitRequests(std::chrono::seconds(2));
  // History and statistics queued by the last requests reach their files.
  if (o.server.Store) (void)o.server.Store->Flush();
  std::fflush(stdout);
  if (!idle) std::_Exit(0);
  return 0;
}

}  // namespace quelt::server
