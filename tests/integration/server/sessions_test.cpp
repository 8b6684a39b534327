// The road of one query over HTTP against the test cluster: a session, the
// NDJSON stream and its closing record, paging and its expiry, keepalive,
// cancel, goodbye and the history entry of each run.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <thread>

#include "base/files.h"
#include "pgenv.h"

namespace quelt::testing {
namespace {

namespace json = boost::json;

std::vector<std::string> Types(const PgEnv::Run& r) {
  std::vector<std::string> out;
  for (const auto& rec : r.records) out.emplace_back(rec.at("type").as_string());
  return out;
}

TEST(Sessions, CreateRefusesOtherOwnersAndUnknownConnections) {
  QUELT_REQUIRE_PG();
  PgEnv env;
  for (std::string owner : {"Tab", "", "editor"}) {
    auto res = env.Post("/api/sessions", json::serialize(json::object{{"connectionId", "env"}, {"owner", owner}}));
    EXPECT_EQ(res.status, 400) << owner;
    EXPECT_EQ(J(res.body).at("error").as_string(), "owner must be schema or tab");
  }
  auto res = env.Post("/api/sessions", R"({"connectionId":"0123456789abcdef","owner":"tab"})");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(J(res.body).at("error").as_string(), "connection not found");
}

TEST(Sessions, AFailedConnectIsRecordedAndAnswered502) {
  QUELT_REQUIRE_PG();
  auto bad = TestPg();
  bad.Port = 1;
  PgEnv env(bad);
  auto res = env.Post("/api/sessions", R"({"connectionId":"env","owner":"tab"})");
  EXPECT_EQ(res.status, 502);
  std::string text(J(res.body).at("error").as_string());
  EXPECT_FALSE(text.empty());
  auto list = J(env.Get("/api/connections").body).as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("failCount").as_int64(), 1);
  EXPECT_EQ(list[0].at("lastError").as_string(), text);
}

TEST(Sessions, TheWholeRoadOfOneQuery) {
  QUELT_REQUIRE_PG();
  PgEnv env;
  auto created = env.Post("/api/sessions", R"({"connectionId":"env","owner":"tab","label":"road.sql"})");
  ASSERT_EQ(created.status, 200) << created.body;
  auto cj = J(created.body).as_object();
  std::string sid(cj.at("sessionId").as_string());
  EXPECT_NE(std::string(cj.at("serverVersion").as_string()).find("PostgreSQL"), std::string::npos);
  int64_t pid = cj.at("backendPid").to_number<int64_t>();
  EXPECT_GT(pid, 0);

  auto run = env.Query(sid, "select g as n, 'v' || g as t from generate_series(1, 1234) g",
                       json::object{{"firstWindow", 150}});
  ASSERT_EQ(run.status, 200);
  auto types = Types(run);
  ASSERT_GE(types.size(), 4u);
  EXPECT_EQ(types.front(), "start");
  EXPECT_EQ(types.back(), "done");
  EXPECT_EQ(types[types.size() - 2], "end");
  const auto& start = run.records.front();
  std::string rid(start.at("resultId").as_string());
  EXPECT_EQ(start.at("columns").as_array().size(), 2u);
  int64_t inlineRows = 0;
  for (const auto& rec : run.records)
    if (rec.at("type") == "rows") inlineRows += static_cast<int64_t>(rec.at("rows").as_array().size());
  EXPECT_EQ(inlineRows, 150);
  const auto& end = run.records[types.size() - 2];
  EXPECT_EQ(end.at("rowCount").as_int64(), 1234);
  const auto& done = run.records.back();
  EXPECT_EQ(done.at("txStatus").as_string(), "idle");
  EXPECT_EQ(done.at("sessionReset").as_bool(), false);
  EXPECT_EQ(done.at("backendPid").to_number<int64_t>(), pid);
  // The record keys of done, in their order.
  std::vector<std::string> keys;
  for (const auto& kv : done) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "txStatus", "sessionReset", "backendPid", "schemaChanged"}));

  // Paging, with the limits applied.
  struct PageCase {
    std::string query;
    int64_t offset;
    size_t rows;
    std::string first;
  };
  for (const auto& c : std::vector<PageCase>{{"offset=1200&limit=5000", 1200, 34, "1201"},
                                             {"offset=0&limit=5000", 0, 1000, "1"},
                                             {"offset=-3&limit=2", 0, 2, "1"},
                                             {"offset=10&limit=abc", 10, 500, "11"},
                                             {"offset=10&limit=0", 10, 500, "11"},
                                             {"offset=99999999999999999999999&limit=5", 9223372036854775807, 0, ""}}) {
    auto res = env.Get("/api/sessions/" + sid + "/results/" + rid + "/rows?" + c.query);
    ASSERT_EQ(res.status, 200) << c.query << " " << res.body;
    auto page = J(res.body).as_object();
    EXPECT_EQ(page.at("offset").as_int64(), c.offset) << c.query;
    EXPECT_EQ(page.at("rows").as_array().size(), c.rows) << c.query;
    if (!c.first.empty()) {
      EXPECT_EQ(page.at("rows").as_array()[0].as_array()[0].as_string(), c.first);
    }
    EXPECT_EQ(page.at("rowCount").as_int64(), 1234);
    EXPECT_TRUE(page.at("complete").as_bool());
  }

  // A failing statement inside the run is a record; the run still ends in done.
  auto failing = env.Query(sid, "select 1; select * from quelt_no_such_table_zz; select 2");
  ASSERT_EQ(failing.status, 200);
  auto ft = Types(failing);
  EXPECT_NE(std::find(ft.begin(), ft.end(), "error"), ft.end());
  EXPECT_EQ(ft.back(), "done");

  // The earlier run's result is gone now.
  auto expired = env.Get("/api/sessions/" + sid + "/results/" + rid + "/rows");
  EXPECT_EQ(expired.status, 410);
  EXPECT_EQ(J(expired.body).at("code").as_string(), "result_expired");
  EXPECT_EQ(J(expired.body).at("error").as_string(), "result expired; run the query again");

  // An open or failed transaction shows in done.
  auto tx = env.Query(sid, "begin; select 1");
  EXPECT_EQ(tx.records.back().at("txStatus").as_string(), "tx");
  auto failedTx = env.Query(sid, "select 1/0");
  EXPECT_EQ(failedTx.records.back().at("txStatus").as_string(), "failed");
  EXPECT_EQ(env.Query(sid, "rollback").records.back().at("txStatus").as_string(), "idle");

  // One history entry per run, newest first, with the first statement error.
  auto hist = J(env.Get("/api/history?connectionId=env").body).as_array();
  ASSERT_EQ(hist.size(), 5u);
  EXPECT_EQ(hist[0].at("sql").as_string(), "rollback");
  const auto& fe = hist[3].as_object();
  EXPECT_EQ(fe.at("sql").as_string(), "select 1; select * from quelt_no_such_table_zz; select 2");
  EXPECT_NE(std::string(fe.at("error").as_string()).find("quelt_no_such_table_zz"), std::string::npos);
  std::string at(hist[4].at("at").as_string());
  EXPECT_EQ(at.size(), 20u) << at;
  EXPECT_EQ(at.back(), 'Z');
  EXPECT_EQ(hist[4].at("rows").as_int64(), 1234);

  // An empty sql is refused and leaves no history entry.
  auto empty = env.Post("/api/sessions/" + sid + "/query", R"({"sql":""})");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(J(empty.body).at("error").as_string(), "sql is required");
  EXPECT_EQ(J(env.Get("/api/history").body).as_array().size(), 5u);

  // Delete closes it; later calls find it expired.
  EXPECT_EQ(env.Delete("/api/sessions/" + sid).body, "{\"ok\":true}\n");
  EXPECT_EQ(env.Delete("/api/sessions/" + sid).body, "{\"ok\":false}\n");
  auto gone = env.Post("/api/sessions/" + sid + "/query", R"({"sql":"select 1"})");
  EXPECT_EQ(gone.status, 410);
  EXPECT_EQ(J(gone.body).at("code").as_string(), "session_expired");
  EXPECT_EQ(J(env.Get("/api/history").body).as_array().size(), 5u);
}

