// The generic pseudo-terminal steps: starting a shell on a new terminal,
// window sizes, the shared master descriptor and the shell's process.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/process.h"
#include "term/pty.h"

namespace quelt::term {

namespace {

constexpr unsigned long kTIOCSWINSZ = 0x5414;

std::string ErrnoText(int err) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string msg(text ? text : "unknown error");
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return msg;
}

int OpenPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return static_cast<int>(fd);
#endif
  return -1;
}

// posix_spawn reports a failed chdir and a failed exec alike, as one errno.
// A working directory that cannot be entered is the likelier culprit when
// it is in fact unusable, so name it then.
base::Error StartError(const std::string& path, const std::string& dir, int err) {
  if (!dir.empty()) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0)
      return base::Error(fmt::format("chdir {}: {}", dir, ErrnoText(errno)));
    if (!S_ISDIR(st.st_mode))
      return base::Error(fmt::format("chdir {}: {}", dir, ErrnoText(ENOTDIR)));
    if (::access(dir.c_str(), X_OK) != 0)
      return base::Error(fmt::format("chdir {}: {}", dir, ErrnoText(errno)));
  }
  return base::Error(fmt::format("start {}: {}", path, ErrnoText(err)));
}

}  // namespace

// ---- Master ----------------------------------------------------------------

Master::~Master() {
  if (fd_ >= 0) ::close(fd_);
}

Master::Use Master::Acquire() {
  std::lock_guard lk(mu_);
  if (closed_ || fd_ < 0) return Use();
  ++users_;
  return Use(this, fd_);
}

Master::Use::~Use() {
  if (m_) m_->Release();
}

void Master::Release() {
  std::lock_guard lk(mu_);
  if (--users_ == 0 && closed_ && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void Master::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return;
  closed_ = true;
  if (users_ == 0 && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool Master::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

// Not base::WriteAll: it writes under the master's use count and names
// /dev/ptmx in its error.
base::Status Master::WriteAll(std::string_view data) {
  Use u = Acquire();
  if (u.Fd() < 0) return base::Fail("write /dev/ptmx: file already closed");
  while (!data.empty()) {
    ssize_t n = ::write(u.Fd(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::FailErrno("write /dev/ptmx", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Status Master::SetSize(int cols, int rows) {
  Use u = Acquire();
  if (u.Fd() < 0) return base::Fail("ioctl TIOCSWINSZ: file already closed");
  auto clamp = [](int v) { return static_cast<unsigned short>(std::clamp(v, 0, 65535)); };
  struct winsize ws {};
  ws.ws_row = clamp(rows);
  ws.ws_col = clamp(cols);
  if (::ioctl(u.Fd(), kTIOCSWINSZ, &ws) != 0) return base::FailErrno("ioctl TIOCSWINSZ", errno);
  return {};
}

// ---- Process ---------------------------------------------------------------

Process::~Process() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool Process::Exited() const {
  {
    std::lock_guard lk(mu_);
    if (reaped_) return true;
  }
  siginfo_t si{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOHANG | WNOWAIT) != 0)
    return errno == ECHILD;
  return si.si_pid != 0;
}

void Process::SignalGroup(int sig) {
  std::lock_guard lk(mu_);
  if (!reaped_) (void)::kill(-pid_, sig);
}

int Process::Wait() {
  // Wait without reaping first: while the shell is a zombie its id cannot
  // be handed out again, so SignalGroup stays safe until reaped_ is set.
  siginfo_t si{};
  int rc;
  do rc = ::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOWAIT);
  while (rc != 0 && errno == EINTR);
  std::lock_guard lk(mu_);
  if (reaped_) return -1;
  reaped_ = true;
  if (rc != 0) return -1;
  int status = 0;
  pid_t got;
  do got = ::waitpid(pid_, &status, 0);
  while (got < 0 && errno == EINTR);
  if (got != pid_) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

// ---- Start -----------------------------------------------------------------

base::Result<Started> StartPTY(const std::string& name, const std::vector<std::string>& args,
                               const std::vector<std::string>& env, const std::string& dir,
                               int cols, int rows) {
  int mfd = ::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (mfd < 0) return base::FailErrno("open /dev/ptmx", errno);
  auto master = std::make_shared<Master>(mfd);

  auto slavePath = Ptsname(mfd);
  if (!slavePath) return base::Fail(slavePath.error());
  if (auto st = Unlockpt(mfd); !st) return base::Fail(st.error());
  int sfd = ::open(slavePath->c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (sfd < 0) return base::FailErrno("open " + *slavePath, errno);

  std::string path = name;
  if (name.find('/') == std::string::npos) {
    path = base::LookPath(name);
    if (path.empty()) {
      ::close(sfd);
      return base::Failf("exec: \"{}\": executable file not found in $PATH", name);
    }
  }

  std::vector<std::string> argvText;
  argvText.push_back(name);
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string markPrefix = std::string(kTermMarkVar) + "=";
  std::vector<std::string> envText;
  envText.reserve(env.size() + 1);
  for (const auto& e : env)
    if (!std::string_view(e).starts_with(markPrefix)) envText.push_back(e);
  std::string mark = markPrefix + base::RandomHex(16);
  envText.push_back(mark);
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  // Opened anew in the child, after setsid and without O_NOCTTY: a session
  // leader without a controlling terminal acquires the terminal it opens,
  // which is what TIOCSCTTY on descriptor 0 would do.
  posix_spawn_file_actions_addopen(&fa, 0, slavePath->c_str(), O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&fa, 0, 1);
  posix_spawn_file_actions_adddup2(&fa, 0, 2);
  // Descriptors of other packages need not be close-on-exec; none reaches
  // the shell.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  // A blocked or ignored signal would break the shell's job control and
  // Ctrl-C.
  posix_spawnattr_t attr;
  base::InitSpawnAttr(attr, POSIX_SPAWN_SETSID);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    ::close(sfd);
    return base::Fail(StartError(path, dir, rc));
  }

  auto process = std::make_shared<Process>(pid, OpenPidfd(pid), std::move(mark));
  if (cols > 0 && rows > 0) (void)ResizePTY(*master, cols, rows);
  ::close(sfd);
  return Started{std::move(master), std::move(process)};
}

base::Status ResizePTY(Master& m, int cols, int rows) { return m.SetSize(cols, rows); }

void HangUp(Process* p, Master* m) {
  if (p) {
    p->SignalGroup(SIGHUP);
    SignalTerms({TermProcs{p->Pid(), p->Mark()}}, SIGHUP);
  }
  if (m) m->Close();
}

}  // namespace quelt::term
