// The ending of a terminal's whole session: the shell, its own process
// group and the groups of its jobs, found through /proc. A job that ignores
// the hang-up (`trap '' HUP; sleep 300 &`) or that runs in a group of its
// own would otherwise outlive the terminal and the server.
//
// A session's id is its leader's process id, and the kernel never hands
// that number out again while any process of the session lives, so the
// session can be found and signalled after the shell itself was reaped.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "term/pty.h"

namespace quelt::term {

namespace {

constexpr auto kSessionPoll = std::chrono::milliseconds(50);
constexpr int kKillPasses = 50;

struct ProcStat {
  char state = 0;
  pid_t session = 0;
};

// State and session id from /proc/<pid>/stat ("pid (comm) S ppid pgrp
// session ..."); the command may hold blanks and parentheses, so the fields
// are counted from the last ")".
bool ReadStat(pid_t pid, ProcStat& out) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n;
  do n = ::read(fd, buf, sizeof buf - 1);
  while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = 0;
  char* close = std::strrchr(buf, ')');
  if (!close) return false;
  char state = 0;
  int ppid = 0, pgrp = 0, session = 0;
  if (std::sscanf(close + 1, " %c %d %d %d", &state, &ppid, &pgrp, &session) != 4) return false;
  out.state = state;
  out.session = session;
  return true;
}

// The live (not zombie) processes of the sessions, as (pid, session).
std::vector<std::pair<pid_t, pid_t>> Members(const std::vector<pid_t>& sids) {
  std::vector<std::pair<pid_t, pid_t>> out;
  if (sids.empty()) return out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  pid_t self = ::getpid();
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long v = std::strtol(e->d_name, &end, 10);
    if (!end || *end || v <= 0 || v == self) continue;
    ProcStat st;
    if (!ReadStat(static_cast<pid_t>(v), st) || st.state == 'Z' || st.state == 'X') continue;
    if (std::find(sids.begin(), sids.end(), st.session) != sids.end())
      out.emplace_back(static_cast<pid_t>(v), st.session);
  }
  ::closedir(d);
  return out;
}

std::vector<pid_t> Usable(const std::vector<pid_t>& sids) {
  std::vector<pid_t> out;
  for (pid_t s : sids)
    if (s > 1 && s != ::getpid()) out.push_back(s);
  return out;
}

// Signals one member. Through a process descriptor when the kernel has
// them: the id is checked to still belong to the session after the
// descriptor pins the process, so a number reused since the scan is never
// signalled.
void SignalMember(pid_t pid, pid_t sid, int sig) {
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ProcStat st;
    if (ReadStat(pid, st) && st.session == sid)
      (void)::syscall(SYS_pidfd_send_signal, static_cast<int>(fd), sig, nullptr, 0);
    ::close(static_cast<int>(fd));
    return;
  }
  if (errno != ENOSYS) return;  // gone already
#endif
  (void)::kill(pid, sig);
}

}  // namespace

void SignalSessions(const std::vector<pid_t>& sids, int sig) {
  for (auto [pid, sid] : Members(Usable(sids))) SignalMember(pid, sid, sig);
}

std::vector<pid_t> LiveSessions(const std::vector<pid_t>& sids) {
  std::vector<pid_t> out;
  for (auto [pid, sid] : Members(Usable(sids)))
    if (std::find(out.begin(), out.end(), sid) == out.end()) out.push_back(sid);
  return out;
}

void EndSessions(std::vector<pid_t> sids, std::chrono::steady_clock::duration grace) {
  auto until = std::chrono::steady_clock::now() + grace;
  sids = LiveSessions(sids);
  while (!sids.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(kSessionPoll);
    sids = LiveSessions(sids);
  }
  // A process may fork while the list is walked: repeat until nothing is
  // left (a bounded number of passes).
  for (int pass = 0; pass < kKillPasses && !sids.empty(); ++pass) {
    SignalSessions(sids, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sids = LiveSessions(sids);
  }
}

}  // namespace quelt::term
