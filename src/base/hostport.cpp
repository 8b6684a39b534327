/*
 * Splits "host:port" text at the colon before the port, with brackets allowing a host that holds
 * colons. It checks form only: either part may come out empty, as in ":80" or "db:".
 */
#include "base/hostport.h"

namespace quelt::base {

std::optional<HostPort> SplitHostPort(std::string_view hp) {
  std::string_view h, p;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    // In "[::1]:80" end is 4, so the host is the three bytes from 1 and the port starts at 6.
    if (end + 1 == hp.size() || hp[end + 1] != ':') return std::nullopt;  // no port
    h = hp.substr(1, end - 1);
    p = hp.substr(end + 2);
  } else {
    size_t colon = hp.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    h = hp.substr(0, colon);
    if (h.find(':') != std::string_view::npos) return std::nullopt;  // too many colons
    p = hp.substr(colon + 1);
  }
  if (h.find_first_of("[]") != std::string_view::npos || p.find_first_of("[]") != std::string_view::npos)
    return std::nullopt;
  return HostPort{std::string(h), std::string(p)};
}

}  // namespace quelt::base
