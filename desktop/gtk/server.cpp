// The server child: started beside our executable with an argument vector,
// its standard output watched for the address to show, killed at exit.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/stat.h>
#include <thread>
#include <variant>
#include <unistd.h>

#include "base/process.h"
#include "core/server_child.h"
#include "core/startup.h"
#include "gtk/app.h"

namespace quelt::desktop {
namespace {

// Reads a pipe line by line on a thread of its own; each line goes to f.
template <class F>
void ReadLines(int fd, F f) {
  std::string pending;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      f(pending.substr(0, nl + 1));
      pending.erase(0, nl + 1);
    }
  }
  if (!pending.empty()) f(pending);
  ::close(fd);
}

// Hands the splash's state to the GTK main thread.
void PostSplashState(std::string script) {
  g_idle_add(
      [](gpointer p) -> gboolean {
        std::unique_ptr<std::string> s(static_cast<std::string*>(p));
        TellSplash(*s);
        return G_SOURCE_REMOVE;
      },
      new std::string(std::move(script)));
}

void WatchServerOutput(int outFd, int errFd) {
  std::thread([outFd] {
    ReadLines(outFd, [](const std::string& line) {
      auto url = NavigationTarget(line);
      if (!url) return;
      // The window is changed on the GTK main thread only.
      g_idle_add(
          [](gpointer p) -> gboolean {
            std::unique_ptr<std::string> u(static_cast<std::string*>(p));
            NavigateMain(*u);
            return G_SOURCE_REMOVE;
          },
          new std::string(*url));
    });
  }).detach();
  // Error output tells the splash that the child waits for the keyring's
  // unlock prompt, and, once the output ends with the child, why it stopped;
  // everything else in it is dropped.
  std::thread([errFd] {
    std::string last;
    ReadLines(errFd, [&last](const std::string& line) {
      auto r = ReadServerErrorLine(line);
      if (r.kind == ServerErrorLine::Kind::Message) last = r.text;
      if (r.kind == ServerErrorLine::Kind::KeyringWait) PostSplashState(SplashStateScript("keyring", ""));
    });
    PostSplashState(SplashStateScript("ended", last));
  }).detach();
}

// The command for quelt beside our executable, with three pipes; it inherits
// our environment and working directory.
std::variant<base::SpawnOptions, std::string> ServerSidecarCommand() {
  std::string program = ServerProgramPath(ExecutablePath());
  if (program.empty()) return std::string("cannot determine the directory of the quelt-desktop executable");
  base::SpawnOptions o;
  o.program = program;
  o.in = o.out = o.err = base::Stdio::Pipe;
  return o;
}

}  // namespace

SetupError StartServerChild() {
  auto args = ServerArguments(EnvValue("QUELT_WORKSPACE"));
  auto cmd = ServerSidecarCommand();
  if (auto* err = std::get_if<std::string>(&cmd)) return *err;
  base::SpawnOptions o = std::get<base::SpawnOptions>(cmd);
  const std::string program = o.program;
  if (::access(program.c_str(), X_OK) != 0)
    return "cannot start " + program + ": " + std::strerror(errno);
  o.args = args;
  auto child = base::Spawn(o);
  if (!child) return "cannot start " + program + ": " + child.error().Message();
  auto server = std::make_shared<ServerProcess>();
  server->pid = child->pid;
  server->stdin_fd = child->in_fd;  // held open, never written
  CurrentApp().server = server;
  WatchServerOutput(child->out_fd, child->err_fd);
  return std::nullopt;
}

void KillServerChild() {
  if (!CurrentApp().server) return;
  std::lock_guard lock(CurrentApp().server->child_mu);
  std::optional<pid_t> pid = CurrentApp().server->pid;
  CurrentApp().server->pid.reset();
  // The child is never reaped before this point, so its pid cannot have
  // been reused by another process.
  if (pid) ::kill(*pid, SIGKILL);
}

}  // namespace quelt::desktop
