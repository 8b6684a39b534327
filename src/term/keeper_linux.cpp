// The keeper process (see keeper.h). Everything after the fork runs in a
// copy of a threaded server, so it makes only system calls: no allocation,
// no locks, no stdio, and _exit instead of exit.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "term/keeper.h"

namespace quelt::term::keeper {

namespace {

// After the hang-up's grace, kill passes run kKillPassMs apart while
// children keep coming to be reaped, and back off up to kMaxPassGapMs while
// nothing changes (a process stuck in the kernel, which no signal ends).
constexpr int kKillPassMs = 10;
constexpr int kMaxPassGapMs = 1000;
// How many processes one walk of the tree signals; the rest, below them,
// come to the keeper once those are gone and go in a later pass.
constexpr int kTreeMax = 16384;

// A process found below the keeper and the parent it was found under.
struct Found {
  pid_t pid;
  pid_t parent;
};
// Static: the keeper allocates nothing (and the stack it forked with may be
// a small one).
Found gTree[kTreeMax];
bool gBelow[kTreeMax];  // while a scan of /proc is picked over: gTree[k] is ours
// Whether the kernel lists a thread's children (/proc/<pid>/task/<tid>/children).
bool gChildrenListed = false;

volatile sig_atomic_t gEndAsked = 0;
void OnEndSignal(int) { gEndAsked = 1; }
void OnChild(int) {}

void SendRecord(int sock, int32_t kind, int32_t a, int32_t b) {
  Record r{kind, a, b};
  const char* p = reinterpret_cast<const char*>(&r);
  size_t left = sizeof r;
  while (left > 0) {
    ssize_t n = ::send(sock, p, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the server is gone: nobody to tell
    p += n;
    left -= static_cast<size_t>(n);
  }
}

long long NowMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Closes every descriptor from `from` on except keep (-1: none).
void CloseFrom(int from, int keep) {
#ifdef SYS_close_range
  bool ok;
  if (keep >= from) {
    ok = (keep == from || ::syscall(SYS_close_range, from, keep - 1, 0) == 0) &&
         ::syscall(SYS_close_range, keep + 1, ~0U, 0) == 0;
  } else {
    ok = ::syscall(SYS_close_range, from, ~0U, 0) == 0;
  }
  if (ok) return;
#endif
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = from; fd < max; ++fd)
    if (fd != keep) ::close(fd);
}

// Parses a decimal number at p; advances p past it.
bool ParseInt(const char*& p, const char* end, long long& out) {
  bool neg = false;
  if (p < end && *p == '-') {
    neg = true;
    ++p;
  }
  if (p >= end || *p < '0' || *p > '9') return false;
  long long v = 0;
  while (p < end && *p >= '0' && *p <= '9') v = v * 10 + (*p++ - '0');
  out = neg ? -v : v;
  return true;
}

// Writes the decimal digits of v at p; returns the end.
char* PutNum(char* p, long long v) {
  char digits[20];
  int n = 0;
  do digits[n++] = static_cast<char>('0' + v % 10);
  while ((v /= 10) > 0 && n < 20);
  while (n > 0) *p++ = digits[--n];
  return p;
}

char* PutText(char* p, const char* text) {
  while (*text) *p++ = *text++;
  return p;
}

// The parent id and state of a process, from /proc/<pid>/stat ("pid (comm)
// S ppid ..."; the command may hold blanks and parentheses, so the fields
// are counted from the last ")").
bool ReadParent(pid_t pid, pid_t& ppid, char& state) {
  char path[32];
  *PutText(PutNum(PutText(path, "/proc/"), pid), "/stat") = '\0';
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  ssize_t got;
  do got = ::read(fd, buf, sizeof buf);
  while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got <= 0) return false;
  const char* end = buf + got;
  const char* close = nullptr;
  for (const char* p = buf; p < end; ++p)
    if (*p == ')') close = p;
  if (!close || close + 4 >= end) return false;
  const char* p = close + 2;
  state = *p;
  p += 2;
  long long v = 0;
  if (!ParseInt(p, end, v)) return false;
  ppid = static_cast<pid_t>(v);
  return true;
}

// Calls f(pid) for every numeric entry of the directory dir.
template <typename F>
void EachNumbered(int dir, F f) {
  alignas(8) char buf[8192];
  for (;;) {
    long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      // struct linux_dirent64: u64 ino, s64 off, u16 reclen, u8 type, name
      unsigned short reclen;
      std::memcpy(&reclen, buf + off + 16, sizeof reclen);
      const char* name = buf + off + 19;
      off += reclen;
      const char* p = name;
      long long v = 0;
      if (ParseInt(p, p + 16, v) && *p == '\0' && v > 0) f(static_cast<pid_t>(v));
    }
  }
}

