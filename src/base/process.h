// Starting child processes: PATH lookup, an environment merged over ours,
// pipes or /dev/null for the standard streams, an empty signal mask and
// default signal dispositions in the child.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace quelt::base {

// Full path of a program: a name with a '/' is taken as it is (when it is an
// executable file); otherwise each PATH entry is tried. Empty when not found.
std::string LookPath(const std::string& name);

// Initialises attr for a child that starts with an empty signal mask and
// every signal at its default disposition: the server ignores SIGPIPE and
// may block signals for its own handling, and both would survive exec. The
// extra flags are added (POSIX_SPAWN_SETSID). The caller destroys attr.
void InitSpawnAttr(posix_spawnattr_t& attr, short extraFlags = 0);

enum class Stdio { Null, Inherit, Pipe };

struct SpawnOptions {
  std::string program;             // looked up on PATH unless it holds a '/'
  std::vector<std::string> args;   // arguments after argv[0]
  // Entries "NAME=value" set over the inherited environment (a later entry
  // replaces an earlier one of the same name); see also clear_env.
  std::vector<std::string> env;
  bool clear_env = false;          // start from an empty environment
  std::vector<std::string> unset;  // names removed from the inherited environment
  std::string dir;                 // working directory; empty keeps ours
  Stdio in = Stdio::Null, out = Stdio::Null, err = Stdio::Null;
  bool new_session = false;        // setsid() in the child
};

struct Child {
  pid_t pid = -1;
  int in_fd = -1, out_fd = -1, err_fd = -1;  // our ends of the pipes asked for
};

// Builds the child's environment: ours (unless clear_env) without `unset`,
// then `env` entries replacing same-named ones.
std::vector<std::string> MergeEnv(const SpawnOptions& o);

Result<Child> Spawn(const SpawnOptions& o);

// Waits for a child and returns its exit status (128+signal when killed).
int Wait(pid_t pid);

// Starts a child that is not waited for by the caller; a thread of its own
// reaps it. Standard streams go to /dev/null unless set otherwise.
Status SpawnDetached(const SpawnOptions& o);

struct RunResult {
  int status = -1;
  std::string out, err;
};
// Runs a child to completion, feeding it `input` on standard input and
// collecting both output streams.
Result<RunResult> Run(SpawnOptions o, const std::string& input = "");

}  // namespace quelt::base
