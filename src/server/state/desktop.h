// Desktop integration done on the page's behalf: saving downloads, showing
// a folder in the file manager, opening a terminal emulator in a folder and
// putting a file on the clipboard. Desktop programs are started with
// argument vectors (no shell) and, when left running, reaped by a task of
// their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace quelt::server {

inline constexpr const char* kDefaultDownloadName = "quelt-export";
inline constexpr const char* kOutsideQuelt = "path is outside Quelt's directories";

// XDG_DOWNLOAD_DIR when set (as it is), else ~/Downloads (created 0755),
// else the home directory; no home directory is an error.
base::Result<std::string> DownloadsDir();
// The last element of the name (backslashes count as "/"); "quelt-export"
// for an empty one, ".", ".." or a name holding a NUL byte.
std::string SanitizeName(std::string_view name);
// dir/name, or dir/"stem (n).ext" for n = 2, 3, ... while the candidate
// exists; a candidate whose status cannot be read ends the search.
base::Result<std::string> UniquePath(const std::string& dir, const std::string& name);
// Writes content to a new file under dir named after name (never replacing
// a file, also when two downloads of one name race); returns the path.
base::Result<std::string> SaveDownload(const std::string& dir, const std::string& name, std::string_view content);

// A download written as it arrives, so that a large one is never held
// whole. Open creates it under a free name for its name (as SaveDownload
// does); when the name is not known yet, under a hidden temporary name in
// the same folder. Finish links a file opened under another name than the
// final one to a free name for that. A file not finished is removed when
// the object goes.
class DownloadFile {
 public:
  explicit DownloadFile(std::string dir) : dir_(std::move(dir)) {}
  ~DownloadFile();
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  // name: the download's (sanitized) name, or nullopt when it comes later.
  base::Status Open(const std::optional<std::string>& name);
  base::Status Write(std::string_view data);
  // Drops what was written (the content was given again).
  base::Status Restart();
  // Closes the file under its name (opening an empty one when none was
  // opened); returns the path.
  base::Result<std::string> Finish(const std::string& name);
  uint64_t Bytes() const { return bytes_; }

 private:
  void Remove();
  std::string dir_, path_;
  int fd_ = -1;
  std::optional<std::string> openedAs_;  // the name it was opened for; none: a temporary name
  uint64_t bytes_ = 0;
};

// Whether path (absolute, cleaned) resolves, links followed, to one of the
// roots or below one of them (each resolved too).
bool PathAllowed(const std::string& path, const std::vector<std::string>& roots);

// The command that opens a terminal emulator in dir: the first known
// program found on PATH, with its way of naming the working directory.
base::Result<base::SpawnOptions> LinuxTerminal(const std::string& dir);
// Shows the folder (a file's own folder) in the file manager.
base::Status RevealInOS(const std::string& path);
// Opens a terminal emulator in the folder (a file's own folder).
base::Status OpenTerminalAt(const std::string& path);
// The clipboard's text/uri-list for a file: "file://", the path
// percent-encoded, a line feed.
std::string FileURIList(const std::string& path);
// Puts the file on the clipboard through wl-copy or xclip.
base::Status CopyFileToClipboard(const std::string& path);

}  // namespace quelt::server
