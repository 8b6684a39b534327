// The workbench's /mcp route over a real socket: the switch, the method and
// body rules, the guard in front, and tools on the workbench's own engine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "agent.h"
#include "base/files.h"
#include "db/session/conn.h"
#include "db/exec/query_conn.h"
#include "server/server.h"

namespace quelt::mcpint {
namespace {

namespace json = boost::json;

// A status of 0 means that no usable reply arrived. When a header is repeated, the last value
// wins.
struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// One request on a fresh connection, read until the server closes it.
Response Fetch(int port, const std::string& method, const std::string& target,
               const std::string& body, const std::vector<std::string>& extra = {}) {
  // Failures are recorded here and an empty Response goes back, so the caller's own status check
  // fails too instead of the test stopping.
  Response out;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    ADD_FAILURE() << "connect failed";
    return out;
  }
  // Connection: close matters to the read loop below, which takes the end of the stream as the end
  // of the reply. Without it a kept-alive connection would leave recv waiting.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  // Entries are complete "Name: value" lines without the line ending, the form that Initialize()
  // returns.
  for (const auto& h : extra) req += h + "\r\n";
  req += "\r\n" + body;
  for (size_t off = 0; off < req.size();) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection closed
    // by the server into an error return instead of a SIGPIPE that would end the test program.
    ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer before reading everything
    off += static_cast<size_t>(n);
  }
  std::string raw;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<size_t>(n));
  ::close(fd);
  size_t end = raw.find("\r\n\r\n");
  // "HTTP/1.1 200" is 12 characters long, with the status code at positions 9 to 11, so a shorter
  // reply has no code to read.
  if (end == std::string::npos || raw.size() < 12) {
    ADD_FAILURE() << "bad response: " << raw.substr(0, 200);
    return out;
  }
  out.status = std::atoi(raw.substr(9, 3).c_str());
  size_t pos = raw.find("\r\n") + 2;
  // end points at the line ending of the last header, so each search for "\r\n" from pos finds
  // one. After the last header pos is end + 2 and the loop stops; a reply without headers skips it
  // altogether.
  while (pos < end) {
    size_t eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    if (auto colon = line.find(':'); colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // Spaces after the colon are dropped; a header with no value is stored as empty text.
      size_t v = line.find_first_not_of(' ', colon + 1);
      out.headers[name] = v == std::string::npos ? "" : line.substr(v);
    }
    pos = eol + 2;
  }
  // The body is kept exactly as sent, with no decoding of a chunked transfer, so the exact
  // comparisons in the tests need a plain body.
  out.body = raw.substr(end + 4);
  return out;
}

// SetUp opens the store and the engine but leaves the server to Start(), so that a test can save
// settings or connections before the server reads them.
class McpRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = config::NewStore(tmp_ / "global", secrets::NewFileKeyring(tmp_ / "vault.key"));
    ASSERT_TRUE(st) << st.error().Message();
    store_ = std::move(*st);
    engine_ = std::make_shared<db::Engine>(false);
  }
  void Start() {
    server::Options o;
    o.Host = "127.0.0.1";
    // Port 0 lets the system pick a free port, so parallel runs do not collide; the real number is
    // known only from the URL that Start returns.
    o.Port = 0;
    // The server shares the test's store and engine, so a test can add connections and read the
    // history directly.
    o.Store = store_;
    o.Engine = engine_;
    o.Version = "v0.0.0-test";
    o.GlobalDir = tmp_ / "global";
    srv_ = server::New(o);
    auto started = srv_->Start();
    ASSERT_TRUE(started) << started.error().Message();
    port_ = std::atoi(started->url.substr(started->url.rfind(':') + 1).c_str());
  }
  void TearDown() override {
    // The server is stopped and its running requests are given up to five seconds before the
    // engine closes, because tool calls work on that engine's connections. srv_ is empty when a
    // test ended before Start().
    if (srv_) {
      srv_->Shutdown(std::chrono::milliseconds(0));
      srv_->WaitRequests(std::chrono::seconds(5));
    }
    engine_->CloseAll();
  }
  Response Post(const std::string& body, const std::vector<std::string>& extra = {}) {
    return Fetch(port_, "POST", "/mcp", body, extra);
  }
  // Opens a session: its header, for the requests that follow.
  std::string Initialize() {
    // Sent without a session header, since this is the request that creates the session. The
    // result is a whole header line, ready to pass as extra.
    auto r = Post(R"({"jsonrpc":"2.0","id":0,"method":"initialize"})");
    EXPECT_EQ(r.status, 200) << r.body;
    return "Mcp-Session-Id: " + r.headers["mcp-session-id"];
  }
  void SwitchOn() {
    auto r = Fetch(port_, "POST", "/api/mcp/http", R"({"enabled":true})");
    ASSERT_EQ(r.status, 200) << r.body;
  }

  TempDir tmp_;
  std::shared_ptr<config::Store> store_;
  std::shared_ptr<db::Engine> engine_;
  std::shared_ptr<server::Server> srv_;
  int port_ = 0;
};

