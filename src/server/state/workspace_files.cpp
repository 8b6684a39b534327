/*
 * Derives the paths of a workspace's stored state and does the file work behind them: reading,
 * atomic replacement, appending, rotation and the moves from older layouts. The three path
 * builders go through PerWorkspace, and the rotated and old log names come from the log path
 * itself, so a caller keeps just that one. Log appends and both moves hold the path lock of the
 * destination file; WriteUIState takes none itself, as MigrateLocalUIState calls it with the lock
 * already held. An empty path makes ReadUIState and both moves do nothing.
 */
#include "server/state/workspace_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>

#include <boost/json.hpp>
#include <sodium.h>

#include "base/beneath.h"
#include "base/files.h"
#include "base/strings.h"

namespace quelt::server {

std::string WorkspaceKey(std::string_view path) {
  std::string clean = base::CleanPath(path);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(clean.data()), clean.size());
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // Only the first 8 of the 32 digest bytes are used, high nibble first: a byte of 0xa7 adds "a7",
  // giving 16 characters.
  for (int i = 0; i < 8; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

namespace {

std::string PerWorkspace(const std::string& workspace, const std::string& globalDir, const char* dir,
                         const char* suffix) {
  if (workspace.empty() || globalDir.empty()) return "";
  return base::CleanPath(globalDir + "/" + dir + "/" + WorkspaceKey(workspace) + suffix);
}

// lstat does not follow a link, so a dangling symbolic link counts as existing and a move will not
// write over it.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string UIStateFilePath(const std::string& workspace, const std::string& globalDir) {
  return PerWorkspace(workspace, globalDir, "sessions", ".json");
}
std::string ScriptsDirPath(const std::string& workspace, const std::string& globalDir) {
  return PerWorkspace(workspace, globalDir, "scripts", "");
}
std::string EventLogFilePath(const std::string& workspace, const std::string& globalDir) {
  return PerWorkspace(workspace, globalDir, "logs", ".jsonl");
}

std::string RotatedLogPath(const std::string& logPath) {
  std::string base = logPath;
  if (base.size() >= 6 && base.compare(base.size() - 6, 6, ".jsonl") == 0) base.resize(base.size() - 6);
  return base + ".1.jsonl";
}

std::string LegacyLogPath(const std::string& logPath) {
  std::string base = logPath;
  if (base.size() >= 6 && base.compare(base.size() - 6, 6, ".jsonl") == 0) base.resize(base.size() - 6);
  return base + ".json";
}

std::optional<std::string> ReadUIState(const std::string& path) {
  if (path.empty()) return std::nullopt;
  auto data = base::ReadFile(path);
  if (!data) return std::nullopt;
  return *data;
}

base::Status WriteUIState(const std::string& path, std::string_view doc) {
  if (auto st = base::MakeDirs(base::DirOf(path), 0755); !st) return st;
  return base::WriteFileAtomic(path, doc, 0644);
}

void MigrateLocalUIState(const std::string& localDir, const std::string& uiStatePath) {
  if (localDir.empty() || uiStatePath.empty()) return;
  // Read and removed only in the workspace's real .quelt folder: a cloned
  // repository's `.quelt -> /elsewhere` must not lose a file there.
  auto dir = base::OpenOwnDir(localDir);
  if (!dir) return;
  // Opened relative to the checked folder, so a later rename of the path cannot redirect it.
  // O_NOFOLLOW refuses a link, and O_NONBLOCK keeps a FIFO of that name from blocking the open
  // before fstat rejects it.
  base::Fd f(::openat(dir->Get(), "session.json", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!f) return;
  struct stat st;
  if (::fstat(f.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  std::lock_guard lk(base::PathLock(uiStatePath));
  // When a document is already in place it wins, and the old file is still removed below.
  if (!Exists(uiStatePath)) {
    // Reads through the open descriptor, so the content comes from the very file fstat checked,
    // even if the name now points elsewhere.
    auto data = base::ReadFile("/proc/self/fd/" + std::to_string(f.Get()));
    if (!data) return;
    if (!WriteUIState(uiStatePath, *data)) return;
  }
  if (::unlinkat(dir->Get(), "session.json", 0) == 0) ::rmdir(localDir.c_str());  // only when now empty
}

namespace {

// The raw text of each element of a JSON array that is known to be valid.
std::vector<std::string_view> RawElements(std::string_view text) {
  // Slices views out of text without re-serialising, so numbers, spacing and key order survive;
  // the views are valid only as long as text is. For [{"a":[1,2]}, "x,y"] it returns {"a":[1,2]}
  // and "x,y".
  std::vector<std::string_view> out;
  size_t i = text.find('[');
  if (i == std::string_view::npos) return out;
  ++i;
  auto skipWS = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
  };
  for (;;) {
    skipWS();
    if (i >= text.size() || text[i] == ']') break;
    size_t start = i;
    int depth = 0;
    bool inStr = false;
    for (; i < text.size(); ++i) {
      char c = text[i];
      if (inStr) {
        // Skips the escaped character too, so the quote in \" does not end the string.
        if (c == '\\') ++i;
        else if (c == '"') inStr = false;
        continue;
      }
      if (c == '"') inStr = true;
      else if (c == '[' || c == '{') ++depth;
      else if (c == ']' || c == '}') {
        if (depth == 0) break;
        --depth;
      } else if (c == ',' && depth == 0) {
        break;
      }
    }
    size_t end = i;
    while (end > start && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r' ||
                           text[end - 1] == '\n'))
      --end;
    out.push_back(text.substr(start, end - start));
    if (i < text.size() && text[i] == ',') ++i;
  }
  return out;
}

bool ValidJSON(std::string_view s) {
  boost::system::error_code ec;
  boost::json::parse(s, ec);
  return !ec;
}

}  // namespace

void MigrateLegacyEventLogFile(const std::string& logPath) {
  if (logPath.empty()) return;
  std::string old = LegacyLogPath(logPath);
  auto data = base::ReadFile(old);
  if (!data) return;
  std::lock_guard lk(base::PathLock(logPath));
  if (!Exists(logPath)) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(*data, ec);
    if (!ec && v.is_array()) {
      std::string lines;
      for (std::string_view e : RawElements(*data)) {
        lines.append(e);
        lines += '\n';
      }
      if (!base::MakeDirs(base::DirOf(logPath), 0755)) return;
      if (!base::WriteFileAtomic(logPath, lines, 0644)) return;
    }
  }
  ::unlink(old.c_str());
}

std::vector<std::string> ReadLogLines(const std::string& path) {
  std::vector<std::string> out;
  auto data = base::ReadFile(path);
  if (!data) return out;
  std::string_view s = *data;
  while (!s.empty()) {
    size_t nl = s.find('\n');
    std::string_view line = base::TrimView(s.substr(0, nl));
    s = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
    // A line that does not parse, such as one cut short by a crash, is dropped alone and the rest
    // still read.
    if (!line.empty() && ValidJSON(line)) out.emplace_back(line);
  }
  return out;
}

std::vector<std::string> ReadEventLog(const std::string& logPath, int limit) {
  std::vector<std::string> lines;
  {
    // One lock covers both reads: a rotation between them would move the current lines into the
    // file already read and lose them from the result.
    std::lock_guard lk(base::PathLock(logPath));
    lines = ReadLogLines(RotatedLogPath(logPath));
    auto cur = ReadLogLines(logPath);
    lines.insert(lines.end(), std::make_move_iterator(cur.begin()), std::make_move_iterator(cur.end()));
  }
  // A limit of zero or less returns everything; with 700 lines and a limit of 500 the oldest 200
  // go.
  if (limit > 0 && lines.size() > static_cast<size_t>(limit))
    lines.erase(lines.begin(), lines.end() - limit);
  return lines;
}

base::Status AppendEventLog(const std::string& logPath, std::string_view body) {
  if (body.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos) return {};
  std::string data(body);
  if (data.back() != '\n') data += '\n';
  std::lock_guard lk(base::PathLock(logPath));
  if (auto st = base::MakeDirs(base::DirOf(logPath), 0755); !st) return st;
  int fd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return base::FailErrno("open " + logPath, errno);
  size_t off = 0;
  // A short write continues from where it stopped, still under the lock, so no other
  // AppendEventLog call lands in between.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::FailErrno("write " + logPath, e);
    }
    off += static_cast<size_t>(n);
  }
  struct stat st;
  bool haveSize = ::fstat(fd, &st) == 0;
  ::close(fd);
  // The size includes the lines just added, so the file may pass the threshold by one append
  // before it becomes the rotated file. The previous rotated file is dropped, so one earlier
  // generation is kept.
  if (haveSize && static_cast<size_t>(st.st_size) > kEventLogRotate) {
    std::string rotated = RotatedLogPath(logPath);
    ::unlink(rotated.c_str());
    ::rename(logPath.c_str(), rotated.c_str());
  }
  return {};
}

