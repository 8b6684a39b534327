// One terminal: its reader task, input and window size, attaching and
// streaming, and the kill.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include "term/term.h"

namespace quelt::term {

namespace {

// Once the shell has gone, output still on its way through the terminal
// is read until the master reports the hang-up or stays quiet this long.
constexpr int kDrainQuietMs = 100;
// ...but no longer than this after the exit, however busy a leftover
// background process keeps the terminal.
constexpr auto kDrainMax = std::chrono::seconds(1);
// Without a process descriptor the reader looks at the shell this often.
constexpr int kExitPollMs = 250;

int MillisUntil(Clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(ms + 1, 0, 1 << 30));
}

}  // namespace

Term::Term(std::string id, std::string shell, std::shared_ptr<Master> pty,
           std::shared_ptr<Process> cmd)
    : ID(std::move(id)),
      Shell(std::move(shell)),
      pty_(std::move(pty)),
      cmd_(std::move(cmd)),
      lastActive_(Clock::now()),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Term::~Term() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

// ---- Reader ----------------------------------------------------------------

// Reads the master until it reports an error, which normally follows the
// shell's exit. Two cases would otherwise leave it reading forever: a
// process outside the shell's group that keeps the slave open after the
// shell is gone, and a shell that ignores the hang-up. So the reader also
// watches the shell itself, and a killed shell that has not gone after
// kHangupGrace gets SIGKILL on its whole group.
void Term::ReadLoop(std::shared_ptr<Master> m, std::shared_ptr<Process> p) {
  std::unique_ptr<char[]> buf(new char[kReadBytes]);
  {
    Master::Use use = m->Acquire();
    int fd = use.Fd();
    bool shellGone = false, escalated = false;
    Clock::time_point drainEnd{};
    while (fd >= 0) {
      std::optional<Clock::time_point> killedAt;
      {
        std::lock_guard lk(mu_);
        killedAt = killedAt_;
      }
      int timeout = -1;
      if (shellGone) {
        if (Clock::now() >= drainEnd) break;
        timeout = std::min(kDrainQuietMs, MillisUntil(drainEnd));
      } else {
        if (p->ExitFd() < 0 || wakeFd_ < 0) timeout = kExitPollMs;
        if (killedAt && !escalated) {
          auto due = *killedAt + kHangupGrace;
          if (Clock::now() >= due) {
            p->SignalGroup(SIGKILL);
            escalated = true;
          } else {
            int left = MillisUntil(due);
            timeout = timeout < 0 ? left : std::min(timeout, left);
          }
        }
      }

      pollfd fds[3];
      nfds_t n = 0;
      fds[n++] = {fd, POLLIN, 0};
      int wakeAt = -1, pidAt = -1;
      if (wakeFd_ >= 0) {
        wakeAt = static_cast<int>(n);
        fds[n++] = {wakeFd_, POLLIN, 0};
      }
      if (!shellGone && p->ExitFd() >= 0) {
        pidAt = static_cast<int>(n);
        fds[n++] = {p->ExitFd(), POLLIN, 0};
      }
      int r = ::poll(fds, n, timeout);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (r == 0) {
        if (shellGone) break;  // quiet after the exit: nothing more is coming
        if (p->ExitFd() < 0 && p->Exited()) {
          shellGone = true;
          drainEnd = Clock::now() + kDrainMax;
        }
        continue;
      }
      if (wakeAt >= 0 && fds[wakeAt].revents) {
        uint64_t v;
        [[maybe_unused]] ssize_t k = ::read(wakeFd_, &v, sizeof v);
      }
      if (pidAt >= 0 && fds[pidAt].revents) {
        shellGone = true;
        drainEnd = Clock::now() + kDrainMax;
      }
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t got = ::read(fd, buf.get(), kReadBytes);
        if (got > 0) {
          std::lock_guard lk(mu_);
          AppendOutput(std::string_view(buf.get(), static_cast<size_t>(got)));
          continue;
        }
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        break;  // end of file, or the error that follows the hang-up
      } else if (fds[0].revents & POLLNVAL) {
        break;
      }
    }
  }  // the reader's hold on the master ends here

  int code = p->Wait();
  std::lock_guard lk(mu_);
  exited_ = true;
  exitCode_ = code;
  readerDone_ = true;
  Wake();
}

void Term::AppendOutput(std::string_view chunk) {
  buf_.Append(chunk);
  Wake();
}

