// The Host/Origin guard in front of every route. A request must name a local
// host (localhost, or a loopback, private or unspecified IP literal) and,
// when it carries an Origin, come from exactly this server: the Origin's
// scheme, host and port must equal the request's own. Without the port a
// page on any other local port could post plain-text bodies to the API.
//
// When the server listens on a non-loopback address the API is reachable
// from the network, so the guard also asks for a per-process token (given
// once in the URL, then kept in a cookie). On a loopback bind the
// connection code has already refused other accounts' connections (see
// peer.h); the token is asked of those whose account it could not check.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "server/http/http.h"

namespace quelt::server {

// The host part of a Host value, without port and brackets.
std::string HostOnly(std::string_view hostValue);
// "localhost", or an IP literal that is loopback, private or unspecified.
bool IsLoopbackHost(std::string_view host);
// Whether an Origin names exactly the request's own origin: scheme "http",
// the same host (ASCII case ignored) and the same port (80 when absent).
bool SameOrigin(std::string_view origin, std::string_view hostValue);

// Writes a plain-text refusal: the message and a newline, nosniff.
void WritePlain(ResponseWriter& w, int status, std::string_view message);

inline constexpr const char* kTokenCookie = "quelt_token";

class Guard {
 public:
  explicit Guard(Handler next) : next_(std::move(next)) {}
  // Requires the token on every request (network-reachable binds, and
  // loopback binds where the account of a connection cannot be found).
  void RequireToken(std::string token);
  // Requires the token only on connections whose peer's account could not
  // be checked (Request::peerUnverified).
  void SetFallbackToken(std::string token);
  void Serve(ResponseWriter& w, Request& r) const;

 private:
  bool TokenOK(ResponseWriter& w, const Request& r) const;

  Handler next_;
  mutable std::mutex mu_;
  std::string token_;
  bool tokenAlways_ = false;  // else only for unverified peers
};

}  // namespace quelt::server
