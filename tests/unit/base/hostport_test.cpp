/*
 * Checks how SplitHostPort cuts an address into host and port text, and that a malformed one gives
 * no value.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/hostport.h"

namespace quelt {
namespace {

TEST(HostPort, SplitHostPort) {
  struct Case {
    std::string in;
    std::optional<std::pair<std::string, std::string>> want;
  };
  using P = std::pair<std::string, std::string>;
  // The port need not be a number, so "db:x" splits. Brackets are taken off the host: "[::1]:80"
  // gives "::1" and "80".
  for (const auto& c : std::vector<Case>{
           {"db:5432", P{"db", "5432"}},
           {"[::1]:80", P{"::1", "80"}},
           {"localhost:", P{"localhost", ""}},  // the port text as written
           {":7433", P{"", "7433"}},
           {"db:x", P{"db", "x"}},
           {"db", std::nullopt},
           {"[::1]", std::nullopt},  // no port
           {"::1", std::nullopt},    // a colon in the host needs brackets
           {"[::1]x", std::nullopt},
           {"[::1", std::nullopt},
           {"a]:80", std::nullopt},
           {"db:[80]", std::nullopt},
           {"", std::nullopt},
       }) {
    auto got = base::SplitHostPort(c.in);
    // Stops on a mismatch, so that below both optionals hold a value whenever got does.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.in;
    if (got) {
      EXPECT_EQ(got->host, c.want->first) << c.in;
      EXPECT_EQ(got->port, c.want->second) << c.in;
    }
  }
}

}  // namespace
}  // namespace quelt
