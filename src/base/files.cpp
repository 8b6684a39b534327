/*
 * File helpers built around replacing a file by renaming a finished temporary over it.
 * WriteFileAtomic names the temporary with AtomicTempName, which draws on a per-thread block of
 * kernel randomness; if a crash leaves one behind, the sweep functions recognise it by that same
 * name form and remove it once it is old enough. The sweep works through directory descriptors
 * rather than paths. PathLock and WarnOnce keep process-wide state behind their own mutexes, and
 * the path functions work on text without resolving links.
 */
#include "base/files.h"

#include <algorithm>

#include "base/beneath.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <pthread.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quelt::base {

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailErrno("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

namespace {

// Kernel randomness taken a block at a time for this thread, so that a
// random name or id costs no system call; every byte is used once, and a
// forked child never reuses what its parent still holds.
struct RandomBlock {
  unsigned char buf[256];
  size_t at = sizeof buf;

  // The block counts as spent when at reaches its size, which is also the starting state, so the
  // first call fills it. Bytes are zeroed as they are handed out, leaving no copy here of names or
  // ids in use.
  void Take(unsigned char* out, size_t n) {
    for (size_t i = 0; i < n; i++) {
      if (at == sizeof buf) Refill();
      out[i] = buf[at];
      buf[at++] = 0;
    }
  }
  void Refill() {
    size_t got = 0;
    while (got < sizeof buf) {
      ssize_t n = getrandom(buf + got, sizeof buf - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        // There is no fallback source: a kernel failure ends the process instead of yielding
        // predictable bytes.
        std::abort();
      }
      got += static_cast<size_t>(n);
    }
    at = 0;
  }
};

thread_local RandomBlock tlRandom;

// Runs in the child after a fork, on the one thread that survives it. Marking the block spent
// makes the next Take refill it, so parent and child do not produce the same names.
void ForgetRandomInChild() { tlRandom.at = sizeof tlRandom.buf; }

}  // namespace

std::string RandomHex(size_t bytes) {
  static std::once_flag atFork;
  // Fork handlers cannot be taken back and would pile up, so this one is registered a single time
  // for the process.
  std::call_once(atFork, [] { pthread_atfork(nullptr, nullptr, ForgetRandomInChild); });
  std::vector<unsigned char> buf(bytes);
  tlRandom.Take(buf.data(), bytes);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char c : buf) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

namespace {

constexpr std::string_view kTempMark = ".tmp.";
constexpr size_t kTempHexBytes = 6;
// Folders below a swept dir are entered this deep at most.
constexpr int kSweepDepth = 8;

// Takes over dfd and closes it on every path. depth counts up towards kSweepDepth: a start at 8
// sweeps this folder alone, a start at 0 enters up to eight levels below it. Entries that cannot
// be examined or opened are passed over, so the count covers only files really removed.
int SweepDir(int dfd, const struct timespec& before, int depth) {
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    return 0;
  }
  // Names are gathered first and acted on after the reading ends, because removing entries during
  // readdir may change what it returns.
  std::vector<std::string> temps, dirs;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st;
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      dirs.emplace_back(n);
    } else if (S_ISREG(st.st_mode) && IsAtomicTempName(n)) {
      bool old = st.st_mtim.tv_sec < before.tv_sec ||
                 (st.st_mtim.tv_sec == before.tv_sec && st.st_mtim.tv_nsec < before.tv_nsec);
      if (old) temps.emplace_back(n);
    }
  }
  int removed = 0;
  for (const auto& n : temps)
    if (::unlinkat(dfd, n.c_str(), 0) == 0) ++removed;
  if (depth < kSweepDepth) {
    for (const auto& n : dirs) {
      int sub = ::openat(dfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) removed += SweepDir(sub, before, depth + 1);
    }
  }
  ::closedir(d);  // closes dfd
  return removed;
}

}  // namespace

std::string AtomicTempName(const std::string& path) {
  return path + std::string(kTempMark) + RandomHex(kTempHexBytes);
}

bool IsAtomicTempName(std::string_view name) {
  size_t hex = 2 * kTempHexBytes;
  // Something must stand before the mark: ".tmp." and 12 digits alone make 17 bytes and are
  // refused.
  if (name.size() <= kTempMark.size() + hex) return false;
  std::string_view tail = name.substr(name.size() - hex);
  for (char c : tail)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return name.substr(name.size() - hex - kTempMark.size(), kTempMark.size()) == kTempMark &&
         name.find('/') == std::string_view::npos;
}

int RemoveStaleTemps(const std::string& dir, std::chrono::seconds minAge) {
  return RemoveStaleTempsIn(dir, {{"", kSweepDepth}}, minAge);
}

