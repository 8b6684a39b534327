// The README's API section names only routes the server serves: each one,
// sent with placeholder path values and an empty body, reaches its handler
// (an answer of its own, JSON or NDJSON) and not the page every unknown
// path gets.
#include <fstream>
#include <regex>
#include <sstream>

#include "fixture.h"

namespace quelt::testing {
namespace {

struct Route {
  std::string method, path;
};

// The routes of the README's "## API" table, in its order.
std::vector<Route> ReadmeRoutes() {
  std::ifstream f(std::string(QUELT_SOURCE_DIR) + "/README.md");
  std::stringstream ss;
  ss << f.rdbuf();
  std::string text = ss.str();
  size_t start = text.find("\n## API\n");
  if (start == std::string::npos) return {};
  size_t end = text.find("\n## ", start + 1);
  std::string section = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  std::vector<Route> out;
  static const std::regex kRow(R"(^\| `(GET|POST|PUT|DELETE) (/[^`]*)`)");
  std::istringstream lines(section);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, kRow)) out.push_back({m[1], m[2]});
  }
  return out;
}

TEST(ReadmeApi, EveryRouteIsServed) {
  auto routes = ReadmeRoutes();
  ASSERT_GE(routes.size(), 10u) << "the README's API table was not found";
  ServerEnv env;
  // The page itself, as an unknown path gets it.
  auto page = env.Get("/api/no-such-route");
  ASSERT_EQ(page.status, 200);
  for (const auto& rt : routes) {
    SCOPED_TRACE(rt.method + " " + rt.path);
    std::string target = std::regex_replace(rt.path, std::regex(R"(\{[a-z]+\})"), "nope");
    auto r = Fetch(env.port, rt.method, target, rt.method == "GET" || rt.method == "DELETE" ? "" : "{}");
    EXPECT_FALSE(r.body == page.body) << "answered with the page: no such route";
    std::string type = r.Header("Content-Type");
    EXPECT_TRUE(type.starts_with("application/json") || type.starts_with("application/x-ndjson")) << type;
  }
}

}  // namespace
}  // namespace quelt::testing
