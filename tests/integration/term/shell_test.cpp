// Real shells on real pseudo-terminals: output, window sizes, the session
// and controlling terminal, what the shell inherits, and how it ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <thread>

#include "support/support.h"
#include "term/term.h"
#include "watch.h"

namespace quelt::testing {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<term::Term> MustCreate(term::Manager& m, int cols = 80, int rows = 24,
                                       const std::string& shell = "/bin/sh") {
  auto t = m.Create(cols, rows, shell);
  if (!t) {
    ADD_FAILURE() << t.error().Message();
    return nullptr;
  }
  return *t;
}

// Runs a command line and waits for the text that only its output holds.
void Type(term::Term& t, const std::string& line) { ASSERT_TRUE(t.Write(line + "\n")) << line; }

TEST(Shell, OutputArrivesAndInputReachesTheShell) {
  term::Manager m;
  auto t = MustCreate(m);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Shell, "/bin/sh");
  EXPECT_TRUE(std::regex_match(t->ID, std::regex("[0-9a-f]{32}")));
  Watch w(t);
  Type(*t, "echo A$((40+2))B; echo $TERM $COLORTERM");
  EXPECT_TRUE(w.WaitFor("A42B")) << w.Output();
  EXPECT_TRUE(w.WaitFor("xterm-256color truecolor")) << w.Output();
  // A write of nothing succeeds.
  EXPECT_TRUE(t->Write(""));
}

TEST(Shell, WindowSizeAtStartAndOnResize) {
  term::Manager m;
  auto t = MustCreate(m, 100, 30);
  ASSERT_TRUE(t);
  Watch w(t);
  Type(*t, "echo S$(stty size)E");
  EXPECT_TRUE(w.WaitFor("S30 100E")) << w.Output();
  ASSERT_TRUE(t->Resize(120, 40));
  Type(*t, "echo R$(stty size)E");
  EXPECT_TRUE(w.WaitFor("R40 120E")) << w.Output();
}

TEST(Shell, ZeroSizeKeepsTheKernelsInitialSize) {
  term::Manager m;
  auto t = MustCreate(m, 0, 50);
  ASSERT_TRUE(t);
  Watch w(t);
  Type(*t, "echo S$(stty size)E");
  EXPECT_TRUE(w.WaitFor("S0 0E")) << w.Output();
}

// The shell leads a session of its own with the terminal as its controlling
// terminal, and sees an empty signal mask, no ignored SIGPIPE and none of
// our descriptors, even when the starting thread blocks and ignores.
TEST(Shell, SessionControllingTerminalSignalsAndDescriptors) {
  int stray = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  ASSERT_GE(stray, 0);
  ASSERT_GE(::dup2(stray, 57), 0);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  sigaddset(&block, SIGINT);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto oldPipe = ::signal(SIGPIPE, SIG_IGN);

  term::Manager m;
  auto t = MustCreate(m);

  ::signal(SIGPIPE, oldPipe);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(57);
  ::close(stray);
  ASSERT_TRUE(t);

  Watch w(t);
  // pid, process group and session of the shell.
  Type(*t, "echo ID:$(cut -d' ' -f1,5,6 /proc/$$/stat):D$((1))");
  std::smatch mt;
  ASSERT_TRUE(w.WaitFor(":D1")) << w.Output();
  std::string out = w.Output();
  ASSERT_TRUE(std::regex_search(out, mt, std::regex("ID:(\\d+) (\\d+) (\\d+):D1")));
  EXPECT_EQ(mt[1], mt[2]);
  EXPECT_EQ(mt[1], mt[3]);

  Type(*t, "exec 3</dev/tty && echo CT$((1))OK");
  EXPECT_TRUE(w.WaitFor("CT1OK")) << w.Output();

  Type(*t,
       "grep -E '^Sig(Blk|Ign)' /proc/self/status | tr -d '\\t' | tr '\\n' ' '; echo END$((2))");
  ASSERT_TRUE(w.WaitFor("END2")) << w.Output();
  out = w.Output();
  EXPECT_NE(out.find("SigBlk:0000000000000000"), std::string::npos) << out;
  ASSERT_TRUE(std::regex_search(out, mt, std::regex("SigIgn:([0-9a-f]{16})")));
  unsigned long long ign = std::stoull(mt[1], nullptr, 16);
  EXPECT_EQ(ign & (1ull << (SIGPIPE - 1)), 0u) << out;

  Type(*t, "ls /proc/$$/fd | tr '\\n' ' '; echo FD$((3))");
  ASSERT_TRUE(w.WaitFor("FD3")) << w.Output();
  out = w.Output();
  EXPECT_EQ(out.find(" 57 "), std::string::npos) << out;
}

