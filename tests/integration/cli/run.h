// Running the built quelt binary in a sealed environment: a private HOME
// and configuration directory, the file keyring, and a bin directory at the
// front of PATH for fake helper programs.
#pragma once

#include <gtest/gtest.h>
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
