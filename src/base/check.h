// Invariants that the code relies on and that, broken, would corrupt state
// (a descriptor closed twice, a copy past a buffer): QUELT_CHECK stops the
// process with the failed condition and its place rather than go on. It is
// on in every build; keep it to cheap conditions.
#pragma once

namespace quelt::base {

// Writes "quelt: internal error: <cond> at <file>:<line>" to standard error
// and aborts.
[[noreturn]] void CheckFailed(const char* cond, const char* file, int line);

}  // namespace quelt::base

#define QUELT_CHECK(cond) \
  ((cond) ? static_cast<void>(0) : ::quelt::base::CheckFailed(#cond, __FILE__, __LINE__))
