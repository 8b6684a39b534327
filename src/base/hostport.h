// "host:port" texts as URLs, Host fields and project files write them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quelt::base {

struct HostPort {
  std::string host;
  std::string port;
};

// The strict split of a Host value or an address: "db:5432" -> "db", "5432";
// "[::1]:80" -> "::1", "80". The port text is taken as written (it may be
// empty or not a number). Nothing without a port, a host with a colon
// outside brackets, or a bracket anywhere but around the host.
std::optional<HostPort> SplitHostPort(std::string_view hostport);

}  // namespace quelt::base
