// One JSON-RPC request per HTTP POST.
#include "fixture.h"

namespace quelt::mcptest {
namespace {

// A body reader over a fixed text that honours the size limit it is given.
mcp::BodyFn Body(std::string text, size_t* asked = nullptr) {
  // The text is cut at max and still reported as a success, so an oversized body reaches the
  // server truncated rather than as a read error. The asked pointer is written when the body is
  // read and must outlive the returned function.
  return [text = std::move(text), asked](size_t max, std::string& out) -> base::Status {
    if (asked) *asked = max;
    out.append(text.substr(0, max));
    return {};
  };
}

// The session id an initialize answers in its header; empty without one.
std::string SessionOf(const mcp::HTTPReply& r) {
  for (const auto& [name, value] : r.headers)
    if (name == mcp::kSessionHeader) return value;
  // Callers pass this on as a session id, and an empty id is not the same as none: the server
  // answers 404 to "" but 400 to std::nullopt.
  return "";
}

// The Open() below hides McpFixture::Open(bool) in these tests. The inherited SetUp still calls
// the base's version, which builds the store, engine and server.
class McpHTTP : public McpFixture {
 protected:
  // A new session of the server's HTTP transport.
  std::optional<std::string> Open() {
    auto r = server_->HandleHTTP(base::Context(), "POST", std::nullopt,
                                 Body(R"({"jsonrpc":"2.0","id":0,"method":"initialize"})"));
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
    // returning void.
    EXPECT_EQ(r.status, 200) << r.body;
    return SessionOf(r);
  }
};

TEST_F(McpHTTP, HTTPMethodsAndBodies) {
  const base::Context ctx;
  const auto sid = Open();
  // A live session is passed so that the 405 can come only from the method.
  auto r = server_->HandleHTTP(ctx, "GET", sid, Body(""));
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, "method not allowed\n");
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Allow", "POST, DELETE"}));
  // Method names are compared with their case, so "post" is refused like any unknown method.
  EXPECT_EQ(server_->HandleHTTP(ctx, "post", sid, Body("")).status, 405);

  // A failing body reader gives a plain 400 text, not a JSON-RPC error, as no request was read
  // that could be answered.
  r = server_->HandleHTTP(ctx, "POST", sid, [](size_t, std::string&) -> base::Status {
    return base::Fail("connection reset");
  });
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "read error\n");

  size_t asked = 0;
  r = server_->HandleHTTP(ctx, "POST", sid, Body(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", &asked));
  // The transport hands its own message limit to the reader, which is what makes the cut of the
  // oversized body below happen.
  EXPECT_EQ(asked, mcp::kMaxMessage);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "application/json");
  EXPECT_EQ(r.body, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");

  // Parse errors travel with HTTP status 200 and a null id; only the JSON body tells them from a
  // success.
  const std::string parseError =
      "{\"error\":{\"code\":-32700,\"message\":\"parse error\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n";
  // A body over the limit is cut and no longer parses.
  std::string big = R"({"id":1,"method":"ping","params":")" + std::string(mcp::kMaxMessage, 'a') + "\"}";
  // The filler alone is kMaxMessage long, so with its prefix the cut always drops the closing
  // quote and brace of big. An empty body and top-level arrays, batches included, get the same
  // parse error.
  for (const std::string& body : {std::string(""), std::string("[]"),
                                  std::string(R"([{"id":1,"method":"ping"}])"), big}) {
    r = server_->HandleHTTP(ctx, "POST", sid, Body(body));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, parseError) << body.substr(0, 40);
  }
}

TEST_F(McpHTTP, HTTPAnswersOnlyRequestsWithAnId) {
  const base::Context ctx;
  const auto sid = Open();
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  // The presence of an id decides, not its value: without one even an unknown method gets an empty
  // 202, while "id": null is answered with 200. The exception is notifications/initialized, which
  // stays unanswered even with an id.
  const Case cases[] = {
      {R"({"method":"ping"})", 202, ""},
      {R"({"method":"frobnicate"})", 202, ""},   // stdio would answer with a null id
      {R"({"method":"tools/call"})", 202, ""},
      {R"({"id":5,"method":"notifications/initialized"})", 202, ""},
      {R"({"id":"a","method":"frobnicate"})", 200,
       R"({"error":{"code":-32601,"message":"method not found: frobnicate"},"id":"a","jsonrpc":"2.0"})"
       "\n"},
      {R"({"id":null,"method":"tools/call","params":{"name":"nope"}})", 200,
       R"({"id":null,"jsonrpc":"2.0","result":{"content":[{"text":"unknown tool \"nope\"","type":"text"}],"isError":true}})"
       "\n"},
  };
  for (const auto& c : cases) {
    auto r = server_->HandleHTTP(ctx, "POST", sid, Body(c.body));
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
    if (c.status == 202) {
      EXPECT_EQ(r.contentType, "") << c.body;
    }
  }
  // The route's server is never read-only.
  auto r = server_->HandleHTTP(ctx, "POST", sid, Body(R"({"id":1,"method":"tools/list"})"));
  // The fixture's SetUp opened the server with readOnly false, so the tool list must not mention
  // the mode.
  EXPECT_EQ(r.body.find("read only mode"), std::string::npos);
}

