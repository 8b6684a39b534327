// The generic pseudo-terminal steps: starting a shell on a new terminal
// (through its keeper), window sizes, the shared master descriptor and the
// shell's process.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/check.h"
#include "base/files.h"
#include "base/process.h"
#include "term/keeper.h"
#include "term/pty.h"

namespace quelt::term {

namespace {

// Opens a pseudo-terminal, starts a shell on it through a keeper process, and then looks after two
// shared things: the master descriptor and the socket to the keeper. StartPTY builds both and
// hands them back as a Master and a Process. Reads and writes on the master borrow its descriptor
// through a Use, so a close arriving meanwhile is put off until the last borrower is done.
// Commands go to the keeper as single bytes, and the shell's exit comes back on the same socket as
// one record, which Wait consumes. HangUp ends both halves.
constexpr unsigned long kTIOCSWINSZ = 0x5414;

std::string ErrnoText(int err) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string msg(text ? text : "unknown error");
  // The first letter is lowered because the text follows a colon: ENOENT reads "no such file or
  // directory". The cast to unsigned char keeps tolower within its domain.
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return msg;
}

// The start's failure in words: the stage says whether the working
// directory or the program was at fault.
base::Error StartError(const std::string& path, const std::string& dir, const keeper::StartFailure& f) {
  switch (f.stage) {
    case keeper::kStageChdir:
      return base::Error(fmt::format("chdir {}: {}", dir, ErrnoText(f.err)));
    case keeper::kStageOpen:
      return base::Error(fmt::format("open the terminal: {}", ErrnoText(f.err)));
    case keeper::kStageExec:
      return base::Error(fmt::format("start {}: {}", path, ErrnoText(f.err)));
    default:
      return base::Error(fmt::format("start the terminal's keeper: {}", ErrnoText(f.err)));
  }
}

}  // namespace

// ---- Master ----------------------------------------------------------------

Master::~Master() {
  if (fd_ >= 0) ::close(fd_);
}

// The count goes up under the same lock that Close takes, so a descriptor handed out stays open
// until its Use is destroyed. Once closed, the caller gets an empty Use and must test Fd() for a
// negative value.
Master::Use Master::Acquire() {
  std::lock_guard lk(mu_);
  if (closed_ || fd_ < 0) return Use();
  ++users_;
  return Use(this, fd_);
}

Master::Use::~Use() {
  if (m_) m_->Release();
}

