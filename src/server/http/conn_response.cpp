/*
 * Turns what a handler writes into one HTTP answer on a socket. Body bytes gather in buf_ until
 * the first flush or the end. Finish sends an unflushed answer whole with its length, while Flush
 * goes through SendHead, which makes it chunked or close-delimited, and later pieces go through
 * SendChunk. These paths meet in Send, which records a failure in err_; from then on the writing
 * calls return that error or do nothing, so nothing is added to a broken answer.
 */
#include "server/http/conn_response.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace quelt::server {

namespace {

// The most a response's header may hold; a field past it is a fault of the
// handler, answered 500 rather than sent to a client that would choke on it.
constexpr size_t kMaxResponseField = 64u << 10;
// Checked after each field is appended, with the status line counted; the framing lines that
// HeaderText adds at the end are not.
constexpr size_t kMaxResponseHeader = 256u << 10;

bool TokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 'a' (0x61).
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also finds the terminating NUL, so without the test on c a zero byte would pass as a
  // token character.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool SafeName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n)
    if (!TokenChar(c)) return false;
  return true;
}

// A CR or LF would end the field early and let the rest of the value be read as further fields. An
// empty value passes.
bool SafeValue(std::string_view v) {
  for (unsigned char c : v)
    if (c == '\r' || c == '\n' || c == 0) return false;
  return true;
}

}  // namespace

// Uses up the caller's iovec array: entries are advanced and shortened as bytes leave, so the same
// array cannot be sent again.
base::Status SendAll(int fd, iovec* iov, int count, const WriteWatch* watch) {
  using Clock = std::chrono::steady_clock;
  // When the watch first said stop while we waited; the epoch for not yet.
  Clock::time_point stopSeen{};
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The client reads slower than we write: wait for room, as long as
        // it takes (streams have no write time-out), unless the watch says
        // stop and the client still takes nothing.
        pollfd p{fd, POLLOUT, 0};
        // With a watch the wait is cut into 100 ms slices so that Stop is asked again; without one
        // it lasts until the socket changes.
        int r = ::poll(&p, 1, watch ? 100 : -1);
        if (r < 0 && errno != EINTR) return base::Failf("write response: {}", std::strerror(errno));
        // When POLLOUT is set as well, the next sendmsg is left to report the actual error.
        if (r > 0 && (p.revents & (POLLERR | POLLNVAL)) && !(p.revents & POLLOUT))
          return base::Fail("write response: connection failed");
        // Looked at just when a whole slice passed without room. The first such slice only notes
        // the time; with nothing taken after it, the write fails once 500 ms have gone by.
        if (r == 0 && watch && watch->Stop()) {
          auto now = Clock::now();
          if (stopSeen == Clock::time_point{}) stopSeen = now;
          else if (now - stopSeen >= kStalledWriteGrace)
            return base::Fail("write response: the client stopped reading");
        }
        continue;
      }
      return base::Failf("write response: {}", std::strerror(errno));
    }
    stopSeen = {};  // the client took something
    size_t left = static_cast<size_t>(n);
    // Steps over entries that left whole. With entries of 10 and 20 bytes and n = 15, the first is
    // dropped, left becomes 5, and the second then starts 5 bytes further with 15 to go. Empty
    // entries are dropped too, so they cannot keep the outer loop running.
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return {};
}

// A status of 0 means the handler set none and counts as 200. HEAD is not considered here: callers
// test head_ themselves, so that a HEAD answer still carries its Content-Length.
bool ConnResponse::BodyAllowed() const {
  int st = status_ ? status_ : 200;
  return st != 204 && st != 304 && st >= 200;
}

// Besides building the text this decides the framing: when streaming it sets chunked_ or
// closeDelimited_, so it must run before body bytes are framed.
std::optional<std::string> ConnResponse::HeaderText(bool streaming, size_t length) {
  int st = status_ ? status_ : 200;
  std::string h = fmt::format("HTTP/1.{} {} {}\r\n", version_ >= 11 ? 1 : 0, st, StatusText(st));
  for (const auto& f : headers_.All()) {
    // Framing is ours to state, so the handler's own versions are dropped; a second, different
    // length would confuse the client. "Connection: close" still takes effect through
    // HandlerCloses.
    if (EqualFold(f.name, "Content-Length") || EqualFold(f.name, "Transfer-Encoding") ||
        EqualFold(f.name, "Connection"))
      continue;
    if (!SafeName(f.name) || !SafeValue(f.value) || f.name.size() + f.value.size() > kMaxResponseField)
      return std::nullopt;
    h += f.name;
    h += ": ";
    h += f.value;
    h += "\r\n";
    if (h.size() > kMaxResponseHeader) return std::nullopt;
  }
  if (streaming) {
    if (version_ >= 11) {
      chunked_ = true;
      h += "Transfer-Encoding: chunked\r\n";
    } else {
      closeDelimited_ = true;  // HTTP/1.0: the body ends with the connection
    }
  } else if (BodyAllowed()) {
    h += fmt::format("Content-Length: {}\r\n", length);
  }
  // Must follow the streaming branch, which may just have set closeDelimited_. HTTP/1.1 keeps
  // connections open by default, so keep-alive is spelled out for older versions alone.
  bool keep = keepAlive_ && !closeDelimited_ && !HandlerCloses();
  if (!keep) h += "Connection: close\r\n";
  else if (version_ < 11) h += "Connection: keep-alive\r\n";
  h += "\r\n";
  return h;
}

bool ConnResponse::HandlerCloses() const {
  for (const auto& f : headers_.All())
    if (EqualFold(f.name, "Connection") && EqualFold(f.value, "close")) return true;
  return false;
}