// initialize opens a session and names it in its answer's header; every
// other request and notification names it in its own; DELETE ends it.
TEST_F(McpHTTP, RequestsBelongToTheSessionThatInitializeOpened) {
  const base::Context ctx;
  auto init = server_->HandleHTTP(ctx, "POST", std::nullopt,
                                  Body(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"));
  EXPECT_EQ(init.status, 200);
  EXPECT_NE(init.body.find("protocolVersion"), std::string::npos);
  const std::string a = SessionOf(init);
  // The id is 32 lowercase hex digits. The row of 32 zeros below relies on this shape to test an
  // id that looks right but was not opened.
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  // Each initialize its own session, also one that already names a session.
  const std::string b = SessionOf(server_->HandleHTTP(
      ctx, "POST", a, Body(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})")));
  EXPECT_EQ(b.size(), 32u);
  EXPECT_NE(a, b);

  const std::string ping = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";
  struct Case {
    // std::nullopt stands for a request without the header, an empty string for a header with an
    // empty value.
    std::optional<std::string> session;
    std::string body;
    int status;
    std::string reply;
  };
  // A missing header gives 400 and an unknown session 404. Without a session even a notification
  // gets an error body, with a null id since it has none of its own, where b's notification gets
  // an empty 202.
  const Case cases[] = {
      {a, ping, 200, R"({"id":7,"jsonrpc":"2.0","result":{}})"},
      {b, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
      {std::nullopt, ping, 400,
       R"({"error":{"code":-32000,"message":"no Mcp-Session-Id header: start a session with initialize"},"id":7,"jsonrpc":"2.0"})"},
      {std::nullopt, R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})", 400,
       R"({"error":{"code":-32000,"message":"no Mcp-Session-Id header: start a session with initialize"},"id":null,"jsonrpc":"2.0"})"},
      {"", ping, 404,
       R"({"error":{"code":-32001,"message":"session not found: start a new one with initialize"},"id":7,"jsonrpc":"2.0"})"},
      {std::string(32, '0'), ping, 404,
       R"({"error":{"code":-32001,"message":"session not found: start a new one with initialize"},"id":7,"jsonrpc":"2.0"})"},
  };
  for (const auto& c : cases) {
    auto r = server_->HandleHTTP(ctx, "POST", c.session, Body(c.body));
    EXPECT_EQ(r.status, c.status) << c.body;
    // The replies in the table leave out the final line feed, which is added here; an empty reply
    // must stay entirely empty.
    EXPECT_EQ(r.body, c.reply.empty() ? "" : c.reply + "\n") << c.body;
    EXPECT_EQ(SessionOf(r), "") << c.body;  // only initialize names one
  }

  // The order matters: the first DELETE of a ends it, so the second one and the ping after it find
  // no session. The last ping shows that b, opened by a request naming a, does not end with it.
  EXPECT_EQ(server_->HandleHTTP(ctx, "DELETE", std::nullopt, Body("")).status, 400);
  EXPECT_EQ(server_->HandleHTTP(ctx, "DELETE", a, Body("")).status, 204);
  EXPECT_EQ(server_->HandleHTTP(ctx, "DELETE", a, Body("")).status, 404);
  EXPECT_EQ(server_->HandleHTTP(ctx, "POST", a, Body(ping)).status, 404);
  EXPECT_EQ(server_->HandleHTTP(ctx, "POST", b, Body(ping)).status, 200);
}

// Opening sessions without end forgets the one used least recently.
TEST_F(McpHTTP, SessionsAreBoundedByTheLeastRecentlyUsed) {
  const base::Context ctx;
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // The declarators are initialized from left to right, so first is the older session.
  const auto first = Open(), second = Open();
  // Counting starts at 2 for the two sessions above, which fills the table exactly: with a limit
  // of 4 the loop would open two more. One more session would already forget first.
  for (size_t i = 2; i < mcp::HTTPSessions::kMaxSessions; ++i) (void)Open();
  EXPECT_EQ(server_->HandleHTTP(ctx, "POST", first, Body(ping)).status, 200);  // now the newest use
  (void)Open();
  // The ping made first the newer of the two, so the extra session pushed out second. If eviction
  // went by age of opening instead, these two results would be swapped.
  EXPECT_EQ(server_->HandleHTTP(ctx, "POST", second, Body(ping)).status, 404);
  EXPECT_EQ(server_->HandleHTTP(ctx, "POST", first, Body(ping)).status, 200);
}

}  // namespace
}  // namespace quelt::mcptest
