// The ending of everything a terminal started: the shell, its own process
// group and the groups of its jobs (its session), and the jobs that left
// the session (setsid) or their parent (a daemon's double fork). Those carry
// the terminal's mark in their environment, which every child inherits, and
// their own children are found through their parent ids. All of it is
// found through /proc. A job that ignores the hang-up (`trap '' HUP; sleep
// 300 &`), that runs in a group or a session of its own, would otherwise
// outlive the terminal and the server. What left the session, dropped the
// mark and lost its parent too is still in the tree of the shell's keeper
// (keeper.h), which ends it on its own.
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
#include <map>
#include <thread>

#include "term/pty.h"

namespace quelt::term {

namespace {

constexpr auto kSessionPoll = std::chrono::milliseconds(50);
constexpr int kKillPasses = 50;

struct ProcStat {
  char state = 0;
  pid_t ppid = 0;
  pid_t session = 0;
  unsigned long long start = 0;  // start time in clock ticks after boot
};

// Fields of /proc/<pid>/stat ("pid (comm) S ppid pgrp session tty tpgid
// flags minflt cminflt majflt cmajflt utime stime cutime cstime priority
// nice threads itrealvalue starttime ..."); the command may hold blanks and
// parentheses, so the fields are counted from the last ")".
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
  unsigned long long start = 0;
  if (std::sscanf(close + 1,
                  " %c %d %d %d %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu",
                  &state, &ppid, &pgrp, &session, &start) != 5)
    return false;
  out.state = state;
  out.ppid = ppid;
  out.session = session;
  out.start = start;
  return true;
}

// Whether the environment the process started with holds the entry mark.
bool HasMark(pid_t pid, const std::string& mark) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/environ", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;  // another account's, or gone
  std::string env;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    env.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t at = 0;
  while (at < env.size()) {
    size_t end = env.find('\0', at);
    if (end == std::string::npos) end = env.size();
    if (std::string_view(env).substr(at, end - at) == mark) return true;
    at = end + 1;
  }
  return false;
}

struct Member {
  pid_t pid;
  unsigned long long start;
  size_t term;  // index into the terminals
};

// The live (not zombie) processes of the terminals.
std::vector<Member> Members(const std::vector<TermProcs>& terms) {
  std::vector<Member> out;
  if (terms.empty()) return out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  pid_t self = ::getpid();
  struct Proc {
    pid_t pid;
    ProcStat st;
  };
  std::vector<Proc> procs;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long v = std::strtol(e->d_name, &end, 10);
    if (!end || *end || v <= 0 || v == self) continue;
    ProcStat st;
    if (!ReadStat(static_cast<pid_t>(v), st) || st.state == 'Z' || st.state == 'X') continue;
    procs.push_back({static_cast<pid_t>(v), st});
  }
  ::closedir(d);
  std::map<pid_t, size_t> owner;  // pid -> terminal
  for (const auto& p : procs) {
    for (size_t k = 0; k < terms.size(); ++k) {
      const auto& t = terms[k];
      if ((t.sid > 1 && t.sid != self && p.st.session == t.sid) || (!t.mark.empty() && HasMark(p.pid, t.mark))) {
        owner.emplace(p.pid, k);
        break;
      }
    }
  }
  // Descendants of members, however they changed their environment.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : procs) {
      if (owner.count(p.pid)) continue;
      auto parent = owner.find(p.st.ppid);
      if (parent == owner.end()) continue;
      owner.emplace(p.pid, parent->second);
      grew = true;
    }
  }
  for (const auto& p : procs)
    if (auto it = owner.find(p.pid); it != owner.end()) out.push_back({p.pid, p.st.start, it->second});
  return out;
}

// Signals one member. Through a process descriptor when the kernel has
// them: the id is checked to still name the process that the scan found
// (same start time) after the descriptor pins it, so a number reused since
// the scan is never signalled.
void SignalMember(const Member& m, int sig) {
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
  long fd = ::syscall(SYS_pidfd_open, m.pid, 0);
  if (fd >= 0) {
    ProcStat st;
    if (ReadStat(m.pid, st) && st.start == m.start)
      (void)::syscall(SYS_pidfd_send_signal, static_cast<int>(fd), sig, nullptr, 0);
    ::close(static_cast<int>(fd));
    return;
  }
  if (errno != ENOSYS) return;  // gone already
#endif
  ProcStat st;
  if (ReadStat(m.pid, st) && st.start == m.start) (void)::kill(m.pid, sig);
}

}  // namespace

void SignalTerms(const std::vector<TermProcs>& terms, int sig) {
  for (const auto& m : Members(terms)) SignalMember(m, sig);
}

std::vector<TermProcs> LiveTerms(const std::vector<TermProcs>& terms) {
  std::vector<bool> live(terms.size(), false);
  for (const auto& m : Members(terms)) live[m.term] = true;
  std::vector<TermProcs> out;
  for (size_t k = 0; k < terms.size(); ++k)
    if (live[k] && std::find(out.begin(), out.end(), terms[k]) == out.end()) out.push_back(terms[k]);
  return out;
}

void EndTerms(std::vector<TermProcs> terms, std::chrono::steady_clock::duration grace) {
  auto until = std::chrono::steady_clock::now() + grace;
  terms = LiveTerms(terms);
  while (!terms.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(kSessionPoll);
    terms = LiveTerms(terms);
  }
  // A process may fork while the list is walked: repeat until nothing is
  // left (a bounded number of passes).
  for (int pass = 0; pass < kKillPasses && !terms.empty(); ++pass) {
    SignalTerms(terms, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    terms = LiveTerms(terms);
  }
}

}  // namespace quelt::term
