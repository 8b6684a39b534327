/*
 * Blocking HTTP/1.1 client code over one loopback socket, with poll giving each read its time
 * limit. Fill appends received bytes to buf_; ReadHead cuts the header block off it and sets how
 * the body is framed; NextBodyBytes then moves decoded bytes to body_, from which Read and
 * ReadLine take them. ReadHead must therefore come before ReadLine, and a body must be used up
 * before the next ReadHead, or its rest would be parsed as a header block. ReadRaw skips the
 * decoding and takes from buf_ directly.
 */
#include "client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

namespace quelt::testing {

namespace {

std::string Lower(std::string s) {
  // tolower is undefined for negative values, which a plain char above 127 can be, hence the cast.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

using Clock = std::chrono::steady_clock;

// Milliseconds until the deadline, never below 0: poll takes a negative time-out as "wait
// forever". With 0 it still reports bytes that are already there.
int Left(Clock::time_point deadline) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return ms < 0 ? 0 : static_cast<int>(ms);
}

}  // namespace

std::string HttpResponse::Header(const std::string& name) const {
  std::string n = Lower(name);
  // ReadHead stores names in lower case, so only the name asked for is lowered here.
  for (const auto& [k, v] : headers)
    if (k == n) return v;
  return {};
}

bool HttpResponse::Has(const std::string& name) const {
  std::string n = Lower(name);
  for (const auto& [k, v] : headers)
    if (k == n) return true;
  return false;
}

HttpConn::HttpConn(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    // Makes ok() false and keeps the destructor from closing the descriptor a second time.
    fd_ = -1;
    return;
  }
  // Without this a small second write could be held back until the first is acknowledged.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

HttpConn::~HttpConn() {
  if (fd_ >= 0) ::close(fd_);
}

void HttpConn::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void HttpConn::Send(const std::string& raw) {
  size_t off = 0;
  while (off < raw.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
    // the test process.
    ssize_t n = ::send(fd_, raw.data() + off, raw.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    off += static_cast<size_t>(n);
  }
}

bool HttpConn::Fill(int timeoutMs) {
  if (eof_) return false;
  pollfd p{fd_, POLLIN, 0};
  int r;
  do r = ::poll(&p, 1, timeoutMs);
  while (r < 0 && errno == EINTR);
  if (r <= 0) return false;
  char tmp[65536];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  // A receive error, such as a reset, counts as the end of the stream too. eof_ stays set, so
  // later calls return at once.
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

HttpResponse HttpConn::ReadHead(int timeoutMs) {
  HttpResponse res;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    size_t end = buf_.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = buf_.substr(0, end);
      buf_.erase(0, end + 4);
      size_t nl = head.find("\r\n");
      std::string statusLine = head.substr(0, nl);
      // In "HTTP/1.1 200 OK" the code starts at index 9 and ends at 12, the shortest line
      // accepted; a shorter one leaves status 0.
      if (statusLine.size() >= 12) res.status = std::atoi(statusLine.c_str() + 9);
      size_t pos = nl == std::string::npos ? head.size() : nl + 2;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
          std::string v = line.substr(colon + 1);
          while (!v.empty() && v.front() == ' ') v.erase(0, 1);
          res.headers.emplace_back(Lower(line.substr(0, colon)), v);
        }
        pos = e + 2;
      }
      if (res.status == 100) {  // an interim answer: the real one follows
        res = HttpResponse();
        continue;
      }
      // Framing for NextBodyBytes: chunked wins over a length, and -1 without a length means the
      // body runs until the server closes.
      chunked_ = Lower(res.Header("transfer-encoding")).find("chunked") != std::string::npos;
      remaining_ = res.Has("content-length") ? std::atoll(res.Header("content-length").c_str()) : -1;
      bodyDone_ = false;
      body_.clear();
      return res;
    }
    // On time-out or close status is still 0, and a partial header block stays in buf_.
    if (!Fill(Left(deadline))) return res;
  }
}