TEST(Shell, BareNameIsLookedUpAndKeptAsArgvZero) {
  term::Manager m;
  auto t = MustCreate(m, 80, 24, "sh");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Shell, "sh");
  Watch w(t);
  Type(*t, "echo Z[$0]Z");
  EXPECT_TRUE(w.WaitFor("Z[sh]Z")) << w.Output();
}

TEST(Shell, StartFailuresAndNothingRegistered) {
  term::Manager m;
  auto a = m.Create(80, 24, "/no/such/shell");
  ASSERT_FALSE(a);
  EXPECT_NE(a.error().Message().find("no such file or directory"), std::string::npos)
      << a.error().Message();
  auto b = m.Create(80, 24, "quelt-no-such-shell");
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().Message().find("not found"), std::string::npos) << b.error().Message();
  term::Manager gone("/no/such/workspace/dir");
  auto c = gone.Create(80, 24, "/bin/sh");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "chdir /no/such/workspace/dir: no such file or directory");
  EXPECT_TRUE(m.List().empty());
  EXPECT_TRUE(gone.List().empty());
}

TEST(Shell, FailedStartsLeakNoDescriptor) {
  auto count = [] {
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd)
      if (::fcntl(fd, F_GETFD) >= 0) ++n;
    return n;
  };
  term::Manager m;
  (void)m.Create(80, 24, "/no/such/shell");
  int before = count();
  for (int i = 0; i < 5; ++i) (void)m.Create(80, 24, "/no/such/shell");
  EXPECT_EQ(count(), before);
}

TEST(Shell, StartsInTheWorkspaceThenHome) {
  TempDir ws;
  term::Manager m(ws.path());
  auto t = MustCreate(m);
  ASSERT_TRUE(t);
  Watch w(t);
  Type(*t, "echo P:$(pwd):P");
  EXPECT_TRUE(w.WaitFor("P:" + ws.path() + ":P")) << w.Output();

  term::Manager home;
  auto h = MustCreate(home);
  ASSERT_TRUE(h);
  Watch wh(h);
  Type(*h, "echo P:$(pwd):P");
  const char* env = std::getenv("HOME");
  ASSERT_TRUE(env);
  EXPECT_TRUE(wh.WaitFor(std::string("P:") + env + ":P")) << wh.Output();
}

TEST(Shell, ExitStatusBecomesTheExitCode) {
  term::Manager m;
  auto t = MustCreate(m);
  ASSERT_TRUE(t);
  Watch w(t);
  Type(*t, "echo BYE$((9)); exit 3");
  auto r = w.End();
  EXPECT_EQ(r.status, term::StreamStatus::Exited);
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_NE(w.Output().find("BYE9"), std::string::npos);  // output comes before the exit
  EXPECT_TRUE(t->Exited());
  // Still registered, and refusing input.
  EXPECT_EQ(m.Get(t->ID), t);
  auto wr = t->Write("x");
  ASSERT_FALSE(wr);
  EXPECT_EQ(wr.error().Message(), "terminal has exited");
  EXPECT_FALSE(t->Resize(80, 24));
  // A new attach replays and reports the exit at once.
  Watch again(t);
  auto r2 = again.End();
  EXPECT_EQ(r2.status, term::StreamStatus::Exited);
  EXPECT_EQ(r2.exitCode, 3);
  EXPECT_EQ(again.Output(), w.Output());
  EXPECT_EQ(again.Chunks(), 1u);
}

