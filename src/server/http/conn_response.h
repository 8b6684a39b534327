// The answer to one request on a connection: the status line and header
// fields written by us, the body sent with them in one system call when it
// is small, and chunked (HTTP/1.1) or close-delimited (HTTP/1.0) once a
// handler flushes. No HTTP library is needed for this side.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "server/http/http.h"

namespace quelt::server {

// What a write that waits for room watches: the request's context and the
// handler's own reason to stop (see ResponseWriter::GiveUpWaitingWhen).
// Once either says stop, a client that takes nothing more for
// kStalledWriteGrace is given up on.
struct WriteWatch {
  base::Context ctx;
  std::function<bool()> stop;
  bool Stop() const { return ctx.Done() || (stop && stop()); }
};
inline constexpr std::chrono::milliseconds kStalledWriteGrace{500};

// Writes every byte of the iovecs to a socket (non-blocking or not),
// waiting for room when the socket is full (with a watch, only until the
// watch says stop and the client has taken nothing for the grace); never
// raises SIGPIPE.
base::Status SendAll(int fd, iovec* iov, int count, const WriteWatch* watch = nullptr);
inline base::Status SendAll(int fd, std::string_view a, const WriteWatch* watch = nullptr) {
  iovec v{const_cast<char*>(a.data()), a.size()};
  return SendAll(fd, &v, 1, watch);
}

class ConnResponse : public ResponseWriter {
 public:
  ConnResponse(int fd, int version, bool head, bool keepAlive, base::Context ctx = {})
      : fd_(fd), version_(version), head_(head), keepAlive_(keepAlive) {
    watch_.ctx = std::move(ctx);
  }

  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ == 0 && !sent_) status_ = status;
  }
  base::Status Write(std::string_view data) override;
  base::Status WriteLast(std::string_view data) override;
  base::Status Flush() override;
  bool HeaderSent() const override { return sent_; }
  int Fd() const { return fd_; }
  void GiveUpWaitingWhen(std::function<bool()> stop) override { watch_.stop = std::move(stop); }
  // The answer is a stream: it goes chunked (HTTP/1.1) even when the
  // handler returns before its first flush, and then leaves whole, its end
  // included, in one write.
  void MarkStream() { stream_ = true; }

  // Completes the answer after the handler returned: an unflushed answer
  // goes out whole with its Content-Length, a chunked one gets its end.
  void Finish();
  bool Failed() const { return err_.has_value(); }
  // The connection can carry another request after this answer.
  bool Reusable() const { return !err_ && keepAlive_ && !closeDelimited_ && !HandlerCloses(); }
  // The handler asked for the connection to end with this answer
  // ("Connection: close" among its fields), as a refusal does.
  bool HandlerCloses() const;
  void ForceClose() { keepAlive_ = false; }
  // Sends "100 Continue" when the client waits for it before its body.
  void SendContinue();

 private:
  bool BodyAllowed() const;
  // The status line and fields; nullopt (and an error answer chosen) when
  // a field could not be written safely.
  std::optional<std::string> HeaderText(bool streaming, size_t length);
  base::Status Send(iovec* iov, int count);
  base::Status SendChunk(std::string_view data, bool last);
  // The first flush: the header of a streamed answer with what is buffered,
  // and with the end of the body when `last`.
  base::Status SendHead(bool last);

  int fd_;
  int version_;
  bool head_;
  bool keepAlive_;
  Headers headers_;
  int status_ = 0;
  std::string buf_;      // body before the first flush
  std::string pending_;  // body that waits to leave with the end
  bool sent_ = false;
  bool stream_ = false;
  bool chunked_ = false;
  bool closeDelimited_ = false;
  std::optional<std::string> err_;
  WriteWatch watch_;
};

}  // namespace quelt::server
