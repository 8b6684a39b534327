// A quelt that runs while the test looks at it: its standard input stays
// open (so with -watch-stdin it serves until Stop), and what it writes is
// collected as it comes.
#pragma once

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "run.h"

namespace quelt::clitest {

class Live {
 public:
  explicit Live(base::SpawnOptions o) {
    o.in = base::Stdio::Pipe;
    o.out = base::Stdio::Pipe;
    o.err = base::Stdio::Pipe;
    auto c = base::Spawn(o);
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    if (!c) return;
    child_ = *c;
    reader_ = std::thread([this] { Read(); });
  }
  ~Live() {
    if (child_.pid > 0 && !waited_) {
      ::kill(child_.pid, SIGKILL);
      Stop();
    }
    if (reader_.joinable()) reader_.join();
  }

  pid_t Pid() const { return child_.pid; }
  std::string Out() { std::lock_guard lk(mu_); return out_; }
  std::string Err() { std::lock_guard lk(mu_); return err_; }

  // Waits (generously: up to a minute, in small steps) until standard
  // output or error holds text; false when it never does or the process
  // ended without it.
  bool WaitFor(const std::string& text, bool inErr = false) {
    for (int i = 0; i < 1200; ++i) {
      {
        std::lock_guard lk(mu_);
        if ((inErr ? err_ : out_).find(text) != std::string::npos) return true;
        if (eof_ == 2) return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // The port of the ready line, or 0.
  int Port() {
    std::string o = Out();
    size_t at = o.find("ready on http://127.0.0.1:");
    return at == std::string::npos ? 0 : std::atoi(o.c_str() + at + 26);
  }
  // Ends standard input and waits for the exit status.
  int Stop() {
    if (child_.in_fd >= 0) ::close(child_.in_fd);
    child_.in_fd = -1;
    waited_ = true;
    int status = base::Wait(child_.pid);
    if (reader_.joinable()) reader_.join();
    return status;
  }

 private:
  void Read() {
    int fds[2] = {child_.out_fd, child_.err_fd};
    while (fds[0] >= 0 || fds[1] >= 0) {
      pollfd p[2];
      int n = 0;
      for (int fd : fds)
        if (fd >= 0) p[n++] = {fd, POLLIN, 0};
      ::poll(p, n, -1);
      for (int k = 0; k < n; ++k) {
        if (!p[k].revents) continue;
        char buf[4096];
        ssize_t got = ::read(p[k].fd, buf, sizeof buf);
        bool isOut = p[k].fd == fds[0];
        std::lock_guard lk(mu_);
        if (got > 0) {
          (isOut ? out_ : err_).append(buf, static_cast<size_t>(got));
        } else {
          ::close(p[k].fd);
          (isOut ? fds[0] : fds[1]) = -1;
          ++eof_;
        }
      }
    }
  }

  base::Child child_;
  std::thread reader_;
  std::mutex mu_;  // guards out_, err_, eof_
  std::string out_, err_;
  int eof_ = 0;
  bool waited_ = false;
};

// What curl gets from the app at port: the status line's code and the body.
inline std::pair<int, std::string> Curl(int port, const std::string& method, const std::string& path,
                                        const std::vector<std::string>& headers = {}) {
  base::SpawnOptions o;
  o.program = "curl";
  o.args = {"-s", "-o", "-", "-w", "\n%{http_code}", "-X", method};
  for (const auto& h : headers) {
    o.args.push_back("-H");
    o.args.push_back(h);
  }
  o.args.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  o.out = base::Stdio::Pipe;
  auto r = base::Run(o);
  if (!r) return {0, r.error().Message()};
  size_t nl = r->out.rfind('\n');
  if (nl == std::string::npos) return {0, r->out};
  return {std::atoi(r->out.c_str() + nl + 1), r->out.substr(0, nl)};
}

}  // namespace quelt::clitest