TEST(Sessions, CancelStopsARunningQueryWhileKeepaliveAnswers) {
  QUELT_REQUIRE_PG();
  PgEnv env;
  std::string sid = env.Create();
  std::string other = env.Create("schema");
  PgEnv::Run run;
  std::thread t([&] { run = env.Query(sid, "select pg_sleep(30)"); });
  // Wait until the query runs, then keepalive and cancel must not wait for it.
  bool busy = false;
  for (int i = 0; i < 100 && !busy; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto s = env.engine->Session(sid);
    busy = s && (*s)->Busy();
  }
  ASSERT_TRUE(busy);
  auto t0 = std::chrono::steady_clock::now();
  auto ka = env.Post("/api/sessions/keepalive", json::serialize(json::object{{"ids", json::array{"nope", sid}}}));
  EXPECT_EQ(ka.body, "{\"dead\":[\"nope\"]}\n");
  auto cancel = env.Post("/api/sessions/" + sid + "/cancel", "");
  EXPECT_EQ(cancel.body, "{\"canceled\":true}\n");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  t.join();
  ASSERT_EQ(run.status, 200);
  auto types = Types(run);
  EXPECT_EQ(types.back(), "done");
  bool sawCancel = false;
  for (const auto& rec : run.records)
    if (rec.at("type") == "error" && std::string(rec.at("message").as_string()).find("cancel") != std::string::npos)
      sawCancel = true;
  EXPECT_TRUE(sawCancel);
  EXPECT_EQ(env.Post("/api/sessions/" + sid + "/cancel", "").body, "{\"canceled\":false}\n");
  // The statement ended at the cancel, so the next run keeps the session.
  auto next = env.Query(sid, "select 1");
  EXPECT_FALSE(next.records.back().at("sessionReset").as_bool());

  // Goodbye arrives as a text/plain beacon and closes both.
  auto bye = env.Post("/api/sessions/goodbye",
                      json::serialize(json::object{{"ids", json::array{sid, other, "unknown"}}}),
                      {"Content-Type: text/plain;charset=UTF-8"});
  EXPECT_EQ(bye.body, "{\"ok\":true}\n");
  EXPECT_FALSE(env.engine->Session(sid));
  EXPECT_FALSE(env.engine->Session(other));
  // The cancelled run is in the history too.
  EXPECT_EQ(J(env.Get("/api/history").body).as_array().size(), 2u);
}