TEST_F(McpRoute, SwitchMethodAndBodies) {
  Start();
  const std::string off = "mcp over http is turned off; enable it in the MCP panel\n";
  // While the switch is off, each method gets the same 404, even a POST with a valid body, so the
  // switch is looked at before the method.
  for (const char* m : {"GET", "POST", "DELETE"}) {
    auto r = Fetch(port_, m, "/mcp", m == std::string("POST") ? R"({"id":1,"method":"ping"})" : "");
    EXPECT_EQ(r.status, 404) << m;
    EXPECT_EQ(r.body, off) << m;
    EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
  }

  SwitchOn();
  auto r = Fetch(port_, "GET", "/mcp", "");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.headers["allow"], "POST, DELETE");
  EXPECT_EQ(r.body, "method not allowed\n");

  // Requests after initialize name the session it opened.
  r = Post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  // Leaving the session header out gives 400, while naming a session that does not exist gives 404
  // further down.
  EXPECT_EQ(r.status, 400);
  const std::string session = Initialize();
  // "Mcp-Session-Id: " is 16 characters and the id itself 32.
  EXPECT_EQ(session.size(), 16u + 32u) << session;
  EXPECT_EQ(Post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {"Mcp-Session-Id: 00"}).status, 404);

  // Any content type: the body is read as it is.
  r = Post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {"Content-Type: text/plain", session});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "application/json");
  EXPECT_EQ(r.body, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");

  // A message without an id is a notification: it is answered with 202 and no body. The unknown
  // method below gets the same, because JSON-RPC allows no error reply to a notification.
  r = Post(R"({"jsonrpc":"2.0","method":"ping"})", {session});
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "");
  r = Post(R"({"jsonrpc":"2.0","method":"frobnicate"})", {session});
  EXPECT_EQ(r.status, 202);
  // The same unknown method with an id gets an HTTP 200 that carries the JSON-RPC error: the
  // status speaks for the transport only.
  r = Post(R"({"jsonrpc":"2.0","id":2,"method":"frobnicate"})", {session});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"error":{"code":-32601,"message":"method not found: frobnicate"},"id":2,"jsonrpc":"2.0"})"
                    "\n");
  // Valid JSON, but not an object. No session is sent, and the reply is still the parse error, so
  // the body is judged before the session. The id is null because none could be read.
  r = Post("[]");
  EXPECT_EQ(r.body, R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"
                    "\n");

  r = Post(R"({"id":3,"method":"tools/list"})", {session});
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("run_query"), std::string::npos);
  EXPECT_EQ(r.body.find("read only mode"), std::string::npos);

  // A page on another local port is turned away before the route.
  r = Post(R"({"id":4,"method":"ping"})",
           {"Origin: http://127.0.0.1:" + std::to_string(port_ == 65535 ? 1 : port_ + 1),
            "Content-Type: text/plain", session});
  // The next port number makes a different origin on the same host; at 65535 there is no next one,
  // so 1 stands in.
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "forbidden origin\n");

  // Switched off again: the next request sees it.
  ASSERT_EQ(Fetch(port_, "POST", "/api/mcp/http", R"({"enabled":false})").status, 200);
  // The session was opened earlier and is named correctly, yet the switch still decides.
  EXPECT_EQ(Post(R"({"id":5,"method":"ping"})", {session}).status, 404);
}

