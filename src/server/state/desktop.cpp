/*
 * Carries out desktop actions on local paths: saving downloads, opening a folder in the file
 * manager or a terminal, and putting a file on the clipboard. A download goes through
 * DownloadFile, which creates its file exclusively, takes writes, and on Finish settles the final
 * name; a file still open when the object dies is deleted. The folder actions first reduce a path
 * to a directory, then start a detached program. PathAllowed stands apart and tests a path against
 * a list of root directories.
 */
#include "server/state/desktop.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"
#include "server/state/fileroots.h"

namespace quelt::server {

namespace {

// stat follows symbolic links, so a link to a directory counts as one; any stat failure reads as
// "no".
bool IsDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder to show for a path: the path itself, or a file's parent.
base::Result<std::string> FolderOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::FailErrno("stat " + path, errno);
  if (S_ISDIR(st.st_mode)) return path;
  size_t slash = path.rfind('/');
  // For "/a.txt" the slash is at 0 and the parent would come out empty, so "/" is returned;
  // "/home/u/a.sql" gives "/home/u".
  return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

std::string BaseName(const std::string& p) {
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// How an emulator is told its start directory: flag and path in one argument, as two arguments, or
// not at all, in which case the spawned process's working directory has to do.
struct TerminalKind {
  const char* program;
  enum { Joined, Pair, None } style;
  const char* flag;
};

// The order is the preference: LinuxTerminal takes the first program found on PATH.
constexpr TerminalKind kTerminals[] = {
    {"x-terminal-emulator", TerminalKind::Joined, "--working-directory="},
    {"gnome-terminal", TerminalKind::Joined, "--working-directory="},
    {"konsole", TerminalKind::Pair, "--workdir"},
    {"xfce4-terminal", TerminalKind::Joined, "--working-directory="},
    {"alacritty", TerminalKind::Pair, "--working-directory"},
    {"kitty", TerminalKind::Pair, "--directory"},
    {"xterm", TerminalKind::None, ""},
};

// For "/srv", gnome-terminal gets the single argument "--working-directory=/srv", konsole gets
// "--workdir" and "/srv", and xterm gets none.
std::vector<std::string> TerminalArgs(const TerminalKind& k, const std::string& dir) {
  switch (k.style) {
    case TerminalKind::Joined: return {std::string(k.flag) + dir};
    case TerminalKind::Pair: return {k.flag, dir};
    case TerminalKind::None: return {};
  }
  return {};
}

}  // namespace

base::Result<std::string> DownloadsDir() {
  // The variable is used as it stands, with no check that the directory exists.
  if (const char* x = std::getenv("XDG_DOWNLOAD_DIR"); x && *x) return std::string(x);
  std::string home = base::HomeDir();
  if (home.empty()) return base::Fail("no home directory");
  std::string dl = home + "/Downloads";
  if (IsDir(dl)) return dl;
  // The second IsDir covers a directory that appeared between the check and mkdir. If there is
  // still none, downloads land in the home directory itself.
  if (::mkdir(dl.c_str(), 0755) == 0 || IsDir(dl)) return dl;
  return home;
}

// Reduces a name to its last path component, counting backslashes as separators: "..\a/b.csv/"
// becomes "b.csv". Names that would denote a directory or nothing, such as "/" or "..", turn into
// the default name.
std::string SanitizeName(std::string_view name) {
  std::string n(name);
  std::replace(n.begin(), n.end(), '\\', '/');
  while (n.size() > 1 && n.back() == '/') n.pop_back();
  size_t slash = n.rfind('/');
  if (slash != std::string::npos) n = n.substr(slash + 1);
  if (n.empty() || n == "." || n == ".." || n.find('\0') != std::string::npos) return kDefaultDownloadName;
  return n;
}

// Finds a name not in use at the moment of the check; it reserves nothing, so callers must create
// the file in a way that fails if it exists. The number goes before the last extension:
// "report.csv" becomes "report (2).csv", and "a.tar.gz" becomes "a.tar (2).gz".
base::Result<std::string> UniquePath(const std::string& dir, const std::string& name) {
  size_t dot = name.rfind('.');
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  std::string candidate = dir + "/" + name;
  for (int n = 2;; ++n) {
    struct stat st;
    // lstat sees a dangling symbolic link as a taken name, where stat would report it missing.
    if (::lstat(candidate.c_str(), &st) != 0) {
      if (errno == ENOENT) return candidate;
      return base::FailErrno("stat " + candidate, errno);
    }
    // The candidate just tested carries the number n - 1, so " (10000)" is the last one tried.
    if (n > 10000) return base::Failf("no free file name for {} in {}", name, dir);
    candidate = dir + "/" + stem + " (" + std::to_string(n) + ")" + ext;
  }
}

// An early return on a failed write lets the destructor of f delete the partial file.
base::Result<std::string> SaveDownload(const std::string& dir, const std::string& name, std::string_view content) {
  DownloadFile f(dir);
  if (auto st = f.Open(name); !st) return std::unexpected(st.error());
  if (auto st = f.Write(content); !st) return std::unexpected(st.error());
  return f.Finish(name);
}

DownloadFile::~DownloadFile() { Remove(); }

// An open fd_ marks a file this object must clean up; -1 means nothing was opened or Finish has
// taken over.
void DownloadFile::Remove() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  ::unlink(path_.c_str());
}

// Does nothing when a file is already open, even if another name is passed. Without a name the
// data goes to a hidden, randomly named part file, which Finish later gives its real name.
base::Status DownloadFile::Open(const std::optional<std::string>& name) {
  if (fd_ >= 0) return {};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path;
    if (name) {
      auto p = UniquePath(dir_, *name);
      if (!p) return std::unexpected(p.error());
      path = std::move(*p);
    } else {
      path = fmt::format("{}/.quelt-download-{}.part", dir_, base::RandomHex(8));
    }
    // O_EXCL closes the gap after UniquePath's check: if something took the name meanwhile, the
    // open fails and the loop picks another.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;  // taken since the check: the next name
      return base::FailErrno("create " + path, errno);
    }
    fd_ = fd;
    path_ = std::move(path);
    // Records the requested name, not the numbered one, so Finish("report.csv") recognises its
    // file even when it was created as "report (2).csv".
    openedAs_ = name;
    return {};
  }
  return base::Failf("no free file name for {} in {}", name.value_or("a download"), dir_);
}