base::Status ConnResponse::Send(iovec* iov, int count) {
  if (auto st = SendAll(fd_, iov, count, &watch_); !st) {
    err_ = st.error().Message();
    return st;
  }
  return {};
}

// For HEAD, or a status without a body, the data is dropped and success returned, so handlers need
// not care.
base::Status ConnResponse::SendChunk(std::string_view data, bool last) {
  if (head_ || !BodyAllowed()) return {};
  if (!chunked_) {
    if (data.empty()) return {};
    iovec v{const_cast<char*>(data.data()), data.size()};
    return Send(&v, 1);
  }
  static const char kCRLF[] = "\r\n";
  static const char kEnd[] = "0\r\n\r\n";
  std::string size = fmt::format("{:x}\r\n", data.size());
  iovec v[4];
  int n = 0;
  // Empty data gets no chunk, because a chunk of size 0 marks the end of the body. Sizes are in
  // hex: 26 bytes are announced as "1a".
  if (!data.empty()) {
    v[n++] = {size.data(), size.size()};
    v[n++] = {const_cast<char*>(data.data()), data.size()};
    v[n++] = {const_cast<char*>(kCRLF), 2};
  }
  if (last) v[n++] = {const_cast<char*>(kEnd), sizeof kEnd - 1};
  if (n == 0) return {};
  return Send(v, n);
}

base::Status ConnResponse::Write(std::string_view data) {
  if (err_) return base::Fail(*err_);
  if (!sent_) {
    buf_.append(data);
    return {};
  }
  // Text held back by WriteLast was written earlier, so it goes first, in the same chunk as the
  // new data.
  if (!pending_.empty()) {
    std::string p = std::move(pending_);
    pending_.clear();
    p.append(data);
    return SendChunk(p, false);
  }
  return SendChunk(data, false);
}

base::Status ConnResponse::WriteLast(std::string_view data) {
  if (err_) return base::Fail(*err_);
  if (!sent_) {
    buf_.append(data);
    return {};
  }
  // Held back so that Finish can send it together with the end marker in one call; a Write or
  // Flush in between sends it sooner.
  pending_.append(data);
  return {};
}

base::Status ConnResponse::Flush() {
  if (err_) return base::Fail(*err_);
  if (sent_) {
    if (pending_.empty()) return {};
    std::string p = std::move(pending_);
    pending_.clear();
    return SendChunk(p, false);
  }
  // The first flush sends the header even when no body has been written yet.
  return SendHead(false);
}

base::Status ConnResponse::SendHead(bool last) {
  auto h = HeaderText(true, 0);
  // Set even if the header turns out unusable, so that no second header can follow.
  sent_ = true;
  if (!h) {
    // Nothing left yet: a plain failure answer, then the connection closes.
    err_ = "write response: header field cannot be sent";
    chunked_ = closeDelimited_ = false;
    keepAlive_ = false;
    // The length of 15 is the 14 characters of "internal error" and the newline; change them
    // together.
    std::string msg =
        "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Connection: close\r\nContent-Length: 15\r\n\r\ninternal error\n";
    (void)SendAll(fd_, msg);
    return base::Fail(*err_);
  }
  // The header and what the handler wrote so far leave in one call.
  std::string body = std::move(buf_);
  buf_.clear();
  body.append(pending_);
  pending_.clear();
  static const char kCRLF[] = "\r\n";
  static const char kEnd[] = "0\r\n\r\n";
  bool withBody = !head_ && BodyAllowed();
  std::string size = fmt::format("{:x}\r\n", body.size());
  // Room for the fullest case: header, size line, body, CRLF and end marker.
  iovec v[5];
  int n = 0;
  v[n++] = {h->data(), h->size()};
  if (withBody && !body.empty()) {
    if (chunked_) v[n++] = {size.data(), size.size()};
    v[n++] = {body.data(), body.size()};
    if (chunked_) v[n++] = {const_cast<char*>(kCRLF), 2};
  }
  // Sent for an empty body too, as a chunked answer is incomplete without it. A body of "hello"
  // leaves as "5", "hello", "0" and a blank line, 15 bytes with the CRLFs.
  if (withBody && last && chunked_) v[n++] = {const_cast<char*>(kEnd), sizeof kEnd - 1};
  return Send(v, n);
}

// To be called once: a second call on a chunked answer would send the end marker again.
void ConnResponse::Finish() {
  if (err_) return;
  if (sent_) {
    std::string p = std::move(pending_);
    pending_.clear();
    // Called even with nothing pending, since the end marker is still due. A close-delimited body
    // has no marker, so there an empty rest is skipped.
    if (chunked_) (void)SendChunk(p, !head_);
    else if (!p.empty()) (void)SendChunk(p, false);
    return;
  }
  if (stream_) {
    (void)SendHead(true);
    return;
  }
  sent_ = true;
  auto h = HeaderText(false, buf_.size());
  if (!h) {
    err_ = "write response: header field cannot be sent";
    keepAlive_ = false;
    std::string msg =
        "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Connection: close\r\nContent-Length: 15\r\n\r\ninternal error\n";
    (void)SendAll(fd_, msg);
    return;
  }
  iovec v[2];
  int n = 0;
  v[n++] = {h->data(), h->size()};
  // HEAD leaves the body out here, though the header above gave its full length.
  if (!head_ && !buf_.empty() && BodyAllowed()) v[n++] = {buf_.data(), buf_.size()};
  (void)Send(v, n);
}

// Goes through Send without setting sent_, so the real header can still follow.
void ConnResponse::SendContinue() {
  if (sent_ || err_) return;
  static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
  iovec v{const_cast<char*>(kContinue), sizeof kContinue - 1};
  (void)Send(&v, 1);
}

}  // namespace quelt::server
