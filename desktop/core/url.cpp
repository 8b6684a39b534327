/*
 * Splits an http URL into normalised parts and joins them again into href. ParseHTTPURL cleans the
 * text, cuts off the authority, and then takes user info, host, port, path, query and fragment
 * from it in turn. ParseHost and NormalisePath handle their own parts, and EncodeInto does the
 * percent-encoding with a different set of characters for each part. An invalid host or port makes
 * the whole parse fail, while unusual characters elsewhere are encoded.
 */
#include "core/url.h"

#include <cctype>
#include <vector>

namespace quelt::desktop {
namespace {

// Only s is lowered, so p must be given in lower case.
bool IeqPrefix(std::string_view s, std::string_view p) {
  if (s.size() < p.size()) return false;
  for (size_t i = 0; i < p.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != p[i]) return false;
  return true;
}

// Encodes blanks, control characters, bytes from 0x7f up and the characters in extra: a space
// becomes "%20". The callers' sets do not contain '%', so an existing "%20" is not encoded twice.
// The unsigned loop variable keeps the shift within the hex table.
void EncodeInto(std::string& out, std::string_view s, std::string_view extra) {
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (c < 0x21 || c >= 0x7f || extra.find(static_cast<char>(c)) != std::string_view::npos) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
}

// Returns the host in lower case, or nothing when it is not acceptable. Names are not decoded or
// looked up, and '%' is refused.
std::optional<std::string> ParseHost(std::string_view h) {
  if (h.empty()) return std::nullopt;
  if (h.front() == '[') {
    // Four characters is the shortest bracketed address, "[::]". Inside the brackets only the
    // characters are checked, not the structure of the address.
    if (h.back() != ']' || h.size() < 4) return std::nullopt;
    std::string out = "[";
    for (char c : h.substr(1, h.size() - 2)) {
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return std::nullopt;
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out + "]";
  }
  std::string out;
  for (unsigned char c : h) {
    // Forbidden domain code points; non-ASCII names are refused rather than
    // converted.
    if (c <= 0x20 || c >= 0x7f) return std::nullopt;
    if (std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos)
      return std::nullopt;
    out += static_cast<char>(std::tolower(c));
  }
  return out;
}

// Resolves dot segments, also in their "%2e" spellings, and encodes the others. "/a/./b/../c"
// becomes "/a/c". Empty segments are kept, so "/a//b" stays as it is.
std::string NormalisePath(std::string_view raw) {
  std::vector<std::string> segs;
  size_t i = 0;
  // raw begins with '/' or is empty
  std::string_view rest = raw.empty() ? std::string_view() : raw.substr(1);
  bool trailing = false;
  while (true) {
    size_t j = rest.find('/', i);
    std::string_view seg = rest.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    bool last = j == std::string_view::npos;
    std::string lower;
    for (char c : seg) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e") {
      // At the root there is nothing to remove, so "/../a" becomes "/a".
      if (!segs.empty()) segs.pop_back();
      // A path that ends in a dot segment names a directory and keeps its final slash: "/a/b/.."
      // becomes "/a/". A later ordinary segment clears the flag.
      trailing = true;
    } else if (lower == "." || lower == "%2e") {
      trailing = true;
    } else {
      std::string enc;
      EncodeInto(enc, seg, "\"<>`{}");
      segs.push_back(enc);
      trailing = false;
    }
    if (last) break;
    i = j + 1;
  }
  std::string out;
  for (auto& s : segs) out += "/" + s;
  if (trailing || out.empty()) out += "/";
  return out;
}

}  // namespace

std::string HTTPURL::Origin() const {
  std::string o = "http://" + host;
  if (port) {
    o += ':';
    o += std::to_string(*port);
  }
  return o;
}

// The working views all point into the local copy in, so the results are copied into u as strings.
std::optional<HTTPURL> ParseHTTPURL(std::string_view text) {
  std::string in;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') in += c;
  // Leading and trailing C0 controls and spaces are not part of a URL.
  size_t b = 0, e = in.size();
  while (b < e && static_cast<unsigned char>(in[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(in[e - 1]) <= 0x20) --e;
  std::string_view s(in.data() + b, e - b);
  if (!IeqPrefix(s, "http:")) return std::nullopt;
  s.remove_prefix(5);
  while (!s.empty() && (s.front() == '/' || s.front() == '\\')) s.remove_prefix(1);
  size_t end = s.find_first_of("/\\?#");
  std::string_view authority = s.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view() : s.substr(end);

  HTTPURL u;
  // The last '@' separates user info from the host; earlier ones belong to the user info and are
  // encoded as "%40".
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    EncodeInto(u.userinfo, authority.substr(0, at), "\"#<>?`{}/:;=@[\\]^|");
    // keep the one separating colon of user:password
    std::string_view ui = authority.substr(0, at);
    // The first colon separates user and password, and later ones are encoded: "a:b:c" becomes
    // "a:b%3Ac".
    size_t colon = ui.find(':');
    if (colon != std::string_view::npos) {
      u.userinfo.clear();
      EncodeInto(u.userinfo, ui.substr(0, colon), "\"#<>?`{}/:;=@[\\]^|");
      u.userinfo += ':';
      EncodeInto(u.userinfo, ui.substr(colon + 1), "\"#<>?`{}/:;=@[\\]^|");
    }
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority, port;
  size_t colon = authority.rfind(':');
  // A colon with a ']' after it is part of an IPv6 address. "[::1]" therefore has no port, while
  // "[::1]:8080" splits into "[::1]" and "8080".
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  auto h = ParseHost(host);
  if (!h) return std::nullopt;
  u.host = *h;
  // An empty port, as in "host:", means the default.
  if (!port.empty()) {
    long v = 0;
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      v = v * 10 + (c - '0');
      // Checked after each digit, so a long run of digits is refused before v can overflow.
      if (v > 65535) return std::nullopt;
    }
    if (v != 80) u.port = static_cast<int>(v);
  }

  std::string_view path = rest, query, fragment;
  bool hasQ = false, hasF = false;
  // The fragment is cut off first, because a '?' after the '#' belongs to it.
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    hasF = true;
    path = rest.substr(0, hash);
  }
  size_t q = path.find('?');
  if (q != std::string_view::npos) {
    query = path.substr(q + 1);
    // A bare "?" gives a query that is present but empty, so href keeps the question mark.
    hasQ = true;
    path = path.substr(0, q);
  }
  std::string p(path);
  for (char& c : p)
    if (c == '\\') c = '/';
  u.path = NormalisePath(p);
  if (hasQ) {
    std::string out;
    EncodeInto(out, query, "\"#<>'");
    u.query = out;
  }
  if (hasF) {
    std::string out;
    EncodeInto(out, fragment, "\"<>`");
    u.fragment = out;
  }
  u.href = "http://";
  if (!u.userinfo.empty()) u.href += u.userinfo + "@";
  u.href += u.host;
  if (u.port) u.href += ":" + std::to_string(*u.port);
  u.href += u.path;
  if (u.query) u.href += "?" + *u.query;
  if (u.fragment) u.href += "#" + *u.fragment;
  return u;
}

}  // namespace quelt::desktop