// Moves decoded body bytes from buf_ to body_; false when none could be had.
bool HttpConn::NextBodyBytes(int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (bodyDone_) return false;
    if (chunked_) {
      size_t nl = buf_.find("\r\n");
      if (nl != std::string::npos) {
        // The size is hexadecimal, and strtoul stops at the line end. For "5\r\nhello\r\n" nl is 1
        // and size 5, so the chunk is taken once 1+2+5+2 = 10 bytes are there: 5 from offset 3 go
        // to body_, all 10 leave buf_.
        size_t size = std::strtoul(buf_.c_str(), nullptr, 16);
        if (size == 0) {
          if (buf_.size() >= nl + 4) {  // "0\r\n\r\n"
            buf_.erase(0, nl + 4);
            bodyDone_ = true;
            return false;
          }
        } else if (buf_.size() >= nl + 2 + size + 2) {
          body_.append(buf_, nl + 2, size);
          buf_.erase(0, nl + 2 + size + 2);
          return true;
        }
      }
    } else if (remaining_ >= 0) {
      if (remaining_ == 0) {
        bodyDone_ = true;
        return false;
      }
      if (!buf_.empty()) {
        // Bytes beyond the stated length belong to the next answer on this connection and stay in
        // buf_.
        size_t n = std::min<size_t>(buf_.size(), static_cast<size_t>(remaining_));
        body_.append(buf_, 0, n);
        buf_.erase(0, n);
        remaining_ -= static_cast<long long>(n);
        return true;
      }
    } else if (!buf_.empty()) {
      body_ += buf_;
      buf_.clear();
      return true;
    }
    if (!Fill(Left(deadline))) {
      // With neither chunks nor a length, the close is the regular end of the body, so ReadLine
      // doesn't report a time-out.
      if (eof_ && !chunked_ && remaining_ < 0) bodyDone_ = true;
      return false;
    }
  }
}

std::optional<std::string> HttpConn::ReadLine(int timeoutMs, bool* timedOut) {
  if (timedOut) *timedOut = false;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    size_t nl = body_.find('\n');
    if (nl != std::string::npos) {
      std::string line = body_.substr(0, nl);
      body_.erase(0, nl + 1);
      return line;
    }
    if (!NextBodyBytes(Left(deadline))) {
      if (timedOut) *timedOut = !bodyDone_;
      return std::nullopt;
    }
  }
}

std::string HttpConn::ReadRaw(int timeoutMs, const std::string& until) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (!until.empty()) {
      size_t at = buf_.find(until);
      if (at != std::string::npos) {
        std::string out = buf_.substr(0, at + until.size());
        buf_.erase(0, at + until.size());
        return out;
      }
    }
    if (!Fill(Left(deadline))) break;
  }
  // A moved-from string has an unspecified value, hence the clear after it.
  std::string out = std::move(buf_);
  buf_.clear();
  return out;
}

HttpResponse HttpConn::Read(bool head, int timeoutMs) {
  HttpResponse res = ReadHead(timeoutMs);
  // These answers carry no body. A HEAD answer may still state a length, and waiting for those
  // bytes would last until the time-out.
  if (res.status == 0 || head || res.status == 204 || res.status == 304) return res;
  // Each step gets the full timeoutMs again, so a body that keeps arriving may take longer in
  // total.
  while (NextBodyBytes(timeoutMs)) {
  }
  res.body = std::move(body_);
  body_.clear();
  return res;
}

bool HttpConn::WaitClosed(int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!eof_) {
    if (Left(deadline) == 0) return false;
    // Bytes that arrive while waiting are kept in buf_ for a later read.
    Fill(Left(deadline));
  }
  return true;
}

std::string RequestText(const std::string& method, const std::string& target, const std::string& host,
                        const std::vector<std::string>& headers, const std::string& body) {
  std::string s = fmt::format("{} {} HTTP/1.1\r\n", method, target);
  if (host != "<none>") s += fmt::format("Host: {}\r\n", host);
  for (const auto& h : headers) s += h + "\r\n";
  // A POST states its length even when that is 0.
  if (!body.empty() || method == "POST") s += fmt::format("Content-Length: {}\r\n", body.size());
  s += "\r\n";
  s += body;
  return s;
}

HttpResponse Fetch(int port, const std::string& method, const std::string& target, const std::string& body,
                   const std::vector<std::string>& headers, std::string host) {
  if (host.empty()) host = fmt::format("127.0.0.1:{}", port);
  HttpConn c(port);
  // A failed connection shows as status 0.
  if (!c.ok()) return {};
  c.Send(RequestText(method, target, host, headers, body));
  return c.Read(method == "HEAD");
}

}  // namespace quelt::testing