// The records of a run may wait to leave together, but never past the
// moment the run waits for the server: the first statement's records reach
// the client while the second one is blocked on a lock the test holds (its
// notice makes the server send what it had so far).
TEST(Sessions, ARunsRecordsReachTheClientWhileItWaitsForTheServer) {
  QUELT_REQUIRE_PG();
  PgEnv env;
  std::string sid = env.Create();
  auto pg = TestPg();
  std::string info = fmt::format("host={} port={} user={} dbname={}", pg.Host, pg.Port, pg.User, pg.Database);
  std::unique_ptr<PGconn, void (*)(PGconn*)> holder(PQconnectdb(info.c_str()), PQfinish);
  ASSERT_EQ(PQstatus(holder.get()), CONNECTION_OK) << PQerrorMessage(holder.get());
  long long key = 7300000000LL + getpid();
  auto exec = [&](const std::string& sql) {
    PGresult* r = PQexec(holder.get(), sql.c_str());
    bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
    PQclear(r);
    return ok;
  };
  ASSERT_TRUE(exec(fmt::format("select pg_advisory_lock({})", key)));

  HttpConn c(env.port);
  std::string body = json::serialize(
      json::object{{"sql", fmt::format("select 7 as seven; do $$ begin raise notice 'waiting'; "
                                       "perform pg_advisory_lock({0}); perform pg_advisory_unlock({0}); end $$",
                                       key)}});
  c.Send(RequestText("POST", "/api/sessions/" + sid + "/query", fmt::format("127.0.0.1:{}", env.port), {}, body));
  auto head = c.ReadHead(30000);
  ASSERT_EQ(head.status, 200);
  std::vector<std::string> firstTypes;
  while (firstTypes.empty() || firstTypes.back() != "notice") {
    auto line = c.ReadLine(30000);
    ASSERT_TRUE(line) << "after " << firstTypes.size() << " records";
    firstTypes.emplace_back(J(*line).at("type").as_string());
  }
  EXPECT_EQ(firstTypes, (std::vector<std::string>{"start", "rows", "end", "notice"}));
  // The second statement is still waiting for the lock.
  auto s = env.engine->Session(sid);
  ASSERT_TRUE(s);
  EXPECT_TRUE((*s)->Busy());

  ASSERT_TRUE(exec(fmt::format("select pg_advisory_unlock({})", key)));
  std::vector<std::string> rest;
  while (rest.empty() || rest.back() != "done") {
    auto line = c.ReadLine(30000);
    ASSERT_TRUE(line) << "after " << rest.size() << " more records";
    rest.emplace_back(J(*line).at("type").as_string());
  }
  EXPECT_EQ(rest, (std::vector<std::string>{"start", "end", "done"}));
  EXPECT_FALSE(c.ReadLine(30000));  // the end of the body follows the done record
}

