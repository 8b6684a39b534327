// The Messages client: the request each task sends, how replies and API
// errors are read, the base-URL rule, and cancellation; against a local
// stand-in of the API.
#include <gtest/gtest.h>

#include <thread>

#include <boost/json.hpp>

#include "ai/client.h"
#include "support/fake_anthropic.h"

namespace quelt::ai {
namespace {

namespace json = boost::json;
using testing::FakeAnthropic;

constexpr const char* kKey = "sk-ant-test-0123456789";

Client MustNew(const FakeAnthropic& fake, const std::string& model = "") {
  MessagesOptions o;
  o.BaseURL = fake.baseURL();
  auto c = New(kKey, model, o);
  if (!c) throw std::runtime_error(c.error().Message());
  return std::move(*c);
}

TEST(MessageBody, HoldsExactlyTheFourMembersInOrder) {
  std::string body = BuildMessageBody({"m-1", 2048, "sys \"q\"", "user\ntext"});
  EXPECT_EQ(body,
            R"({"model":"m-1","max_tokens":2048,"system":[{"type":"text","text":"sys \"q\""}],)"
            R"("messages":[{"role":"user","content":[{"type":"text","text":"user\ntext"}]}]})");
}

TEST(MessageReply, JoinsTextBlocksAndSkipsOthers) {
  std::string body = FakeAnthropic::MessageBody(
      {FakeAnthropic::TextBlock("sel"), R"({"type":"thinking","thinking":"hmm"})",
       R"({"type":"tool_use","id":"t","name":"x","input":{}})", FakeAnthropic::TextBlock("ect 1")});
  auto text = ParseMessageReply(body);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, "select 1");

  for (const char* bad : {"not json", "[]", R"({"type":"message"})", R"({"content":"x"})"}) {
    auto r = ParseMessageReply(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message().rfind("anthropic api: decode reply", 0), 0u) << r.error().Message();
  }
}

TEST(MessageReply, ErrorsCarryTheAPIMessage) {
  EXPECT_EQ(ReplyError(401, FakeAnthropic::ErrorBody("authentication_error", "invalid x-api-key")).Message(),
            "anthropic api: 401 authentication_error: invalid x-api-key");
  EXPECT_EQ(ReplyError(529, FakeAnthropic::ErrorBody("overloaded_error", "Overloaded")).Message(),
            "anthropic api: 529 overloaded_error: Overloaded");
  EXPECT_EQ(ReplyError(502, "<html>\n<b>Bad gateway</b>\n</html>").Message(),
            "anthropic api: status 502: <html> <b>Bad gateway</b> </html>");
  EXPECT_EQ(ReplyError(500, "").Message(), "anthropic api: status 500");
  std::string longBody(5000, 'x');
  EXPECT_LT(ReplyError(500, longBody).Message().size(), 300u);
}

TEST(Endpoint, BaseURLRules) {
  struct Case {
    std::string base, want;  // want empty: refused
  } cases[] = {
      {"", "https://api.anthropic.com/v1/messages"},
      {"https://api.anthropic.com/", "https://api.anthropic.com/v1/messages"},
      {"https://proxy.example.com/anthropic", "https://proxy.example.com/anthropic/v1/messages"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/v1/messages"},
      {"http://localhost:9", "http://localhost:9/v1/messages"},
      {"http://[::1]:9", "http://[::1]:9/v1/messages"},
      {"http://api.example.com", ""},  // the key would cross the network in the clear
      {"http://10.0.0.1", ""},
      {"http://127.0.0.1.example.com", ""},
      {"http://localhost.example.com", ""},
      {"http://127.1.2.3:80/", "http://127.1.2.3:80/v1/messages"},
      {"ftp://api.example.com", ""},
      {"file:///etc/passwd", ""},
      {"https://user:pw@api.example.com", ""},
      {"https://api.example.com/?x=1", ""},
      {"api.anthropic.com", ""},
  };
  for (const auto& c : cases) {
    auto e = MessagesEndpoint(c.base);
    if (c.want.empty()) {
      EXPECT_FALSE(e) << c.base;
    } else {
      ASSERT_TRUE(e) << c.base << ": " << e.error().Message();
      EXPECT_EQ(*e, c.want);
    }
  }
}

TEST(New, KeyAndModel) {
  auto none = New("", "claude-sonnet-5");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), kNoKeyMessage);

  auto d = New(kKey, "");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Model(), kDefaultModel);
  auto other = New(kKey, "my-own-model");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Model(), "my-own-model");

  for (const char* bad : {"sk-ant\r\nx-evil: 1", "sk ant", "sk-ant\t"}) {
    auto c = New(bad, "");
    ASSERT_FALSE(c) << bad;
    EXPECT_EQ(c.error().Message().find(bad), std::string::npos) << "the key is not echoed";
  }
  MessagesOptions o;
  o.BaseURL = "http://example.com";
  EXPECT_FALSE(New(kKey, "", o));
}