// Appends the children of pid, those of each of its threads, to gTree
// from n on.
void AddChildren(pid_t pid, int& n) {
  char path[48];
  *PutText(PutNum(PutText(path, "/proc/"), pid), "/task") = '\0';
  int dir = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;  // gone
  EachNumbered(dir, [&](pid_t tid) {
    char name[32];
    *PutText(PutNum(name, tid), "/children") = '\0';
    int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    // "pid pid ... ", read in pieces: a number may span two reads.
    char buf[1024];
    long long v = 0;
    bool inNum = false;
    for (;;) {
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      for (ssize_t k = 0; k < got; ++k) {
        if (buf[k] >= '0' && buf[k] <= '9') {
          v = v * 10 + (buf[k] - '0');
          inNum = true;
          continue;
        }
        if (inNum && n < kTreeMax) gTree[n++] = {static_cast<pid_t>(v), pid};
        v = 0;
        inNum = false;
      }
    }
    if (inNum && n < kTreeMax) gTree[n++] = {static_cast<pid_t>(v), pid};
    ::close(fd);
  });
  ::close(dir);
}

// Fills gTree with the keeper's live descendants; returns how many. With
// the kernel's lists of children, a walk down from the keeper's own
// (parents before their children); without them, one scan of /proc for
// every process's parent, from which the tree is picked.
int FindTree(pid_t self) {
  int n = 0;
  if (gChildrenListed) {
    AddChildren(self, n);
    for (int k = 0; k < n; ++k) AddChildren(gTree[k].pid, n);
    return n;
  }
  int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  EachNumbered(dir, [&](pid_t pid) {
    pid_t ppid = 0;
    char state = 0;
    if (n < kTreeMax && pid != self && ReadParent(pid, ppid, state) && state != 'Z' && state != 'X')
      gTree[n++] = {pid, ppid};
  });
  ::close(dir);
  // In order of process id (in place: std::sort allocates nothing), so a
  // parent is found by a binary search; a parent mostly has the lower id,
  // so one round marks most of a tree and the rounds end soon.
  std::sort(gTree, gTree + n, [](const Found& a, const Found& b) { return a.pid < b.pid; });
  auto marked = [&](pid_t pid) {
    const Found* at = std::lower_bound(gTree, gTree + n, pid, [](const Found& f, pid_t v) { return f.pid < v; });
    return at != gTree + n && at->pid == pid && gBelow[at - gTree];
  };
  for (int k = 0; k < n; ++k) gBelow[k] = gTree[k].parent == self;
  for (bool grew = true; grew;) {
    grew = false;
    for (int k = 0; k < n; ++k) {
      if (gBelow[k] || !marked(gTree[k].parent)) continue;
      gBelow[k] = true;
      grew = true;
    }
  }
  int kept = 0;
  for (int k = 0; k < n; ++k)
    if (gBelow[k]) gTree[kept++] = gTree[k];
  return kept;
}

