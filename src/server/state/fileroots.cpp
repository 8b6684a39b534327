/*
 * Turns a request path into a place below a root folder and lists, copies, removes, reads and
 * writes there. ConfineTo comes first: it resolves links and yields the part below the root.
 * OpenRoot then supplies the descriptor under which OpenBeneath, OpenParent and ReadFileCapped
 * open that part anew, so the earlier check is not what the operation rests on. CopyPath,
 * RemovePath and WriteFileContent act on a ParentDir, that is an open folder and one name in it.
 * The path strings passed along with descriptors serve error messages.
 */
#include "server/state/fileroots.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>

#include "base/files.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace quelt::server {

namespace {

// The case for "/" avoids a doubled slash: "/" and "a" give "/a", not "//a".
std::string JoinPath(const std::string& dir, std::string_view name) {
  if (dir == "/") return "/" + std::string(name);
  return dir + "/" + std::string(name);
}

// The parent of "/" is "/" again, so a ".." at the top stays there, as it does in the kernel.
std::string ParentOf(const std::string& p) {
  size_t slash = p.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return p.substr(0, slash);
}

// Empty parts are dropped, so "/a//b/" gives a and b. With front set the parts go before what is
// waiting, in their own order: "x/y" put before c gives x, y, c.
void SplitInto(std::string_view p, std::deque<std::string>& out, bool front) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) parts.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  if (front) out.insert(out.begin(), parts.begin(), parts.end());
  else out.insert(out.end(), parts.begin(), parts.end());
}

// Closes its descriptor on every return path. Code that must see the result of close takes the
// number out and sets fd to -1 first, or it would be closed twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

base::Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::FailErrno("write " + path, errno);
    }
    // A write may take only part of the data; the rest goes in the next round.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Status CopyBytes(int in, int out, const std::string& source, const std::string& target) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::FailErrno("read " + source, errno);
    }
    if (n == 0) return {};
    if (auto st = WriteAll(out, std::string_view(buf, static_cast<size_t>(n)), target); !st) return st;
  }
}

// EXDEV from an open below the root stands for a step that would have left it, and gets the fixed
// escape message instead of the system's text.
base::Error EscapeOr(int err, const std::string& verb, const std::string& what) {
  if (err == EXDEV) return base::Error(kEscapesRoot);
  return base::FailErrno(verb + " " + what, err).error();
}

std::string JoinRel(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  return std::string(dir) + "/" + std::string(name);
}

// Checks that an open descriptor is a regular file and makes it blocking.
base::Status RegularFile(int fd, struct stat& st, const std::string& what) {
  if (::fstat(fd, &st) != 0) return base::FailErrno("stat " + what, errno);
  if (S_ISDIR(st.st_mode)) return base::FailErrno("read " + what, EISDIR);
  if (!S_ISREG(st.st_mode)) return base::Failf("read {}: not a regular file", what);
  int fl = ::fcntl(fd, F_GETFL);
  // O_NONBLOCK served only to keep the open from hanging on a FIFO. The descriptor is known to be
  // a regular file here, so normal reads are restored.
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return {};
}

base::Status CopyFileMode(int in, int dirfd, const std::string& name, mode_t mode, const std::string& source,
                          const std::string& target) {
  Fd out;
  // O_EXCL makes an existing name an error, so a copy never overwrites a file or writes through a
  // link. The umask still narrows mode.
  out.fd = ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (out.fd < 0) return base::FailErrno("create " + target, errno);
  if (auto s = CopyBytes(in, out.fd, source, target); !s) return s;
  int fd = out.fd;
  // Handed over before the explicit close, whose error can be the first report of a failed write;
  // the destructor then has nothing left to close.
  out.fd = -1;
  if (::close(fd) != 0) return base::FailErrno("close " + target, errno);
  return {};
}

