// A stand-in for the Anthropic Messages API on a free loopback port: it
// records every request it receives (method, path, headers, body) and
// answers each with what the test's responder returns, optionally after a
// delay (for cancellation and time-out tests). One connection at a time is
// read; each is answered and closed.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quelt::testing {

class FakeAnthropic {
 public:
  struct Request {
    std::string method, path, body;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string Header(const std::string& name) const;
  };
  struct Reply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::chrono::milliseconds delay{0};
  };
  using Responder = std::function<Reply(const Request&)>;

  // Answers every request with a message holding one text block "ok" until
  // the responder is set.
  FakeAnthropic();
  ~FakeAnthropic();
  FakeAnthropic(const FakeAnthropic&) = delete;
  FakeAnthropic& operator=(const FakeAnthropic&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string baseURL() const;

  void SetResponder(Responder r);
  // Answers every request with a message of these text blocks.
  void ReplyText(std::vector<std::string> blocks);

  std::vector<Request> Requests() const;
  size_t Count() const;

  // A 200 message body with the given content blocks (JSON texts).
  static std::string MessageBody(const std::vector<std::string>& contentBlocks);
  static std::string TextBlock(const std::string& text);
  // An error body as the API sends it.
  static std::string ErrorBody(const std::string& type, const std::string& message);

 private:
  void Loop();
  void Serve(int fd);

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;  // requests_ and responder_
  std::vector<Request> requests_;
  Responder responder_;
  std::thread thread_;
};

}  // namespace quelt::testing
