/*
 * Puts an export's output in place of its target in one step, batches small writes, and waits on a
 * libpq socket while watching for a cancel. An OutputFile owns its descriptor and temporary name
 * until Commit takes both, which leaves its destructor nothing to close or remove. An OutBuffer
 * only borrows a descriptor, so its last bytes must be flushed before Commit closes the file.
 * SocketWaiter turns a cancel into a readable pipe that poll watches beside the socket.
 */
#include "db/dump/dumpio.h"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "db/pg/io.h"

namespace quelt::db {
std::string TempOutputName(const std::string& path) { return path + ".tmp-" + base::RandomHex(6); }

base::Status CommitOutput(const std::string& tmp, const std::string& path) {
  auto fail = [&](std::unexpected<base::Error> e) {
    ::unlink(tmp.c_str());
    return e;
  };
  int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(base::FailErrno("open " + tmp, errno));
  struct stat old;
  // The mask drops the file type from st_mode: 0100600 becomes 0600.
  if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) ::fchmod(fd, old.st_mode & 07777);
  if (::fsync(fd) != 0) {
    // Saved first, because close and unlink may change errno.
    int e = errno;
    ::close(fd);
    return fail(base::FailErrno("sync " + tmp, e));
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(base::FailErrno("rename " + tmp, errno));
  int dfd = ::open(base::DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

base::Result<OutputFile> OutputFile::Create(const std::string& path) {
  std::string tmp = TempOutputName(path);
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return base::FailErrno("create " + path, errno);
  return OutputFile(path, tmp, fd);
}

OutputFile::OutputFile(OutputFile&& o) noexcept
    : path_(std::move(o.path_)), tmp_(std::move(o.tmp_)), fd_(std::exchange(o.fd_, -1)) {
  // A moved-from string may keep its text, and the source's destructor would then unlink the new
  // owner's file.
  o.tmp_.clear();
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

base::Status OutputFile::Commit() {
  int fd = std::exchange(fd_, -1);
  std::string tmp = std::exchange(tmp_, std::string());
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::FailErrno("close " + path_, e);
  }
  return CommitOutput(tmp, path_);
}

OutBuffer::OutBuffer(int fd, size_t cap) : fd_(fd), cap_(cap) { buf_.reserve(cap); }

base::Status OutBuffer::Write(std::string_view s) {
  // With cap 100 and 90 bytes held, 20 more flush the 90 and are then buffered; 150 more flush the
  // 90 and go straight to the descriptor.
  if (buf_.size() + s.size() > cap_) {
    if (auto st = Flush(); !st) return st;
    if (s.size() >= cap_) return base::WriteAll(fd_, s);
  }
  buf_.append(s);
  return {};
}

base::Status OutBuffer::Flush() {
  auto st = base::WriteAll(fd_, buf_);
  buf_.clear();
  return st;
}

SocketWaiter::SocketWaiter(const base::Context& ctx) : ctx_(ctx) {
  // Non-blocking at both ends: the drain loop in Wait stops at an empty pipe, and the cancel hook
  // cannot hang on a full one.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    wake_[0] = wake_[1] = -1;
    return;
  }
  reg_ = ctx.OnCancel([w = wake_[1]] {
    ssize_t n = ::write(w, "x", 1);
    (void)n;
  });
}

SocketWaiter::~SocketWaiter() {
  reg_ = base::Context::Registration();  // unregister before the pipe closes
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

base::Status SocketWaiter::Wait(pg::Conn& c, bool wantWrite) {
  if (wake_[0] < 0) return base::Fail("pipe: cannot create wake pipe");
  for (;;) {
    if (ctx_.Done()) {
      SendCancel(c);
      return base::Fail(ctx_.Err());
    }
    int sock = PQsocket(c);
    if (sock < 0) return base::Fail(ConnErrorText(c));
    // Input is watched even when the caller wants to send, since the server may report an error in
    // the middle of a COPY.
    pollfd fds[2] = {{sock, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0},
                     {wake_[0], POLLIN, 0}};
    int n = ::poll(fds, 2, ctx_.PollTimeoutMs());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::FailErrno("poll", errno);
    }
    if (n == 0) continue;  // deadline: checked at the top
    // Drained before looping, or the next poll would return at once for the same byte.
    if (fds[1].revents & POLLIN) {
      char b[16];
      while (::read(wake_[0], b, sizeof b) > 0) {
      }
      continue;
    }
    if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
      if (!PQconsumeInput(c)) return base::Fail(ConnErrorText(c));
    }
    if (fds[0].revents) return {};
  }
}

}  // namespace quelt::db