void ClearEventLog(const std::string& logPath) {
  std::lock_guard lk(base::PathLock(logPath));
  ::unlink(logPath.c_str());
  ::unlink(RotatedLogPath(logPath).c_str());
  ::unlink(LegacyLogPath(logPath).c_str());
}

int EventLogLimit(std::string_view text, bool present) {
  if (!present || text.empty()) return kEventReadDefault;
  size_t i = 0;
  bool neg = false;
  if (text[0] == '+' || text[0] == '-') {
    neg = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return kEventReadDefault;
  // A 64-bit decimal; only a value beyond that range counts as unparsable.
  uint64_t v = 0;
  const uint64_t limit = neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                             : uint64_t(std::numeric_limits<int64_t>::max());
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return kEventReadDefault;
    unsigned d = static_cast<unsigned>(c - '0');
    // Tests before multiplying, so v never wraps. With the positive limit 9223372036854775807 and
    // v at 922337203685477580, a digit 7 passes because (limit - 7) / 10 equals v, while 8 gives
    // 922337203685477579 and is refused.
    if (v > (limit - d) / 10) return kEventReadDefault;  // out of range
    v = v * 10 + d;
  }
  if (neg || v == 0) return 1;  // zero or less reads one line
  if (v > uint64_t(kEventReadMax)) return kEventReadMax;
  return static_cast<int>(v);
}

}  // namespace quelt::server
