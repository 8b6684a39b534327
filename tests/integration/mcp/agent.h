// Running `quelt mcp` the way an agent does: a child process with pipes on
// its standard streams, in a sealed environment (a private HOME and
// configuration directory, the file keyring) and from a private link of the
// binary, so that its global directory (.quelt beside the executable) is
// this test's own.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "base/process.h"
#include "config/store.h"
#include "secrets/keyring.h"
#include "support/support.h"

namespace quelt::mcpint {

using quelt::testing::ReadText;
using quelt::testing::TempDir;
using quelt::testing::WriteText;

class Sandbox {
 public:
  Sandbox() {
    env_ = {{"PATH", "/usr/bin:/bin"},
            {"HOME", t_ / "home"},
            {"XDG_CONFIG_HOME", t_ / "cfg"},
            {"QUELT_KEYRING", "file"}};
    WriteText(t_ / "home/.keep", "");
    WriteText(t_ / "app/.keep", "");
    std::string bin = t_ / "app/quelt";
    if (::link(QUELT_BIN, bin.c_str()) != 0) {
      std::filesystem::copy_file(QUELT_BIN, bin);
      std::filesystem::permissions(bin, std::filesystem::perms::owner_all);
    }
  }

  std::string operator/(const std::string& name) const { return t_ / name; }
  std::string Binary() const { return t_ / "app/quelt"; }
  std::string GlobalDir() const { return t_ / "app/.quelt"; }
  std::string SessionFile(pid_t pid) const {
    return GlobalDir() + "/mcp-sessions/" + std::to_string(pid) + ".json";
  }
  void SetEnv(const std::string& k, const std::string& v) { env_[k] = v; }
  void UnsetEnv(const std::string& k) { env_.erase(k); }

  // The store the child opens: same directory, same key file.
  std::shared_ptr<config::Store> Store() {
    auto s = config::NewStore(GlobalDir(), secrets::NewFileKeyring(t_ / "cfg/quelt/vault.key"));
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::shared_ptr<config::Store>(std::move(*s)) : nullptr;
  }

  base::SpawnOptions Options(const std::vector<std::string>& args) const {
    base::SpawnOptions o;
    o.program = Binary();
    o.args = args;
    o.clear_env = true;
    for (const auto& [k, v] : env_) o.env.push_back(k + "=" + v);
    o.dir = t_.path();
    return o;
  }

  // Runs to completion with the given standard input.
  base::RunResult Run(const std::vector<std::string>& args, const std::string& input = "") {
    auto r = base::Run(Options(args), input);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return r ? *r : base::RunResult{};
  }

 private:
  TempDir t_;
  std::map<std::string, std::string> env_;
};

// A running `quelt mcp` spoken to one line at a time.
class Agent {
 public:
  Agent(Sandbox& sb, const std::vector<std::string>& flags) {
    ::signal(SIGPIPE, SIG_IGN);  // a child that died must fail the test, not kill it
    auto o = sb.Options(flags);
    o.args.insert(o.args.begin(), "mcp");
    o.in = o.out = base::Stdio::Pipe;
    o.err = base::Stdio::Null;
    auto c = base::Spawn(o);
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    if (c) child_ = *c;
  }
  ~Agent() {
    if (child_.in_fd >= 0) ::close(child_.in_fd);
    if (child_.pid > 0 && !waited_) {
      ::kill(child_.pid, SIGKILL);
      base::Wait(child_.pid);
    }
    if (child_.out_fd >= 0) ::close(child_.out_fd);
  }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  pid_t pid() const { return child_.pid; }

  void Send(const std::string& line) {
    std::string data = line + "\n";
    for (size_t off = 0; off < data.size();) {
      ssize_t n = ::write(child_.in_fd, data.data() + off, data.size() - off);
      ASSERT_GT(n, 0);
      off += static_cast<size_t>(n);
    }
  }

  // The next reply line, or empty text when none comes in time. The wait is
  // generous: a sanitised build on a loaded machine takes long over a text
  // of hundreds of thousands of terms.
  std::string Recv(std::chrono::milliseconds wait = std::chrono::seconds(300)) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{child_.out_fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char tmp[65536];
      ssize_t n = ::read(child_.out_fd, tmp, sizeof tmp);
      if (n <= 0) return "";
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  // A request with an id and its parsed reply.
  boost::json::object Call(int id, const std::string& method, const boost::json::value& params) {
    boost::json::object req{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
    Send(boost::json::serialize(req));
    // Notifications and the late answers of earlier calls are passed over,
    // so one slow answer cannot shift every later one.
    for (;;) {
      std::string line = Recv();
      EXPECT_FALSE(line.empty()) << method;
      if (line.empty()) return {};
      auto reply = boost::json::parse(line).as_object();
      const auto* rid = reply.if_contains("id");
      if (rid && rid->is_int64() && rid->as_int64() == id) return reply;
    }
  }

  // A tool call: its text and whether it failed.
  std::pair<std::string, bool> Tool(const std::string& name, const boost::json::object& args) {
    auto r = Call(++next_, "tools/call", boost::json::object{{"name", name}, {"arguments", args}});
    if (!r.contains("result")) return {"(no result)", true};
    const auto& res = r.at("result").as_object();
    std::string text(res.at("content").as_array().at(0).at("text").as_string());
    return {text, res.contains("isError") && res.at("isError").as_bool()};
  }

  // Ends the input and waits for the exit status; what was left on the
  // output is in Rest().
  int CloseAndWait() {
    ::close(child_.in_fd);
    child_.in_fd = -1;
    char tmp[4096];
    ssize_t n;
    while ((n = ::read(child_.out_fd, tmp, sizeof tmp)) > 0) buf_.append(tmp, static_cast<size_t>(n));
    waited_ = true;
    return base::Wait(child_.pid);
  }
  const std::string& Rest() const { return buf_; }

  // The agent going away without a word: its end of the input or of the
  // output closed.
  void CloseInput() {
    ::close(child_.in_fd);
    child_.in_fd = -1;
  }
  void CloseOutput() {
    ::close(child_.out_fd);
    child_.out_fd = -1;
  }
  // Whether the child exited within about a minute and a half (generous:
  // the machine may be busy); *status gets its exit status.
  bool Exited(int* status) {
    for (int i = 0; i < 900; ++i) {
      int raw = 0;
      pid_t r = ::waitpid(child_.pid, &raw, WNOHANG);
      if (r == child_.pid) {
        waited_ = true;
        *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

 private:
  base::Child child_;
  std::string buf_;
  bool waited_ = false;
  int next_ = 100;
};

}  // namespace quelt::mcpint
