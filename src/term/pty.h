// The platform layer of the terminals: a pseudo-terminal pair, a shell
// started on its slave side as the leader of a new session, window sizes,
// and the hang-up. The terminal manager owns every handle made here.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quelt::term {

// The master side of a pseudo-terminal, shared by the reader task, the
// writers of input, window-size changes and the hang-up. Close() only marks
// it: the descriptor is released once the last call in progress on it has
// returned, so a number the kernel hands out again is never read, written
// or resized by mistake. Every call that starts after Close() fails.
class Master {
 public:
  explicit Master(int fd) : fd_(fd) {}
  ~Master();
  Master(const Master&) = delete;
  Master& operator=(const Master&) = delete;

  // Holds the descriptor open while it lives (the reader keeps one for as
  // long as it reads). Fd() is -1 when the master was already closed.
  class Use {
   public:
    Use() = default;
    Use(Use&& o) noexcept : m_(o.m_), fd_(o.fd_) {
      o.m_ = nullptr;
      o.fd_ = -1;
    }
    Use& operator=(Use&&) = delete;
    ~Use();
    int Fd() const { return fd_; }

   private:
    friend class Master;
    Use(Master* m, int fd) : m_(m), fd_(fd) {}
    Master* m_ = nullptr;
    int fd_ = -1;
  };
  Use Acquire();

  // Writes all of data, continuing after partial writes; blocks while the
  // terminal's input queue is full.
  base::Status WriteAll(std::string_view data);
  // TIOCSWINSZ with {rows, cols, 0, 0}; values beyond 65535 are clamped.
  base::Status SetSize(int cols, int rows);
  void Close();
  bool Closed() const;

 private:
  void Release();
  mutable std::mutex mu_;
  int fd_;
  int users_ = 0;
  bool closed_ = false;
};

// The started shell, seen through its keeper (keeper.h): the keeper is the
// shell's parent and stays the parent of everything the shell started, so
// nothing the terminal ran can get away from its end. The shell's process
// id is also its process group and session id. Only the reader task waits
// for it; signals go to the shell's group only until the keeper has
// reaped it, so a recycled process id is never signalled.
class Process {
 public:
  Process(pid_t pid, int keeper, std::string mark = "") : pid_(pid), keeper_(keeper), mark_(std::move(mark)) {}
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  // The entry (kTermMarkVar=random) that the shell's environment carries
  // and every descendant inherits; empty for none.
  const std::string& Mark() const { return mark_; }
  // A descriptor that turns readable when the shell has exited.
  int ExitFd() const { return keeper_; }
  // Whether the shell has ended (without taking its exit code).
  bool Exited() const;
  // Sends sig to the shell's process group unless the shell was reaped.
  void SignalGroup(int sig);
  // Hangs up every process the terminal started, the ones that left the
  // shell's session or lost their parent too, and kills what is left after
  // the grace StartPTY was given. Also what the Process's end does.
  void EndAll();
  // Waits for the shell's end and turns it into an exit code: the exit
  // status (0 to 255), or -1 for a signal or a failed wait.
  int Wait();

 private:
  void Send(unsigned char cmd);
  const pid_t pid_;
  const int keeper_;
  const std::string mark_;
  mutable std::mutex mu_;
  bool reaped_ = false;
};

struct Started {
  std::shared_ptr<Master> master;
  std::shared_ptr<Process> process;
};

// The variable that marks a shell's environment with a value of its own
// terminal. A job that leaves the shell's session (setsid) and its parent
// (a double fork) still carries it, so the terminal's end finds it too.
inline constexpr const char* kTermMarkVar = "QUELT_TERMINAL";

// Opens a new pseudo-terminal and starts name (looked up on PATH when it has
// no slash) on it with argv[0] = name, exactly env as its environment and dir
// as its working directory (empty: ours). The child leads a new session with
// the slave as its controlling terminal and standard streams, an empty
// signal mask and default signal dispositions, and no other descriptor of
// ours. The window size is set after the start when cols and rows are both
// positive. The environment gets a fresh kTermMarkVar entry (any inherited
// one is replaced). grace is the time between the hang-up of everything the
// terminal started and SIGKILL for what is left, when the Process ends or
// is told to (EndAll). On failure nothing stays open.
base::Result<Started> StartPTY(const std::string& name, const std::vector<std::string>& args,
                               const std::vector<std::string>& env, const std::string& dir,
                               int cols, int rows, std::chrono::milliseconds grace);

// Sets the window size of the terminal behind the master.
base::Status ResizePTY(Master& m, int cols, int rows);

// The slave's path ("/dev/pts/N") of a master descriptor (TIOCGPTN).
base::Result<std::string> Ptsname(int masterFd);
// Unlocks the slave side (TIOCSPTLCK with 0).
base::Status Unlockpt(int masterFd);

// The hang-up: the keeper told to end the terminal's processes, SIGHUP to
// every process of the terminal that the scan finds (TermProcs), then the
// master closed.
void HangUp(Process* p, Master* m);

// What belongs to one terminal: every live process of the shell's session
// (sid, the shell's process id), every process whose environment carries
// the terminal's mark (jobs that called setsid, daemons that forked away
// from their parent), and every descendant of those.
struct TermProcs {
  pid_t sid = 0;
  std::string mark;  // "QUELT_TERMINAL=<hex>"; empty: the session alone
  bool operator==(const TermProcs&) const = default;
};

// Sends sig to every live process of the terminals.
void SignalTerms(const std::vector<TermProcs>& terms, int sig);
// The terminals that still have a live (not zombie) process.
std::vector<TermProcs> LiveTerms(const std::vector<TermProcs>& terms);
// Waits up to grace for the terminals' processes to end, polling, then
// sends SIGKILL to whatever is left until nothing is.
void EndTerms(std::vector<TermProcs> terms, std::chrono::steady_clock::duration grace);

}  // namespace quelt::term
