/*
 * Saves text posted by the page as a new file and answers with its path and byte count.
 * handleDownload decodes the body, downloadsDir picks the folder, sanitizeName reduces the name,
 * and uniquePath creates the file and hands over its open descriptor. sanitizeName has to come
 * before uniquePath, which joins the name to the folder as it is.
 */
#include "server/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"
#include "server/respond.h"
#include "server/server.h"

namespace quelt::server {

namespace json = boost::json;

namespace {

constexpr const char* kDefaultDownloadName = "quelt-export";
// Far more than any folder holds copies of one name; a bound keeps a
// folder that answers strangely from looping for ever.
constexpr int kMaxCopies = 10000;

bool IsDir(const std::string& p) {
  struct stat sb;
  return ::stat(p.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

// write may take fewer bytes than offered: if 4 of 10 go out, the next round offers the remaining
// 6. A signal before any byte is written only repeats the call.
base::Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::FailErrno("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

base::Result<std::string> downloadsDir() {
  if (const char* x = std::getenv("XDG_DOWNLOAD_DIR"); x && *x) return std::string(x);
  std::string home = base::HomeDir();
  if (home.empty()) return base::Fail("no home directory");
  std::string dir = home + "/Downloads";
  if (IsDir(dir)) return dir;
  // EEXIST covers a folder that appeared after the check above; a plain file of that name fails
  // IsDir and leads to the home directory. errno is tested first because stat may change it.
  if (::mkdir(dir.c_str(), 0755) == 0 || (errno == EEXIST && IsDir(dir))) return dir;
  return home;
}

std::string sanitizeName(std::string_view requested) {
  std::string s(requested);
  for (char& ch : s)
    if (ch == '\\') ch = '/';
  size_t slash = s.rfind('/');
  std::string last = slash == std::string::npos ? s : s.substr(slash + 1);
  // A name ending in a slash, such as "reports/", leaves an empty last element and gets the
  // default.
  if (last.empty() || last == "." || last == "..") return kDefaultDownloadName;
  return last;
}

base::Result<createdFile> uniquePath(const std::string& directory, const std::string& name) {
  // Only the last dot splits: the second copy of "data.tar.gz" is "data.tar (2).gz", and that of
  // ".env" is " (2).env".
  size_t dot = name.rfind('.');
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  for (int n = 1; n <= kMaxCopies; ++n) {
    std::string candidate =
        directory + "/" + (n == 1 ? name : stem + " (" + std::to_string(n) + ")" + ext);
    // O_EXCL: an existing entry, a dangling symbolic link included, is
    // never opened, so nothing outside the folder is written through it.
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // The umask may have narrowed the mode given to open, so it is set again on the descriptor.
    if (fd >= 0) {
      (void)::fchmod(fd, 0644);
      return createdFile{candidate, fd};
    }
    if (errno != EEXIST) return base::FailErrno("create " + candidate, errno);
  }
  return base::Fail("no free file name for " + name + " in " + directory);
}

void Server::registerDownloadRoutes() {
  router_.Handle("POST /api/download", [this](ResponseWriter& w, Request& r) { handleDownload(w, r); });
}

void Server::handleDownload(ResponseWriter& w, Request& r) {
  std::string filename, content;
  if (!decodeBody(w, r, [&](const Fields& f) -> base::Status {
        if (auto st = f.Str("filename", filename); !st) return st;
        return f.Str("content", content);
      }))
    return;
  auto dir = downloadsDir();
  if (!dir) {
    writeError(w, 500, dir.error());
    return;
  }
  auto file = uniquePath(*dir, sanitizeName(filename));
  if (!file) {
    writeError(w, 500, file.error());
    return;
  }
  base::Status st = WriteAll(file->fd, content);
  // close runs even after a failed write, so the descriptor is released; its own error counts only
  // when the write succeeded, which keeps the first cause.
  if (::close(file->fd) != 0 && st) st = base::FailErrno("close " + file->path, errno);
  if (!st) {
    // Half a file under the user's name helps nobody.
    ::unlink(file->path.c_str());
    writeError(w, 500, st.error());
    return;
  }
  writeJSON(w, 200, json::object{{"path", file->path}, {"bytes", static_cast<int64_t>(content.size())}});
}

}  // namespace quelt::server
