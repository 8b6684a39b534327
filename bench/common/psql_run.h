// One run of psql as the benchmarks' peer: `psql -X [-q] -A -t -c SQL` on
// the bench's connection, its output thrown away, timed from fork to exit
// with the child's own processor time and peak memory.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "config/connection.h"

namespace quelt::bench {

struct PsqlRunResult {
  double ms = 0;     // wall time
  double cpuMs = 0;  // psql's user and system time
  long peakKb = 0;   // psql's peak RSS
  int status = 0;    // as wait4 gave it
  bool ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// quiet adds -q (a \copy then prints no "COPY n").
inline PsqlRunResult RunPsql(const config::Connection& c, const std::string& sql, bool quiet = false) {
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    std::string port = std::to_string(c.Port);
    if (quiet)
      execlp("psql", "psql", "-X", "-q", "-A", "-t", "-h", c.Host.c_str(), "-p", port.c_str(), "-U", c.User.c_str(),
             "-d", c.Database.c_str(), "-c", sql.c_str(), (char*)nullptr);
    else
      execlp("psql", "psql", "-X", "-A", "-t", "-h", c.Host.c_str(), "-p", port.c_str(), "-U", c.User.c_str(), "-d",
             c.Database.c_str(), "-c", sql.c_str(), (char*)nullptr);
    _exit(127);
  }
  PsqlRunResult r;
  rusage ru{};
  wait4(pid, &r.status, 0, &ru);
  r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  r.cpuMs = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
  r.peakKb = ru.ru_maxrss;
  return r;
}

}  // namespace quelt::bench
