// The stdio transport: one request per line, answered in order by a worker
// thread while the reader goes on reading (a cancel must reach the call in
// progress), and the session file that shows the workbench this process is
// alive.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/timefmt.h"
#include "mcp/server.h"

namespace quelt::mcp {
namespace {

constexpr size_t kReadChunk = 64u << 10;
// Requests read ahead of the one running, at most (one more always fits).
constexpr size_t kMaxQueued = 256;
constexpr size_t kMaxQueuedBytes = 4 * kMaxMessage;

// Splits the input into lines: a line ends at a line feed, a carriage
// return before it is dropped, and a last line without a line feed still
// counts. A line whose bytes before the line feed reach kMaxMessage cannot
// fit in the buffer with its line ending and ends the input with an error.
class LineReader {
 public:
  explicit LineReader(const ReadFn& in) : in_(in) {}

  // The next line (valid until the following call), nullopt at the end.
  base::Result<std::optional<std::string_view>> Next() {
    for (;;) {
      size_t nl = buf_.find('\n', scan_);
      if (nl != std::string::npos) {
        if (nl - start_ >= kMaxMessage) return TooLong();
        std::string_view line(buf_.data() + start_, nl - start_);
        start_ = scan_ = nl + 1;
        return DropCR(line);
      }
      scan_ = buf_.size();
      if (buf_.size() - start_ >= kMaxMessage) return TooLong();
      if (eof_) {
        if (start_ == buf_.size()) return std::nullopt;
        std::string_view line(buf_.data() + start_, buf_.size() - start_);
        start_ = scan_ = buf_.size();
        return DropCR(line);
      }
      if (start_ > 0) {
        // Lines already handed out are no longer referenced.
        buf_.erase(0, start_);
        scan_ -= start_;
        start_ = 0;
      }
      size_t old = buf_.size();
      buf_.resize(old + kReadChunk);
      auto n = in_(buf_.data() + old, kReadChunk);
      if (!n) {
        buf_.resize(old);
        return std::unexpected(n.error());
      }
      buf_.resize(old + *n);
      if (*n == 0) eof_ = true;
    }
  }

 private:
  static std::optional<std::string_view> DropCR(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }
  base::Result<std::optional<std::string_view>> TooLong() {
    return base::Failf("read input: a line is longer than {} bytes", kMaxMessage - 1);
  }

  const ReadFn& in_;
  std::string buf_;
  size_t start_ = 0;  // first byte of the next line
  size_t scan_ = 0;   // where the search for the next line feed resumes
  bool eof_ = false;
};

// Writes the session file at once, touches it every interval on a thread
// of its own, and on destruction stops that thread and then removes the
// file. Every failure is ignored: the file is a courtesy to the workbench's
// status panel, never a reason to stop serving.
class Heartbeat {
 public:
  Heartbeat(std::shared_ptr<config::Store> store, bool readOnly, std::chrono::milliseconds every)
      : store_(std::move(store)), pid_(::getpid()) {
    if (!store_) return;
    (void)store_->WriteMCPSession(pid_, readOnly, base::NowUTCSeconds());
    thread_ = std::thread([this, every] {
      std::unique_lock lk(mu_);
      while (!cv_.wait_for(lk, every, [&] { return stop_; })) {
        lk.unlock();
        (void)store_->TouchMCPSession(pid_);
        lk.lock();
      }
    });
  }
  ~Heartbeat() {
    if (!store_) return;
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    store_->RemoveMCPSession(pid_);
  }
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