TEST(Sessions, AReapedSessionAnswersKeepaliveAsDead) {
  QUELT_REQUIRE_PG();
  PgEnv env;
  std::string sid = env.Create();
  env.engine->Reap(std::chrono::steady_clock::now() + std::chrono::hours(1), std::chrono::seconds(300));
  auto ka = env.Post("/api/sessions/keepalive", json::serialize(json::object{{"ids", json::array{sid}}}));
  EXPECT_EQ(ka.body, fmt::format("{{\"dead\":[\"{}\"]}}\n", sid));
  for (std::string path : {"/query", "/cancel", "/mutate", "/schema", "/results/x/rows"}) {
    std::string method = path == "/schema" || path == "/results/x/rows" ? "GET" : "POST";
    auto res = Fetch(env.port, method, "/api/sessions/" + sid + path, method == "POST" ? "{}" : "");
    EXPECT_EQ(res.status, 410) << path;
    EXPECT_EQ(J(res.body).at("code").as_string(), "session_expired") << path;
  }
}

TEST(Sessions, ARunThatCannotReconnectAnswers502JSON) {
  QUELT_REQUIRE_PG();
  std::string role = "quelt_srv_" + base::RandomHex(4);
  Admin("create role " + role + " login");
  auto c = TestPg();
  c.User = role;
  {
    PgEnv env(c);
    std::string sid = env.Create();
    auto s = env.engine->Session(sid);
    ASSERT_TRUE(s);
    uint32_t pid = (*s)->BackendPID();
    Admin("alter role " + role + " nologin");
    Admin(fmt::format("select pg_terminate_backend({})", pid));
    // The first run finds the connection broken (a record of the stream);
    // the one after it must reconnect, which the role no longer may.
    PgEnv::Run broken = env.Query(sid, "select 1");
    PgEnv::Run refused = broken.status == 502 ? broken : env.Query(sid, "select 1");
    ASSERT_EQ(refused.status, 502);
    auto o = refused.error.as_object();
    EXPECT_FALSE(o.at("error").as_string().empty());
    EXPECT_EQ(o.at("txStatus").as_string(), "idle");
    EXPECT_FALSE(o.at("sessionReset").as_bool());
    // Each request still left one history entry.
    auto hist = J(env.Get("/api/history").body).as_array();
    EXPECT_EQ(hist.size(), broken.status == 502 ? 1u : 2u);
    EXPECT_FALSE(hist[0].at("error").as_string().empty());
  }
  Admin("drop role " + role);
}

TEST(Sessions, ApplicationNameFromTheSetting) {
  QUELT_REQUIRE_PG();
  PgEnv env;
  ASSERT_TRUE(env.settings->Set("global", "connection.applicationName", json::value("quelt {dir} {owner} {file}")));
  std::string sid = env.Create("tab", "{owner}.sql");
  auto run = env.Query(sid, "select current_setting('application_name')");
  std::string name;
  for (const auto& rec : run.records)
    if (rec.at("type") == "rows") name = rec.at("rows").as_array()[0].as_array()[0].as_string();
  EXPECT_EQ(name, "quelt ws tab {owner}.sql");
  // An empty local value hides the global one.
  ASSERT_TRUE(env.settings->Set("local", "connection.applicationName", json::value("")));
  sid = env.Create();
  run = env.Query(sid, "select current_setting('application_name')");
  for (const auto& rec : run.records)
    if (rec.at("type") == "rows") name = rec.at("rows").as_array()[0].as_array()[0].as_string();
  EXPECT_EQ(name, "quelt");
}

