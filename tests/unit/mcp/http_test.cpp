// One JSON-RPC request per HTTP POST.
#include "fixture.h"

namespace quelt::mcptest {
namespace {

// A body reader over a fixed text that honours the size limit it is given.
mcp::BodyFn Body(std::string text, size_t* asked = nullptr) {
  return [text = std::move(text), asked](size_t max, std::string& out) -> base::Status {
    if (asked) *asked = max;
    out.append(text.substr(0, max));
    return {};
  };
}

TEST_F(McpFixture, HTTPMethodsAndBodies) {
  const base::Context ctx;
  auto r = server_->HandleHTTP(ctx, "GET", Body(""));
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, "method not allowed\n");
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Allow", "POST"}));
  EXPECT_EQ(server_->HandleHTTP(ctx, "post", Body("")).status, 405);

  r = server_->HandleHTTP(ctx, "POST", [](size_t, std::string&) -> base::Status {
    return base::Fail("connection reset");
  });
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "read error\n");

  size_t asked = 0;
  r = server_->HandleHTTP(ctx, "POST", Body(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", &asked));
  EXPECT_EQ(asked, mcp::kMaxMessage);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "application/json");
  EXPECT_EQ(r.body, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");

  const std::string parseError =
      "{\"error\":{\"code\":-32700,\"message\":\"parse error\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n";
  // A body over the limit is cut and no longer parses.
  std::string big = R"({"id":1,"method":"ping","params":")" + std::string(mcp::kMaxMessage, 'a') + "\"}";
  for (const std::string& body : {std::string(""), std::string("[]"),
                                  std::string(R"([{"id":1,"method":"ping"}])"), big}) {
    r = server_->HandleHTTP(ctx, "POST", Body(body));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, parseError) << body.substr(0, 40);
  }
}

TEST_F(McpFixture, HTTPAnswersOnlyRequestsWithAnId) {
  const base::Context ctx;
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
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
    auto r = server_->HandleHTTP(ctx, "POST", Body(c.body));
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
    if (c.status == 202) {
      EXPECT_EQ(r.contentType, "") << c.body;
    }
  }
  // The route's server is never read-only.
  auto r = server_->HandleHTTP(ctx, "POST", Body(R"({"id":1,"method":"tools/list"})"));
  EXPECT_EQ(r.body.find("read only mode"), std::string::npos);
}

}  // namespace
}  // namespace quelt::mcptest
