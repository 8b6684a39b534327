/*
 * Judges a request's framing from its headers, empties a socket that is about to close, and writes
 * masked lines to standard error; the three functions share no state and need no order of calls.
 */
#include "server/http/http_conn.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>

#include "base/fatal.h"

namespace quelt::server {

using Clock = std::chrono::steady_clock;

void LogUnexpected(std::string_view what) {
  std::string line = "quelt: " + base::RedactSecrets(what) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

bool TransferEncodingOK(const Headers& h) {
  // Transfer codings are named without regard to case, with optional
  // white space around the value.
  int count = 0;
  bool chunked = false;
  for (const auto& f : h.All()) {
    if (!EqualFold(f.name, "Transfer-Encoding")) continue;
    ++count;
    std::string_view v = f.value;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    // Holds the verdict on the last field only, which is enough because the return accepts one
    // field at most. The whole value is compared, so "gzip, chunked" fails.
    chunked = EqualFold(v, "chunked");
  }
  return count == 0 || (count == 1 && chunked);
}

void DrainBeforeClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  constexpr size_t kMaxDiscard = 4u << 20;
  constexpr int64_t kQuietMs = 250;
  auto deadline = Clock::now() + std::chrono::seconds(2);
  size_t discarded = 0;
  char tmp[16384];
  while (discarded < kMaxDiscard) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // Waits for the shorter of the quiet limit and the time left: with 100 ms to go it polls for
    // 100, not 250.
    int r = poll(&p, 1, static_cast<int>(std::min(left, kQuietMs)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    discarded += static_cast<size_t>(n);
  }
}

}  // namespace quelt::server
