/*
 * Runs a small HTTP/1.1 server on one background thread. Loop polls the listening socket and hands
 * each accepted connection to Serve, which reads one request, records it, asks the current
 * responder for a reply and writes it back. Test threads share the request list and the responder
 * with that thread under mu_, and stop_ is an atomic flag checked between bounded waits. The JSON
 * builders touch no server state, so a responder can call them freely.
 */
#include "support/fake_anthropic.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include <boost/json.hpp>

namespace quelt::testing {

namespace {

std::string Lower(std::string s) {
  // tolower is undefined for negative values, hence the unsigned char parameter.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Reads more bytes into buf, waiting at most ms; false on EOF, error or
// time-out.
bool ReadMore(int fd, std::string& buf, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return false;
  char tmp[65536];
  ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf.append(tmp, static_cast<size_t>(n));
  return true;
}

void SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // could end the test process. send may take only part of the data, so off moves on by what it
    // took.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

std::string FakeAnthropic::Request::Header(const std::string& name) const {
  auto it = headers.find(Lower(name));
  return it == headers.end() ? "" : it->second;
}

FakeAnthropic::FakeAnthropic() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("fake anthropic: socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one.
  a.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 16) != 0)
    throw std::runtime_error("fake anthropic: bind");
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Set before the thread starts, so the first request already finds a responder.
  ReplyText({"ok"});
  thread_ = std::thread([this] { Loop(); });
}

FakeAnthropic::~FakeAnthropic() {
  // The flag must come before the join, or Loop would not end. The descriptor is closed only after
  // the join, while nothing polls it any more. A read in progress can hold the join up for as long
  // as its 5 s time-out.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(listenFd_);
}

std::string FakeAnthropic::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeAnthropic::SetResponder(Responder r) {
  std::lock_guard lk(mu_);
  responder_ = std::move(r);
}

void FakeAnthropic::ReplyText(std::vector<std::string> blocks) {
  std::vector<std::string> content;
  for (const auto& b : blocks) content.push_back(TextBlock(b));
  std::string body = MessageBody(content);
  SetResponder([body](const Request&) { return Reply{200, body}; });
}

std::vector<FakeAnthropic::Request> FakeAnthropic::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

size_t FakeAnthropic::Count() const {
  std::lock_guard lk(mu_);
  return requests_.size();
}

std::string FakeAnthropic::TextBlock(const std::string& text) {
  return boost::json::serialize(boost::json::object{{"type", "text"}, {"text", text}});
}

std::string FakeAnthropic::MessageBody(const std::vector<std::string>& contentBlocks) {
  std::string content = "[";
  // The blocks are pasted in as they are, so each must already be valid JSON: X and Y give [X,Y],
  // and no blocks give [].
  for (size_t i = 0; i < contentBlocks.size(); ++i) content += (i ? "," : "") + contentBlocks[i];
  content += "]";
  return R"({"id":"msg_test","type":"message","role":"assistant","model":"m","content":)" + content +
         R"(,"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":10,"output_tokens":5}})";
}

std::string FakeAnthropic::ErrorBody(const std::string& type, const std::string& message) {
  boost::json::object e{{"type", type}, {"message", message}};
  return boost::json::serialize(boost::json::object{{"type", "error"}, {"error", e}});
}

void FakeAnthropic::Loop() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Serve(fd);
    ::close(fd);
  }
}

void FakeAnthropic::Serve(int fd) {
  std::string buf;
  size_t headEnd;
  // The head may come in several pieces. The 5 s limit applies to each read, not to the whole
  // request.
  while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos)
    if (stop_ || !ReadMore(fd, buf, 5000)) return;
  Request req;
  std::string head = buf.substr(0, headEnd);
  size_t lineEnd = head.find("\r\n");
  std::string first = head.substr(0, lineEnd);
  // "POST /v1/messages HTTP/1.1" has its spaces at 4 and 17, so the path is the 12 characters from
  // 5.
  size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  req.method = first.substr(0, sp1);
  req.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    size_t colon = line.find(':');
    // Only the first colon splits, so a value such as host:port stays whole. A repeated name keeps
    // its last value.
    if (colon != std::string::npos) req.headers[Lower(line.substr(0, colon))] = Trim(line.substr(colon + 1));
    pos = e + 2;
  }
  size_t want = 0;
  if (auto it = req.headers.find("content-length"); it != req.headers.end()) want = std::stoul(it->second);
  // The reads for the head may have taken in part of the body already; the 4 skips the blank
  // line's bytes.
  std::string body = buf.substr(headEnd + 4);
  while (body.size() < want) {
    if (stop_ || !ReadMore(fd, body, 5000)) return;
  }
  req.body = body.substr(0, want);

  Responder responder;
  {
    std::lock_guard lk(mu_);
    requests_.push_back(req);
    // Copied under the lock but called after it is released, so a responder may itself call
    // Requests or SetResponder without deadlocking. The request is recorded first and already
    // counts by then.
    responder = responder_;
  }
  Reply reply = responder(req);
  auto until = std::chrono::steady_clock::now() + reply.delay;
  while (!stop_ && std::chrono::steady_clock::now() < until) {
    // A client that gives up closes the connection; stop waiting then.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) {
      char c;
      // Peeking tells a closed connection from extra bytes, which do not end the wait.
      if (::recv(fd, &c, 1, MSG_PEEK) <= 0) return;
    }
  }
  if (stop_) return;
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: " + reply.contentType +
                    "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" +
                    reply.body;
  SendAll(fd, out);
}

}  // namespace quelt::testing