 private:
  std::shared_ptr<config::Store> store_;
  int64_t pid_;
  std::mutex mu_;  // guards stop_
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

ReadFn FdReader(int fd) {
  return [fd](char* buf, size_t n) -> base::Result<size_t> {
    for (;;) {
      ssize_t got = ::read(fd, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno == EINTR) continue;
      return base::Failf("read input: {}", std::strerror(errno));
    }
  };
}

WriteFn FdWriter(int fd) {
  return [fd](std::string_view data) -> base::Status {
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Failf("write output: {}", std::strerror(errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  };
}

AgentStreams WatchedStreams(int inFd, int outFd, std::function<void()> gone) {
  auto once = std::make_shared<std::once_flag>();
  auto hangUp = [once, gone = std::move(gone)] { std::call_once(*once, gone); };
  ReadFn read = FdReader(inFd);
  WriteFn write = FdWriter(outFd);
  AgentStreams s;
  s.in = [inFd, outFd, read, hangUp](char* buf, size_t n) -> base::Result<size_t> {
    for (;;) {
      // events 0 on the output: a pipe whose reader closed reports POLLERR.
      pollfd p[2] = {{inFd, POLLIN, 0}, {outFd, 0, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        hangUp();
        return base::Failf("read input: {}", std::strerror(errno));
      }
      if (p[1].revents & (POLLERR | POLLHUP)) {
        hangUp();
        return size_t{0};
      }
      if (p[0].revents == 0) continue;
      auto got = read(buf, n);
      if (!got || *got == 0) hangUp();
      return got;
    }
  };
  s.out = [write, hangUp](std::string_view data) -> base::Status {
    auto st = write(data);
    if (!st) hangUp();
    return st;
  };
  return s;
}

base::Status Server::Serve(const base::Context& ctx, const ReadFn& in, const WriteFn& out) {
  {
    std::lock_guard lk(outMu_);
    out_ = out;
  }
  // The writer belongs to this call; nothing may use it once Serve returns.
  struct ClearOut {
    Server* s;
    ~ClearOut() {
      std::lock_guard lk(s->outMu_);
      s->out_ = nullptr;
    }
  } clearOut{this};
  Heartbeat beat(store_, readOnly_, heartbeat_);

  // The requests read and not yet handled, in input order; a parse error
  // waits its turn too, so that its reply keeps its place.
  struct Queued {
    std::optional<Request> req;  // nullopt: the line did not parse
    InFlight::Call call;
    size_t bytes = 0;
  };
  struct Queue {
    std::mutex mu;  // guards the fields below
    std::condition_variable changed;
    std::deque<Queued> items;
    size_t bytes = 0;
    bool closed = false;
  } q;
  auto worker = [this, &q] {
    for (;;) {
      Queued item;
      {
        std::unique_lock lk(q.mu);
        q.changed.wait(lk, [&] { return !q.items.empty() || q.closed; });
        if (q.items.empty()) return;
        item = std::move(q.items.front());
        q.items.pop_front();
        q.bytes -= item.bytes;
      }
      q.changed.notify_all();
      if (!item.req) {
        Outcome o;
        o.error = RPCError{kParseError, "parse error"};
        o.replyDue = true;
        Reply(std::nullopt, o);
        continue;
      }
      Handle(*item.req, item.call);
    }
  };
  // Joined on every way out, after what was queued has been answered.
  struct Worker {
    Queue& q;
    std::thread t;
    ~Worker() {
      {
        std::lock_guard lk(q.mu);
        q.closed = true;
      }
      q.changed.notify_all();
      t.join();
    }
  } running{q, std::thread(worker)};

  // The reader stops while much is waiting: what an agent pipes in ahead
  // of a long call is held by the pipe, not here.
  auto push = [&q](Queued item) {
    std::unique_lock lk(q.mu);
    q.changed.wait(lk, [&] {
      return q.items.empty() ||
             (q.items.size() < kMaxQueued && q.bytes + item.bytes <= kMaxQueuedBytes);
    });
    q.bytes += item.bytes;
    q.items.push_back(std::move(item));
    lk.unlock();
    q.changed.notify_all();
  };

  LineReader lines(in);
  for (;;) {
    auto line = lines.Next();
    if (!line) return std::unexpected(line.error());
    if (!*line) return {};
    if ((*line)->empty()) continue;
    const size_t bytes = (*line)->size();
    auto req = ParseRequest(**line);
    if (!req) {
      push(Queued{std::nullopt, {}, bytes});
      continue;
    }
    // Handled at once, ahead of the queue: it needs no reply.
    if (req->method == kCancelledNotification) {
      inFlight_.CancelFromParams(req->params);
      continue;
    }
    auto call = inFlight_.Start(ctx, req->id);
    push(Queued{std::move(*req), std::move(call), bytes});
  }
}

}  // namespace quelt::mcp
