// Plumbing shared by the exports and the native import: an output file
// that replaces its target only once it is complete, a large write buffer,
// and waiting on a libpq socket in the COPY states (where PQisBusy does not
// tell whether data is pending) so that a cancelled context ends the wait.
#pragma once

#include <string>
#include <string_view>

#include <libpq-fe.h>

#include "db/pg/handles.h"
#include "base/context.h"
#include "base/error.h"

namespace quelt::db {

// The name a new output for `path` is written under before it replaces it:
// path + ".tmp-" + random hex, in the same directory (so the rename is
// atomic). Nothing is created.
std::string TempOutputName(const std::string& path);

// Makes a finished temporary output the file at path: fsync, rename, then
// fsync of the directory. When path already names a regular file, the new
// file gets its permission bits (a dump of protected data stays protected).
// On failure the temporary file is removed.
base::Status CommitOutput(const std::string& tmp, const std::string& path);

// An export's output file: created as TempOutputName(path) (0666 before the
// umask), made the target by Commit, removed when dropped uncommitted.
// A failed export thus leaves an earlier file at the path as it was.
class OutputFile {
 public:
  static base::Result<OutputFile> Create(const std::string& path);
  OutputFile(OutputFile&& o) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  ~OutputFile();

  int Fd() const { return fd_; }
  // Closes the file and moves it over the target.
  base::Status Commit();

 private:
  OutputFile(std::string path, std::string tmp, int fd) : path_(std::move(path)), tmp_(std::move(tmp)), fd_(fd) {}
  std::string path_, tmp_;
  int fd_ = -1;
};

// A write buffer of `cap` bytes in front of a file descriptor.
class OutBuffer {
 public:
  OutBuffer(int fd, size_t cap);
  base::Status Write(std::string_view s);
  base::Status Flush();

 private:
  int fd_;
  size_t cap_;
  std::string buf_;
};

// Waits for a libpq connection's socket while ctx may end the wait: for
// input (and, with wantWrite, for room to send). Registers its cancel hook
// once, so it is cheap to call in a loop.
class SocketWaiter {
 public:
  explicit SocketWaiter(const base::Context& ctx);
  ~SocketWaiter();
  SocketWaiter(const SocketWaiter&) = delete;
  SocketWaiter& operator=(const SocketWaiter&) = delete;

  // Returns once the socket is readable (or writable when asked). When ctx
  // ends first, a protocol cancel is sent to the server and ctx's error
  // returned. Input that arrived is consumed (PQconsumeInput).
  base::Status Wait(pg::Conn& c, bool wantWrite);

 private:
  const base::Context& ctx_;
  int wake_[2] = {-1, -1};
  base::Context::Registration reg_;
};

}  // namespace quelt::db
