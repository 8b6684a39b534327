// Where a build's or a check's time went, step by step: the wall time of
// each step and the CPU time the calling thread spent in it. For a step
// that is one query the difference is the server's time and the wire's;
// for a file write with its sync, the disk's.
#pragma once

#include <time.h>

#include <chrono>
#include <string>
#include <vector>

namespace quelt::schemasnap {

struct Step {
  std::string Name;
  double WallMS = 0;
  double CpuMS = 0;  // of the calling thread
};

// Laps: each Lap names the step that ran since the previous one (or since
// the clock was made).
class StepClock {
 public:
  StepClock() : wall_(std::chrono::steady_clock::now()), cpu_(ThreadCpuMS()) {}
  void Lap(const char* name) {
    auto wall = std::chrono::steady_clock::now();
    double cpu = ThreadCpuMS();
    steps_.push_back({name, std::chrono::duration<double, std::milli>(wall - wall_).count(), cpu - cpu_});
    wall_ = wall;
    cpu_ = cpu;
  }
  const std::vector<Step>& Steps() const { return steps_; }
  std::vector<Step> Take() { return std::move(steps_); }

 private:
  static double ThreadCpuMS() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
  }
  std::chrono::steady_clock::time_point wall_;
  double cpu_;
  std::vector<Step> steps_;
};

}  // namespace quelt::schemasnap