int RemoveStaleTempsIn(const std::string& dir, const std::vector<TempSweepFolder>& folders,
                       std::chrono::seconds minAge, bool* rootIsLink) {
  if (rootIsLink) *rootIsLink = false;
  if (dir.empty()) return 0;
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  // From here on now is the cutoff: a file changed at or after it is kept.
  now.tv_sec -= static_cast<time_t>(minAge.count());
  auto root = OpenOwnDir(dir);
  if (!root) {
    if (rootIsLink) *rootIsLink = root.error().Is(kIsSymlink);
    return 0;
  }
  int removed = 0;
  for (const auto& f : folders) {
    // The walk below and SweepDir both close the descriptor they are given, so each folder starts
    // from a duplicate and root stays open for the next one.
    int dfd = ::fcntl(root->Get(), F_DUPFD_CLOEXEC, 0);
    if (dfd < 0) continue;
    size_t i = 0;
    while (dfd >= 0 && i < f.rel.size()) {
      size_t j = f.rel.find('/', i);
      if (j == std::string::npos) j = f.rel.size();
      std::string part = f.rel.substr(i, j - i);
      i = j + 1;
      if (part.empty() || part == ".") continue;
      // ".." would climb out of the swept dir, so it ends the walk and the folder is skipped, just
      // like a missing folder or a link.
      int next = part == ".." ? -1 : ::openat(dfd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ::close(dfd);
      dfd = next;
    }
    // SweepDir counts upwards, so the levels wanted become a starting depth: 0 starts at 8, 2
    // starts at 6, and 8 or more starts at 0.
    if (dfd >= 0) removed += SweepDir(dfd, now, kSweepDepth - std::min(f.depth, kSweepDepth));
  }
  return removed;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return WriteFileAtomicAt(AT_FDCWD, path, data, mode, path);
}

Status WriteFileAtomicAt(int dirfd, const std::string& name, std::string_view data, mode_t mode,
                         const std::string& what) {
  std::string tmp = AtomicTempName(name);
  std::string tmpWhat = what + tmp.substr(name.size());
  int fd = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return FailErrno("create " + tmpWhat, errno);
  // The error passed in is built before this body runs, so close and unlinkat cannot disturb the
  // errno it reports.
  auto fail = [&](std::unexpected<Error> e) {
    ::close(fd);
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return e;
  };
  // The umask may have cleared bits of the mode given to openat; fchmod sets it exactly.
  if (::fchmod(fd, mode) != 0) return fail(FailErrno("chmod " + tmpWhat, errno));
  if (auto st = WriteAll(fd, data); !st) return fail(Wrap(tmpWhat, st.error()));
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) return fail(FailErrno("sync " + tmpWhat, errno));
  if (::close(fd) != 0) {
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return FailErrno("close " + tmpWhat, errno);
  }
  if (::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) {
    // Saved first, since unlinkat may overwrite errno.
    int e = errno;
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return FailErrno("rename " + tmpWhat, e);
  }
  // Syncing the directory makes the rename itself durable. The new content is already in place by
  // then, so a failure here is not reported.
  int dfd = ::openat(dirfd, DirOf(name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

void WarnOnce(const std::string& text) {
  static std::mutex mu;
  static std::set<std::string> said;
  {
    // The lock covers only the set; the thread that inserted the text prints it after letting go.
    std::lock_guard lk(mu);
    if (!said.insert(text).second) return;
  }
  std::fprintf(stderr, "quelt: warning: %s\n", text.c_str());
}

std::mutex& PathLock(const std::string& path) {
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  // The key is the cleaned text, so "a/./b" and "a/b" share a lock. A relative and an absolute
  // spelling of one file do not, nor do two paths joined by a link. Entries are never removed,
  // which keeps the returned reference valid.
  std::string key = CleanPath(path);
  std::lock_guard lk(guard);
  auto& slot = locks[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

Result<std::string> ReadFile(const std::string& path, int* err) {
  if (err) *err = 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (err) *err = errno;
    return FailErrno("open " + path, errno);
  }
  std::string out;
  char buf[65536];
  // Reads until read returns 0 rather than trusting a size, so a file that grows or reports no
  // size still works; an empty file gives an empty string.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      if (err) *err = e;
      return FailErrno("read " + path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return Fail("mkdir: empty path");
  std::string cur;
  size_t i = 0;
  if (path[0] == '/') { cur = "/"; i = 1; }
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) {
      if (!cur.empty() && cur.back() != '/') cur += '/';
      cur += path.substr(i, j - i);
      // EEXIST is accepted whatever stands there, even a plain file; the stat after the loop
      // settles whether the whole path is a directory.
      if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST)
        return FailErrno("mkdir " + cur, errno);
    }
    i = j + 1;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return FailErrno("mkdir " + path, errno);
  if (!S_ISDIR(st.st_mode)) return Failf("mkdir {}: not a directory", path);
  return {};
}

// Works on the text alone, so ".." removes the segment before it even if that is a link.
// "a//b/../c" gives "a/c", and an empty path gives ".".
std::string CleanPath(std::string_view path) {
  bool abs = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    auto seg = path.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      // A ".." with nothing left to remove is kept in a relative path and dropped at the root:
      // "a/../.." gives "..", "/../a" gives "/a".
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!abs) parts.push_back(seg);
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = abs ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) out.push_back('.');
  return out;
}

// An empty path gives the working directory.
Result<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return FailErrno("getwd", errno);
  std::string full(buf);
  if (!path.empty()) {
    full += '/';
    full += path;
  }
  return CleanPath(full);
}

std::string HomeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  struct passwd pw, *res = nullptr;
  char buf[4096];
  // getpwuid_r returns 0 with a null res when the account has no entry, so both are checked.
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir)
    return res->pw_dir;
  return "";
}

Result<std::string> UserConfigDir() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return std::string(x);
  std::string home = HomeDir();
  if (home.empty()) return Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return home + "/.config";
}

std::string ExecutableDir() {
  char buf[PATH_MAX];
  // readlink writes no terminator; the byte held back here is where it goes.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  buf[n] = 0;
  std::string p(buf);
  auto slash = p.rfind('/');
  return slash == std::string::npos ? "" : (slash == 0 ? "/" : p.substr(0, slash));
}

}  // namespace quelt::base