TEST(Shell, CloseHangsUpAndTheStreamSeesTheExit) {
  term::Manager m;
  auto t = MustCreate(m);
  ASSERT_TRUE(t);
  Watch w(t);
  Type(*t, "echo UP$((1))");
  ASSERT_TRUE(w.WaitFor("UP1")) << w.Output();
  EXPECT_TRUE(m.Close(t->ID));
  EXPECT_FALSE(m.Close(t->ID));
  EXPECT_EQ(m.Get(t->ID), nullptr);
  auto r = w.End();
  EXPECT_EQ(r.status, term::StreamStatus::Exited);
  EXPECT_EQ(r.exitCode, -1);
  auto wr = t->Write("x");
  ASSERT_FALSE(wr);
  EXPECT_EQ(wr.error().Message(), "terminal has exited");
}

// A shell that ignores the hang-up, with a job outside its process group
// that keeps the terminal open: the kill still ends it, and the reader.
TEST(Shell, KillEndsAShellThatIgnoresTheHangUp) {
  term::Manager m;
  auto t = MustCreate(m);
  ASSERT_TRUE(t);
  Watch w(t);
  Type(*t, "trap '' HUP; set -m; sleep 300 & echo JOB:$!:B$((1)); wait");
  ASSERT_TRUE(w.WaitFor(":B1")) << w.Output();
  std::smatch mt;
  std::string out = w.Output();
  ASSERT_TRUE(std::regex_search(out, mt, std::regex("JOB:(\\d+):")));
  pid_t job = std::stoi(mt[1]);
  auto start = term::Clock::now();
  m.Close(t->ID);
  auto r = w.End(60s);
  EXPECT_EQ(r.status, term::StreamStatus::Exited);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_LT(term::Clock::now() - start, 120s);  // well before the job ends
  for (int i = 0; i < 3000 && !t->ReaderDone(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(t->ReaderDone());
  ::kill(job, SIGKILL);
}

// The shell exits on its own while a background job keeps the terminal
// open: the terminal still counts as exited.
TEST(Shell, ExitWithABackgroundJobLeft) {
  term::Manager m;
  auto t = MustCreate(m);
  ASSERT_TRUE(t);
  Watch w(t);
  Type(*t, "set -m; sleep 300 & echo JOB:$!:; exit 4");
  auto r = w.End(60s);
  EXPECT_EQ(r.status, term::StreamStatus::Exited);
  EXPECT_EQ(r.exitCode, 4);
  std::smatch mt;
  std::string out = w.Output();
  if (std::regex_search(out, mt, std::regex("JOB:(\\d+):"))) ::kill(std::stoi(mt[1]), SIGKILL);
}

// State and session of a process from /proc, or false when it is gone.
bool ProcState(pid_t pid, char& state, pid_t& session) {
  // Through a stream insertion, which turns the read error of a process
  // reaped after the open (ESRCH) into an empty text; a streambuf iterator
  // would throw it.
  std::string text = ReadText("/proc/" + std::to_string(pid) + "/stat");
  size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  int ppid = 0, pgrp = 0, sid = 0;
  if (std::sscanf(text.c_str() + close + 1, " %c %d %d %d", &state, &ppid, &pgrp, &sid) != 4) return false;
  session = sid;
  return true;
}

// Whether the process of that session has ended (a zombie counts: only its
// parent's wait is missing).
bool Ended(pid_t pid, pid_t session) {
  char state = 0;
  pid_t sid = 0;
  return !ProcState(pid, state, sid) || state == 'Z' || state == 'X' || sid != session;
}

// Jobs that ignore the hang-up, in the shell's group or in one of their
// own, are gone once the terminal is deleted and once the manager shuts
// down.
TEST(Shell, NoJobOutlivesTheTerminal) {
  struct Case {
    const char* name;
    const char* line;
    bool shutdown;  // else deleted
  } cases[] = {
      {"both ignore the hang-up, deleted", "trap '' HUP; sleep 300 & echo JOB:$!:B$((1))", false},
      {"a job of its own group, deleted", "set -m; sh -c \"trap '' HUP; exec sleep 300\" & echo JOB:$!:B$((1))",
       false},
      {"both ignore the hang-up, shut down", "trap '' HUP; sleep 300 & echo JOB:$!:B$((1))", true},
      {"a job of its own group, shut down",
       "set -m; sh -c \"trap '' HUP; exec sleep 300\" & echo JOB:$!:B$((1))", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    term::Manager m;
    auto t = MustCreate(m);
    ASSERT_TRUE(t);
    Watch w(t);
    Type(*t, tc.line);
    ASSERT_TRUE(w.WaitFor(":B1")) << w.Output();
    std::smatch mt;
    std::string out = w.Output();
    ASSERT_TRUE(std::regex_search(out, mt, std::regex("JOB:(\\d+):")));
    pid_t job = std::stoi(mt[1]);
    char state = 0;
    pid_t session = 0;
    // The job may still be starting (a short-lived shell before the exec).
    for (int i = 0; i < 3000; ++i) {
      if (ProcState(job, state, session) && state != 'Z') break;
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(ProcState(job, state, session)) << "job " << job << " never ran";
    if (tc.shutdown) {
      m.Shutdown();
    } else {
      EXPECT_TRUE(m.Close(t->ID));
    }
    bool gone = false;
    for (int i = 0; i < 3000 && !gone; ++i) {  // the grace period, and then some
      gone = Ended(job, session);
      if (!gone) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(gone) << "job " << job << " outlived the terminal";
    if (!gone) ::kill(job, SIGKILL);
  }
}

// Jobs that leave the shell's session (setsid), and daemons that leave
// their parent too (a double fork), while ignoring the hang-up: gone once
// the terminal is deleted and once the manager shuts down.
TEST(Shell, JobsThatLeaveTheSessionDoNotOutliveTheTerminal) {
  const std::string setsidJob = R"(setsid sh -c 'trap "" HUP; echo JOB:$$:B$((1)); exec sleep 300' &)";
  const std::string daemon =
      R"(sh -c 'setsid sh -c "trap \"\" HUP; echo JOB:\$\$:B\$((1)); exec sleep 300" & exit 0' &)";
  // Without the terminal's mark in its environment, a job that left the
  // session and its parent has nothing left that a scan could know it by.
  const std::string unmarked =
      R"(env -u QUELT_TERMINAL sh -c 'setsid sh -c "trap \"\" HUP; echo JOB:\$\$:B\$((1)); exec sleep 300" & exit 0' &)";
  struct Case {
    const char* name;
    std::string line;
    bool shutdown;  // else deleted
  } cases[] = {
      {"setsid, deleted", setsidJob, false},
      {"setsid, shut down", setsidJob, true},
      {"double fork, deleted", daemon, false},
      {"double fork, shut down", daemon, true},
      {"unmarked double fork, deleted", unmarked, false},
      {"unmarked double fork, shut down", unmarked, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    term::Manager m;
    auto t = MustCreate(m);
    ASSERT_TRUE(t);
    Watch w(t);
    Type(*t, tc.line);
    ASSERT_TRUE(w.WaitFor(":B1")) << w.Output();
    std::smatch mt;
    std::string out = w.Output();
    ASSERT_TRUE(std::regex_search(out, mt, std::regex("JOB:(\\d+):B1")));
    pid_t job = std::stoi(mt[1]);
    char state = 0;
    pid_t session = 0;
    // Until the job runs sleep in a session of its own.
    bool apart = false;
    for (int i = 0; i < 3000 && !apart; ++i) {
      apart = ProcState(job, state, session) && state != 'Z' && session == job &&
              ReadText("/proc/" + std::to_string(job) + "/comm") == "sleep\n";
      if (!apart) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(apart) << "job " << job << " never left the session";
    if (tc.shutdown) {
      m.Shutdown();
    } else {
      EXPECT_TRUE(m.Close(t->ID));
    }
    bool gone = false;
    for (int i = 0; i < 3000 && !gone; ++i) {  // the grace period, and then some
      gone = !ProcState(job, state, session) || state == 'Z' || state == 'X' || session != job;
      if (!gone) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(gone) << "job " << job << " outlived the terminal";
    if (!gone) ::kill(job, SIGKILL);
  }
}

// Types a line whose output holds NAME:<pid>:MARKER and returns that pid;
// -1 when it never came.
pid_t TypedPid(Watch& w, term::Term& t, const std::string& line, const std::string& name,
               const std::string& marker) {
  if (!t.Write(line + "\n") || !w.WaitFor(":" + marker)) return -1;
  std::smatch mt;
  std::string out = w.Output();
  if (!std::regex_search(out, mt, std::regex(name + ":(\\d+):" + marker))) return -1;
  return std::stoi(mt[1]);
}

// The live (not zombie) processes of a session, by a scan of /proc.
std::vector<pid_t> SessionMembers(pid_t session) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    char state = 0;
    pid_t sid = 0;
    if (ProcState(pid, state, sid) && sid == session && state != 'Z' && state != 'X') out.push_back(pid);
  }
  return out;
}

// Processor time a process has used (user and system), in seconds; -1 when
// it is gone.
double CpuSeconds(pid_t pid) {
  std::string text = ReadText("/proc/" + std::to_string(pid) + "/stat");
  size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  unsigned long long utime = 0, stime = 0;
  if (std::sscanf(text.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
                  &utime, &stime) != 2)
    return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A deep tree that left the session and its parent, dropped the terminal's
// mark and ignores both the hang-up and SIGTERM: a chain of 700 processes,
// each the parent of the next. All of it goes soon after the terminal is
// deleted, and ending it costs the keeper little processor time.
TEST(Shell, ADeepTreeOfJobsGoesWithTheTerminal) {
  constexpr int kDepth = 700;
  TempDir tmp;
  const std::string script = tmp / "chain.sh";
  WriteText(script, R"(trap '' HUP TERM
echo JOB:$$:B$((1))
chain() {
  if [ "$1" -gt 1 ]; then chain $(($1 - 1)) & fi
  exec sleep 300
}
chain )" + std::to_string(kDepth) + "\n");
  term::Manager m;
  auto t = MustCreate(m);
  ASSERT_TRUE(t);
  Watch w(t);
  // The shell's parent is its keeper.
  pid_t keeper = TypedPid(w, *t, "echo KEEPER:$PPID:K$((1))", "KEEPER", "K1");
  ASSERT_GT(keeper, 0) << w.Output();
  EXPECT_EQ(ReadText("/proc/" + std::to_string(keeper) + "/comm"), "quelt-term\n");
  pid_t job = TypedPid(w, *t, "env -u QUELT_TERMINAL sh -c 'setsid sh " + script + " & exit 0' &", "JOB", "B1");
  ASSERT_GT(job, 0) << w.Output();
  auto sleepers = [&] {
    int n = 0;
    for (pid_t p : SessionMembers(job))
      if (ReadText("/proc/" + std::to_string(p) + "/comm") == "sleep\n") ++n;
    return n;
  };
  bool built = false;
  for (int i = 0; i < 3000 && !built; ++i) {
    built = sleepers() == kDepth;
    if (!built) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(built) << "the chain never grew to " << kDepth << ": " << sleepers();

  // What ending the tree costs the keeper, counted from the delete. Near
  // 0.1 s on a quiet machine, over a second on a loaded 2-core one (the
  // kernel's share of 700 kills and reaps grows with contention); a keeper
  // that re-walks the tree without end spends a hundred times that.
  const double before = CpuSeconds(keeper);
  ASSERT_GE(before, 0);
  EXPECT_TRUE(m.Close(t->ID));
  double cpu = before;
  size_t left = 0;
  for (int i = 0; i < 1500; ++i) {  // the grace period, and then some
    if (double c = CpuSeconds(keeper); c > cpu) cpu = c;
    left = SessionMembers(job).size();
    if (left == 0) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(left, 0u) << "processes of the chain outlived the terminal";
  EXPECT_LT(cpu - before, 5.0) << "the keeper's processor time after the delete, in seconds";
  for (int pass = 0; pass < 10; ++pass)
    for (pid_t p : SessionMembers(job)) ::kill(p, SIGKILL);
}

}  // namespace
}  // namespace quelt::testing