void Term::Wake() {
  ++notify_;
  cv_.notify_all();
}

void Term::WakeReader() {
  if (wakeFd_ < 0) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

// ---- Input and window size -------------------------------------------------

base::Status Term::Write(std::string_view data) {
  std::shared_ptr<Master> m;
  bool exited;
  {
    std::lock_guard lk(mu_);
    m = pty_;
    exited = exited_;
    lastActive_ = Clock::now();
  }
  if (exited || !m) return base::Fail("terminal has exited");
  if (data.empty()) return {};
  return m->WriteAll(data);
}

base::Status Term::Resize(int cols, int rows) {
  std::shared_ptr<Master> m;
  bool exited;
  {
    std::lock_guard lk(mu_);
    m = pty_;
    exited = exited_;
    lastActive_ = Clock::now();
  }
  if (exited || !m) return base::Fail("terminal has exited");
  return ResizePTY(*m, cols, rows);
}

// ---- Attaching and streaming -----------------------------------------------

uint64_t Term::BeginAttach() {
  std::lock_guard lk(mu_);
  ++gen_;
  ++attached_;
  lastActive_ = Clock::now();
  Wake();  // an older stream sees the new generation and steps aside
  return gen_;
}

void Term::EndAttach() {
  std::lock_guard lk(mu_);
  if (attached_ > 0) --attached_;
  lastActive_ = Clock::now();
}

StreamResult Term::Stream(const base::Context& ctx, uint64_t gen, const SendFn& send) {
  int64_t pos;
  {
    std::lock_guard lk(mu_);
    pos = buf_.Start();  // every attach replays all that is retained
  }
  // The end of the request must wake the wait below. Taking mu_ in the
  // callback orders it against the check of ctx under mu_.
  auto reg = ctx.OnCancel([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  for (;;) {
    std::string chunk;
    bool exited;
    int code;
    uint64_t seen;
    {
      std::lock_guard lk(mu_);
      if (gen_ != gen) return {StreamStatus::Superseded, 0, std::nullopt};
      int64_t start = buf_.Start();
      if (pos < start) pos = start;  // what left the buffer meanwhile is skipped
      if (pos < buf_.Total()) {
        chunk = buf_.From(pos);
        pos = buf_.Total();
      }
      exited = exited_;
      code = exitCode_;
      seen = notify_;  // taken with the copy, so no wake in between is lost
    }
    if (!chunk.empty()) {
      if (auto st = send(chunk); !st) return {StreamStatus::Aborted, 0, st.error()};
    }
    if (exited) return {StreamStatus::Exited, code, std::nullopt};

    std::unique_lock lk(mu_);
    while (notify_ == seen && !ctx.Done()) {
      // Deadlines run no callback; never sleep past one.
      auto limit = Clock::now() + std::chrono::seconds(1);
      if (auto d = ctx.Deadline(); d && *d < limit) limit = *d;
      cv_.wait_until(lk, limit);
    }
    if (ctx.Done()) return {StreamStatus::Aborted, 0, base::Error(ctx.Err())};
  }
}

// ---- State -----------------------------------------------------------------

bool Term::Exited() const {
  std::lock_guard lk(mu_);
  return exited_;
}

int Term::ExitCode() const {
  std::lock_guard lk(mu_);
  return exitCode_;
}

int64_t Term::TotalOutput() const {
  std::lock_guard lk(mu_);
  return buf_.Total();
}

int Term::Attached() const {
  std::lock_guard lk(mu_);
  return attached_;
}

bool Term::ReaderDone() const {
  std::lock_guard lk(mu_);
  return readerDone_;
}

bool Term::Reapable(Clock::time_point now, Clock::duration idle) {
  std::lock_guard lk(mu_);
  return attached_ == 0 && now - lastActive_ > idle;
}

// ---- Kill ------------------------------------------------------------------

void Term::Kill() {
  std::shared_ptr<Master> m;
  std::shared_ptr<Process> p;
  {
    std::lock_guard lk(mu_);
    m = std::move(pty_);
    pty_.reset();
    p = cmd_;
    if (!killedAt_) killedAt_ = Clock::now();
  }
  HangUp(p.get(), m.get());
  WakeReader();  // it keeps time for the hang-up's grace period
}

TermProcs Term::Procs() const {
  std::lock_guard lk(mu_);
  return cmd_ ? TermProcs{cmd_->Pid(), cmd_->Mark()} : TermProcs{};
}

}  // namespace quelt::term