base::Status DownloadFile::Write(std::string_view data) {
  if (fd_ < 0) return base::Fail("download file is not open");
  if (auto st = base::WriteAll(fd_, data); !st) return base::Failf("{} ({})", st.error().Message(), path_);
  bytes_ += data.size();
  return {};
}

base::Status DownloadFile::Restart() {
  if (fd_ < 0) return {};
  // Truncating does not move the write position. Without the seek, a restart after 4096 bytes
  // would leave that many zero bytes at the front.
  if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) return base::FailErrno("truncate " + path_, errno);
  bytes_ = 0;
  return {};
}

// Returns the path finally used, which may carry a number. If nothing was opened yet, it creates
// an empty file.
base::Result<std::string> DownloadFile::Finish(const std::string& name) {
  if (fd_ < 0) {
    if (auto st = Open(name); !st) return std::unexpected(st.error());
  }
  int fd = fd_;
  // Cleared before the close so the destructor will not close or delete the file again; from here
  // on each failure path unlinks it itself.
  fd_ = -1;
  if (::close(fd) != 0) {
    // Saved because the unlink may overwrite errno.
    int e = errno;
    ::unlink(path_.c_str());
    return base::FailErrno("close " + path_, e);
  }
  if (openedAs_ == name) return path_;
  // The file takes a free name for the final one: a link fails rather than
  // replace a file that took the name since the check.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto p = UniquePath(dir_, name);
    if (!p) {
      ::unlink(path_.c_str());
      return p;
    }
    if (::link(path_.c_str(), p->c_str()) == 0) {
      ::unlink(path_.c_str());
      return *p;
    }
    if (errno == EEXIST) continue;
    int e = errno;
    ::unlink(path_.c_str());
    return base::FailErrno("link " + *p, e);
  }
  ::unlink(path_.c_str());
  return base::Failf("no free file name for {} in {}", name, dir_);
}

