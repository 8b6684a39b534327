// The SQL assistant's routes against a real server, the test cluster for
// schema texts and plans, and a local stand-in of the Messages API (the
// global setting ai.baseUrl points the server at it).
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "ai/client.h"
#include "db/exec/query.h"
#include "fixture.h"
#include "support/fake_anthropic.h"

namespace quelt::testing {
namespace {

namespace json = boost::json;

constexpr const char* kKey = "sk-ant-api03-routes-test-key";
constexpr const char* kNoKey = "no API key configured; open AI settings and add your Anthropic key";

std::string DbName(const char* what) { return fmt::format("quelt_ai_{}_{}", what, ::getpid()); }

void Admin(const std::string& sql, const std::string& database = "") {
  db::Engine e(false);
  auto c = TestPg();
  if (!database.empty()) c.Database = database;
  auto r = quelt::db::Query(e, base::Context(), sql, 10, c);
  ASSERT_TRUE(r) << sql << ": " << r.error().Message();
}

class AIRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!HavePg()) return;
    Admin("drop database if exists " + DbName("shop") + " with (force)");
    Admin("drop database if exists " + DbName("empty") + " with (force)");
    Admin("create database " + DbName("shop"));
    Admin("create database " + DbName("empty"));
    Admin("create table users (id bigint primary key, name varchar(80) not null, note text);"
          "create view active_users as select id, name from users;"
          "create schema billing;"
          "create table billing.invoices (user_id bigint, no integer, total numeric(10,2),"
          " primary key (user_id, no))",
          DbName("shop"));
  }
  static void TearDownTestSuite() {
    if (!HavePg()) return;
    Admin("drop database if exists " + DbName("shop") + " with (force)");
    Admin("drop database if exists " + DbName("empty") + " with (force)");
  }

  void SetUp() override {
    QUELT_REQUIRE_PG();
    env = std::make_unique<ServerEnv>(true, [](server::Options& o) {
      config::Connection c = TestPg();
      c.ID = "env";
      c.Name = "env";
      o.EnvConnection = c;
    });
    auto st = env->settings->Set("global", "ai.baseUrl", json::value(fake.baseURL()));
    ASSERT_TRUE(st) << st.error().Message();
  }

  std::string Saved(const std::string& database, int port = 0) {
    config::Connection c = TestPg();
    c.Name = database;
    c.Database = database;
    if (port) c.Port = port;
    auto s = env->store->Save(c);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? s->ID : "";
  }

  HttpResponse Post(const std::string& path, const json::value& body) {
    return env->Post(path, json::serialize(body), {"Content-Type: application/json"});
  }
  void StoreKey() {
    auto res = Post("/api/ai/settings", json::object{{"apiKey", kKey}});
    ASSERT_EQ(res.status, 200) << res.body;
  }
  // The user text of the nth request the stand-in received.
  std::string UserText(size_t n) {
    auto reqs = fake.Requests();
    if (n >= reqs.size()) return "<no request>";
    return std::string(json::parse(reqs[n].body).at("messages").at(0).at("content").at(0).at("text").as_string());
  }

  FakeAnthropic fake;
  std::unique_ptr<ServerEnv> env;
};

void ExpectError(const HttpResponse& res, int status, const std::string& message) {
  EXPECT_EQ(res.status, status) << res.body;
  EXPECT_EQ(res.Header("content-type"), "application/json");
  EXPECT_EQ(J(res.body), (json::object{{"error", message}})) << res.body;
}

