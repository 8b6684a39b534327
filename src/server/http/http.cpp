/*
 * Holds the parts of requests and answers that need no socket: header fields, percent-decoding,
 * query lookup and reason phrases. Fields stay in a list in the order they were added and are
 * searched by name without regard to case, so a name may occur several times. Query decodes
 * rawQuery afresh on each call and keeps no parsed form.
 */
#include "server/http/http.h"

#include <algorithm>

namespace quelt::server {

// Gives the first of several fields with the name. An absent field and an empty one both give an
// empty string; Has tells them apart.
std::string Headers::Get(std::string_view name) const {
  for (const auto& f : fields_)
    if (EqualFold(f.name, name)) return f.value;
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFold(f.name, name); });
}

// Removes all fields of the name and appends the new one at the end. Neither argument may view
// into a field being removed, as Del frees it before Add copies.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.push_back({std::string(name), std::string(value)});
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.name, name); });
}

std::string Request::PathValue(std::string_view name) const {
  auto it = pathValues.find(name);
  return it == pathValues.end() ? std::string() : it->second;
}

namespace {

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// On failure out keeps what was decoded so far, so callers must not use it then. The input must
// not view into out, which is cleared first.
bool Unescape(std::string_view in, std::string& out, bool plusIsSpace) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size()) return false;  // fewer than two characters follow
      int h = HexVal(in[i + 1]), l = HexVal(in[i + 2]);
      if (h < 0 || l < 0) return false;
      // For "%2F" this is 2 * 16 + 15 = 47, the slash.
      out.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

}  // namespace

// A plus sign stands for a space in queries only: "a+b" stays as it is in a path and becomes "a b"
// in a query.
bool PathUnescape(std::string_view in, std::string& out) { return Unescape(in, out, false); }
bool QueryUnescape(std::string_view in, std::string& out) { return Unescape(in, out, true); }

// The first pair that matches and decodes wins; a pair with a bad escape is skipped, not reported.
// For "a&b=1", asking for a gives an empty value with present set to true.
std::string Request::Query(std::string_view name, bool* present) const {
  if (present) *present = false;
  std::string_view q = rawQuery;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key, value;
    if (!QueryUnescape(pair.substr(0, eq), key)) continue;
    if (key != name) continue;
    if (eq != std::string_view::npos && !QueryUnescape(pair.substr(eq + 1), value)) continue;
    if (present) *present = true;
    return value;
  }
  return {};
}

// A request without a body reads as success and leaves out untouched.
base::Status Request::ReadBody(size_t max, std::string& out, bool* more) {
  if (more) *more = false;
  if (!body) return {};
  return body->Read(max, out, more);
}

const char* StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    // A code not listed gets an empty phrase, and the status line is then sent with the number
    // alone.
    default: return "";
  }
}

}  // namespace quelt::server