TEST_F(McpRoute, SwitchReadFromTheSettingsAtStart) {
  auto rec = store_->Settings();
  ASSERT_TRUE(rec);
  // Saved before Start(), so the route must be on without a call to SwitchOn().
  rec->MCPHTTPEnabled = true;
  ASSERT_TRUE(store_->SaveSettings(*rec));
  Start();
  EXPECT_EQ(Post(R"({"id":1,"method":"initialize"})").status, 200);
}

// Not read-only, but a connection marked read-only stays so.
TEST_F(McpRoute, ToolsOnTheWorkbenchEngine) {
  QUELT_REQUIRE_PG();
  // The random part keeps test runs that share one cluster out of each other's schema.
  std::string schema = "mcproute_" + base::RandomHex(6);
  // Runs SQL on an engine of its own, past the server and the route, so these statements do not
  // count in the history checked at the end.
  auto admin = [&](const std::string& sql) {
    db::Engine e(false);
    auto st = WithConn(e, base::Context(), quelt::testing::TestPg(),
                         [&](const base::Context& ctx, quelt::db::pg::Conn& c) -> base::Status {
                           auto r = db::QueryOnConn(ctx, c, sql, 0, false);
                           return r ? base::Status{} : base::Fail(r.error());
                         });
    EXPECT_TRUE(st) << sql << ": " << st.error().Message();
  };
  admin("create schema " + schema);
  auto c = quelt::testing::TestPg();
  c.Name = "writable";
  ASSERT_TRUE(store_->Save(c));
  // The same server as a second record: another SSL mode makes another identity.
  c.ID.clear();
  c.SSLMode = "prefer";
  c.Name = "guarded";
  c.ReadOnly = true;
  ASSERT_TRUE(store_->Save(c));
  Start();
  SwitchOn();
  const std::string session = Initialize();

  // True when the tool call succeeded. A failed statement still arrives as HTTP 200 with isError
  // set in the result, so the status alone would not tell them apart.
  auto call = [&](const std::string& conn, const std::string& sql) {
    json::object req{{"jsonrpc", "2.0"},
                     {"id", 1},
                     {"method", "tools/call"},
                     {"params", json::object{{"name", "run_query"},
                                             {"arguments", json::object{{"connection", conn}, {"sql", sql}}}}}};
    auto r = Post(json::serialize(req), {session});
    EXPECT_EQ(r.status, 200);
    auto v = json::parse(r.body).as_object();
    auto& res = v.at("result").as_object();
    return !(res.contains("isError") && res.at("isError").as_bool());
  };
  EXPECT_TRUE(call("writable", "create table " + schema + ".made (x int)"));
  // Two ways out of a read-only session are tried: switching the setting off, then ending the
  // current transaction with commit. Both calls have to fail.
  EXPECT_FALSE(call("guarded", "set default_transaction_read_only = off; create table " + schema +
                                   ".escaped (x int)"));
  EXPECT_FALSE(call("guarded", "commit; create table " + schema + ".escaped (x int)"));
  EXPECT_TRUE(call("writable", "select 1 from " + schema + ".made"));
  // Asked through the writable connection, so a failure here means that neither guarded call
  // created the table; the select from made just before shows that this connection can read the
  // schema.
  EXPECT_FALSE(call("writable", "select 1 from " + schema + ".escaped"));

  auto h = store_->History();
  ASSERT_TRUE(h);
  // Two creates or selects on made, two guarded attempts and the select from escaped make five:
  // failed calls are recorded too.
  EXPECT_EQ(h->size(), 5u);
  for (const auto& e : *h) EXPECT_EQ(e.Source, "mcp");
  admin("drop schema " + schema + " cascade");
}

}  // namespace
}  // namespace quelt::mcpint
