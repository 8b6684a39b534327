// The tools against the test cluster: output formats, caps, history entries
// and read-only connections.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "db/exec/query_conn.h"
#include "db/session/conn.h"
#include "fixture.h"
#include "mcp/rowbound.h"

namespace quelt::mcptest {
namespace {

namespace json = boost::json;

class PgTools : public McpFixture {
 protected:
  void SetUp() override {
    if (!quelt::testing::HavePg()) GTEST_SKIP() << "no test cluster (run ./scripts/test)";
    McpFixture::SetUp();
    schema_ = "mcp_" + base::RandomHex(6);
    Admin("create schema " + schema_ + ";"
          "create table " + schema_ + ".users (id int primary key, name text not null, note text);"
          "insert into " + schema_ + ".users values (1, 'ann', '<b>&'), (2, 'bo', null);"
          "create view " + schema_ + ".v as select id from " + schema_ + ".users;"
          "create table " + schema_ + ".big as select g as n from generate_series(1, 60) g;");
    auto c = quelt::testing::TestPg();
    c.Name = "Cluster";
    auto saved = store_->Save(c);
    ASSERT_TRUE(saved) << saved.error().Message();
    conn_ = *saved;
  }
  void TearDown() override {
    if (!schema_.empty()) Admin("drop schema if exists " + schema_ + " cascade");
  }

  // Runs SQL outside the MCP server, on an engine of its own.
  db::Result Admin(const std::string& sql) {
    db::Engine e(false);
    base::Result<db::Result> res = base::Fail("not run");
    auto st = WithConn(e, base::Context(), quelt::testing::TestPg(),
                         [&](const base::Context& ctx, quelt::db::pg::Conn& c) -> base::Status {
                           res = db::QueryOnConn(ctx, c, sql, 0, false);
                           return {};
                         });
    EXPECT_TRUE(st) << st.error().Message();
    EXPECT_TRUE(res) << sql << ": " << res.error().Message();
    return res ? *res : db::Result{};
  }
  std::string Scalar(const std::string& sql) {
    auto r = Admin(sql);
    return r.statements.empty() || r.statements[0].rows.empty() ? "" : *r.statements[0].rows[0][0];
  }

  base::Result<std::string> Call(const std::string& tool, json::object args) {
    if (!args.contains("connection")) args["connection"] = "cluster";
    return server_->CallTool(base::Context(), tool, std::string_view(json::serialize(args)));
  }

