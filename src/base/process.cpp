/*
 * Starts child programs through posix_spawn and collects their results. Spawn finds the program
 * with LookPath, builds its environment with MergeEnv and returns the pid with the parent's pipe
 * ends, which the caller must close, and the caller must also reap the child. Run does both while
 * feeding input and gathering output; SpawnDetached closes the pipes at once and leaves the
 * reaping to a background thread.
 */
#include "base/process.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace quelt::base {
namespace {

bool IsExecutable(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::string NameOf(const std::string& entry) {
  auto eq = entry.find('=');
  return eq == std::string::npos ? entry : entry.substr(0, eq);
}

}  // namespace

// A name with a slash is checked as it stands, without PATH. An empty PATH element means the
// current directory, so "/bin:" tries "/bin/name" and then "./name". An empty result means nothing
// executable was found.
std::string LookPath(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return IsExecutable(name) ? name : "";
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find(':', i);
    if (j == std::string::npos) j = p.size();
    std::string dir = p.substr(i, j - i);
    if (dir.empty()) dir.push_back('.');
    std::string cand = dir + "/" + name;
    if (IsExecutable(cand)) return cand;
    i = j + 1;
  }
  return "";
}

std::vector<std::string> MergeEnv(const SpawnOptions& o) {
  std::vector<std::string> out;
  if (!o.clear_env) {
    for (char** e = environ; e && *e; ++e) {
      std::string entry(*e);
      std::string name = NameOf(entry);
      bool drop = false;
      // unset applies to inherited entries only; a name that is also in env is still added below.
      for (const auto& u : o.unset) drop = drop || u == name;
      if (!drop) out.push_back(std::move(entry));
    }
  }
  for (const auto& add : o.env) {
    std::string name = NameOf(add);
    // Earlier entries of the same name go first, so the last one wins: an inherited A=0 with env
    // A=1, A=2 leaves only A=2.
    std::erase_if(out, [&](const std::string& e) { return NameOf(e) == name; });
    out.push_back(add);
  }
  return out;
}

// Gives the child an empty signal mask and default handling. Ignored signals would otherwise stay
// ignored across exec, such as the SIGPIPE that Run ignores in this process. The two flags are
// what make the settings count. The caller destroys attr.
void InitSpawnAttr(posix_spawnattr_t& attr, short extraFlags) {
  posix_spawnattr_init(&attr);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extraFlags));
}

