// The server's own small HTTP surface: a request, a response writer and a
// handler type. Handlers never see the HTTP library; the connection code in
// http_server.cpp (the only file that includes Beast) adapts between them.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/context.h"
#include "base/error.h"

namespace quelt::server {

// Header fields in arrival (or setting) order; names compare without regard
// to ASCII case.
class Headers {
 public:
  struct Field {
    std::string name, value;
  };
  // The first value of the name, or empty text.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of the name by one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<Field>& All() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

using base::EqualFold;

// Reads the request body on demand; set by the connection code.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Appends up to max bytes of the body to out. *more tells whether body
  // bytes were left unread.
  virtual base::Status Read(size_t max, std::string& out, bool* more) = 0;
};

struct Request {
  std::string method;   // as sent ("GET", "POST", ...)
  std::string target;   // the raw request-target
  std::string path;     // its path, still percent-encoded ("/" at least)
  std::string rawQuery; // text after '?', without it
  std::string host;     // the Host header, or the authority of an absolute-form target
  std::string remoteAddr;
  // The connection's peer could not be told to be this account's process:
  // the guard then asks for the per-process token.
  bool peerUnverified = false;
  int version = 11;     // 10 or 11
  Headers header;
  // Cancelled when the client goes away, and when the server gives up on
  // the request at shutdown.
  base::Context ctx;

  // Path values of the matched route, decoded ({id}, {sid}, ...).
  std::map<std::string, std::string, std::less<>> pathValues;
  std::string PathValue(std::string_view name) const;

  // First value of a query parameter (form decoding: '+' is a blank), or
  // empty text; Query(name, &present) tells whether it was given at all.
  std::string Query(std::string_view name, bool* present = nullptr) const;

  // Reads up to max bytes of the body (the rest is left unread; *more says
  // whether any was). Repeated calls continue where the last stopped.
  base::Status ReadBody(size_t max, std::string& out, bool* more = nullptr);

  std::shared_ptr<BodyReader> body;

  // Set by the connection code where connections that have not yet passed
  // the access check are held to a small budget of their own: the check
  // calls it once the request has passed, and the connection then counts
  // as the user's. False when no room is left for another of those: the
  // request is then refused with 503.
  std::function<bool()> admit;
};

// Built like a classic server response: set headers, optionally choose a
// status, write bytes. The status and headers go out with the first flush or
// when the handler returns, so a handler can still change its mind until it
// flushes; unflushed answers carry a Content-Length.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // Sets the status (the first call wins). Without a call the status is 200.
  virtual void WriteHeader(int status) = 0;
  // Adds body bytes: buffered until the first Flush, sent at once after it.
  virtual base::Status Write(std::string_view data) = 0;
  // Sends the status, the headers and what is buffered now; later writes
  // go straight to the client (chunked for HTTP/1.1).
  virtual base::Status Flush() = 0;
  // Body bytes that end the answer: after a flush they may wait to leave
  // with the end of the response (one write instead of two). The handler
  // returns right after, so they reach the client just as soon.
  virtual base::Status WriteLast(std::string_view data) { return Write(data); }
  // Whether the status line has left already.
  virtual bool HeaderSent() const = 0;
  // A write that waits for a client that reads nothing gives up (fails) once
  // stop() has said true for a little while: a cancelled run must not wait
  // on a reader that has stalled. stop is asked only while a write waits.
  virtual void GiveUpWaitingWhen(std::function<bool()> stop) { (void)stop; }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Percent-decoding of one path segment ('+' stays '+'); false on a bad escape.
bool PathUnescape(std::string_view in, std::string& out);
// Query decoding: '+' is a blank; false on a bad escape.
bool QueryUnescape(std::string_view in, std::string& out);

// Status text for the status line ("OK", "Not Found").
const char* StatusText(int status);

}  // namespace quelt::server
