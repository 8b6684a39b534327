// A blocking HTTP/1.1 client on loopback for the benchmarks: one request at a
// time on one keep-alive connection, chunked bodies de-chunked (or, for
// streams, only counted).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace quelt::bench {

class HttpClient {
 public:
  explicit HttpClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("connect");
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    host_ = fmt::format("127.0.0.1:{}", port);
  }
  ~HttpClient() { close(fd_); }
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The status; the body in *body. With tail, a chunked body keeps only the
  // last chunk that holds tail (the stream's done record, say).
  int Do(const char* method, const std::string& path, const std::string& json, std::string* body,
         const char* tail = nullptr, const std::string& extraHeaders = "") {
    std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\n{}"
                                  "Content-Length: {}\r\n\r\n{}",
                                  method, path, host_, extraHeaders, json.size(), json);
    if (send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) Die("send");
    buf_.clear();
    size_t headEnd;
    while ((headEnd = buf_.find("\r\n\r\n")) == std::string::npos) Fill();
    int status = std::atoi(buf_.c_str() + 9);
    std::string head = buf_.substr(0, headEnd);
    head_ = head;
    buf_.erase(0, headEnd + 4);
    bool chunked = head.find("Transfer-Encoding: chunked") != std::string::npos;
    body->clear();
    if (!chunked) {
      size_t cl = head.find("Content-Length: ");
      size_t n = cl == std::string::npos ? 0 : std::strtoul(head.c_str() + cl + 16, nullptr, 10);
      while (buf_.size() < n) Fill();
      *body = buf_.substr(0, n);
      buf_.erase(0, n);
      return status;
    }
    for (;;) {
      size_t nl;
      while ((nl = buf_.find("\r\n")) == std::string::npos) Fill();
      size_t size = std::strtoul(buf_.c_str(), nullptr, 16);
      while (buf_.size() < nl + 2 + size + 2) Fill();
      if (size == 0) {
        buf_.erase(0, nl + 4);
        return status;
      }
      std::string_view chunk(buf_.data() + nl + 2, size);
      if (!tail)
        body->append(chunk);
      else if (chunk.find(tail) != std::string_view::npos)
        body->assign(chunk);
      buf_.erase(0, nl + 2 + size + 2);
    }
  }
  // Sends a request and leaves the answer unread: the caller reads with Drain.
  void Send(const std::string& method, const std::string& path, const std::string& extraHeaders) {
    std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n{}Content-Length: 0\r\n\r\n", method, path,
                                  host_, extraHeaders);
    if (send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) Die("send");
  }
  // Reads whatever arrives within ms milliseconds; false at the end of the stream.
  bool Drain(int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char tmp[1 << 14];
    ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
    return n != 0;
  }

  // The value of a header of the last response ("" when it had none).
  std::string Header(const std::string& name) const {
    size_t at = head_.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 4;
    return head_.substr(at, head_.find("\r\n", at) - at);
  }

  [[noreturn]] static void Die(const std::string& what) {
    std::fprintf(stderr, "bench http client: %s\n", what.c_str());
    std::exit(1);
  }

 private:
  void Fill() {
    char tmp[1 << 16];
    ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) Die("recv");
    buf_.append(tmp, static_cast<size_t>(n));
  }
  int fd_;
  std::string host_;
  std::string buf_;
  std::string head_;
};

}  // namespace quelt::bench