TEST(Client, GenerateSendsOneRequestWithKeyVersionAndExactBody) {
  FakeAnthropic fake;
  fake.ReplyText({"```sql\nselect id from public.users limit 10;\n```"});
  Client c = MustNew(fake);
  auto sql = c.GenerateSQL(base::Context(), "public.users (table): id bigint pk\n", "ten user ids");
  ASSERT_TRUE(sql) << sql.error().Message();
  EXPECT_EQ(*sql, "select id from public.users limit 10;");

  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v1/messages");
  EXPECT_EQ(r.Header("x-api-key"), kKey);
  EXPECT_EQ(r.Header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_EQ(r.Header("authorization"), "");

  json::object body = json::parse(r.body).as_object();
  ASSERT_EQ(body.size(), 4u);
  std::vector<std::string> keys;
  for (const auto& kv : body) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "max_tokens", "system", "messages"}));
  EXPECT_EQ(body["model"], "claude-haiku-4-5");
  EXPECT_EQ(body["max_tokens"], 2048);
  const auto& sys = body["system"].as_array();
  ASSERT_EQ(sys.size(), 1u);
  EXPECT_EQ(sys[0].at("type"), "text");
  EXPECT_NE(sys[0].at("text").as_string().find("PostgreSQL"), std::string::npos);
  const auto& msgs = body["messages"].as_array();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].at("role"), "user");
  const auto& content = msgs[0].at("content").as_array();
  ASSERT_EQ(content.size(), 1u);
  EXPECT_EQ(content[0].at("type"), "text");
  EXPECT_EQ(content[0].at("text"),
            "Database schema:\npublic.users (table): id bigint pk\n\n\nRequest: ten user ids");
}

TEST(Client, PromptsOfFixAndExplainAndTheModelSentUnchanged) {
  FakeAnthropic fake;
  fake.ReplyText({"The column is ", "misspelled.\n```sql\nselect name from t;\n```\nAnything else?"});
  Client c = MustNew(fake, "claude-unlisted-9");
  auto fix = c.FixQuery(base::Context(), "(unknown)", "select nmae from t", "column \"nmae\" does not exist");
  ASSERT_TRUE(fix) << fix.error().Message();
  EXPECT_EQ(fix->sql, "select name from t;");
  EXPECT_EQ(fix->explanation, "The column is misspelled.");

  fake.ReplyText({"  A sequential scan.\n\n- ```create index```  "});
  auto plan = c.ExplainPlan(base::Context(), "select 1", "[{\"Plan\":{}}]");
  ASSERT_TRUE(plan);
  EXPECT_EQ(*plan, "A sequential scan.\n\n- ```create index```") << "explanations are not cut at fences";

  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  json::value b0 = json::parse(reqs[0].body), b1 = json::parse(reqs[1].body);
  EXPECT_EQ(b0.at("model"), "claude-unlisted-9");
  EXPECT_EQ(b0.at("messages").at(0).at("content").at(0).at("text"),
            "Database schema:\n(unknown)\n\nFailing query:\nselect nmae from t\n\nError:\ncolumn \"nmae\" does not exist");
  EXPECT_EQ(b1.at("messages").at(0).at("content").at(0).at("text"), "Query:\nselect 1\n\nPlan:\n[{\"Plan\":{}}]");
  EXPECT_EQ(b1.at("max_tokens"), 2048);
}