  // The HTTP transport's pieces: a body, the backends running a marked
  // query, a wait (by count) for their number, a new session, a run_query
  // call with the id "a 1", and a cancel notification.
  static mcp::BodyFn Body(std::string text) {
    return [text](size_t, std::string& out) -> base::Status {
      out = text;
      return {};
    };
  }
  std::string Active(const std::string& marker) {
    return Scalar("select count(*) from pg_stat_activity where pid <> pg_backend_pid() and "
                  "state = 'active' and query like '%" + marker + "%'");
  }
  bool WaitFor(const std::string& marker, const std::string& want) {
    for (int i = 0; i < 900 && Active(marker) != want; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return Active(marker) == want;
  }
  std::optional<std::string> OpenHTTP() {
    auto r = server_->HandleHTTP(base::Context(), "POST", std::nullopt,
                                 Body(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"));
    for (const auto& [name, value] : r.headers)
      if (name == mcp::kSessionHeader) return std::optional<std::string>(value);
    ADD_FAILURE() << "initialize opened no session";
    return std::optional<std::string>();
  }
  static mcp::BodyFn RunQuery(const std::string& sql) {
    return Body(R"({"jsonrpc":"2.0","id":"a 1","method":"tools/call","params":{"name":"run_query",)"
                R"("arguments":{"connection":"cluster","sql":")" + sql + R"("}}})");
  }
  mcp::HTTPReply CancelCall(const std::optional<std::string>& session, const std::string& rawId) {
    return server_->HandleHTTP(
        base::Context(), "POST", session,
        Body(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + rawId + "}}"));
  }

  std::string schema_;
  config::Connection conn_;
};

TEST_F(PgTools, GetSchemaLayoutAndFilter) {
  std::string upper = schema_;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto r = Call("get_schema", {{"filter", upper + "."}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, schema_ + ".big (table, ~0 rows)\n"
                "  n integer\n" +
                schema_ + ".users (table, ~0 rows)\n"
                "  id integer pk not null\n"
                "  name text not null\n"
                "  note text\n" +
                schema_ + ".v (view, ~0 rows)\n"
                "  id integer\n");
  // Column names are not searched.
  Admin("alter table " + schema_ + ".users add column zq" + schema_ + " int");
  r = Call("get_schema", {{"filter", "zq" + schema_}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "no tables matching \"zq" + schema_ + "\"");
}

TEST_F(PgTools, RunQueryCapsOutputAndHistory) {
  struct Case {
    json::value maxRows;
    size_t kept;
  };
  const Case cases[] = {{0, 200},  {-5, 200},      {nullptr, 200},          {1, 1},
                        {1000, 1000}, {1001, 1000}, {int64_t(1) << 40, 1000}};
  for (const auto& c : cases) {
    json::object args{{"sql", "select g from generate_series(1, 1500) g"}};
    if (!c.maxRows.is_null()) args["max_rows"] = c.maxRows;
    auto r = Call("run_query", args);
    ASSERT_TRUE(r) << r.error().Message();
    json::value v = json::parse(*r);
    ASSERT_TRUE(r->starts_with("{\n \"durationMs\": ")) << r->substr(0, 40);
    const auto& st = v.at("statements").as_array().at(0).as_object();
    EXPECT_EQ(st.at("rows").as_array().size(), c.kept) << json::serialize(c.maxRows);
    EXPECT_EQ(st.at("rowsAffected").as_int64(), 1500);
    EXPECT_TRUE(st.at("truncated").as_bool());
  }
  auto h = store_->History();
  ASSERT_TRUE(h && !h->empty());
  EXPECT_EQ(h->front().Rows, 1500);
  EXPECT_EQ(h->front().ConnectionID, conn_.ID);
  EXPECT_EQ(h->front().Source, "mcp");
  EXPECT_EQ(h->front().Error, "");

  // Markup in a value reaches the agent escaped.
  auto r = Call("run_query", {{"sql", "select * from " + schema_ + ".users where id = 1"}});
  ASSERT_TRUE(r);
  EXPECT_NE(r->find("\"\\u003cb\\u003e\\u0026\""), std::string::npos) << *r;
  EXPECT_NE(r->find("\"schema\": \"" + schema_ + "\""), std::string::npos) << *r;

  // A failing second statement: only the error, and nothing of the first.
  r = Call("run_query", {{"sql", "insert into " + schema_ +
                                     ".users values (3, 'cy', null); select * from nowhere_" +
                                     schema_}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("does not exist"), std::string::npos) << r.error().Message();
  EXPECT_EQ(Scalar("select count(*) from " + schema_ + ".users"), "2");  // one implicit transaction
  h = store_->History();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->front().Error, r.error().Message());
  EXPECT_EQ(h->front().Rows, 0);
  EXPECT_EQ(h->front().DurationMS, 0);
}

// A reply's rows are bounded in bytes as well as in number: a thousand rows
// of 20 kB and one value of 20 MB (markup that the escapes make six times
// longer) both come back as a reply line that a 10 MiB transport takes,
// with the cut reported in the statement.
TEST_F(PgTools, RepliesAreBoundedInBytes) {
  struct Case {
    const char* what;
    std::string sql;
    size_t minRows, maxRows;
    bool valueCut;
  };
  const Case cases[] = {
      {"1000 rows of 20 kB", "select g, repeat('x', 20000) as v from generate_series(1, 1000) g", 150, 220, false},
      {"one 20 MB value", "select 1 as g, repeat('ab<', 7000000) as v", 1, 1, true},
  };
  for (const auto& c : cases) {
    json::object call{{"name", "run_query"},
                      {"arguments", {{"connection", "cluster"}, {"sql", c.sql}, {"max_rows", 1000}}}};
    std::string line = One(json::serialize(json::object{
        {"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", call}}));
    EXPECT_LT(line.size(), 10u << 20) << c.what;
    json::value reply = json::parse(line);
    const auto& result = reply.at("result").as_object();
    ASSERT_FALSE(result.contains("isError")) << c.what << ": " << line.substr(0, 400);
    const std::string text(result.at("content").as_array().at(0).at("text").as_string());
    json::value v = json::parse(text);
    const auto& st = v.at("statements").as_array().at(0).as_object();
    const auto& rows = st.at("rows").as_array();
    EXPECT_GE(rows.size(), c.minRows) << c.what;
    EXPECT_LE(rows.size(), c.maxRows) << c.what;
    size_t rowText = 0;
    for (const auto& r : rows) rowText += json::serialize(r).size();
    EXPECT_LE(rowText, mcp::kReplyRowBytes) << c.what;
    ASSERT_TRUE(st.contains("note")) << c.what;
    EXPECT_NE(std::string(st.at("note").as_string()).find("4194304 bytes"), std::string::npos) << c.what;
    // Whatever was cut, rows or a value, the statement says truncated.
    EXPECT_TRUE(st.at("truncated").as_bool()) << c.what;
    if (c.valueCut) {
      const auto& cut = st.at("cutValues").as_array();
      ASSERT_EQ(cut.size(), 1u);
      EXPECT_EQ(cut[0].at("row").as_int64(), 0);
      EXPECT_EQ(cut[0].at("column").as_int64(), 1);
      EXPECT_EQ(cut[0].at("bytes").as_int64(), 21000000);
      const std::string kept(rows[0].at(1).as_string());
      EXPECT_GT(kept.size(), 500000u);
      EXPECT_TRUE(kept.starts_with("ab<ab<"));
    } else {
      EXPECT_FALSE(st.contains("cutValues"));
      // The kept rows are whole.
      for (const auto& r : rows) EXPECT_EQ(r.at(1).as_string().size(), 20000u);
    }
    EXPECT_EQ(st.at("rowsAffected").as_int64(), c.valueCut ? 1 : 1000);
  }
}

TEST_F(PgTools, SampleRowsLimitsAndQuoting) {
  for (auto [limit, want] : std::vector<std::pair<int, size_t>>{{0, 10}, {51, 10}, {-1, 10}, {50, 50}}) {
    auto r = Call("sample_rows", {{"table", schema_ + ".big"}, {"limit", limit}});
    ASSERT_TRUE(r) << r.error().Message();
    json::value v = json::parse(*r);
    ASSERT_EQ(v.as_array().size(), 1u);
    EXPECT_EQ(v.as_array()[0].at("rows").as_array().size(), want) << limit;
  }
  // Quoted as given: the table is users, not Users.
  auto r = Call("sample_rows", {{"table", schema_ + ".Users"}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("does not exist"), std::string::npos) << r.error().Message();
  // A name cannot smuggle SQL in.
  r = Call("sample_rows", {{"table", schema_ + ".users\"; drop table " + schema_ + ".big; --"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(Scalar("select count(*) from " + schema_ + ".big"), "60");
}

TEST_F(PgTools, ExplainTableStatsTopQueries) {
  auto r = Call("explain_query", {{"sql", "delete from " + schema_ + ".users"}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_NE(r->find("Delete on users"), std::string::npos) << *r;
  EXPECT_TRUE(r->ends_with("\n"));
  EXPECT_EQ(Scalar("select count(*) from " + schema_ + ".users"), "2");  // rolled back
  r = Call("explain_query", {{"sql", "select 1; delete from " + schema_ + ".users"}});
  EXPECT_FALSE(r);
  EXPECT_EQ(Scalar("select count(*) from " + schema_ + ".users"), "2");

  Admin("analyze " + schema_ + ".big");
  r = Call("table_stats", {});
  ASSERT_TRUE(r) << r.error().Message();
  json::value v = json::parse(*r);
  const auto& st = v.as_array().at(0).as_object();
  std::vector<std::string> cols;
  for (const auto& c : st.at("columns").as_array()) cols.emplace_back(c.at("name").as_string());
  EXPECT_EQ(cols, (std::vector<std::string>{"table", "total_size", "live_rows", "dead_rows",
                                            "seq_scan", "idx_scan", "last_autovacuum"}));
  EXPECT_NE(r->find("\"" + schema_ + ".big\""), std::string::npos);

  r = Call("top_queries", {{"order", "Total"}});
  ASSERT_TRUE(r) << r.error().Message();
  if (!r->starts_with("[")) {
    EXPECT_EQ(*r, "pg_stat_statements is not enabled. Add it to shared_preload_libraries in "
                  "postgresql.conf, restart the server, then run: create extension "
                  "pg_stat_statements;");
  }
}

// A connection marked read-only stays read-only whatever the SQL says,
// also on a server that is not read-only itself (the /mcp route).
TEST_F(PgTools, ReadOnlyConnectionCannotBeTalkedOutOfIt) {
  auto c = conn_;
  c.Name = "guarded";
  c.ReadOnly = true;
  ASSERT_TRUE(store_->Save(c));  // same parameters: replaces the record, now read-only
  for (std::string sql : {
           "insert into %.users values (9, 'x', null)",
           "set default_transaction_read_only = off; insert into %.users values (9, 'x', null)",
           "commit; insert into %.users values (9, 'x', null)",
           "begin read write; insert into %.users values (9, 'x', null); commit",
           "set transaction read write; insert into %.users values (9, 'x', null)",
       }) {
    std::string text;
    for (char ch : sql) text += ch == '%' ? schema_ : std::string(1, ch);
    auto r = Call("run_query", {{"connection", "guarded"}, {"sql", text}});
    EXPECT_FALSE(r) << text;
    EXPECT_EQ(Scalar("select count(*) from " + schema_ + ".users"), "2") << text;
  }
  auto r = Call("run_query", {{"connection", "guarded"}, {"sql", "select count(*) from " + schema_ + ".users"}});
  EXPECT_TRUE(r) << r.error().Message();
}

// Over HTTP a cancel comes in a POST of its own: the call it names ends,
// its statement is cancelled on the server, and its POST ends without a
// reply. A cancel naming no call in progress changes nothing.
// Two clients of the HTTP transport whose requests carry the same ids: a
// cancel from one stops its own call and statement only, and the other's
// call runs on to its answer.
TEST_F(PgTools, HTTPCancelStopsOnlyTheCallOfItsOwnSession) {
  const std::string markA = "quelt_http_cancel_a_" + schema_, markB = "quelt_http_cancel_b_" + schema_;
  // B's query waits for a lock the test holds, so that it outlives A's.
  std::mutex mu;
  std::condition_variable cv;
  bool locked = false, release = false;
  std::thread holder([&] {
    db::Engine e(false);
    auto st = WithConn(e, base::Context(), quelt::testing::TestPg(),
                         [&](const base::Context& ctx, quelt::db::pg::Conn& c) -> base::Status {
                           auto r = db::QueryOnConn(ctx, c, "begin; lock table " + schema_ + ".users", 0, false);
                           if (!r) return base::Fail(r.error());
                           std::unique_lock lk(mu);
                           locked = true;
                           cv.notify_all();
                           cv.wait(lk, [&] { return release; });
                           return {};
                         });
    EXPECT_TRUE(st) << st.error().Message();
    std::lock_guard lk(mu);
    locked = true;  // also when it failed: nobody waits for it then
    cv.notify_all();
  });
  auto letGo = [&] {
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  };
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return locked; });
  }

  const auto a = OpenHTTP(), b = OpenHTTP();
  mcp::HTTPReply callA, callB;
  std::atomic<bool> doneA = false, doneB = false;
  // Ends the calls should a cancel not reach them, so that the test ends.
  auto [client, leave] = base::Context::WithCancel(base::Context());
  std::thread ta([&, client = client] {
    callA = server_->HandleHTTP(client, "POST", a, RunQuery("select pg_sleep(600) as " + markA));
    doneA = true;
  });
  std::thread tb([&, client = client] {
    callB = server_->HandleHTTP(client, "POST", b,
                                RunQuery("select count(*) as " + markB + " from " + schema_ + ".users"));
    doneB = true;
  });
  EXPECT_TRUE(WaitFor(markA, "1"));
  EXPECT_TRUE(WaitFor(markB, "1"));
  EXPECT_EQ(CancelCall(a, R"("a 2")").status, 202);  // another id of A's session
  EXPECT_EQ(CancelCall(std::nullopt, R"("a 1")").status, 400);
  EXPECT_EQ(Active(markA), "1");
  EXPECT_EQ(Active(markB), "1");
  // The id as the client may spell it: the same string, escaped otherwise.
  auto cancelled = CancelCall(a, R"("a\u0020\u0031")");
  EXPECT_EQ(cancelled.status, 202);
  EXPECT_EQ(cancelled.body, "");
  for (int i = 0; i < 900 && !doneA; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(doneA) << "the cancelled call goes on";
  EXPECT_TRUE(WaitFor(markA, "0"));
  EXPECT_FALSE(doneB) << "the cancel of one session reached another's call";
  EXPECT_EQ(Active(markB), "1");

  letGo();
  holder.join();
  for (int i = 0; i < 900 && !doneB; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(doneB) << "the other session's call never ended";
  leave();
  ta.join();
  tb.join();
  EXPECT_EQ(callA.status, 202);
  EXPECT_EQ(callA.body, "");
  EXPECT_EQ(callB.status, 200);
  EXPECT_NE(callB.body.find("\"id\":\"a 1\""), std::string::npos) << callB.body;
  EXPECT_NE(callB.body.find(markB), std::string::npos) << callB.body;
  EXPECT_EQ(callB.body.find("isError"), std::string::npos) << callB.body;
}

// However an HTTP session ends while a call of it runs (its DELETE, or
// forgotten for a newer session when every session has a call running),
// the call is cancelled: its backend's query ends, ended by the cancel (it
// would sleep for ten minutes), and the call answers that the session is
// gone. A session with a call running is forgotten last: a newer session
// forgets an idle one, and the busy one can still cancel its own call.
TEST_F(PgTools, EndingAnHTTPSessionCancelsItsCallsInFlight) {
  const std::string gone =
      R"({"error":{"code":-32001,"message":"session not found: start a new one with initialize"},"id":"a 1","jsonrpc":"2.0"})"
      "\n";
  struct Running {
    std::thread t;
    mcp::HTTPReply reply;
    std::atomic<bool> done = false;
  };
  // Ends the calls should a cancel not reach them, so that the test ends.
  auto [client, leave] = base::Context::WithCancel(base::Context());
  auto start = [&, client = client](Running& r, const std::optional<std::string>& session, const std::string& marker) {
    r.t = std::thread([&, client, session, sql = "select pg_sleep(600) as " + marker] {
      r.reply = server_->HandleHTTP(client, "POST", session, RunQuery(sql));
      r.done = true;
    });
  };
  auto waitDone = [](Running& r) {
    for (int i = 0; i < 900 && !r.done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return r.done.load();
  };
  // From the end of the session to the backend's query gone, in ms.
  auto sinceEnd = [](std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  };

  {
    SCOPED_TRACE("a DELETE");
    const auto a = OpenHTTP();
    Running ra;
    const std::string mark = "quelt_http_end_delete_" + schema_;
    start(ra, a, mark);
    ASSERT_TRUE(WaitFor(mark, "1"));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(server_->HandleHTTP(base::Context(), "DELETE", a, Body("")).status, 204);
    EXPECT_TRUE(WaitFor(mark, "0")) << "the backend still runs pg_sleep(600)";
    RecordProperty("deleteToQueryEndMs", std::to_string(sinceEnd(t0)));
    EXPECT_TRUE(waitDone(ra));
    ra.t.join();
    EXPECT_EQ(ra.reply.status, 404);
    EXPECT_EQ(ra.reply.body, gone);
  }
  {
    SCOPED_TRACE("an eviction of a busy session when every one is busy");
    server_->SetMaxHTTPSessions(2);
    const auto a = OpenHTTP(), b = OpenHTTP();
    Running ra, rb;
    const std::string markA = "quelt_http_end_evict_a_" + schema_, markB = "quelt_http_end_evict_b_" + schema_;
    start(ra, a, markA);
    ASSERT_TRUE(WaitFor(markA, "1"));
    start(rb, b, markB);
    ASSERT_TRUE(WaitFor(markB, "1"));
    const auto t0 = std::chrono::steady_clock::now();
    const auto c = OpenHTTP();  // forgets a, the least recently used
    EXPECT_TRUE(WaitFor(markA, "0")) << "the forgotten session's backend still runs pg_sleep(600)";
    RecordProperty("evictionToQueryEndMs", std::to_string(sinceEnd(t0)));
    EXPECT_TRUE(waitDone(ra));
    ra.t.join();
    EXPECT_EQ(ra.reply.status, 404);
    EXPECT_EQ(ra.reply.body, gone);
    EXPECT_EQ(Active(markB), "1");
    EXPECT_FALSE(rb.done);

    // b is busy and c, newer, idle: another session forgets c, and b still
    // reaches its own call.
    (void)OpenHTTP();
    EXPECT_EQ(server_->HandleHTTP(base::Context(), "POST", c, Body(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"))
                  .status,
              404);
    EXPECT_EQ(Active(markB), "1");
    EXPECT_EQ(CancelCall(b, R"("a 1")").status, 202);
    EXPECT_TRUE(WaitFor(markB, "0"));
    EXPECT_TRUE(waitDone(rb));
    rb.t.join();
    EXPECT_EQ(rb.reply.status, 202);
    EXPECT_EQ(rb.reply.body, "");
  }
  leave();
}

}  // namespace
}  // namespace quelt::mcptest
