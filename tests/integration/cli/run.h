// Running the built quelt binary in a sealed environment: a private HOME
// and configuration directory, the file keyring, and a bin directory at the
// front of PATH for fake helper programs.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "support/support.h"

namespace quelt::clitest {

using quelt::testing::ReadText;
using quelt::testing::TempDir;
using quelt::testing::WriteText;

// A hard link when the file system allows it (cheap), else a copy.
inline void LinkOrCopy(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) == 0) return;
  std::error_code ec;
  std::filesystem::copy_file(from, to, ec);
  ASSERT_FALSE(ec) << ec.message();
  std::filesystem::permissions(to, std::filesystem::perms::owner_all, ec);
}

struct Output {
  int status = -1;
  std::string out, err;
};

// Runs quelt until it prints its ready line, then interrupts it (unless it
// watches its empty standard input) and collects what it wrote up to its exit. A run that never gets ready ends by itself
// (fatal) or is killed after 60 s.
inline Output ServeUntilReady(base::SpawnOptions o) {
  o.in = base::Stdio::Null;
  o.out = base::Stdio::Pipe;
  o.err = base::Stdio::Pipe;
  auto c = base::Spawn(o);
  EXPECT_TRUE(c) << (c ? "" : c.error().Message());
  if (!c) return {};
  Output r;
  // With -watch-stdin the empty standard input ends the run by itself, and a
  // signal during that shutdown would (rightly) kill it at once.
  bool signalled = false;
  for (const auto& a : o.args) signalled = signalled || a == "-watch-stdin" || a == "--watch-stdin";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int fds[2] = {c->out_fd, c->err_fd};
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd p[2];
    int n = 0;
    for (int fd : fds)
      if (fd >= 0) p[n++] = {fd, POLLIN, 0};
    ::poll(p, n, 200);
    for (int k = 0; k < n; ++k) {
      if (!p[k].revents) continue;
      char buf[4096];
      ssize_t got = ::read(p[k].fd, buf, sizeof buf);
      bool isOut = p[k].fd == fds[0];
      if (got > 0) {
        (isOut ? r.out : r.err).append(buf, static_cast<size_t>(got));
      } else {
        ::close(p[k].fd);
        (isOut ? fds[0] : fds[1]) = -1;
      }
    }
    if (!signalled && r.out.find(" ready on ") != std::string::npos &&
        r.out.find('\n', r.out.find(" ready on ")) != std::string::npos) {
      ::kill(c->pid, SIGINT);
      signalled = true;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(c->pid, SIGKILL);
      deadline = std::chrono::steady_clock::time_point::max();
    }
  }
  r.status = base::Wait(c->pid);
  return r;
}

// The shape of a run that served and was interrupted.
inline void ExpectServedAndShutDown(const Output& r) {
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Quelt " QUELT_VERSION " ready on http://127.0.0.1:", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\n\nshutting down\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Opening the Quelt app in"), std::string::npos) << "no hand-off line";
}

class Sandbox {
 public:
  Sandbox() {
    env_ = {
        {"PATH", t_ / "bin:/usr/bin:/bin"}, {"HOME", t_ / "home"}, {"XDG_CONFIG_HOME", t_ / "cfg"},
        {"QUELT_KEYRING", "file"},          {"DISPLAY", ":99"},
    };
    WriteText(t_ / "home/.keep", "");
    WriteText(t_ / "bin/.keep", "");
  }

  const TempDir& dir() const { return t_; }
  std::string operator/(const std::string& name) const { return t_ / name; }
  void SetEnv(const std::string& k, const std::string& v) { env_[k] = v; }
  void UnsetEnv(const std::string& k) { env_.erase(k); }

  // The binary as it is built, or a private link to it: start-up puts the
  // global directory beside the executable, so runs that get that far use
  // their own copy.
  std::string Binary(bool privateCopy) {
    if (!privateCopy) return QUELT_BIN;
    std::string p = t_ / "app/quelt";
    if (::access(p.c_str(), X_OK) != 0) {
      WriteText(t_ / "app/.keep", "");
      LinkOrCopy(QUELT_BIN, p);
    }
    return p;
  }

  // Runs a quelt that serves (on a free port) until it is ready, then
  // interrupts it.
  Output Serve(std::vector<std::string> args, const std::string& cwd = "") {
    base::SpawnOptions o;
    o.program = Binary(true);
    args.insert(args.begin(), {"-port", "0"});
    o.args = args;
    o.clear_env = true;
    for (const auto& [k, v] : env_) o.env.push_back(k + "=" + v);
    o.dir = cwd.empty() ? t_.path() : cwd;
    return ServeUntilReady(o);
  }

  // The spawn of a run in this sandbox (a private copy of the binary), for
  // a test that drives the process itself.
  base::SpawnOptions Prepare(const std::vector<std::string>& args) {
    base::SpawnOptions o;
    o.program = Binary(true);
    o.args = args;
    o.clear_env = true;
    for (const auto& [k, v] : env_) o.env.push_back(k + "=" + v);
    o.dir = t_.path();
    return o;
  }

  Output Run(const std::vector<std::string>& args, bool privateCopy = false,
             const std::string& cwd = "") {
    base::SpawnOptions o;
    o.program = Binary(privateCopy);
    o.args = args;
    o.clear_env = true;
    for (const auto& [k, v] : env_) o.env.push_back(k + "=" + v);
    o.dir = cwd.empty() ? t_.path() : cwd;
    auto r = base::Run(o);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    if (!r) return {};
    return {r->status, r->out, r->err};
  }

  // A fake program on PATH that records its arguments and environment
  // (each to a file, published by a rename so a reader never sees half).
  void FakeProgram(const std::string& name) {
    std::string rec = t_ / ("rec-" + name);
    WriteText(t_ / ("bin/" + name),
              "#!/bin/sh\n"
              "printf '%s\\n' \"$@\" > '" +
                  rec +
                  ".args.tmp'\n"
                  "env > '" +
                  rec +
                  ".env.tmp'\n"
                  "mv '" +
                  rec + ".args.tmp' '" + rec +
                  ".args'\n"
                  "mv '" +
                  rec + ".env.tmp' '" + rec + ".env'\n",
              0755);
  }

  // Waits a while for the fake program's records; false when it never ran.
  bool Ran(const std::string& name, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    std::string f = t_ / ("rec-" + name + ".env");
    while (::access(f.c_str(), F_OK) != 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  std::map<std::string, std::string> RecordedEnv(const std::string& name) {
    std::map<std::string, std::string> out;
    std::string text = ReadText(t_ / ("rec-" + name + ".env"));
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      if (nl == std::string::npos) nl = text.size();
      std::string line = text.substr(pos, nl - pos);
      if (auto eq = line.find('='); eq != std::string::npos)
        out[line.substr(0, eq)] = line.substr(eq + 1);
      pos = nl + 1;
    }
    return out;
  }
  std::string RecordedArgs(const std::string& name) {
    return ReadText(t_ / ("rec-" + name + ".args"));
  }

 private:
  TempDir t_;
  std::map<std::string, std::string> env_;
};

}  // namespace quelt::clitest