TEST(Client, ContentOutcomes) {
  FakeAnthropic fake;
  Client c = MustNew(fake);
  fake.ReplyText({"select 1; -- no fence here"});
  auto fix = c.FixQuery(base::Context(), "s", "q", "e");
  ASSERT_FALSE(fix);
  EXPECT_EQ(fix.error().Message(), kNoFixMessage);

  fake.ReplyText({});
  auto empty = c.GenerateSQL(base::Context(), "s", "q");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  fake.ReplyText({"```sql\n```"});
  empty = c.GenerateSQL(base::Context(), "s", "q");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

TEST(Client, APIFailuresPassUpWithoutTheKey) {
  FakeAnthropic fake;
  Client c = MustNew(fake);
  fake.SetResponder([](const FakeAnthropic::Request&) {
    return FakeAnthropic::Reply{401, FakeAnthropic::ErrorBody("authentication_error", "invalid x-api-key")};
  });
  auto r = c.GenerateSQL(base::Context(), "s", "q");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "anthropic api: 401 authentication_error: invalid x-api-key");
  EXPECT_EQ(r.error().Message().find(kKey), std::string::npos);
  EXPECT_EQ(fake.Count(), 1u) << "no retry";

  fake.SetResponder([](const FakeAnthropic::Request&) {
    return FakeAnthropic::Reply{200, "<html>oops</html>", "text/html"};
  });
  r = c.GenerateSQL(base::Context(), "s", "q");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("anthropic api: decode reply", 0), 0u);

  // Nothing listens on the port any more.
  int port = 0;
  {
    FakeAnthropic gone;
    port = gone.port();
  }
  MessagesOptions o;
  o.BaseURL = "http://127.0.0.1:" + std::to_string(port);
  auto dead = New(kKey, "", o);
  ASSERT_TRUE(dead);
  r = dead->GenerateSQL(base::Context(), "s", "q");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("anthropic api: ", 0), 0u) << r.error().Message();
}

TEST(Client, OversizedReplyIsRefused) {
  FakeAnthropic fake;
  fake.ReplyText({std::string(4096, 'a')});
  MessagesOptions o;
  o.BaseURL = fake.baseURL();
  o.MaxReplyBytes = 1024;
  auto c = New(kKey, "", o);
  ASSERT_TRUE(c);
  auto r = c->ExplainPlan(base::Context(), "q", "p");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "anthropic api: reply larger than 1024 bytes");
}

TEST(Client, CancelledContextAbortsTheRequest) {
  FakeAnthropic fake;
  fake.SetResponder([](const FakeAnthropic::Request&) {
    FakeAnthropic::Reply r{200, FakeAnthropic::MessageBody({FakeAnthropic::TextBlock("late")})};
    r.delay = std::chrono::seconds(20);
    return r;
  });
  Client c = MustNew(fake);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = c.GenerateSQL(ctx, "s", "q");
  auto took = std::chrono::steady_clock::now() - start;
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "anthropic api: context canceled");
  EXPECT_LT(took, std::chrono::seconds(5));

  // An already cancelled context sends nothing.
  size_t before = fake.Count();
  EXPECT_FALSE(c.GenerateSQL(ctx, "s", "q"));
  EXPECT_EQ(fake.Count(), before);
}

TEST(Client, DeadlineOfTheContextBoundsTheRequest) {
  FakeAnthropic fake;
  fake.SetResponder([](const FakeAnthropic::Request&) {
    FakeAnthropic::Reply r{200, FakeAnthropic::MessageBody({})};
    r.delay = std::chrono::seconds(20);
    return r;
  });
  Client c = MustNew(fake);
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context(), std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  auto r = c.ExplainPlan(ctx, "q", "p");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "anthropic api: context deadline exceeded");
  cancel();
}

}  // namespace
}  // namespace quelt::ai
