// Every account on the machine reaches the loopback port: a connection is
// served only when the socket at its other end is this account's. Another
// account's is refused with 403 "forbidden" before its request is read;
// where the owner cannot be found, the per-process token decides.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "base/process.h"
#include "fixture.h"
#include "term/term.h"

namespace quelt::testing {
namespace {

// One request with the headers the browser and the terminal client send,
// written by a process of whichever account runs it; prints the raw answer.
const char* kClient = R"PY(
import socket, sys
port, method, path, body = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
s = socket.create_connection(("127.0.0.1", port))
head = ("%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Quelt-Terminal: 1\r\n"
        "Content-Type: application/json\r\nConnection: close\r\nContent-Length: %d\r\n\r\n"
        % (method, path, port, len(body)))
s.sendall((head + body).encode())
data = b""
try:
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
except ConnectionResetError:
    pass
sys.stdout.write(data.decode("utf-8", "replace"))
)PY";

const char* kPython = "/usr/bin/python3";

struct Answer {
  int status = 0;
  std::string body;
};

// Runs the client, as `nobody` when asUser is set.
Answer Ask(int port, bool asNobody, const std::string& method, const std::string& path,
           const std::string& body = "") {
  base::SpawnOptions o;
  std::vector<std::string> client = {kPython, "-c", kClient, std::to_string(port), method, path, body};
  if (asNobody) {
    o.program = "runuser";
    o.args = {"-u", "nobody", "--"};
    o.args.insert(o.args.end(), client.begin(), client.end());
  } else {
    o.program = kPython;
    o.args.assign(client.begin() + 1, client.end());
  }
  o.dir = "/";
  auto r = base::Run(o);
  Answer a;
  if (!r) {
    ADD_FAILURE() << r.error().Message();
    return a;
  }
  EXPECT_EQ(r->status, 0) << r->err;
  if (r->out.rfind("HTTP/1.1 ", 0) == 0) a.status = std::atoi(r->out.c_str() + 9);
  size_t end = r->out.find("\r\n\r\n");
  if (end != std::string::npos) a.body = r->out.substr(end + 4);
  return a;
}

TEST(Peer, AnotherAccountIsRefusedOnEveryRouteTheOwnAccountIsServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a client as another account needs root";
  if (!std::filesystem::exists(kPython) || base::LookPath("runuser").empty())
    GTEST_SKIP() << "needs runuser and /usr/bin/python3";
  base::SpawnOptions probeOpts;
  probeOpts.program = "runuser";
  probeOpts.args = {"-u", "nobody", "--", kPython, "-c", "pass"};
  probeOpts.dir = "/";
  auto probe = base::Run(probeOpts);
  if (!probe || probe->status != 0) GTEST_SKIP() << "cannot run a program as nobody here";

  ServerEnv env(true, [](server::Options& o) { o.Term = std::make_shared<term::Manager>(); });
  ASSERT_EQ(env.url.find("token"), std::string::npos) << "the owner lookup does not work here: " << env.url;
  ASSERT_EQ(env.Post("/api/mcp/http", R"({"enabled":true})").status, 200);

  struct Case {
    std::string method, path, body;
    int ownStatus;
    std::string ownBody;  // a text the own account's answer holds
  };
  const Case cases[] = {
      {"GET", "/api/connections", "", 200, "["},
      {"POST", "/api/connections/test", R"({"host":"127.0.0.1","port":1})", 0, ""},
      {"GET", "/api/term", "", 200, "\"terminals\""},
      {"POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", 200, "protocolVersion"},
      {"GET", "/", "", 200, "<html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Answer other = Ask(env.port, true, c.method, c.path, c.body);
    EXPECT_EQ(other.status, 403);
    EXPECT_EQ(other.body, "forbidden\n");
    Answer own = Ask(env.port, false, c.method, c.path, c.body);
    EXPECT_NE(own.status, 403) << own.body;
    if (c.ownStatus) {
      EXPECT_EQ(own.status, c.ownStatus) << own.body;
    }
    EXPECT_NE(own.body.find(c.ownBody), std::string::npos) << own.body;
  }
  // A terminal asked for by the other account was never made.
  Answer other = Ask(env.port, true, "POST", "/api/term", R"({"cols":80,"rows":24})");
  EXPECT_EQ(other.status, 403);
  auto list = env.Get("/api/term", {"X-Quelt-Terminal: 1"});
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "{\"terminals\":[]}\n");
}

// An owner lookup that finds another account: refused at once, before the
// request has even arrived whole.
TEST(Peer, AForeignOwnerIsRefusedBeforeTheRequestIsRead) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  ServerEnv env(true, [calls](server::Options& o) {
    o.PeerOwner = [calls](const sockaddr_storage&, const sockaddr_storage&) -> base::Result<uid_t> {
      // The start-up probe sees this process; every connection after it
      // seems to come from someone else.
      return calls->fetch_add(1) == 0 ? ::geteuid() : ::geteuid() + 1;
    };
  });
  EXPECT_EQ(env.url.find("token"), std::string::npos) << env.url;
  HttpConn c(env.port);
  c.Send("GET /api/connections HTTP/1.1\r\n");  // and nothing more
  auto res = c.Read();
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, "forbidden\n");
  EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_TRUE(c.WaitClosed(30000));
  EXPECT_EQ(env.Get("/api/meta").status, 403);
}

// Where the owner of a connection cannot be found, the token that
// network-reachable binds use stands in: the printed address carries it.
TEST(Peer, WithoutAnOwnerLookupTheTokenDecides) {
  ServerEnv env(true, [](server::Options& o) {
    o.PeerOwner = [](const sockaddr_storage&, const sockaddr_storage&) -> base::Result<uid_t> {
      return base::Fail("socket owner: not available here");
    };
  });
  size_t q = env.url.find("/?token=");
  ASSERT_NE(q, std::string::npos) << env.url;
  std::string token = env.url.substr(q + 8);
  auto res = env.Get("/api/meta");
  EXPECT_EQ(res.status, 401);
  res = env.Get("/api/meta?token=wrong");
  EXPECT_EQ(res.status, 401);
  res = env.Get("/?token=" + token);
  EXPECT_EQ(res.status, 200);
  std::string cookie = res.Header("Set-Cookie");
  ASSERT_FALSE(cookie.empty());
  res = env.Get("/api/meta", {"Cookie: " + cookie.substr(0, cookie.find(';'))});
  EXPECT_EQ(res.status, 200);
}

// A lookup that works at start but fails for one connection leaves that
// connection unverified: it is not served without the token.
TEST(Peer, AConnectionWhoseOwnerIsNotFoundNeedsTheToken) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  ServerEnv env(true, [calls](server::Options& o) {
    o.PeerOwner = [calls](const sockaddr_storage&, const sockaddr_storage&) -> base::Result<uid_t> {
      if (calls->fetch_add(1) == 0) return ::geteuid();
      return base::Fail("no such socket");
    };
  });
  EXPECT_EQ(env.url.find("token"), std::string::npos) << env.url;
  auto res = env.Get("/api/meta");
  EXPECT_EQ(res.status, 401);
  EXPECT_NE(res.body.find("token"), std::string::npos);
}

}  // namespace
}  // namespace quelt::testing
