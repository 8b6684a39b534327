// The terminal manager, and what a new terminal needs besides its size:
// the shell, its environment and an identifier.
#include "term/term.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <system_error>

#include "base/files.h"
#include "base/strings.h"

// Chooses the shell and environment for new terminals and keeps the registry of open ones. Create
// reserves a place, starts the shell with no lock held, gives a detached thread the reading, and
// registers the terminal. Close, CloseAll and the reaper first take terminals out of the map under
// mu_ and then pass them to KillTerm, which locks mu_ itself and so must be called without it.
// KillTerm also notes the processes in ending_, where Shutdown picks them up to wait for their
// end.
extern char** environ;

namespace quelt::term {

bool Supported() {
#ifdef __linux__
  return true;
#else
  return false;
#endif
}

ShellChoice ResolveShellFrom(const std::string& setting, const std::string& envShell,
                             const std::function<bool(const std::string&)>& exists) {
  // The whole setting is the program's name and is not split: "bash -l" would be looked up as a
  // file of that name.
  if (!setting.empty()) return {setting, {}};
  if (!envShell.empty()) return {envShell, {}};
  for (const char* p : {"/bin/bash", "/bin/sh"})
    if (exists(p)) return {p, {}};
  return {"/bin/sh", {}};
}

ShellChoice ResolveShell(const std::string& setting) {
  const char* sh = std::getenv("SHELL");
  return ResolveShellFrom(setting, sh ? sh : "", [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
  });
}

std::vector<std::string> BuildEnvFrom(const std::vector<std::string>& env) {
  // The "=" belongs to each prefix, so TERM= is dropped while TERMINFO= stays. Inherited LINES and
  // COLUMNS would describe another window and can override the real size in curses programs.
  static constexpr std::string_view kDropped[] = {"TERM=", "COLORTERM=", "LINES=", "COLUMNS="};
  std::vector<std::string> out;
  out.reserve(env.size() + 2);
  for (const auto& e : env) {
    bool drop = false;
    for (auto p : kDropped)
      if (std::string_view(e).starts_with(p)) drop = true;
    if (!drop) out.push_back(e);
  }
  out.emplace_back("TERM=xterm-256color");
  out.emplace_back("COLORTERM=truecolor");
  return out;
}

std::vector<std::string> BuildEnv() {
  std::vector<std::string> env;
  // environ itself can be null, for instance after clearenv.
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return BuildEnvFrom(env);
}

std::string NewTermID() { return base::RandomHex(16); }

// ---- Manager ---------------------------------------------------------------

struct Manager::Reaper {
  // Shared by the reaper thread and the stop function it was started with, so stopping still works
  // after the manager is gone.
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  void Stop() {
    std::lock_guard lk(mu);
    stopped = true;
    cv.notify_all();
  }
};

Manager::Manager(std::string workspace) : workspace_(std::move(workspace)) {}

Manager::~Manager() {
  std::vector<std::pair<std::shared_ptr<Reaper>, std::thread>> reapers;
  {
    std::lock_guard lk(reapersMu_);
    reapers.swap(reapers_);
  }
  // Joined before Shutdown, because a running pass uses the manager's members and may still add to
  // ending_.
  for (auto& [r, t] : reapers) {
    r->Stop();
    if (t.joinable()) t.join();
  }
  Shutdown();
}

void Manager::SetWorkspace(const std::string& dir) {
  {
    std::lock_guard lk(mu_);
    workspace_ = dir;
  }
  // Outside the block above: CloseAll locks mu_, which is not recursive.
  CloseAll();
}

std::string Manager::Workspace() const {
  std::lock_guard lk(mu_);
  return workspace_;
}

base::Result<std::shared_ptr<Term>> Manager::Create(int cols, int rows, const std::string& shellSetting,
                                                    int maxTerms) {
  // The setting names a program: cut at a NUL it would name another one.
  if (auto st = base::CheckNoNulField("terminal.shell", shellSetting); !st) return base::Fail(st.error());
  ShellChoice shell = ResolveShell(shellSetting);
  std::string dir;
  {
    std::lock_guard lk(mu_);
    // Starts in progress count too, so parallel calls cannot pass the bound together: 18
    // registered and 2 starting make 20, and a limit of 20 refuses the next. A limit of zero or
    // less is treated as 1.
    const int held = static_cast<int>(terms_.size()) + starting_;
    if (held >= std::max(maxTerms, 1))
      return base::Fail(base::Error::WithKind(
          base::kErrLimitReached,
          fmt::format("too many terminals: {} are open, the most the setting terminal.maxTerminals "
                      "allows ({}); close some terminals (exited ones count too) to free them",
                      held, std::max(maxTerms, 1))));
    ++starting_;
    dir = workspace_;
  }
  // The place taken above is given back on every way out: registered, or not.
  struct Starting {
    Manager& m;
    ~Starting() {
      std::lock_guard lk(m.mu_);
      --m.starting_;
    }
  } starting{*this};
  // With neither a workspace nor HOME, dir stays empty and StartPTY sets no working directory.
  if (dir.empty()) {
    const char* home = std::getenv("HOME");
    if (home) dir = home;
  }
  auto started = StartPTY(shell.name, shell.args, BuildEnv(), dir, cols, rows, Term::kHangupGrace);
  if (!started) return base::Fail(started.error());

  // make_shared cannot reach the private constructor; Manager can, as a friend.
  std::shared_ptr<Term> t(new Term(NewTermID(), shell.name, started->master, started->process));
  try {
    // The thread holds its own references, so the terminal outlives its removal from the map for
    // as long as the reader runs.
    std::thread([t, m = started->master, p = started->process]() mutable {
      t->ReadLoop(std::move(m), std::move(p));
    }).detach();
  } catch (const std::system_error& e) {
    // Without a reader nobody would ever wait for the shell: end it here.
    started->process->SignalGroup(SIGKILL);
    started->master->Close();
    (void)started->process->Wait();
    return base::Failf("start the terminal reader: {}", e.what());
  }

  // On return this lock is released before the destructor of starting takes mu_ again. In between
  // the terminal counts twice, which can refuse a caller but not exceed the bound.
  std::lock_guard lk(mu_);
  terms_[t->ID] = t;
  return t;
}

std::shared_ptr<Term> Manager::Get(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = terms_.find(id);
  return it == terms_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Term>> Manager::List() const {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<Term>> out;
  out.reserve(terms_.size());
  for (const auto& [id, t] : terms_) out.push_back(t);
  return out;
}

bool Manager::Close(const std::string& id) {
  std::shared_ptr<Term> t;
  {
    std::lock_guard lk(mu_);
    auto it = terms_.find(id);
    if (it == terms_.end()) return false;
    // Of two concurrent calls with the same id, only one finds the entry, so the terminal is
    // killed once.
    t = std::move(it->second);
    terms_.erase(it);
  }
  KillTerm(t);
  return true;
}

void Manager::CloseAll() {
  std::unordered_map<std::string, std::shared_ptr<Term>> all;
  {
    std::lock_guard lk(mu_);
    all.swap(terms_);
  }
  for (auto& [id, t] : all) KillTerm(t);
}

void Manager::Shutdown() {
  // This has to come first: it moves the open terminals' processes into ending_, which is emptied
  // below. All of them then share one grace period.
  CloseAll();
  std::vector<TermProcs> terms;
  {
    std::lock_guard lk(mu_);
    terms.swap(ending_);
  }
  EndTerms(std::move(terms), Term::kHangupGrace);
}

void Manager::KillTerm(const std::shared_ptr<Term>& t) {
  t->Kill();
  TermProcs procs = t->Procs();
  // A terminal without a shell has nothing to wait for.
  if (procs.sid <= 0) return;
  {
    // Terminals whose processes have ended are dropped here, so the list
    // stays short.
    std::lock_guard lk(mu_);
    ending_ = LiveTerms(ending_);
    ending_.push_back(procs);
  }
  try {
    // The thread gets a copy of procs and no pointer to the manager, so it may outlive it.
    std::thread([procs] { EndTerms({procs}, Term::kHangupGrace); }).detach();
  } catch (const std::system_error&) {
    // Without the thread, Shutdown still ends the session.
  }
}

std::function<void()> Manager::StartReaper(Clock::duration idle, Clock::duration interval) {
  auto r = std::make_shared<Reaper>();
  std::function<void()> stop = [r] { r->Stop(); };
  // The caller still gets a function to call, though no thread exists.
  if (interval <= Clock::duration::zero()) return stop;  // nothing to tick
  std::thread t([this, r, idle, interval] {
    auto next = Clock::now() + interval;
    for (;;) {
      {
        std::unique_lock lk(r->mu);
        // The lock is held for the wait only, so Stop does not block while a pass runs. The
        // predicate covers a stop that came before the wait.
        if (r->cv.wait_until(lk, next, [&] { return r->stopped; })) return;
      }
      ReapOnce(Clock::now(), idle);
      next += interval;
      // With a 60 s interval, a pass that began at 60 and ends at 130 finds next at 120; it
      // becomes 190, so missed ticks are not made up in a burst.
      if (auto now = Clock::now(); next < now) next = now + interval;  // a pass overran
    }
  });
  std::lock_guard lk(reapersMu_);
  reapers_.emplace_back(r, std::move(t));
  return stop;
}

void Manager::ReapOnce(Clock::time_point now, Clock::duration idle) {
  std::vector<std::shared_ptr<Term>> dead;
  {
    std::lock_guard lk(mu_);
    for (auto it = terms_.begin(); it != terms_.end();) {
      // Reapable runs under mu_, so no other caller can remove the entry between the test and the
      // erase. The kills wait until the lock is released.
      if (it->second->Reapable(now, idle)) {
        dead.push_back(std::move(it->second));
        it = terms_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : dead) KillTerm(t);
}

}  // namespace quelt::term