void Master::Release() {
  std::lock_guard lk(mu_);
  QUELT_CHECK(users_ > 0);  // else a number the kernel reused could be closed
  // With two users and a Close in between, the first Release leaves the count at 1 and the
  // descriptor open; the second brings it to 0 and closes it.
  if (--users_ == 0 && closed_ && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void Master::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return;
  closed_ = true;
  if (users_ == 0 && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool Master::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

// Not base::WriteAll: it writes under the master's use count and names
// /dev/ptmx in its error.
base::Status Master::WriteAll(std::string_view data) {
  // One Use covers the whole loop, so a Close between two partial writes cannot pull the
  // descriptor away.
  Use u = Acquire();
  if (u.Fd() < 0) return base::Fail("write /dev/ptmx: file already closed");
  while (!data.empty()) {
    ssize_t n = ::write(u.Fd(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::FailErrno("write /dev/ptmx", errno);
    }
    // The kernel may take less than offered: 4 of 10 bytes written leaves 6 for the next round.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Status Master::SetSize(int cols, int rows) {
  Use u = Acquire();
  if (u.Fd() < 0) return base::Fail("ioctl TIOCSWINSZ: file already closed");
  // The window fields are 16 bits wide; without the clamp 70000 columns would wrap to 4464.
  auto clamp = [](int v) { return static_cast<unsigned short>(std::clamp(v, 0, 65535)); };
  struct winsize ws {};
  ws.ws_row = clamp(rows);
  ws.ws_col = clamp(cols);
  if (::ioctl(u.Fd(), kTIOCSWINSZ, &ws) != 0) return base::FailErrno("ioctl TIOCSWINSZ", errno);
  return {};
}

// ---- Process ---------------------------------------------------------------

Process::~Process() {
  // The keeper takes the end of its socket as the end of the terminal.
  if (keeper_ >= 0) ::close(keeper_);
}

void Process::Send(unsigned char cmd) {
  std::lock_guard lk(mu_);
  if (reaped_) return;
  ssize_t n;
  // MSG_NOSIGNAL turns a keeper that has gone into a plain error instead of a SIGPIPE for this
  // process. The result is dropped.
  do n = ::send(keeper_, &cmd, 1, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
}

bool Process::Exited() const {
  {
    std::lock_guard lk(mu_);
    if (reaped_) return true;
  }
  char c;
  // Peeking leaves the record in place for Wait. Waiting data and end of stream both count as
  // exited; EAGAIN means that nothing has happened yet.
  ssize_t n = ::recv(keeper_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n >= 0 || (errno != EAGAIN && errno != EINTR);
}

void Process::SignalGroup(int sig) {
  // The signal travels as one byte, so numbers outside 1 to 255 are dropped; a cast would turn 256
  // into 0.
  if (sig > 0 && sig < 256) Send(static_cast<unsigned char>(sig));
}

void Process::EndAll() { Send(keeper::kEnd); }

int Process::Wait() {
  keeper::Record r;
  char* p = reinterpret_cast<char*>(&r);
  size_t have = 0;
  while (have < sizeof r) {
    // The record may arrive in pieces, so they are gathered until it is complete or the socket
    // ends. This blocks without mu_, which lets Send and Exited work while another thread waits
    // here.
    ssize_t n = ::recv(keeper_, p + have, sizeof r - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  std::lock_guard lk(mu_);
  if (reaped_) return -1;
  // From here on Send does nothing and Exited is true. A later Wait gets -1, as does one whose
  // record is short or of another kind.
  reaped_ = true;
  if (have != sizeof r || r.kind != keeper::kExited) return -1;
  return r.a;
}

// ---- Start -----------------------------------------------------------------

base::Result<Started> StartPTY(const std::string& name, const std::vector<std::string>& args,
                               const std::vector<std::string>& env, const std::string& dir,
                               int cols, int rows, std::chrono::milliseconds grace) {
  int mfd = ::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (mfd < 0) return base::FailErrno("open /dev/ptmx", errno);
  // From here the Master owns mfd, so each early return below closes it.
  auto master = std::make_shared<Master>(mfd);

  auto slavePath = Ptsname(mfd);
  if (!slavePath) return base::Fail(slavePath.error());
  if (auto st = Unlockpt(mfd); !st) return base::Fail(st.error());

  std::string path = name;
  // A bare name is searched on PATH, but argv[0] stays as given: "bash" may run /bin/bash and
  // still see "bash".
  if (name.find('/') == std::string::npos) {
    path = base::LookPath(name);
    if (path.empty()) return base::Failf("exec: \"{}\": executable file not found in $PATH", name);
  }

  std::vector<std::string> argvText;
  argvText.push_back(name);
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  // The pointers are taken only after argvText has its final size, since growth would move the
  // strings; the same holds for envText below.
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string markPrefix = std::string(kTermMarkVar) + "=";
  std::vector<std::string> envText;
  envText.reserve(env.size() + 1);
  // A mark inherited from an enclosing terminal is left out, so the shell carries just its own.
  for (const auto& e : env)
    if (!std::string_view(e).starts_with(markPrefix)) envText.push_back(e);
  std::string mark = markPrefix + base::RandomHex(16);
  envText.push_back(mark);
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The spec holds bare pointers into this function's locals, which must stay unchanged until
  // Start returns.
  keeper::Spec spec;
  spec.path = path.c_str();
  spec.argv = argv.data();
  spec.envp = envp.data();
  spec.dir = dir.empty() ? nullptr : dir.c_str();
  spec.slave = slavePath->c_str();
  spec.graceMs = static_cast<int>(std::clamp<long long>(grace.count(), 0, 3600 * 1000));
  keeper::Kept kept;
  keeper::StartFailure failure;
  if (!keeper::Start(spec, kept, failure)) return base::Fail(StartError(path, dir, failure));

  auto process = std::make_shared<Process>(kept.pid, kept.sock, std::move(mark));
  // A failed resize does not undo the start; the shell keeps running with the size it has.
  if (cols > 0 && rows > 0) (void)ResizePTY(*master, cols, rows);
  return Started{std::move(master), std::move(process)};
}

base::Status ResizePTY(Master& m, int cols, int rows) { return m.SetSize(cols, rows); }

// Either pointer may be null. The shell's process id doubles as its session id, so SIGHUP reaches
// the session as well as marked processes that left it.
void HangUp(Process* p, Master* m) {
  if (p) {
    p->EndAll();
    SignalTerms({TermProcs{p->Pid(), p->Mark()}}, SIGHUP);
  }
  if (m) m->Close();
}

}  // namespace quelt::term