// Sends sig to every process below the keeper, all found at once (see
// FindTree): a tree of any depth goes in one pass, and no process is
// followed up its line of parents. A child cannot be replaced by
// another process of the same id before the keeper reaps it; a deeper
// process is pinned with a process descriptor and then checked to be still
// the child of the process it was found under (or, its parent gone since,
// the keeper's) before it is signalled.
void SignalTree(int sig) {
  pid_t self = ::getpid();
  int n = FindTree(self);
  for (int k = 0; k < n; ++k) {
    pid_t pid = gTree[k].pid;
    if (pid <= 1 || pid == self) continue;
    if (gTree[k].parent == self) {
      (void)::kill(pid, sig);
      continue;
    }
    auto stillBelow = [&] {
      pid_t ppid = 0;
      char state = 0;
      return ReadParent(pid, ppid, state) && state != 'Z' && state != 'X' &&
             (ppid == gTree[k].parent || ppid == self);
    };
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
      if (stillBelow()) (void)::syscall(SYS_pidfd_send_signal, static_cast<int>(fd), sig, nullptr, 0);
      ::close(static_cast<int>(fd));
      continue;
    }
    if (errno != ENOSYS) continue;
#endif
    if (stillBelow()) (void)::kill(pid, sig);
  }
}

// The shell's side of the fork: a new session on the terminal, our
// signal state undone, no descriptor of ours; reports a failure on report.
[[noreturn]] void ShellMain(const Spec& s, int report) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &dfl, nullptr);
  sigset_t empty;
  sigemptyset(&empty);
  (void)::sigprocmask(SIG_SETMASK, &empty, nullptr);
  (void)::setsid();
  auto fail = [&](int32_t stage) {
    int32_t msg[2] = {stage, errno};
    ssize_t n;
    do n = ::write(report, msg, sizeof msg);
    while (n < 0 && errno == EINTR);
    ::_exit(127);
  };
  if (s.dir && ::chdir(s.dir) != 0) fail(kStageChdir);
  // Opened without O_NOCTTY by a session leader without a controlling
  // terminal: the terminal becomes the shell's.
  ::close(0);
  int fd = ::open(s.slave, O_RDWR);
  if (fd < 0) fail(kStageOpen);
  if (fd != 0) {
    errno = EBADF;
    fail(kStageOpen);
  }
  if (::dup2(0, 1) < 0 || ::dup2(0, 2) < 0) fail(kStageOpen);
  CloseFrom(3, report);  // report is close-on-exec
  ::execve(s.path, s.argv, s.envp);
  fail(kStageExec);
  ::_exit(127);  // not reached
}

// The keeper's own session, so signals meant for the server's terminal
// never reach it, and a name that says what it is in process listings; the
// socket to the server as descriptor 3, /dev/null on 0 to 2 and no other
// descriptor. Gives the socket.
int Detach(int sock) {
  (void)::setsid();
  (void)::prctl(PR_SET_NAME, "quelt-term", 0, 0, 0);
  if (sock != 3) {
    if (::dup2(sock, 3) < 0) ::_exit(1);
    sock = 3;
  }
  (void)::fcntl(sock, F_SETFD, FD_CLOEXEC);
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    for (int fd = 0; fd < 3; ++fd)
      if (fd != null) (void)::dup2(null, fd);
  }
  CloseFrom(4, -1);
  return sock;
}

// SIGPIPE ignored; the end signals and SIGCHLD caught, and blocked except
// while the keeper waits (WaitForServer).
void CatchSignals() {
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = SIG_IGN;
  (void)::sigaction(SIGPIPE, &sa, nullptr);
  sa.sa_handler = OnEndSignal;
  for (int sig : {SIGHUP, SIGINT, SIGTERM}) (void)::sigaction(sig, &sa, nullptr);
  sa.sa_handler = OnChild;
  sa.sa_flags = SA_NOCLDSTOP;
  (void)::sigaction(SIGCHLD, &sa, nullptr);
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int sig : {SIGCHLD, SIGHUP, SIGINT, SIGTERM}) sigaddset(&blocked, sig);
  (void)::sigprocmask(SIG_SETMASK, &blocked, nullptr);
}

