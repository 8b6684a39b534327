/*
 * Decides whether a request reaches the handler behind the guard. Serve checks the host, the
 * Origin, the token and then admission, and the first check that fails answers through Refuse,
 * which also ends the connection. Admission comes last because it counts the connection against
 * the bound, which a refused request must not do. The token and its mode are shared state under
 * mu_: the two setters replace them together, and TokenOK copies them before comparing.
 */
#include "server/http/guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include <sodium.h>

#include <boost/url/parse.hpp>

#include "base/hostport.h"

namespace quelt::server {

// A value that does not split is taken whole as the host. Brackets are stripped from both ends, so
// "[::1]" gives "::1", the form inet_pton can read.
std::string HostOnly(std::string_view hostValue) {
  auto split = base::SplitHostPort(hostValue);
  std::string h = split ? split->host : std::string(hostValue);
  size_t b = 0, e = h.size();
  while (b < e && (h[b] == '[' || h[b] == ']')) ++b;
  while (e > b && (h[e - 1] == '[' || h[e - 1] == ']')) --e;
  return h.substr(b, e - b);
}

// No name is looked up: apart from the exact text "localhost", a name is refused even if it
// resolves to a local address.
bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  std::string h(host);
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) {
    uint32_t ip = ntohl(a4.s_addr);
    return (ip >> 24) == 127 || (ip >> 24) == 10 || (ip >> 20) == (172u << 4 | 1) ||
           (ip >> 16) == (192u << 8 | 168) || ip == 0;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
    const uint8_t* b = a6.s6_addr;
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, kMapped, 12) == 0) {
      char v4[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, b + 12, v4, sizeof v4);
      return IsLoopbackHost(v4);
    }
    static const uint8_t kZero[16] = {};
    static const uint8_t kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(b, kZero, 16) == 0 || std::memcmp(b, kOne, 16) == 0) return true;
    // The mask ignores the lowest bit, so fc and fd both match: fd12::1 passes, fe80::1 does not.
    return (b[0] & 0xfe) == 0xfc;  // fc00::/7
  }
  return false;
}

namespace {

struct OriginParts {
  std::string scheme, host, port;
};

// Writes to out only on success. The Origin "null" that browsers send for opaque origins has no
// scheme, so it fails to parse and is refused.
bool ParseOrigin(std::string_view origin, OriginParts& out) {
  auto r = boost::urls::parse_uri(origin);
  if (!r) return false;
  // An origin is a scheme, a host and a port, nothing more. The parser reads
  // "http://127.0.0.1.evil.com" as the address 127.0.0.1 followed by the
  // path ".evil.com"; anything after the authority marks a foreign page.
  if (!r->encoded_path().empty() || r->has_query() || r->has_fragment() || r->has_userinfo()) return false;
  std::string host(r->encoded_host());
  // Brackets go so that an IPv6 host compares equal to what HostOnly gives for the Host value.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return false;
  out.scheme = std::string(r->scheme());
  out.host = host;
  out.port = std::string(r->port());
  return true;
}

}  // namespace

bool SameOrigin(std::string_view origin, std::string_view hostValue) {
  OriginParts o;
  if (!ParseOrigin(origin, o)) return false;
  if (!EqualFold(o.scheme, "http")) return false;
  std::string rh, rp;
  if (auto split = base::SplitHostPort(hostValue)) {
    rh = std::move(split->host);
    rp = std::move(split->port);
  } else {
    rh = std::string(hostValue);
  }
  rh = HostOnly(rh);
  if (!EqualFold(o.host, rh)) return false;
  std::string op = o.port.empty() ? "80" : o.port;
  if (rp.empty()) rp = "80";
  // Compare ports as numbers so that "07433" and "7433" agree.
  auto num = [](const std::string& s) -> long {
    // At most five digits keeps stol within range, so it cannot throw.
    if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::stol(s);
  };
  long a = num(op), b = num(rp);
  // Testing a keeps two unreadable ports, both -1, from counting as equal.
  return a >= 0 && a == b;
}

void WritePlain(ResponseWriter& w, int status, std::string_view message) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(message);
  (void)w.Write("\n");
}

// Replaces whatever either setter stored before; the last call decides both the token and when it
// is asked for.
void Guard::RequireToken(std::string token) {
  std::lock_guard lk(mu_);
  token_ = std::move(token);
  tokenAlways_ = true;
}

void Guard::SetFallbackToken(std::string token) {
  std::lock_guard lk(mu_);
  token_ = std::move(token);
  tokenAlways_ = false;
}

namespace {

// Sizes are compared first because sodium_memcmp reads the same number of bytes from both; it
// takes the same time wherever they differ. Two empty strings are equal, which is why TokenOK
// turns down an empty token before comparing.
bool TokenEqual(const std::string& a, const std::string& b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Gives the first cookie of that name, its value undecoded, or an empty string when there is none.
std::string CookieValue(const std::string& header, std::string_view name) {
  std::string_view s = header;
  while (!s.empty()) {
    size_t semi = s.find(';');
    std::string_view part = s.substr(0, semi);
    s = semi == std::string_view::npos ? std::string_view() : s.substr(semi + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    size_t eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == name) return std::string(part.substr(eq + 1));
  }
  return {};
}

}  // namespace

bool Guard::TokenOK(ResponseWriter& w, const Request& r) const {
  std::string token;
  bool always;
  {
    std::lock_guard lk(mu_);
    token = token_;
    always = tokenAlways_;
  }
  if (!always && !r.peerUnverified) return true;
  if (token.empty()) return false;  // unverified, and no token to show
  for (const auto& f : r.header.All())
    if (EqualFold(f.name, "Cookie") && TokenEqual(CookieValue(f.value, kTokenCookie), token)) return true;
  if (TokenEqual(r.Query("token"), token)) {
    // Hands the token over to a cookie, so later requests pass without it in the address. This
    // must happen before the handler runs, since a field added after the header has left is lost.
    w.Header().Add("Set-Cookie",
                   fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kTokenCookie, token));
    return true;
  }
  return false;
}

namespace {

// A refusal ends its connection: nothing more of the request (its body, a
// next one) is read, and a client that was refused holds no connection.
void Refuse(ResponseWriter& w, int status, std::string_view message) {
  w.Header().Set("Connection", "close");
  WritePlain(w, status, message);
}

}  // namespace

void Guard::Serve(ResponseWriter& w, Request& r) const {
  if (!IsLoopbackHost(HostOnly(r.host))) {
    Refuse(w, 403, "forbidden host");
    return;
  }
  // An absent Origin and an empty one look alike here, and both go on to the token check.
  std::string origin = r.header.Get("Origin");
  if (!origin.empty() && !SameOrigin(origin, r.host)) {
    Refuse(w, 403, "forbidden origin");
    return;
  }
  if (!TokenOK(w, r)) {
    Refuse(w, 401, "unauthorized: open the address quelt printed, with its token");
    return;
  }
  // The callback may be unset, and then nothing is asked.
  if (r.admit && !r.admit()) {
    Refuse(w, 503, "too many connections; try again later");
    return;
  }
  next_(w, r);
}

}  // namespace quelt::server
