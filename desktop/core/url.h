// A parser for absolute http URLs following the rules that browsers apply
// (tabs and newlines dropped, backslashes as slashes, default port removed,
// an empty path written as "/", unsafe characters percent-encoded).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quelt::desktop {

struct HTTPURL {
  std::string userinfo;  // "user:pass" or empty
  std::string host;      // lower case; IPv6 hosts keep their brackets
  std::optional<int> port;  // absent for the default port 80
  std::string path;      // begins with "/"
  std::optional<std::string> query, fragment;
  std::string href;      // the serialised URL
  // "http://host[:port]"
  std::string Origin() const;
};

// Parses text that begins with "http://" (any case of the scheme is accepted
// here; callers that need the exact spelling check it first). Empty when the
// text is not a valid absolute http URL.
std::optional<HTTPURL> ParseHTTPURL(std::string_view text);

}  // namespace quelt::desktop
