/*
 * Builds JSON answers and reads JSON input for the HTTP handlers. Single answers go through one
 * encoder to the ResponseWriter with their content type and status, while streamed records go out
 * one per line, the header being set up by the first. A request body is read under a size limit
 * and parsed into a value, which Fields then looks into by key. The typed getters leave the
 * caller's variable alone when a field is absent, null or of the wrong type, so defaults are set
 * beforehand.
 */
#include "server/http/respond.h"

#include <limits>

#include "base/jsonfmt.h"

namespace quelt::server {

namespace json = boost::json;

std::string EncodeJSON(const json::value& v) {
  base::JSONLayout layout;
  layout.htmlSafe = true;
  return base::FormatJSON(v, layout);
}

void WriteJSON(ResponseWriter& w, int status, const json::value& v) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string body = EncodeJSON(v);
  body += '\n';
  (void)w.Write(body);
}

void WriteError(ResponseWriter& w, int status, std::string_view message) {
  WriteJSON(w, status, json::object{{"error", message}});
}

void WriteErrorCode(ResponseWriter& w, int status, std::string_view message, std::string_view code) {
  WriteJSON(w, status, json::object{{"error", message}, {"code", code}});
}

// Commits the status to 200. EmitEncoded calls it on the first record, so until then a caller can
// still answer with an error status instead.
void NDJSONWriter::Start() {
  w_.Header().Set("Content-Type", "application/x-ndjson");
  w_.Header().Set("Cache-Control", "no-store");
  w_.WriteHeader(200);
  started_ = true;
}

base::Status NDJSONWriter::Emit(const json::value& record) { return EmitEncoded(EncodeJSON(record)); }

// The line must hold no raw newline, since the newline added here is what separates records.
base::Status NDJSONWriter::EmitEncoded(std::string_view line) {
  if (!started_) Start();
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf += '\n';
  if (!w_.HeaderSent()) {
    // The first record leaves with the header in one flush.
    if (auto st = w_.Write(buf); !st) return st;
    return w_.Flush();
  }
  return w_.Write(buf);
}

base::Result<json::value> ReadJSONBody(Request& r, int* status, size_t max) {
  std::string body;
  // Set before anything can fail and left at 400 on success too, so it means something only when
  // the result is an error.
  if (status) *status = 400;
  // Asking for one byte past the limit tells a body that is too long from one that just fits: with
  // max 10, an eleventh byte means 413.
  if (auto st = r.ReadBody(max + 1, body); !st) return base::Fail(st.error());
  if (body.size() > max) {
    if (status) *status = 413;
    return base::Fail("request body too large");
  }
  json::stream_parser p;
  boost::system::error_code ec;
  // Parsing stops at the end of the first complete value, and what follows is ignored: {"a":1} x
  // reads as {"a":1}.
  size_t used = p.write_some(body.data(), body.size(), ec);
  (void)used;
  // A bare number such as 12 is complete only once the input is known to end; a cut-off object
  // becomes an error here.
  if (!ec && !p.done()) p.finish(ec);
  if (ec) {
    if (body.find_first_not_of(" \t\r\n") == std::string::npos) return base::Fail("EOF");
    return base::Fail(ec.message());
  }
  return p.release();
}

base::Result<Fields> Fields::Of(const json::value& v) {
  Fields f;
  if (v.is_null()) return f;
  if (!v.is_object()) return base::Fail("json: cannot decode a non-object body into the request record");
  // Only a pointer is kept, so v must outlive the Fields.
  f.obj_ = &v.get_object();
  return f;
}

const json::value* Fields::Raw(std::string_view key) const {
  if (!obj_) return nullptr;
  return obj_->if_contains(key);
}

namespace {

std::unexpected<base::Error> WrongType(std::string_view key, const char* want) {
  return base::Failf("json: field {} must be {}", key, want);
}

}  // namespace

base::Status Fields::Str(std::string_view key, std::string& out) const {
  const json::value* v = Raw(key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return WrongType(key, "a string");
  out = std::string(v->get_string());
  return {};
}

base::Status Fields::Int(std::string_view key, int64_t& out) const {
  const json::value* v = Raw(key);
  if (!v || v->is_null()) return {};
  if (v->is_int64()) {
    out = v->get_int64();
    return {};
  }
  if (v->is_uint64() && v->get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v->get_uint64());
    return {};
  }
  return WrongType(key, "an integer");
}

base::Status Fields::Int(std::string_view key, int& out) const {
  // Starting from the caller's value lets an absent field pass through unchanged.
  int64_t x = out;
  if (auto st = Int(key, x); !st) return st;
  if (x < std::numeric_limits<int>::min() || x > std::numeric_limits<int>::max())
    return WrongType(key, "a 32-bit integer");
  out = static_cast<int>(x);
  return {};
}

base::Status Fields::Bool(std::string_view key, bool& out) const {
  const json::value* v = Raw(key);
  if (!v || v->is_null()) return {};
  if (!v->is_bool()) return WrongType(key, "a boolean");
  out = v->get_bool();
  return {};
}

base::Status Fields::StrList(std::string_view key, std::vector<std::string>& out) const {
  const json::value* v = Raw(key);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return WrongType(key, "a list of strings");
  // Collected aside so that a bad element leaves out untouched; a null element counts as an empty
  // string.
  std::vector<std::string> list;
  for (const auto& e : v->get_array()) {
    if (e.is_null()) {
      list.emplace_back();
      continue;
    }
    if (!e.is_string()) return WrongType(key, "a list of strings");
    list.emplace_back(e.get_string());
  }
  out = std::move(list);
  return {};
}

int64_t ParseInt64Saturating(std::string_view s) {
  if (s.empty()) return 0;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return 0;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t v = 0;
  bool over = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return 0;
    // Digits past the overflow are still checked, so a stray letter later on gives 0, not the
    // limit.
    if (over) continue;
    int d = c - '0';
    if (!neg) {
      if (v > (kMax - d) / 10) over = true;
      else v = v * 10 + d;
    } else {
      // Negative numbers are built downwards because kMin has no positive counterpart. At v =
      // -922337203685477580 a final 8 gives exactly kMin, while a 9 saturates.
      if (v < (kMin + d) / 10) over = true;
      else v = v * 10 - d;
    }
  }
  if (over) return neg ? kMin : kMax;
  return v;
}

}  // namespace quelt::server