// Tells the server that the shell did not start, and ends the keeper.
[[noreturn]] void FailStart(int sock, int32_t stage, int32_t err) {
  SendRecord(sock, kFailed, stage, err);
  ::_exit(0);
}

// Makes the keeper a subreaper, before the shell exists, so that nothing it
// starts can get away; forks the shell (ShellMain) and waits for its exec:
// tells the server kStarted with the shell's id, or fails the start with
// the stage and errno the shell reported. Gives the shell's id.
pid_t StartShell(int sock, const Spec& s) {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) FailStart(sock, kStageFork, errno);
  int ep[2];
  if (::pipe2(ep, O_CLOEXEC) != 0) FailStart(sock, kStageFork, errno);
  pid_t shell = ::fork();
  if (shell < 0) FailStart(sock, kStageFork, errno);
  if (shell == 0) {
    ::close(ep[0]);
    ::close(sock);
    ShellMain(s, ep[1]);
  }
  ::close(ep[1]);
  int32_t msg[2] = {0, 0};
  ssize_t got;
  do got = ::read(ep[0], msg, sizeof msg);
  while (got < 0 && errno == EINTR);
  ::close(ep[0]);
  if (got == static_cast<ssize_t>(sizeof msg)) {
    int status = 0;
    while (::waitpid(shell, &status, 0) < 0 && errno == EINTR) {
    }
    FailStart(sock, msg[0], msg[1]);
  }
  SendRecord(sock, kStarted, shell, 0);
  return shell;
}

// The keeper's watch over the shell and everything below it: it reaps what
// ends (telling the server when the shell does), passes the server's
// signals to the shell's process group, and once asked to end (kEnd, the
// server gone, an end signal) hangs up the tree, kills what is left after
// the grace, and ends when it has no children left.
class Watch {
 public:
  Watch(int sock, const Spec& s, pid_t shell) : sock_(sock), s_(s), shell_(shell) {}

  [[noreturn]] void Run() {
    for (;;) {
      bool reaped = false;
      const bool children = ReapEnded(reaped);
      if (!children && (shellReaped_ || ending_)) ::_exit(0);
      if (gEndAsked) StartEnding();
      const int timeout = ending_ ? KillPass(reaped) : -1;
      if (WaitForServer(timeout)) ReadCommands();
    }
  }