// The names in an open folder, sorted ("." and ".." left out).
std::vector<std::string> Names(int dirfd) {
  std::vector<std::string> names;
  // Opening "." again gives the directory stream a descriptor and read position of its own, so
  // closedir leaves dirfd usable and the folder can be read more than once. A folder that cannot
  // be opened gives the same empty list as an empty one.
  int dup = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return names;
  DIR* d = ::fdopendir(dup);
  if (!d) {
    ::close(dup);
    return names;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  // Sorting fixes the order of listings and copies, and having all names collected first lets
  // EmptyTree delete entries while it goes through them.
  std::sort(names.begin(), names.end());
  return names;
}

// Copies the folder src (open) to the new name in dirfd. Entries are opened
// without following links, so a part swapped for a link meanwhile is copied
// as the link, never as what it points to.
base::Status CopyTree(int src, const std::string& source, int dirfd, const std::string& name,
                      const std::string& target) {
  // An existing target fails here with EEXIST, so a folder is never merged into another one.
  if (::mkdirat(dirfd, name.c_str(), 0777) != 0) return base::FailErrno("mkdir " + target, errno);
  Fd dst;
  dst.fd = ::openat(dirfd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dst.fd < 0) return base::FailErrno("open " + target, errno);
  for (const auto& n : Names(src)) {
    std::string from = JoinPath(source, n), to = JoinPath(target, n);
    struct stat st;
    if (::fstatat(src, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return base::FailErrno("stat " + from, errno);
    if (S_ISLNK(st.st_mode)) {
      std::string buf(PATH_MAX, '\0');
      ssize_t k = ::readlinkat(src, n.c_str(), buf.data(), buf.size());
      if (k < 0) return base::FailErrno("readlink " + from, errno);
      // readlinkat returns a length and adds no terminator; cutting the buffer to k bytes leaves
      // exactly the target text.
      buf.resize(static_cast<size_t>(k));
      if (::symlinkat(buf.c_str(), dst.fd, n.c_str()) != 0) return base::FailErrno("symlink " + to, errno);
      continue;
    }
    // FIFOs, sockets and device nodes end the whole copy with an error; they are not skipped.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return base::Failf("copy {}: invalid argument", from);
    Fd in;
    // The non-blocking open matters when a FIFO takes the file's place after the stat above: the
    // open returns at once and RegularFile then refuses it.
    int flags = S_ISDIR(st.st_mode) ? O_RDONLY | O_DIRECTORY : O_RDONLY | O_NONBLOCK;
    in.fd = ::openat(src, n.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    if (in.fd < 0) return base::FailErrno("open " + from, errno);
    struct stat now;
    if (::fstat(in.fd, &now) != 0) return base::FailErrno("stat " + from, errno);
    // The type is taken from the opened descriptor, not from the earlier stat by name, since the
    // entry may have been replaced between the two.
    if (S_ISDIR(now.st_mode)) {
      if (auto s = CopyTree(in.fd, from, dst.fd, n, to); !s) return s;
      continue;
    }
    if (auto s = RegularFile(in.fd, now, from); !s) return s;
    // Inside a folder the source's permission bits are kept, so a 0755 script stays executable
    // under the usual umask of 022; a file copied alone goes through CopyOneFile's narrower mode.
    if (auto s = CopyFileMode(in.fd, dst.fd, n, now.st_mode & 07777, from, to); !s) return s;
  }
  return {};
}

// Removes everything in the open folder dirfd.
base::Status EmptyTree(int dirfd, const std::string& what) {
  for (const auto& n : Names(dirfd)) {
    std::string path = JoinPath(what, n);
    struct stat st;
    if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Something else may delete entries at the same time; a name already gone is what was
      // wanted, here and at the unlinkat calls.
      if (errno == ENOENT) continue;
      return base::FailErrno("remove " + path, errno);
    }
    if (S_ISDIR(st.st_mode)) {
      Fd sub;
      // If this fails while the name is still a folder, for instance one without read permission,
      // the plain unlinkat below fails too and its error is the one returned.
      sub.fd = ::openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub.fd >= 0) {
        if (auto s = EmptyTree(sub.fd, path); !s) return s;
        if (::unlinkat(dirfd, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
          return base::FailErrno("remove " + path, errno);
        continue;
      }
      // Swapped for a link or a file since: remove that instead.
    }
    if (::unlinkat(dirfd, n.c_str(), 0) != 0 && errno != ENOENT) return base::FailErrno("remove " + path, errno);
  }
  return {};
}

bool SkippedDir(std::string_view name) {
  return (!name.empty() && name[0] == '.') || name == "node_modules" || name == "vendor";
}

// Carries one listing through the recursion: out collects entries from all levels, and stop makes
// each level return once the cap was hit. patterns is a reference, so the list must outlive the
// walk.
struct Walker {
  const std::vector<std::shared_ptr<const RE2>>& patterns;
  size_t cap;
  FileListing out;
  bool stop = false;

  bool Matches(const std::string& path) const {
    // Invalid bytes read as U+FFFD, so that a pattern's "*" and "?" match
    // them as characters, the way the listing shows them.
    std::string rel = base::ValidUTF8(path);
    for (const auto& p : patterns)
      if (p && p->ok() && RE2::FullMatch(rel, *p)) return true;
    return false;
  }

  // dirfd is an open folder; entries are looked at relative to it, and
  // folders are entered without following links, so a folder swapped for a
  // link is never walked.
  void Walk(int dirfd, const std::string& relDir) {
    for (const auto& n : Names(dirfd)) {
      if (stop) return;
      std::string rel = relDir.empty() ? n : relDir + "/" + n;
      struct stat st;
      if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      bool link = S_ISLNK(st.st_mode);
      // The second stat follows the link, so st now describes the target, while link remembers
      // that the name itself is a link.
      if (link && ::fstatat(dirfd, n.c_str(), &st, 0) != 0) continue;  // dangling
      if (S_ISDIR(st.st_mode)) {
        if (SkippedDir(n)) continue;
        // Added without a look at the patterns or the cap, though each folder counts towards the
        // cap that files are held to.
        out.files.push_back({rel, 0, true});
        if (!link) {
          Fd sub;
          sub.fd = ::openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          if (sub.fd >= 0) Walk(sub.fd, rel);
        }
        continue;
      }
      if (!Matches(rel)) continue;
      // Tested only after a match, so a list that is exactly full is not marked truncated. With a
      // cap of 2 and one folder and one file listed, the next matching file sets truncated and
      // ends the walk.
      if (out.files.size() >= cap) {
        out.truncated = true;
        stop = true;
        return;
      }
      out.files.push_back({rel, static_cast<int64_t>(st.st_size), false});
    }
  }
};

}  // namespace

// Works through a queue of path elements while cur holds the part already resolved. A link puts
// its target's elements at the front of the queue, so links inside targets are resolved as well.
// Example: for /r/l/../x with l linked to /a/b, the queue becomes a, b, .., x and the result is
// /a/x, not /r/x.
base::Result<std::string> ResolvePath(const std::string& abs, bool followLast) {
  if (abs.empty() || abs[0] != '/') return base::Failf("resolve {}: not an absolute path", abs);
  std::deque<std::string> todo;
  SplitInto(abs, todo, false);
  std::string cur = "/";
  bool missing = false;
  int links = 0;
  while (!todo.empty()) {
    std::string c = std::move(todo.front());
    todo.pop_front();
    if (c == ".") continue;
    if (c == "..") {
      // cur has its links replaced already, so this is the parent of the real folder, not of the
      // link's name.
      cur = ParentOf(cur);
      continue;
    }
    std::string next = JoinPath(cur, c);
    // After a missing element the rest is appended without a lookup, which is how the path of a
    // file still to be created gets a result.
    if (missing || (todo.empty() && !followLast)) {
      cur = std::move(next);
      continue;
    }
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return base::FailErrno("stat " + next, errno);
      missing = true;
      cur = std::move(next);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      cur = std::move(next);
      continue;
    }
    // The count covers the whole path and ends loops: a link to itself fails with ELOOP at the
    // 41st step.
    if (++links > 40) return base::FailErrno("resolve " + abs, ELOOP);
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
    if (n < 0) return base::FailErrno("readlink " + next, errno);
    target.resize(static_cast<size_t>(n));
    // An absolute target starts again from "/"; a relative one continues from cur, which is still
    // the folder holding the link.
    if (!target.empty() && target[0] == '/') cur = "/";
    SplitInto(target, todo, true);
  }
  return cur;
}

bool PathWithin(const std::string& path, const std::string& dir) {
  if (dir == "/") return !path.empty() && path[0] == '/';
  // The character after the prefix must be a slash, otherwise /a/bc would count as lying below
  // /a/b.
  return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/');
}

base::Result<ConfinedPath> ConfineTo(const std::string& root, std::string_view rel, bool followLast) {
  // System calls stop reading a path at a NUL, so the path checked here would differ from the one
  // opened.
  if (rel.find('\0') != std::string_view::npos) return base::Fail(kEscapesRoot);
  std::string p(rel);
  std::replace(p.begin(), p.end(), '\\', '/');
  // The leading "/" absorbs surplus ".." elements: "../../etc" cleans to "/etc" and so names etc
  // below the root.
  std::string cleaned = base::CleanPath("/" + p);
  std::string cleanRoot = base::CleanPath(root);
  std::string joined = cleaned == "/" ? cleanRoot : base::CleanPath(cleanRoot + cleaned);
  if (!PathWithin(joined, cleanRoot)) return base::Fail(kEscapesRoot);
  auto realRoot = ResolvePath(cleanRoot, true);
  if (!realRoot) return base::Fail(realRoot.error());
  // The root itself is followed even when followLast is false; otherwise a root that is a link
  // would not compare equal to realRoot.
  auto resolved = ResolvePath(joined, followLast || joined == cleanRoot);
  if (!resolved) return base::Fail(resolved.error());
  if (!PathWithin(*resolved, *realRoot)) return base::Fail(kEscapesRoot);
  std::string below;
  // Cuts the root and its slash: with root /w, /w/a.sql is cut at 3 and leaves a.sql. For "/" the
  // root is the slash, so only one character goes.
  if (*resolved != *realRoot) below = resolved->substr(*realRoot == "/" ? 1 : realRoot->size() + 1);
  return ConfinedPath{*resolved, *realRoot, std::move(below)};
}

bool ScriptsFileOK(std::string_view name) {
  size_t slash = name.find_last_of('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = last.substr(dot);
  // Counted in bytes, so a longer extension holding a character that merely folds to an ASCII
  // letter is refused before the comparison.
  if (ext.size() != 4) return false;
  return base::EqualFold(ext, ".sql");
}

std::shared_ptr<const RE2> GlobToRegexp(std::string_view glob) {
  std::string re = "(?i)";
  for (size_t i = 0; i < glob.size();) {
    char c = glob[i];
    if (c == '*' && i + 1 < glob.size() && glob[i + 1] == '*') {
      if (i + 2 < glob.size() && glob[i + 2] == '/') {
        re += "(?:.*/)?";
        i += 3;
      } else {
        re += ".*";
        i += 2;
      }
      continue;
    }
    if (c == '*') {
      re += "[^/]*";
    } else if (c == '?') {
      re += "[^/]";
    } else {
      // Quoting byte by byte is enough for UTF-8: QuoteMeta passes bytes above 127 through, so a
      // multi-byte character comes out whole.
      re += RE2::QuoteMeta(std::string_view(&glob[i], 1));
    }
    ++i;
  }
  RE2::Options o;
  o.set_log_errors(false);
  // File names may contain a line feed, which "**" has to match like other characters.
  o.set_dot_nl(true);
  return std::make_shared<const RE2>(re, o);
}

// " ./a.sql ; ;*.json" gives two patterns, a.sql and *.json. The prefix is dropped because the
// walk builds its paths without a leading "./".
std::vector<std::shared_ptr<const RE2>> GlobsToRegexps(std::string_view list) {
  std::vector<std::shared_ptr<const RE2>> out;
  size_t i = 0;
  while (i <= list.size()) {
    size_t j = list.find(';', i);
    if (j == std::string_view::npos) j = list.size();
    std::string_view part = base::TrimView(list.substr(i, j - i));
    if (part.substr(0, 2) == "./") part.remove_prefix(2);
    if (!part.empty()) out.push_back(GlobToRegexp(part));
    i = j + 1;
  }
  // The comparison with the default list keeps this from calling itself without end if that list
  // ever gave no pattern.
  if (out.empty() && list != kDefaultFileGlobs) return GlobsToRegexps(kDefaultFileGlobs);
  return out;
}

FileListing ListFiles(const std::string& root, const std::vector<std::shared_ptr<const RE2>>& patterns, size_t cap) {
  Walker w{patterns, cap, {}, false};
  Fd dir;
  dir.fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A root that cannot be opened gives an empty listing that is not marked truncated, so the
  // caller sees no error.
  if (dir.fd >= 0) w.Walk(dir.fd, "");
  return std::move(w.out);
}

base::Result<base::Fd> OpenRoot(const ConfinedPath& p) {
  // O_PATH suffices as a starting point for opens below the folder and needs no read permission on
  // it.
  int fd = ::open(p.realRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::FailErrno("open " + p.realRoot, errno);
  return base::Fd(fd);
}

base::Result<base::Fd> OpenBeneath(int rootfd, const ConfinedPath& p, int flags) {
  // Opens rel under the descriptor rather than the absolute path. noFollowLast is not looked at
  // here, so a caller that relies on it has to put O_NOFOLLOW in flags.
  int fd = base::OpenBeneath(rootfd, p.rel, flags);
  if (fd < 0) return std::unexpected(EscapeOr(errno, "open", p.path));
  return base::Fd(fd);
}

// Goes down one element at a time: for a/b it makes a in the root, opens a, makes b in that, then
// opens a/b. An empty rel returns the root's folder. Folders already made stay when a later step
// fails.
base::Result<base::Fd> OpenDirBeneath(int rootfd, std::string_view rel, bool create, const std::string& what) {
  int fd = base::OpenBeneath(rootfd, "", O_PATH | O_DIRECTORY);
  if (fd < 0) return std::unexpected(EscapeOr(errno, "open", what));
  base::Fd cur(fd);
  std::string prefix;
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    std::string_view part = rel.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    prefix = JoinRel(prefix, part);
    std::string name(part);
    // Made inside the folder opened so far, which lies below the root; the
    // next step opens the whole prefix below the root again, so a link
    // that replaced a folder meanwhile is followed only inside the root.
    if (create && ::mkdirat(cur.Get(), name.c_str(), 0755) != 0 && errno != EEXIST)
      return base::FailErrno("mkdir " + what, errno);
    // mkdirat accepts EEXIST whatever the name is; O_DIRECTORY makes this open fail if it is not a
    // folder.
    int next = base::OpenBeneath(rootfd, prefix, O_PATH | O_DIRECTORY);
    if (next < 0) return std::unexpected(EscapeOr(errno, create ? "mkdir" : "open", what));
    cur.Reset(next);
  }
  return cur;
}

base::Result<ParentDir> OpenParent(int rootfd, const ConfinedPath& p, bool create) {
  // The root has no name inside itself, so operations that go through a ParentDir cannot remove or
  // replace it.
  if (p.rel.empty()) return base::Failf("{}: the root has no parent here", p.path);
  size_t slash = p.rel.rfind('/');
  std::string parent = slash == std::string::npos ? "" : p.rel.substr(0, slash);
  std::string name = slash == std::string::npos ? p.rel : p.rel.substr(slash + 1);
  auto fd = OpenDirBeneath(rootfd, parent, create, ParentOf(p.path));
  if (!fd) return std::unexpected(fd.error());
  return ParentDir{std::move(*fd), std::move(name), p.path};
}

base::Status CopyOneFile(int src, const struct stat& st, const std::string& source, const ParentDir& to) {
  // 0644, but a file only its owner may read stays that way.
  struct stat now = st;
  if (auto s = RegularFile(src, now, source); !s) return s;
  // The owner's read and write bits are always in the mask, so 0755 gives 0644, 0640 stays 0640
  // and 0444 becomes 0644, each before the umask.
  return CopyFileMode(src, to.fd.Get(), to.name, 0644 & (st.st_mode | 0600), source, to.what);
}

base::Status CopyPath(int src, const struct stat& st, const std::string& source, const ParentDir& to) {
  // st picks the branch, so it must describe the same object that src has open.
  if (S_ISDIR(st.st_mode)) return CopyTree(src, source, to.fd.Get(), to.name, to.what);
  return CopyOneFile(src, st, source, to);
}

base::Status RemovePath(const ParentDir& d) {
  struct stat st;
  if (::fstatat(d.fd.Get(), d.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return base::FailErrno("remove " + d.what, errno);
  }
  if (S_ISDIR(st.st_mode)) {
    Fd dir;
    dir.fd = ::openat(d.fd.Get(), d.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir.fd >= 0) {
      if (auto s = EmptyTree(dir.fd, d.what); !s) return s;
      // Removal is by name, but AT_REMOVEDIR takes only an empty folder: a link put there
      // meanwhile gives an error and is not followed.
      if (::unlinkat(d.fd.Get(), d.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return base::FailErrno("remove " + d.what, errno);
      return {};
    }
  }
  if (::unlinkat(d.fd.Get(), d.name.c_str(), 0) != 0 && errno != ENOENT)
    return base::FailErrno("remove " + d.what, errno);
  return {};
}

base::Result<std::string> ReadFileCapped(int rootfd, const ConfinedPath& p, int64_t max, bool* tooLarge,
                                         bool* missing) {
  *tooLarge = false;
  *missing = false;
  // Opened without blocking on a FIFO or device.
  int fd = base::OpenBeneath(rootfd, p.rel, O_RDONLY | O_NONBLOCK | (p.noFollowLast ? O_NOFOLLOW : 0));
  if (fd < 0) {
    *missing = errno == ENOENT || errno == ENOTDIR;
    // With O_NOFOLLOW a link in the last place fails with ELOOP; this gives callers a kind they
    // can tell apart from other open errors.
    if (errno == ELOOP && p.noFollowLast)
      return base::Fail(base::Error::WithKind(base::kIsSymlink, p.path + " is a symbolic link; not followed"));
    return std::unexpected(EscapeOr(errno, "stat", p.path));
  }
  Fd f;
  f.fd = fd;
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return base::FailErrno("stat " + p.path, errno);
  // Refuses a big file before reading any of it; a size of exactly max is allowed. Other types
  // skip this test and are refused by RegularFile.
  if (S_ISREG(st.st_mode) && st.st_size > max) {
    *tooLarge = true;
    return base::Fail("file is too large to open in the editor");
  }
  if (auto s = RegularFile(f.fd, st, p.path); !s) return base::Fail(s.error());
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::FailErrno("read " + p.path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The size above was only a snapshot. Checking after each chunk keeps the buffer to at most
    // one chunk beyond max.
    if (static_cast<int64_t>(out.size()) > max) {  // grew while we read
      *tooLarge = true;
      return base::Fail("file is too large to open in the editor");
    }
  }
  return out;
}

base::Status WriteFileContent(const ParentDir& d, std::string_view content) {
  struct stat st;
  int dir = d.fd.Get();
  if (::fstatat(dir, d.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return base::FailErrno("stat " + d.what, errno);
    return base::WriteFileAtomicAt(dir, d.name, content, 0644, d.what);
  }
  if (S_ISDIR(st.st_mode)) return base::FailErrno("open " + d.what, EISDIR);
  // A FIFO would block the request (or feed whoever reads it), a device
  // node would take the bytes, a link would carry them elsewhere: only a
  // regular file is ever written.
  if (!S_ISREG(st.st_mode))
    return base::Fail(base::Error::WithKind(kNotRegularFile, "write " + d.what + ": not a regular file"));
  // A rename would give this name a new file and leave the other links with the old content, so
  // only a file with a single link is replaced that way.
  if (st.st_nlink <= 1) return base::WriteFileAtomicAt(dir, d.name, content, st.st_mode & 07777, d.what);
  // Hard-linked: rewritten in place so that the links stay one file, and
  // only when the name still holds the file that was checked.
  Fd f;
  // Opened without O_TRUNC so that nothing is lost before the device and inode comparison has
  // passed.
  f.fd = ::openat(dir, d.name.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (f.fd < 0) return base::FailErrno("open " + d.what, errno);
  struct stat now;
  if (::fstat(f.fd, &now) != 0) return base::FailErrno("stat " + d.what, errno);
  if (!S_ISREG(now.st_mode) || now.st_dev != st.st_dev || now.st_ino != st.st_ino)
    return base::Fail(base::Error::WithKind(kNotRegularFile, "write " + d.what + ": not a regular file"));
  // From here on the old content is gone: an error while writing leaves the file empty or partly
  // written, under all its links.
  if (::ftruncate(f.fd, 0) != 0) return base::FailErrno("truncate " + d.what, errno);
  if (auto s = WriteAll(f.fd, content, d.what); !s) return s;
  int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) return base::FailErrno("close " + d.what, errno);
  return {};
}

}  // namespace quelt::server
