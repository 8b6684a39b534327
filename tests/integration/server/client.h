// A small raw-socket HTTP/1.1 client for the server tests: it sends exactly
// the bytes a test asks for (any Host or Origin value, absolute-form
// targets, partial headers) to 127.0.0.1 and reads answers, chunked streams
// included, line by line when needed.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quelt::testing {

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  // First value of a header (name in any case), or empty text.
  std::string Header(const std::string& name) const;
  bool Has(const std::string& name) const;
};

// How long a reply may take by default: generous, since a sanitised build on
// a loaded machine answers a large request slowly; a test that expects no
// answer passes its own, shorter wait.
inline constexpr int kReplyWaitMs = 180000;

class HttpConn {
 public:
  explicit HttpConn(int port);
  ~HttpConn();
  HttpConn(const HttpConn&) = delete;
  HttpConn& operator=(const HttpConn&) = delete;

  bool ok() const { return fd_ >= 0; }
  void Send(const std::string& raw);
  // Ends the sending side only (as nc -N does): the answer can still come.
  void ShutdownWrite();
  // One whole answer; head: the answer to a HEAD request (no body).
  HttpResponse Read(bool head = false, int timeoutMs = kReplyWaitMs);
  // The status line and headers only (for streams).
  HttpResponse ReadHead(int timeoutMs = kReplyWaitMs);
  // The next line of the body after ReadHead (without its newline);
  // nullopt at the end of the body or on time-out (*timedOut tells which).
  std::optional<std::string> ReadLine(int timeoutMs = kReplyWaitMs, bool* timedOut = nullptr);
  // Whether the server closes the connection within the time.
  bool WaitClosed(int timeoutMs);
  // The raw bytes the server sends, interim answers included: up to and
  // including the first `until`, or (without one) until the server closes;
  // whatever came when the time is up.
  std::string ReadRaw(int timeoutMs = kReplyWaitMs, const std::string& until = "");

 private:
  bool Fill(int timeoutMs);  // reads more bytes into buf_; false on EOF/time-out
  bool NextBodyBytes(int timeoutMs);
  int fd_ = -1;
  std::string buf_;   // raw bytes not yet consumed
  std::string body_;  // decoded body bytes not yet returned by ReadLine
  bool chunked_ = false;
  long long remaining_ = -1;  // content-length left, or -1
  bool bodyDone_ = false;
  bool eof_ = false;
};

// The text of a request: method, target, Host (omitted when host is
// "<none>"), extra header lines, body with Content-Length.
std::string RequestText(const std::string& method, const std::string& target, const std::string& host,
                        const std::vector<std::string>& headers = {}, const std::string& body = "");

// One request on a fresh connection to 127.0.0.1:port with Host
// 127.0.0.1:port unless another is given.
HttpResponse Fetch(int port, const std::string& method, const std::string& target, const std::string& body = "",
                   const std::vector<std::string>& headers = {}, std::string host = "");

}  // namespace quelt::testing