TEST_F(AIRoutes, StatusAndSettingsNeverShowTheKey) {
  const json::array models{"claude-haiku-4-5", "claude-sonnet-5", "claude-opus-4-8"};
  auto status = env->Get("/api/ai/status");
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(J(status.body), (json::object{{"configured", false}, {"model", "claude-haiku-4-5"}, {"models", models}}));

  // A pasted key keeps no white space; an unlisted model is stored as given.
  auto set = Post("/api/ai/settings", json::object{{"apiKey", std::string("  ") + kKey + "\n"}, {"model", "my-model"}});
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(J(set.body), (json::object{{"configured", true}, {"model", "my-model"}, {"models", models}}));
  EXPECT_EQ(set.body.find(kKey), std::string::npos);
  auto rec = env->store->Settings();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->AnthropicAPIKey, kKey);
  EXPECT_EQ(rec->AIModel, "my-model");
  std::string file = ReadText(env->store->GlobalSettingsPath());
  EXPECT_EQ(file.find(kKey), std::string::npos) << "the key lives in the vault only";
  EXPECT_NE(file.find("\"aiModel\": \"my-model\""), std::string::npos) << file;
  EXPECT_NE(file.find("ai.baseUrl"), std::string::npos) << "other keys of the file are kept";
  EXPECT_EQ(ReadText(env->store->VaultPath()).find(kKey), std::string::npos) << "the vault is encrypted";

  // Empty members change nothing; the default model cannot come back.
  auto same = Post("/api/ai/settings", json::object{});
  ASSERT_EQ(same.status, 200);
  EXPECT_EQ(J(same.body), J(set.body));
  same = Post("/api/ai/settings", json::object{{"apiKey", ""}, {"model", ""}, {"clearKey", false}});
  EXPECT_EQ(J(same.body), J(set.body));

  // clearKey wins over a given key.
  auto cleared = Post("/api/ai/settings", json::object{{"apiKey", "sk-other"}, {"clearKey", true}});
  ASSERT_EQ(cleared.status, 200);
  EXPECT_EQ(J(cleared.body).at("configured"), false);
  EXPECT_EQ(J(env->Get("/api/ai/status").body).at("model"), "my-model");
  EXPECT_EQ(env->store->Settings()->AnthropicAPIKey, "");

  for (const char* bad : {"not json", "[1]", R"({"apiKey": 5})", R"({"clearKey": "yes"})", ""}) {
    auto res = env->Post("/api/ai/settings", bad);
    EXPECT_EQ(res.status, 400) << bad << ": " << res.body;
    EXPECT_TRUE(J(res.body).as_object().contains("error"));
  }
  EXPECT_EQ(fake.Count(), 0u);
}

