// What every handler of the API shares: JSON answers and the error
// envelope, the NDJSON stream writer, and reading request bodies as JSON
// records whatever their Content-Type (the page sends some as beacons).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "base/error.h"
#include "server/http/http.h"

namespace quelt::server {

// Compact JSON, safe to embed in HTML: <, >, & and U+2028/U+2029 inside
// strings are written as \u escapes, and broken UTF-8 becomes U+FFFD.
std::string EncodeJSON(const boost::json::value& v);

// Content-Type application/json, the status, the JSON and a newline.
void WriteJSON(ResponseWriter& w, int status, const boost::json::value& v);
// {"error": message}.
void WriteError(ResponseWriter& w, int status, std::string_view message);
// An error of kind base::kErrLimitReached answers 429 whatever the status
// given: the client is asked to free something, not told the server failed.
inline void WriteError(ResponseWriter& w, int status, const base::Error& e) {
  WriteError(w, e.Is(base::kErrLimitReached) ? 429 : status, e.Message());
}
// {"error": message, "code": code}.
void WriteErrorCode(ResponseWriter& w, int status, std::string_view message, std::string_view code);

// One JSON object per line, each flushed the moment it is written. The
// status and headers go out with the first record, so a handler that fails
// before it can still answer with an ordinary JSON error.
class NDJSONWriter {
 public:
  explicit NDJSONWriter(ResponseWriter& w) : w_(w) {}
  base::Status Emit(const boost::json::value& record);
  // A record already encoded as one line of JSON (no newline).
  base::Status EmitEncoded(std::string_view json);
  bool Started() const { return started_; }

 private:
  void Start();
  ResponseWriter& w_;
  bool started_ = false;
};

// Largest body a JSON route reads.
inline constexpr size_t kMaxJSONBody = 64u << 20;

// Reads the body (at most max bytes; more answers "request body too large")
// and parses its first JSON value; whatever follows that value is ignored.
// An empty body is an error. On failure *status holds the HTTP status to
// answer (400 or 413).
base::Result<boost::json::value> ReadJSONBody(Request& r, int* status, size_t max = kMaxJSONBody);

// Field readers over a decoded body. JSON null (the whole body, or a key)
// leaves the default; a value of the wrong type is an error naming the key.
class Fields {
 public:
  // A body that is an object or null; anything else is an error.
  static base::Result<Fields> Of(const boost::json::value& v);
  base::Status Str(std::string_view key, std::string& out) const;
  base::Status Int(std::string_view key, int64_t& out) const;
  base::Status Int(std::string_view key, int& out) const;
  base::Status Bool(std::string_view key, bool& out) const;
  base::Status StrList(std::string_view key, std::vector<std::string>& out) const;
  // The raw value of a key (null when absent), for pass-through records.
  const boost::json::value* Raw(std::string_view key) const;
  const boost::json::object* Object() const { return obj_; }

 private:
  const boost::json::object* obj_ = nullptr;
};

// Decodes the request body into a record with fn(fields) and answers 400 (or
// 413) itself on failure; returns false then.
template <class Fn>
bool DecodeBody(ResponseWriter& w, Request& r, Fn&& fn) {
  int status = 400;
  auto v = ReadJSONBody(r, &status);
  if (!v) {
    WriteError(w, status, v.error());
    return false;
  }
  auto f = Fields::Of(*v);
  if (!f) {
    WriteError(w, 400, f.error());
    return false;
  }
  base::Status st = fn(*f);
  if (!st) {
    WriteError(w, 400, st.error());
    return false;
  }
  return true;
}

// Parses a signed 64-bit decimal integer; a missing or malformed text gives
// 0, and a value beyond the range the nearest limit.
int64_t ParseInt64Saturating(std::string_view s);

}  // namespace quelt::server
