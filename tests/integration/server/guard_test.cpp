// The Host/Origin guard as a browser elsewhere would meet it: every case is
// sent to 127.0.0.1 with the Host and Origin values of the table.
#include <gtest/gtest.h>

#include "fixture.h"

namespace quelt::testing {
namespace {

struct GuardCase {
  std::string host;    // "<none>" sends no Host header; "{port}" is replaced
  std::string origin;  // empty: no Origin header
  int status;
  std::string body;  // the refusal text, or empty for a pass
};

std::string Fill(std::string s, int port) {
  size_t p = s.find("{port}");
  if (p != std::string::npos) s.replace(p, 6, std::to_string(port));
  return s;
}

TEST(Guard, HostAndOriginTable) {
  ServerEnv env;
  const GuardCase cases[] = {
      {"localhost:{port}", "", 200, ""},
      {"127.0.0.1:{port}", "", 200, ""},
      {"[::1]:{port}", "", 200, ""},
      {"192.168.1.20:{port}", "", 200, ""},
      {"0.0.0.0:{port}", "", 200, ""},
      {"10.2.3.4:{port}", "", 200, ""},
      {"172.31.255.1:{port}", "", 200, ""},
      {"[fd00::7]:{port}", "", 200, ""},
      {"127.0.0.1", "", 200, ""},
      {"example.test:{port}", "", 403, "forbidden host\n"},
      {"LOCALHOST:{port}", "", 403, "forbidden host\n"},
      {"169.254.10.1:{port}", "", 403, "forbidden host\n"},
      {"172.32.0.1:{port}", "", 403, "forbidden host\n"},
      {"8.8.8.8:{port}", "", 403, "forbidden host\n"},
      {"localhost.example.test:{port}", "", 403, "forbidden host\n"},
      {"", "", 403, "forbidden host\n"},
      {"<none>", "", 403, "forbidden host\n"},
      // The Origin must be this very server: scheme, host and port.
      {"127.0.0.1:{port}", "http://127.0.0.1:{port}", 200, ""},
      {"127.0.0.1:{port}", "HTTP://127.0.0.1:{port}", 200, ""},
      {"localhost:{port}", "http://LOCALHOST:{port}", 200, ""},
      {"[::1]:{port}", "http://[::1]:{port}", 200, ""},
      {"127.0.0.1", "http://127.0.0.1", 200, ""},
      {"127.0.0.1", "http://127.0.0.1:80", 200, ""},
      {"127.0.0.1:{port}", "http://127.0.0.1:5173", 403, "forbidden origin\n"},
      {"127.0.0.1:{port}", "http://127.0.0.1", 403, "forbidden origin\n"},
      {"127.0.0.1:{port}", "https://127.0.0.1:{port}", 403, "forbidden origin\n"},
      {"127.0.0.1:{port}", "http://192.168.1.50:8080", 403, "forbidden origin\n"},
      {"127.0.0.1:{port}", "http://localhost:{port}", 403, "forbidden origin\n"},
      {"127.0.0.1:{port}", "null", 403, "forbidden origin\n"},
      {"127.0.0.1:{port}", "not a url", 403, "forbidden origin\n"},
      // A foreign name that starts like an address is not that address.
      {"127.0.0.1", "http://127.0.0.1.evil.test", 403, "forbidden origin\n"},
      {"127.0.0.1:{port}", "http://127.0.0.1.evil.test:{port}", 403, "forbidden origin\n"},
      {"127.0.0.1:{port}", "http://127.0.0.1:{port}/page", 403, "forbidden origin\n"},
  };
  for (const auto& c : cases) {
    std::string host = Fill(c.host, env.port);
    std::vector<std::string> h;
    if (!c.origin.empty()) h.push_back("Origin: " + Fill(c.origin, env.port));
    HttpConn conn(env.port);
    conn.Send(RequestText("GET", "/api/meta", host, h));
    HttpResponse res = conn.Read();
    SCOPED_TRACE("Host " + host + " Origin " + c.origin);
    EXPECT_EQ(res.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(res.body, c.body);
      EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff");
    } else {
      EXPECT_EQ(res.Header("Content-Type"), "application/json");
    }
    EXPECT_FALSE(res.Has("Access-Control-Allow-Origin"));
  }
}

TEST(Guard, PlainTextPostFromAnotherLocalPortIsRefused) {
  // The attack the port comparison stops: a page on another local port
  // posting a beacon-style text/plain body that would switch the workspace.
  ServerEnv env;
  std::string before = env.srv->Workspace();
  auto res = env.Post("/api/workspace", R"({"dir":"/"})",
                      {"Content-Type: text/plain", "Origin: http://127.0.0.1:5173"});
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(env.srv->Workspace(), before);
  // The same body from the page itself goes through.
  res = env.Post("/api/workspace", R"({"dir":"/"})",
                 {"Content-Type: text/plain", fmt::format("Origin: http://127.0.0.1:{}", env.port)});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(env.srv->Workspace(), "/");
}

TEST(Guard, AbsoluteFormTargetIsCheckedLikeHost) {
  ServerEnv env;
  HttpConn a(env.port);
  a.Send(RequestText("GET", "http://example.test/api/meta", fmt::format("127.0.0.1:{}", env.port)));
  auto res = a.Read();
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, "forbidden host\n");

  HttpConn b(env.port);
  b.Send(RequestText("GET", fmt::format("http://127.0.0.1:{}/api/meta", env.port), "example.test"));
  res = b.Read();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(J(res.body).at("version").as_string(), "v0.0.0-test");
}

TEST(Guard, GuardsTheMCPRouteAndTheAppPage) {
  ServerEnv env;
  for (std::string path : {"/mcp", "/", "/some/deep/link"}) {
    auto res = Fetch(env.port, "GET", path, "", {}, "evil.test");
    EXPECT_EQ(res.status, 403) << path;
  }
  auto res = env.Get("/mcp");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "mcp over http is turned off; enable it in the MCP panel\n");
  EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace quelt::testing
