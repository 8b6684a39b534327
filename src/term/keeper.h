// The keeper: a small process of ours that starts a terminal's shell as its
// child and stays its parent for as long as anything the shell started
// lives. It is a child subreaper, so whatever leaves the shell's session,
// drops the terminal's mark from its environment or loses its parent is
// handed to the keeper, not to init: every process the terminal started
// stays in the keeper's tree, and the keeper ends that whole tree when the
// terminal ends or when the server goes away (its socket to the server
// closes, also when the server is killed).
//
// Internal to the terminal package: the shell's Process talks to it.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace quelt::term::keeper {

// What the keeper sends over its socket, in this order: kStarted (a = the
// shell's process id) or kFailed (a = the stage, b = errno) once, then
// kExited (a = the exit status, or -1 for a signal) when the shell is
// reaped.
struct Record {
  int32_t kind = 0;
  int32_t a = 0;
  int32_t b = 0;
};
inline constexpr int32_t kStarted = 1;
inline constexpr int32_t kFailed = 2;
inline constexpr int32_t kExited = 3;

// Where a start failed.
inline constexpr int32_t kStageFork = 1;
inline constexpr int32_t kStageChdir = 2;
inline constexpr int32_t kStageOpen = 3;
inline constexpr int32_t kStageExec = 4;

// What the server sends: one byte each. A signal number signals the
// shell's process group while the shell has not been reaped; kEnd (and the
// socket's end) hangs up every process of the tree and, grace later, kills
// what is left.
inline constexpr unsigned char kEnd = 0;

// Everything the shell's start needs, prepared before the fork: the code
// that runs in the forked processes allocates nothing.
struct Spec {
  const char* path = nullptr;        // the program to run
  char* const* argv = nullptr;       // argv[0] is the name the caller gave
  char* const* envp = nullptr;
  const char* dir = nullptr;         // working directory; nullptr: ours
  const char* slave = nullptr;       // "/dev/pts/N"
  int graceMs = 3000;                // between the hang-up and SIGKILL
};

struct Kept {
  int sock = -1;   // the server's end of the keeper's socket
  pid_t pid = -1;  // the shell
};

// Starts the keeper and, through it, the shell. On failure: the stage and
// errno of what failed, and nothing stays open or running.
struct StartFailure {
  int32_t stage = 0;
  int err = 0;
};
bool Start(const Spec& spec, Kept& out, StartFailure& failure);

}  // namespace quelt::term::keeper