// A path must lie within a root both as written and once resolved, and both tests must pass for
// the same root. One that cannot be resolved is refused, as is everything when the list is empty.
bool PathAllowed(const std::string& path, const std::vector<std::string>& roots) {
  auto real = ResolvePath(path, true);
  if (!real) return false;
  for (const auto& root : roots) {
    if (root.empty()) continue;
    if (!PathWithin(path, root)) continue;  // the lexical rule first
    auto realRoot = ResolvePath(root, true);
    if (realRoot && PathWithin(*real, *realRoot)) return true;
  }
  return false;
}

// Only prepares the spawn options; OpenTerminalAt starts the process.
base::Result<base::SpawnOptions> LinuxTerminal(const std::string& dir) {
  for (const auto& k : kTerminals) {
    std::string found = base::LookPath(k.program);
    if (found.empty()) continue;
    base::SpawnOptions o;
    o.program = found;
    o.dir = dir;
    o.new_session = true;  // outlives a Ctrl-C of the server's own terminal
    const TerminalKind* kind = &k;
    if (std::string_view(k.program) == "x-terminal-emulator") {
      // The alternatives link names the real emulator; xterm (its usual
      // fallback) rejects --working-directory and would never open, so
      // speak each emulator's own dialect when we know it.
      if (char* real = ::realpath(found.c_str(), nullptr)) {
        std::string base = BaseName(real);
        std::free(real);
        // Drops the eight characters of ".wrapper", so "gnome-terminal.wrapper" matches the
        // table's "gnome-terminal".
        if (base.ends_with(".wrapper")) base.resize(base.size() - 8);
        if (base == "uxterm" || base == "lxterm" || base == "koi8rxterm") base = "xterm";
        // An emulator not in the table keeps the joined flag of the x-terminal-emulator entry.
        for (const auto& other : kTerminals)
          if (base == other.program) kind = &other;
      }
    }
    o.args = TerminalArgs(*kind, dir);
    return o;
  }
  return base::Fail("no terminal emulator found on PATH");
}

base::Status RevealInOS(const std::string& path) {
  auto dir = FolderOf(path);
  if (!dir) return base::Fail(dir.error());
  if (base::LookPath("xdg-open").empty()) return base::Fail("xdg-open not found on PATH; install xdg-utils");
  base::SpawnOptions o;
  o.program = "xdg-open";
  o.args = {*dir};
  o.new_session = true;
  return base::SpawnDetached(o);
}

base::Status OpenTerminalAt(const std::string& path) {
  auto dir = FolderOf(path);
  if (!dir) return base::Fail(dir.error());
  auto cmd = LinuxTerminal(*dir);
  if (!cmd) return base::Fail(cmd.error());
  return base::SpawnDetached(*cmd);
}

std::string FileURIList(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  out += '\n';
  return out;
}

base::Status CopyFileToClipboard(const std::string& path) {
  base::SpawnOptions o;
  if (!base::LookPath("wl-copy").empty()) {
    o.program = "wl-copy";
    o.args = {"--type", "text/uri-list"};
  } else if (!base::LookPath("xclip").empty()) {
    o.program = "xclip";
    o.args = {"-selection", "clipboard", "-t", "text/uri-list"};
  } else {
    return base::Fail("no clipboard tool found on PATH (wl-copy or xclip)");
  }
  // Both tools leave a child behind that serves the selection; it keeps any
  // output pipe open, so only standard input is a pipe and only the direct
  // child is waited for.
  static const bool kSigpipeIgnored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)kSigpipeIgnored;
  // With SIGPIPE ignored for the whole process, a tool that quits early shows up below as a write
  // error instead of ending the server.
  o.in = base::Stdio::Pipe;
  auto c = base::Spawn(o);
  if (!c) return base::Fail(c.error());
  std::string text = FileURIList(path);
  std::string_view rest = text;
  int writeErr = 0;
  while (!rest.empty()) {
    ssize_t n = ::write(c->in_fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      writeErr = errno;
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::close(c->in_fd);
  // Has to come after the close: the tool reads its input to the end, and waiting with the pipe
  // open could block for good.
  int status = base::Wait(c->pid);
  // The exit status is reported ahead of a write error, since a tool that failed usually explains
  // the broken pipe.
  if (status != 0) return base::Failf("{} exited with status {}", o.program, status);
  if (writeErr) return base::FailErrno("write to " + o.program, writeErr);
  return {};
}

}  // namespace quelt::server