 private:
  // Reaps every child that has ended; sets reaped when one had. False when
  // the keeper has no children left.
  bool ReapEnded(bool& reaped) {
    for (;;) {
      int status = 0;
      pid_t done = ::waitpid(-1, &status, WNOHANG);
      if (done == 0) return true;
      if (done < 0) {
        if (errno == EINTR) continue;
        return errno != ECHILD;
      }
      reaped = true;
      if (done == shell_ && !shellReaped_) {
        shellReaped_ = true;
        SendRecord(sock_, kExited, WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
      }
    }
  }

  // Hangs up the shell's process group and the tree, once; the grace runs
  // from now.
  void StartEnding() {
    if (ending_) return;
    ending_ = true;
    deadline_ = NowMs() + s_.graceMs;
    nextPass_ = deadline_;
    if (!shellReaped_) (void)::kill(-shell_, SIGHUP);
    SignalTree(SIGHUP);
  }

  // While ending: a kill pass when one is due (sooner when something went
  // since the last: reaped). Gives how long to wait for the next, in ms.
  int KillPass(bool reaped) {
    long long now = NowMs();
    if (now >= deadline_ && reaped && lastPass_ > 0) {
      // Something went: whatever it left behind (its children, now the
      // keeper's, or a process forked during the last walk) goes soon.
      passGap_ = kKillPassMs;
      if (nextPass_ > lastPass_ + kKillPassMs) nextPass_ = lastPass_ + kKillPassMs;
    }
    if (now >= nextPass_) {
      // Whatever the hang-up did not end, killed until the keeper has no
      // children left.
      if (!shellReaped_) (void)::kill(-shell_, SIGKILL);
      SignalTree(SIGKILL);
      lastPass_ = now;
      nextPass_ = now + passGap_;
      passGap_ = passGap_ * 2 > kMaxPassGapMs ? kMaxPassGapMs : passGap_ * 2;
    }
    int timeout = static_cast<int>(nextPass_ - now);
    if (timeout < 0) timeout = 0;
    return timeout;
  }

  // Waits up to timeout ms (-1: without end) for the server's socket or a
  // signal; true when the socket has something to read.
  bool WaitForServer(int timeout) {
    pollfd pfd{sockOpen_ ? sock_ : -1, POLLIN, 0};
    timespec ts{}, *tsp = nullptr;
    if (timeout >= 0) {
      ts.tv_sec = timeout / 1000;
      ts.tv_nsec = static_cast<long>(timeout % 1000) * 1000000;
      tsp = &ts;
    }
    sigset_t waitMask;
    sigemptyset(&waitMask);
    int r = ::ppoll(&pfd, 1, tsp, &waitMask);
    return r > 0 && sockOpen_ && pfd.revents;
  }

  // Carries out the server's commands: kEnd, or a signal for the shell's
  // process group. The server closing its end asks the keeper to end.
  void ReadCommands() {
    unsigned char cmds[64];
    ssize_t n = ::recv(sock_, cmds, sizeof cmds, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      // The server closed its end or is gone.
      sockOpen_ = false;
      StartEnding();
      return;
    }
    for (ssize_t k = 0; k < n; ++k) {
      if (cmds[k] == kEnd) {
        StartEnding();
      } else if (!shellReaped_) {
        (void)::kill(-shell_, cmds[k]);
      }
    }
  }

  const int sock_;
  const Spec& s_;
  const pid_t shell_;
  bool shellReaped_ = false, ending_ = false, sockOpen_ = true;
  long long deadline_ = 0, lastPass_ = 0, nextPass_ = 0;
  int passGap_ = kKillPassMs;
};

[[noreturn]] void KeeperMain(int sock, const Spec& s) {
  sock = Detach(sock);
  CatchSignals();
  gChildrenListed = ::access("/proc/thread-self/children", R_OK) == 0;
  Watch(sock, s, StartShell(sock, s)).Run();
}

}  // namespace

bool Start(const Spec& spec, Kept& out, StartFailure& failure) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    failure = {kStageFork, errno};
    return false;
  }
  // Forked twice, so the keeper is nobody's child but init's (or an outer
  // subreaper's): the server never has to wait for it.
  pid_t mid = ::fork();
  if (mid < 0) {
    failure = {kStageFork, errno};
    ::close(sv[0]);
    ::close(sv[1]);
    return false;
  }
  if (mid == 0) {
    ::close(sv[0]);
    pid_t k = ::fork();
    if (k < 0) SendRecord(sv[1], kFailed, kStageFork, errno);
    if (k != 0) ::_exit(0);
    KeeperMain(sv[1], spec);
  }
  ::close(sv[1]);
  int status = 0;
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  Record r;
  char* p = reinterpret_cast<char*>(&r);
  size_t have = 0;
  while (have < sizeof r) {
    ssize_t n = ::recv(sv[0], p + have, sizeof r - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  if (have == sizeof r && r.kind == kStarted) {
    out = {sv[0], static_cast<pid_t>(r.a)};
    return true;
  }
  ::close(sv[0]);
  failure = have == sizeof r && r.kind == kFailed ? StartFailure{r.a, r.b} : StartFailure{kStageFork, EPIPE};
  return false;
}

}  // namespace quelt::term::keeper