TEST(Sessions, MutateAndSchemaOnTheSessionsConnection) {
  QUELT_REQUIRE_PG();
  PgEnv env;
  std::string table = "quelt_srv_edit_" + base::RandomHex(4);
  Admin("create table " + table + " (id int primary key, v text)");
  Admin("insert into " + table + " values (1, 'a'), (2, 'b')");
  std::string sid = env.Create();
  auto run = env.Query(sid, "select id, v from " + table + " order by id");
  std::string rid(run.records.front().at("resultId").as_string());
  auto types = Types(run);
  EXPECT_NE(std::find(types.begin(), types.end(), "editable"), types.end());
  json::object m{{"schema", "public"},
                 {"table", table},
                 {"type", "update"},
                 {"set", json::array{json::object{{"column", "v"}, {"value", "z"}}}},
                 {"where", json::array{json::object{{"column", "id"}, {"value", "2"}}}},
                 {"resultId", rid},
                 {"row", 1}};
  auto res = env.Post("/api/sessions/" + sid + "/mutate", json::serialize(m), {"Content-Type: text/plain"});
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, "{\"rowsAffected\":1,\"txStatus\":\"idle\"}\n");
  auto page = J(env.Get("/api/sessions/" + sid + "/results/" + rid + "/rows").body);
  EXPECT_EQ(page.at("rows").as_array()[1].as_array()[1].as_string(), "z");
  auto bad = env.Post("/api/sessions/" + sid + "/mutate", R"({"type":7})");
  EXPECT_EQ(bad.status, 400);
  auto schema = env.Get("/api/sessions/" + sid + "/schema");
  EXPECT_EQ(schema.status, 200) << schema.body;
  EXPECT_NE(schema.body.find(table), std::string::npos);
  Admin("drop table " + table);
}

// The server's backends whose application name is app, once they are want
// (a closed session's backend leaves the server a moment after its close):
// read again a few hundred times at most.
int BackendsNamed(const std::string& app, int want) {
  auto c = TestPg();
  std::string info = fmt::format("host={} port={} user={} dbname={}", c.Host, c.Port, c.User, c.Database);
  PGconn* pc = PQconnectdb(info.c_str());
  int n = -1;
  for (int i = 0; i < 600 && n != want && PQstatus(pc) == CONNECTION_OK; ++i) {
    if (i) ::usleep(50000);
    std::string q = "select count(*) from pg_stat_activity where application_name = '" + app + "'";
    PGresult* r = PQexec(pc, q.c_str());
    n = PQresultStatus(r) == PGRES_TUPLES_OK ? std::atoi(PQgetvalue(r, 0, 0)) : -1;
    PQclear(r);
  }
  PQfinish(pc);
  return n;
}

// Sessions past the global bound connection.maxSessions answer 429 with
// what is held and how to free it; the server sees no connection past it,
// the refusal is no failed connect, and a workspace's file cannot lift it.
TEST(Sessions, PastTheBoundCreateAnswers429) {
  QUELT_REQUIRE_PG();
  PgEnv env;
  const std::string app = "quelt-bound-" + std::to_string(::getpid());
  ASSERT_TRUE(env.settings->Set("global", "connection.applicationName", json::value(app)));
  ASSERT_TRUE(env.settings->Set("global", "connection.maxSessions", json::value(2)));
  ASSERT_TRUE(env.settings->Set("local", "connection.maxSessions", json::value(500)));
  const std::string first = env.Create("tab");
  const std::string second = env.Create("schema");
  ASSERT_FALSE(second.empty());
  auto create = [&] { return env.Post("/api/sessions", R"({"connectionId":"env","owner":"tab","label":"x"})"); };
  auto past = create();
  EXPECT_EQ(past.status, 429);
  EXPECT_EQ(J(past.body).at("error").as_string(),
            "too many database sessions for this connection: 2 are open, the most the setting "
            "connection.maxSessions allows (2); close some of its tabs or disconnect it to free them");
  EXPECT_EQ(BackendsNamed(app, 2), 2);
  auto list = J(env.Get("/api/connections").body).as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].as_object().contains("failCount")) << list[0];

  // Closing a session frees its place.
  EXPECT_EQ(env.Delete("/api/sessions/" + first).status, 200);
  auto again = create();
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(create().status, 429);
  EXPECT_EQ(BackendsNamed(app, 2), 2);
}

}  // namespace
}  // namespace quelt::testing