TEST_F(AIRoutes, GenerateWithSchemaOfASavedConnection) {
  std::string shop = Saved(DbName("shop"));
  ExpectError(Post("/api/ai/generate", json::object{{"connectionId", shop}, {"prompt", "x"}}), 400, kNoKey);
  StoreKey();
  ExpectError(Post("/api/ai/generate", json::object{{"connectionId", shop}}), 400, "a prompt is required");
  ExpectError(env->Post("/api/ai/generate", "{\"prompt\": 1}"), 400, "a prompt is required");
  ExpectError(env->Post("/api/ai/generate", "nope"), 400, "a prompt is required");
  EXPECT_EQ(fake.Count(), 0u);

  fake.ReplyText({"```sql\nselect u.id from public.users u limit 10;\n```"});
  auto res = Post("/api/ai/generate", json::object{{"connectionId", shop}, {"prompt", "ten ids"}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(J(res.body), (json::object{{"sql", "select u.id from public.users u limit 10;"}}));
  EXPECT_EQ(UserText(0),
            "Database schema:\n"
            "billing.invoices (table): user_id bigint pk, no integer pk, total numeric(10,2)\n"
            "public.active_users (view): id bigint, name character varying(80)\n"
            "public.users (table): id bigint pk, name character varying(80), note text\n"
            "\n\nRequest: ten ids");
  EXPECT_EQ(fake.Requests()[0].Header("x-api-key"), kKey);
  EXPECT_EQ(json::parse(fake.Requests()[0].body).at("model"), "claude-haiku-4-5");

  // Only saved connections give a schema: the environment's id, an unknown
  // id and no id all say no connection was selected.
  for (const char* id : {"env", "nope", ""}) {
    size_t n = fake.Count();
    auto r = Post("/api/ai/generate", json::object{{"connectionId", id}, {"prompt", "p"}});
    ASSERT_EQ(r.status, 200) << id << ": " << r.body;
    EXPECT_EQ(UserText(n), "Database schema:\n(no connection selected)\n\nRequest: p") << id;
  }

  // A database without relations, and one that cannot be reached.
  size_t n = fake.Count();
  ASSERT_EQ(Post("/api/ai/generate", json::object{{"connectionId", Saved(DbName("empty"))}, {"prompt", "p"}}).status, 200);
  EXPECT_EQ(UserText(n), "Database schema:\n(no user tables)\n\nRequest: p");
  ASSERT_EQ(Post("/api/ai/generate", json::object{{"connectionId", Saved(DbName("shop"), 1)}, {"prompt", "p"}}).status,
            200);
  EXPECT_EQ(UserText(n + 1).rfind("Database schema:\n(schema unavailable: ", 0), 0u) << UserText(n + 1);

  fake.SetResponder([](const FakeAnthropic::Request&) {
    return FakeAnthropic::Reply{529, FakeAnthropic::ErrorBody("overloaded_error", "Overloaded")};
  });
  ExpectError(Post("/api/ai/generate", json::object{{"prompt", "p"}}), 502,
              "anthropic api: 529 overloaded_error: Overloaded");
}

TEST_F(AIRoutes, Fix) {
  std::string shop = Saved(DbName("shop"));
  ExpectError(Post("/api/ai/fix", json::object{{"sql", "select 1"}, {"error", "e"}}), 400, kNoKey);
  StoreKey();
  ExpectError(Post("/api/ai/fix", json::object{{"sql", "select nmae from users"}, {"error", ""}}), 400,
              "sql and error are required");
  ExpectError(Post("/api/ai/fix", json::object{{"error", "e"}}), 400, "sql and error are required");
  EXPECT_EQ(fake.Count(), 0u);

  fake.ReplyText({"The column is called name.\n```sql\nselect name from users;\n```\nTry it."});
  auto res = Post("/api/ai/fix", json::object{{"connectionId", shop}, {"sql", "select nmae from users"},
                                              {"error", "column \"nmae\" does not exist"}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(J(res.body), (json::object{{"explanation", "The column is called name."}, {"sql", "select name from users;"}}));
  EXPECT_NE(UserText(0).find("public.users (table): id bigint pk"), std::string::npos);
  EXPECT_NE(UserText(0).find("\n\nFailing query:\nselect nmae from users\n\nError:\ncolumn \"nmae\" does not exist"),
            std::string::npos);

  ASSERT_EQ(Post("/api/ai/fix", json::object{{"connectionId", "env"}, {"sql", "q"}, {"error", "e"}}).status, 200);
  EXPECT_EQ(UserText(1), "Database schema:\n(unknown)\n\nFailing query:\nq\n\nError:\ne");

  fake.ReplyText({"select name from users;"});
  ExpectError(Post("/api/ai/fix", json::object{{"sql", "q"}, {"error", "e"}}), 502,
              "the model did not return a SQL fix; try rephrasing or a smarter model in AI settings");
}

// A read-only connection's refusal is the client's: 403 with its reason,
// and the model is never asked.
TEST_F(AIRoutes, ExplainOnAReadOnlyConnectionAnswersARefusalAs403) {
  config::Connection c = TestPg();
  c.Name = c.Database = DbName("shop");
  c.ReadOnly = true;
  auto saved = env->store->Save(c);
  ASSERT_TRUE(saved) << saved.error().Message();
  StoreKey();
  for (const char* sql : {"select pg_terminate_backend(pg_backend_pid())", "insert into users values (7, 'x')",
                          "set log_min_messages = panic"}) {
    auto res = Post("/api/ai/explain", json::object{{"connectionId", saved->ID}, {"sql", sql}});
    EXPECT_EQ(res.status, 403) << sql << ": " << res.body;
    EXPECT_TRUE(std::string(J(res.body).at("error").as_string()).starts_with("read-only")) << res.body;
  }
  EXPECT_EQ(fake.Count(), 0u);
}

TEST_F(AIRoutes, Explain) {
  std::string shop = Saved(DbName("shop"));
  ExpectError(Post("/api/ai/explain", json::object{{"sql", "select 1"}}), 400, "connectionId and sql are required");
  ExpectError(Post("/api/ai/explain", json::object{{"connectionId", shop}}), 400, "connectionId and sql are required");
  ExpectError(Post("/api/ai/explain", json::object{{"connectionId", "nope"}, {"sql", "select 1"}}), 404,
              "connection not found");
  // The start-up connection is resolved as sessions resolve it.
  auto onEnv = Post("/api/ai/explain", json::object{{"connectionId", "env"}, {"sql", "select 1"}});
  ASSERT_EQ(onEnv.status, 200) << onEnv.body;
  EXPECT_TRUE(json::parse(std::string(J(onEnv.body).at("plan").as_string())).at(0).as_object().contains("Plan"))
      << onEnv.body;

  // Without a key the plan still comes back.
  auto res = Post("/api/ai/explain", json::object{{"connectionId", shop}, {"sql", "select count(*) from users"}});
  ASSERT_EQ(res.status, 200) << res.body;
  json::object o = J(res.body).as_object();
  EXPECT_EQ(o.size(), 2u);
  EXPECT_EQ(o.at("aiError"), kNoKey);
  ASSERT_TRUE(o.at("plan").is_string()) << "the plan is JSON text, not a nested object";
  std::string plan(o.at("plan").as_string());
  EXPECT_TRUE(json::parse(plan).at(0).as_object().contains("Plan")) << plan;

  StoreKey();
  // A syntax error never reaches the model.
  res = Post("/api/ai/explain", json::object{{"connectionId", shop}, {"sql", "selec 1"}});
  EXPECT_EQ(res.status, 502);
  EXPECT_NE(std::string(J(res.body).at("error").as_string()).find("syntax error"), std::string::npos) << res.body;
  EXPECT_EQ(fake.Count(), 0u);

  fake.ReplyText({"Fine as it is."});
  res = Post("/api/ai/explain", json::object{{"connectionId", shop}, {"sql", "insert into users values (1, 'a')"}});
  ASSERT_EQ(res.status, 200) << res.body;
  o = J(res.body).as_object();
  EXPECT_EQ(o.size(), 2u);
  EXPECT_EQ(o.at("explanation"), "Fine as it is.");
  EXPECT_EQ(UserText(0), "Query:\ninsert into users values (1, 'a')\n\nPlan:\n" + std::string(o.at("plan").as_string()));
  // The statement ran under EXPLAIN ANALYZE and was rolled back.
  db::Engine e(false);
  config::Connection c = TestPg();
  c.Database = DbName("shop");
  auto count = quelt::db::Query(e, base::Context(), "select count(*) from users", 10, c);
  ASSERT_TRUE(count);
  EXPECT_EQ(count->statements.at(0).rows.at(0).at(0), "0");

  // A statement whose effect outlasts the rollback is planned and not run,
  // and the answer says why.
  ASSERT_TRUE(quelt::db::Query(e, base::Context(), "create sequence s; select setval('s', 42)", 10, c));
  fake.ReplyText({"It takes a number."});
  res = Post("/api/ai/explain", json::object{{"connectionId", shop}, {"sql", "select nextval('s')"}});
  ASSERT_EQ(res.status, 200) << res.body;
  o = J(res.body).as_object();
  EXPECT_EQ(o.size(), 3u) << res.body;
  EXPECT_NE(std::string(o.at("notRun").as_string()).find("function nextval"), std::string::npos) << res.body;
  EXPECT_EQ(std::string(o.at("plan").as_string()).find("Actual"), std::string::npos) << res.body;
  auto last = quelt::db::Query(e, base::Context(), "select last_value from s", 10, c);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->statements.at(0).rows.at(0).at(0), "42");
  // So is an insert whose identity column takes the sequence's next value
  // (no nextval call in its tree).
  ASSERT_TRUE(quelt::db::Query(e, base::Context(),
                               "create table ident_s (id int generated always as identity, v int)", 10, c));
  auto identity = [&] {
    auto r = quelt::db::Query(e, base::Context(), "select last_value || ':' || is_called from ident_s_id_seq", 10, c);
    return r ? r->statements.at(0).rows.at(0).at(0).value_or("") : r.error().Message();
  };
  const std::string before = identity();
  fake.ReplyText({"It numbers the row."});
  res = Post("/api/ai/explain", json::object{{"connectionId", shop}, {"sql", "insert into ident_s(v) values (1)"}});
  ASSERT_EQ(res.status, 200) << res.body;
  o = J(res.body).as_object();
  ASSERT_TRUE(o.contains("notRun")) << res.body;
  EXPECT_NE(std::string(o.at("notRun").as_string()).find("function nextval"), std::string::npos) << res.body;
  EXPECT_EQ(identity(), before);
  EXPECT_EQ(before, "1:false");

  fake.SetResponder([](const FakeAnthropic::Request&) {
    return FakeAnthropic::Reply{401, FakeAnthropic::ErrorBody("authentication_error", "invalid x-api-key")};
  });
  res = Post("/api/ai/explain", json::object{{"connectionId", shop}, {"sql", "select 1"}});
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(J(res.body).at("aiError"), "anthropic api: 401 authentication_error: invalid x-api-key");
  EXPECT_EQ(res.body.find(kKey), std::string::npos);
}

TEST_F(AIRoutes, SettingsSaveDoesNotUndoTheMCPSwitch) {
  // Each settings save rewrites the whole record; the switch flipped in
  // between must survive it.
  std::thread saves([&] {
    for (int i = 0; i < 40; ++i) Post("/api/ai/settings", json::object{{"model", fmt::format("m{}", i)}});
  });
  std::thread toggles([&] {
    for (int i = 0; i < 40; ++i) Post("/api/mcp/http", json::object{{"enabled", i % 2 == 1}});
  });
  saves.join();
  toggles.join();
  auto rec = env->store->Settings();
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->MCPHTTPEnabled);
  EXPECT_EQ(rec->AIModel, "m39");
}

TEST_F(AIRoutes, BaseURLComesFromTheGlobalSettingsOnly) {
  StoreKey();
  FakeAnthropic local;
  ASSERT_TRUE(env->settings->Set("local", "ai.baseUrl", json::value(local.baseURL())));
  ASSERT_EQ(Post("/api/ai/generate", json::object{{"prompt", "p"}}).status, 200);
  EXPECT_EQ(fake.Count(), 1u);
  EXPECT_EQ(local.Count(), 0u) << "a workspace cannot send the key elsewhere";

  // A plain-http base URL off the loopback interface is refused before
  // anything is sent.
  ASSERT_TRUE(env->settings->Set("global", "ai.baseUrl", json::value("http://example.com")));
  auto res = Post("/api/ai/generate", json::object{{"prompt", "p"}});
  EXPECT_EQ(res.status, 400) << res.body;
  EXPECT_NE(res.body.find("plain http"), std::string::npos) << res.body;
}

}  // namespace
}  // namespace quelt::testing