Result<Child> Spawn(const SpawnOptions& o) {
  std::string prog = LookPath(o.program);
  if (prog.empty()) return Failf("exec: {}: executable file not found in $PATH", o.program);

  int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  Stdio modes[3] = {o.in, o.out, o.err};
  auto closeAll = [&] {
    for (auto& p : pipes)
      for (int& fd : p)
        if (fd >= 0) { ::close(fd); fd = -1; }
  };
  for (int k = 0; k < 3; ++k) {
    // O_CLOEXEC keeps these ends out of other children started meanwhile; a stray write end held
    // there would hold back end of file. The copy that dup2 makes in the child does not carry the
    // flag.
    if (modes[k] == Stdio::Pipe && ::pipe2(pipes[k], O_CLOEXEC) != 0) {
      closeAll();
      return FailErrno("pipe", errno);
    }
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int k = 0; k < 3; ++k) {
    if (modes[k] == Stdio::Null) {
      posix_spawn_file_actions_addopen(&fa, k, "/dev/null", k == 0 ? O_RDONLY : O_WRONLY, 0);
    } else if (modes[k] == Stdio::Pipe) {
      // The child reads from its standard input and writes to the other two, so its end is the
      // read side for 0 and the write side for 1 and 2. A stream that is neither Null nor Pipe
      // gets no action and stays the parent's.
      int childEnd = k == 0 ? pipes[k][0] : pipes[k][1];
      posix_spawn_file_actions_adddup2(&fa, childEnd, k);
    }
  }
  if (!o.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.dir.c_str());

  posix_spawnattr_t attr;
  InitSpawnAttr(attr, o.new_session ? POSIX_SPAWN_SETSID : 0);

  std::vector<std::string> argvS;
  argvS.push_back(o.program);
  argvS.insert(argvS.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  // Pointers are taken only once argvS is complete, since growing it could move the strings. argvS
  // and envS must outlive the posix_spawn call.
  for (auto& a : argvS) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto envS = MergeEnv(o);
  std::vector<char*> envp;
  for (auto& e : envS) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, prog.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so rc is reported and not errno.
  if (rc != 0) {
    closeAll();
    return FailErrno("exec " + o.program, rc);
  }
  Child c;
  c.pid = pid;
  // The parent drops the child's ends. While it held a write end of its own, reading the child's
  // output would never reach end of file.
  if (modes[0] == Stdio::Pipe) { ::close(pipes[0][0]); c.in_fd = pipes[0][1]; }
  if (modes[1] == Stdio::Pipe) { ::close(pipes[1][1]); c.out_fd = pipes[1][0]; }
  if (modes[2] == Stdio::Pipe) { ::close(pipes[2][1]); c.err_fd = pipes[2][0]; }
  return c;
}

int Wait(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  // A death by signal is told as a shell does: signal 9 gives 137. -1 means that waitpid failed.
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

Status SpawnDetached(const SpawnOptions& o) {
  auto c = Spawn(o);
  if (!c) return std::unexpected(c.error());
  pid_t pid = c->pid;
  for (int fd : {c->in_fd, c->out_fd, c->err_fd})
    if (fd >= 0) ::close(fd);
  // Someone must wait for the child or it stays a zombie after it exits; the thread holds only a
  // copy of the pid.
  std::thread([pid] { Wait(pid); }).detach();
  return {};
}

Result<RunResult> Run(SpawnOptions o, const std::string& input) {
  // A child that exits before reading its input must not kill us.
  static const bool kSigpipeIgnored = [] { ::signal(SIGPIPE, SIG_IGN); return true; }();
  (void)kSigpipeIgnored;
  // Run needs all three pipes, so the caller's stream choices are overridden, in its own copy of
  // the options.
  o.in = Stdio::Pipe;
  o.out = Stdio::Pipe;
  o.err = Stdio::Pipe;
  auto c = Spawn(o);
  if (!c) return std::unexpected(c.error());
  RunResult r;
  size_t written = 0;
  int inFd = c->in_fd;
  // With no input the pipe is closed at once, so the child sees end of file. Otherwise writes must
  // not block: a large write could wait for a child that is itself stuck on a full output pipe.
  if (input.empty()) { ::close(inFd); inFd = -1; }
  else ::fcntl(inFd, F_SETFL, O_NONBLOCK);
  int outFd = c->out_fd, errFd = c->err_fd;
  // All streams are served together, since finishing one first could leave the child blocked on
  // another. The poll set is rebuilt each round without the closed ones.
  while (outFd >= 0 || errFd >= 0 || inFd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < n; ++k) {
      // Any event counts, hang-ups and errors included; the read or write that follows finds out
      // what happened.
      if (!fds[k].revents) continue;
      int fd = fds[k].fd;
      if (fd == inFd) {
        ssize_t w = ::write(inFd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // A child that stopped reading is no failure of the run: the remaining input is given up
        // by counting it as written, and the next line closes the pipe.
        if (w < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
        if (written >= input.size()) { ::close(inFd); inFd = -1; }
      } else {
        char buf[8192];
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got > 0) {
          (fd == outFd ? r.out : r.err).append(buf, static_cast<size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          ::close(fd);
          (fd == outFd ? outFd : errFd) = -1;
        }
      }
    }
  }
  // Reaped only after the output has been drained, so a child with much to say is never waited for
  // while it blocks on a full pipe.
  r.status = Wait(c->pid);
  return r;
}

}  // namespace quelt::base
