// The terminals of the browser's terminal panel: shells on pseudo-terminals
// that live independently of any browser connection.
//
// A Term is one shell with a reader task that copies its output into a
// replay buffer (the last 256 KiB). Browser streams attach to a terminal,
// get the retained output first and then follow new output until the shell
// exits, a newer stream takes the terminal over, or the request ends. The
// Manager owns every live terminal; an idle reaper kills those that nobody
// has touched for a long time.
//
// Locks: the manager's mutex guards its workspace and map; a terminal's
// mutex guards its fields. The manager's is always taken first, neither is
// held across starting, killing or any I/O, and kill runs with no lock held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "term/pty.h"
#include "term/ring.h"

namespace quelt::term {

using Clock = std::chrono::steady_clock;

// Whether terminals can run in this build (true on Linux).
bool Supported();

struct ShellChoice {
  std::string name;               // a path, or a bare name looked up on PATH
  std::vector<std::string> args;  // always empty
};
// The setting's value when not empty, else $SHELL when not empty, else the
// first of /bin/bash and /bin/sh that exists, else /bin/sh. Nothing is
// checked beyond that: a wrong value fails when the shell is started.
ShellChoice ResolveShell(const std::string& setting);
// The same rule over given inputs (for tests): envShell is $SHELL's value,
// exists tells whether a path exists.
ShellChoice ResolveShellFrom(const std::string& setting, const std::string& envShell,
                             const std::function<bool(const std::string&)>& exists);

// Our environment without TERM, COLORTERM, LINES and COLUMNS, then
// TERM=xterm-256color and COLORTERM=truecolor.
std::vector<std::string> BuildEnv();
std::vector<std::string> BuildEnvFrom(const std::vector<std::string>& environ);

// 32 lower-case hex characters of 16 random bytes.
std::string NewTermID();

enum class StreamStatus {
  Aborted = 0,     // sending failed or the request ended (see err)
  Superseded = 1,  // a newer attach took the terminal over
  Exited = 2,      // the shell exited (see exitCode)
};

struct StreamResult {
  StreamStatus status = StreamStatus::Aborted;
  int exitCode = 0;
  std::optional<base::Error> err;
};

// Receives one chunk of output; an error ends the stream.
using SendFn = std::function<base::Status(std::string_view chunk)>;

class Manager;

class Term : public std::enable_shared_from_this<Term> {
 public:
  static constexpr size_t kReplayBytes = 262144;
  static constexpr size_t kReadBytes = 32768;
  // How long a hung-up shell gets before its process group is killed.
  static constexpr std::chrono::seconds kHangupGrace{3};

  const std::string ID;
  const std::string Shell;

  ~Term();
  Term(const Term&) = delete;
  Term& operator=(const Term&) = delete;

  // Writes input bytes to the shell; "terminal has exited" once it has.
  // Counts as an interaction even when it fails.
  base::Status Write(std::string_view data);
  // Changes the window size; fails like Write.
  base::Status Resize(int cols, int rows);

  // Attaching: BeginAttach gives the new generation; Stream with that
  // generation; EndAttach once Stream has returned, on every path.
  uint64_t BeginAttach();
  void EndAttach();
  // Sends the retained output, then new output as it arrives, one chunk per
  // Wake (at most kReplayBytes; bytes that left the buffer meanwhile are
  // skipped), until the shell exits, a newer attach happens, send fails or
  // ctx ends.
  StreamResult Stream(const base::Context& ctx, uint64_t gen, const SendFn& send);

  // State, for listings and tests.
  bool Exited() const;
  int ExitCode() const;
  int64_t TotalOutput() const;
  int Attached() const;
  // Whether the reader task has ended (the master is then no longer read).
  bool ReaderDone() const;

 private:
  friend class Manager;
  friend struct TermTesting;  // term_testing.h
  Term(std::string id, std::string shell, std::shared_ptr<Master> pty,
       std::shared_ptr<Process> cmd);

  void ReadLoop(std::shared_ptr<Master> m, std::shared_ptr<Process> p);
  void AppendOutput(std::string_view chunk);  // mu_ held
  void Wake();                                // mu_ held
  bool Reapable(Clock::time_point now, Clock::duration idle);
  void Kill();
  void WakeReader();
  // The shell's session id (its process id) and its environment's mark;
  // sid 0 for a terminal without a shell.
  TermProcs Procs() const;

  mutable std::mutex mu_;
  std::shared_ptr<Master> pty_;  // none once killed
  std::shared_ptr<Process> cmd_;
  OutputRing buf_{kReplayBytes};
  bool exited_ = false;
  int exitCode_ = 0;
  // The wake-up signal: every waiting stream waits for notify_ to change.
  std::condition_variable cv_;
  uint64_t notify_ = 0;
  uint64_t gen_ = 0;
  int attached_ = 0;
  Clock::time_point lastActive_;
  std::optional<Clock::time_point> killedAt_;  // set by kill
  bool readerDone_ = false;
  int wakeFd_ = -1;  // eventfd that interrupts the reader's poll
};

class Manager {
 public:
  // workspace: the working directory of new shells (empty: $HOME).
  explicit Manager(std::string workspace = "");
  // Stops the reapers and ends the terminals (see Shutdown).
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // New shells start in dir; every terminal is closed, also when dir is the
  // directory already in use.
  void SetWorkspace(const std::string& dir);
  std::string Workspace() const;

  // Most terminals registered at once when the caller names no bound.
  static constexpr int kDefaultMaxTerms = 20;
  // Starts a shell on a new terminal of cols x rows (the size is set only
  // when both are positive) and registers it. shellSetting is the
  // terminal.shell setting, empty when unset. With maxTerms terminals
  // registered (exited ones included) or starting, nothing starts: the
  // error is of kind base::kErrLimitReached and says how to free some.
  base::Result<std::shared_ptr<Term>> Create(int cols, int rows, const std::string& shellSetting,
                                             int maxTerms = kDefaultMaxTerms);
  std::shared_ptr<Term> Get(const std::string& id) const;
  // Every registered terminal, exited ones included, in no particular order.
  std::vector<std::shared_ptr<Term>> List() const;
  // Unregisters and kills; false when no terminal has that id. A kill
  // hangs up the shell's whole session and, Term::kHangupGrace later, sends
  // SIGKILL to whatever of it is left (jobs that ignore the hang-up too).
  bool Close(const std::string& id);
  void CloseAll();
  // CloseAll, then waits (at most Term::kHangupGrace) for every session
  // killed so far to end, and sends SIGKILL to what is left: nothing a
  // terminal started outlives the server.
  void Shutdown();

  // Every interval, kills the terminals without an attached stream whose
  // last interaction lies more than idle back. The returned function stops
  // the reaper; it may be called any number of times, also after the
  // manager is gone, and does not wait for a pass in progress.
  std::function<void()> StartReaper(Clock::duration idle, Clock::duration interval);
  // One pass of the reaper.
  void ReapOnce(Clock::time_point now, Clock::duration idle);

 private:
  struct Reaper;

  // Kills t and has its session ended after the grace period.
  void KillTerm(const std::shared_ptr<Term>& t);

  mutable std::mutex mu_;
  std::vector<TermProcs> ending_;  // what killed terminals started, until it ends
  std::string workspace_;
  std::unordered_map<std::string, std::shared_ptr<Term>> terms_;
  int starting_ = 0;  // Create calls past the bound check, not yet registered

  std::mutex reapersMu_;
  std::vector<std::pair<std::shared_ptr<Reaper>, std::thread>> reapers_;
};

}  // namespace quelt::term
