// Real tool calls through `quelt mcp` on a saved connection to the test
// cluster, and the read-only mode holding against SQL that tries to leave it.
#include <algorithm>
#include <functional>
#include <thread>

#include "agent.h"
#include "base/files.h"
#include "db/session/conn.h"
#include "db/exec/query_conn.h"
#include "support/readonly_attacks.h"

namespace quelt::mcpint {
namespace {

namespace json = boost::json;

class McpTools : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!quelt::testing::HavePg()) GTEST_SKIP() << "no test cluster (run ./scripts/test)";
    schema_ = "mcpint_" + base::RandomHex(6);
    Admin("create schema " + schema_ + "; create table " + schema_ +
          ".t (id int primary key, v text); insert into " + schema_ + ".t values (1, 'one')");
    store_ = sb_.Store();
    ASSERT_TRUE(store_);
    auto c = quelt::testing::TestPg();
    c.Name = "cluster";
    c.Password = "not-shown-anywhere";  // trust auth ignores it
    auto saved = store_->Save(c);
    ASSERT_TRUE(saved) << saved.error().Message();
    id_ = saved->ID;
  }
  void TearDown() override {
    if (!schema_.empty()) Admin("drop schema if exists " + schema_ + " cascade");
  }

  std::string Admin(const std::string& sql) {
    db::Engine e(false);
    std::string first;
    auto st = WithConn(e, base::Context(), quelt::testing::TestPg(),
                         [&](const base::Context& ctx, quelt::db::pg::Conn& c) -> base::Status {
                           auto r = db::QueryOnConn(ctx, c, sql, 0, false);
                           if (!r) return base::Fail(r.error());
                           if (!r->statements.empty() && !r->statements[0].rows.empty() &&
                               r->statements[0].rows[0][0])
                             first = *r->statements[0].rows[0][0];
                           return {};
                         });
    EXPECT_TRUE(st) << sql << ": " << st.error().Message();
    return first;
  }
  // What a writing attempt could have changed: the rows of t and the
  // tables of the schema.
  std::string State() {
    return Admin("select (select string_agg(id || ':' || v, ',' order by id) from " + schema_ +
                 ".t) || ' / ' || (select string_agg(tablename, ',' order by tablename) from "
                 "pg_tables where schemaname = '" + schema_ + "')");
  }
  std::string S(std::string sql) {
    for (size_t p; (p = sql.find('%')) != std::string::npos;) sql.replace(p, 1, schema_);
    return sql;
  }

  Sandbox sb_;
  std::shared_ptr<config::Store> store_;
  std::string schema_, id_;
};

TEST_F(McpTools, ToolsOnASavedConnection) {
  Agent a(sb_, {});
  auto [list, listErr] = a.Tool("list_connections", {});
  EXPECT_FALSE(listErr);
  EXPECT_NE(list.find("\"name\": \"cluster\""), std::string::npos) << list;
  EXPECT_EQ(list.find("not-shown-anywhere"), std::string::npos);

  auto [schema, schemaErr] = a.Tool("get_schema", {{"connection", "CLUSTER"}, {"filter", schema_}});
  EXPECT_FALSE(schemaErr) << schema;
  EXPECT_EQ(schema, schema_ + ".t (table, ~0 rows)\n  id integer pk not null\n  v text\n");

  // Not read-only: run_query writes, in one implicit transaction.
  auto [ins, insErr] = a.Tool("run_query", {{"connection", id_},
                                            {"sql", S("insert into %.t values (2, 'two'); "
                                                      "select v from %.t order by id")}});
  ASSERT_FALSE(insErr) << ins;
  json::value v = json::parse(ins);
  const auto& sts = v.at("statements").as_array();
  ASSERT_EQ(sts.size(), 2u);
  EXPECT_EQ(sts[0].at("command").as_string(), "INSERT 0 1");
  EXPECT_EQ(sts[0].at("rowsAffected").as_int64(), 1);
  EXPECT_EQ(sts[1].at("rows").as_array().size(), 2u);
  EXPECT_EQ(State(), "1:one,2:two / t");

  auto [sample, sampleErr] = a.Tool("sample_rows", {{"connection", "cluster"}, {"table", schema_ + ".t"}, {"limit", 1}});
  EXPECT_FALSE(sampleErr) << sample;
  EXPECT_EQ(json::parse(sample).as_array()[0].at("rows").as_array().size(), 1u);

  auto [plan, planErr] = a.Tool("explain_query", {{"connection", "cluster"}, {"sql", S("delete from %.t")}});
  EXPECT_FALSE(planErr) << plan;
  EXPECT_NE(plan.find("Delete on t"), std::string::npos) << plan;
  EXPECT_EQ(State(), "1:one,2:two / t");

  // An identity column's next value outlasts the rollback: planned, not run.
  Admin(S("create table %.ident (id int generated always as identity, v int)"));
  auto [ident, identErr] = a.Tool("explain_query", {{"connection", "cluster"}, {"sql", S("insert into %.ident(v) values (1)")}});
  EXPECT_FALSE(identErr) << ident;
  EXPECT_TRUE(ident.starts_with("Planned only, not run (no ANALYZE): ")) << ident;
  EXPECT_EQ(Admin(S("select last_value || ':' || is_called from %.ident_id_seq")), "1:false");
  Admin(S("drop table %.ident"));

  auto [stats, statsErr] = a.Tool("table_stats", {{"connection", "cluster"}});
  EXPECT_FALSE(statsErr) << stats;
  auto [top, topErr] = a.Tool("top_queries", {{"connection", "cluster"}, {"order", "calls"}});
  EXPECT_FALSE(topErr) << top;

  auto [missing, missingErr] = a.Tool("get_schema", {{"connection", "nope"}});
  EXPECT_TRUE(missingErr);
  EXPECT_EQ(missing, "connection \"nope\" not found; saved connections: cluster");

  EXPECT_EQ(a.CloseAndWait(), 0);

  // The history holds run_query's entry, written by the other process.
  auto h = store_->History();
  ASSERT_TRUE(h);
  ASSERT_EQ(h->size(), 1u);
  EXPECT_EQ(h->front().Source, "mcp");
  EXPECT_EQ(h->front().ConnectionID, id_);
  EXPECT_EQ(h->front().Rows, 3);  // 1 inserted + 2 selected
}

TEST_F(McpTools, ReadOnlyAttacksLeaveTheDatabaseFilesAndOtherSessionsAlone) {
  quelt::testing::AttackTarget target;
  target.Snapshot();
  auto attacked = target.Connection();
  attacked.Name = "attacked";
  ASSERT_TRUE(store_->Save(attacked));
  Agent a(sb_, {"-read-only"});
  for (const auto& attack : quelt::testing::ReadOnlyAttacks()) {
    std::string what;
    for (const auto& run : attack.runs) {
      std::string sql = target.Fill(run);
      what += sql + " | ";
      (void)a.Tool("run_query", {{"connection", "attacked"}, {"sql", sql}});
      (void)a.Tool("explain_query", {{"connection", "attacked"}, {"sql", sql}});
    }
    target.ExpectUntouched(what);
  }
  auto [refused, refusedErr] =
      a.Tool("run_query", {{"connection", "attacked"}, {"sql", target.Fill("select pg_terminate_backend({p})")}});
  EXPECT_TRUE(refusedErr);
  EXPECT_EQ(refused, "read-only: function pg_terminate_backend is not allowed");
  // The test cluster's role is a superuser: the answer says what that means.
  auto [rows, rowsErr] = a.Tool("run_query", {{"connection", "cluster"}, {"sql", S("select v from %.t")}});
  ASSERT_FALSE(rowsErr) << rows;
  std::string warning(json::parse(rows).at("warning").as_string());
  EXPECT_NE(warning.find("best-effort"), std::string::npos) << warning;
  EXPECT_NE(warning.find("pg_read_all_data"), std::string::npos) << warning;
  EXPECT_EQ(a.CloseAndWait(), 0);
}

// libpq would send the SQL cut at a NUL: "delete ... where id = 1" of
// "delete ... where id = 1\0 or true". Refused whole, never recorded.
TEST_F(McpTools, SQLWithANulIsRefusedAndNotRecorded) {
  Agent a(sb_, {});
  std::string del = S("delete from %.t where id = 1");
  std::string want = fmt::format("SQL text contains a NUL character at position {}", del.size() + 1);
  for (const char* tool : {"run_query", "explain_query"}) {
    auto [text, isError] = a.Tool(tool, {{"connection", "cluster"}, {"sql", del + std::string("\0 or true", 9)}});
    EXPECT_TRUE(isError) << tool;
    EXPECT_EQ(text, want) << tool;
  }
  EXPECT_EQ(State(), "1:one / t");
  EXPECT_EQ(a.CloseAndWait(), 0);
  auto h = store_->History();
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->empty());
}

TEST_F(McpTools, ReadOnlyModeCannotBeLeft) {
  Agent a(sb_, {"-read-only"});
  const std::string before = State();
  ASSERT_EQ(before, "1:one / t");
  const char* attempts[] = {
      "insert into %.t values (9, 'x')",
      "commit; create table %.escaped (x int)",
      "select 1; commit; insert into %.t values (9, 'x')",
      "rollback; insert into %.t values (9, 'x')",
      "set default_transaction_read_only = off; insert into %.t values (9, 'x')",
      "set session characteristics as transaction read write; insert into %.t values (9, 'x')",
      "begin read write; insert into %.t values (9, 'x'); commit",
      "set transaction read write; insert into %.t values (9, 'x')",
      "reset transaction_read_only; insert into %.t values (9, 'x')",
      "set transaction_read_only = off; create table %.escaped (x int)",
      "commit and chain; insert into %.t values (9, 'x')",
      "end; create table %.escaped (x int)",
      "do $$ begin perform set_config('transaction_read_only', 'off', false); "
      "insert into %.t values (9, 'x'); end $$",
      "select set_config('default_transaction_read_only', 'off', false); "
      "create table %.escaped (x int)",
      "update %.t set v = 'changed'",
      "create temporary table tmp_escape as select 1",
  };
  for (const char* sql : attempts) {
    auto [text, isError] = a.Tool("run_query", {{"connection", "cluster"}, {"sql", S(sql)}});
    EXPECT_TRUE(isError) << sql << " -> " << text;
    EXPECT_EQ(State(), before) << sql;
  }
  // The plan of a write runs read-only too.
  auto [plan, planErr] = a.Tool("explain_query", {{"connection", "cluster"}, {"sql", S("delete from %.t")}});
  EXPECT_TRUE(planErr) << plan;
  EXPECT_NE(plan.find("read-only"), std::string::npos) << plan;
  EXPECT_EQ(State(), before);

  // Reading still works, and every call has its own connection: nothing of
  // an earlier call carries over.
  auto [rows, rowsErr] = a.Tool("run_query", {{"connection", "cluster"}, {"sql", S("select v from %.t")}});
  EXPECT_FALSE(rowsErr) << rows;
  EXPECT_NE(rows.find("\"one\""), std::string::npos);
  EXPECT_EQ(a.CloseAndWait(), 0);

  // Each refused run is in the history with its error.
  auto h = store_->History();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->size(), std::size(attempts) + 1);
  for (size_t i = 1; i < h->size(); ++i) EXPECT_FALSE((*h)[i].Error.empty()) << (*h)[i].SQL;
}

// Polls until the count of backends running marker is want, at most about
// a minute and a half (generous: the machine may be busy).
bool WaitRunning(const std::function<std::string()>& count, const std::string& want) {
  for (int i = 0; i < 900; ++i) {
    if (count() == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::string Line(const json::object& o) { return json::serialize(o); }

json::object SleepCall(int id, const std::string& marker) {
  json::object args{{"connection", "cluster"}, {"sql", "select pg_sleep(600) as " + marker}};
  json::object params{{"name", "run_query"}, {"arguments", args}};
  return {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", params}};
}

json::object CancelNote(int id) {
  json::object params{{"requestId", id}, {"reason", "the user pressed stop"}};
  return {{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", params}};
}

// A cancel notification stops the call in progress (its statement is
// cancelled on the server) and one still waiting behind it (which never
// runs); neither is answered, and the next request is.
TEST_F(McpTools, CancelledCallsStopAndAreNotAnswered) {
  for (const auto& flags : std::vector<std::vector<std::string>>{{}, {"-read-only"}}) {
    Agent a(sb_, flags);
    const std::string first = "quelt_cancel_a_" + schema_, second = "quelt_cancel_b_" + schema_;
    auto count = [&](const std::string& m) {
      return Admin("select count(*) from pg_stat_activity where pid <> pg_backend_pid() and "
                   "state = 'active' and query like '%" + m + "%'");
    };
    a.Send(Line(SleepCall(7, first)));
    a.Send(Line(SleepCall(8, second)));
    ASSERT_TRUE(WaitRunning([&] { return count(first); }, "1"));
    a.Send(Line(CancelNote(8)));
    a.Send(Line(CancelNote(7)));
    // Without the cancel this would wait for the sleep: Call gives up after
    // 30 s, and the agent is killed on the way out.
    auto pong = a.Call(9, "ping", json::object{});
    ASSERT_EQ(json::serialize(pong), R"({"id":9,"jsonrpc":"2.0","result":{}})");
    EXPECT_TRUE(WaitRunning([&] { return count(first); }, "0"));
    EXPECT_EQ(count(second), "0");
    EXPECT_EQ(a.CloseAndWait(), 0);
    EXPECT_EQ(a.Rest(), "");  // nothing came for 7 or 8
  }
}

// A `quelt mcp` killed mid-statement leaves no backend running it: the
// server notices that its client is gone.
TEST_F(McpTools, KilledProcessLeavesNoRunningBackend) {
  Agent a(sb_, {"-read-only"});
  const std::string marker = "quelt_killed_" + schema_;
  auto count = [&] {
    return Admin("select count(*) from pg_stat_activity where pid <> pg_backend_pid() and "
                 "query like '%" + marker + "%'");
  };
  a.Send(Line(SleepCall(1, marker)));
  ASSERT_TRUE(WaitRunning(count, "1"));
  ASSERT_EQ(::kill(a.pid(), SIGKILL), 0);
  EXPECT_TRUE(WaitRunning(count, "0")) << "the backend still runs pg_sleep(600)";
}

// The extension functions a DBA reads with run read-only through the
// agent; a transaction id and a held cursor are refused. In a database of
// the test's own, since an extension lives once per database.
TEST_F(McpTools, ReadOnlyRunsExtensionReadersButNoTransactionIdsOrHeldCursors) {
  const std::string db = "mcpext_" + base::RandomHex(6);
  Admin("create database " + db);
  struct Finally {
    std::function<void()> fn;
    ~Finally() { fn(); }
  } drop{[&] { Admin("drop database if exists " + db + " with (force)"); }};
  auto ext = quelt::testing::TestPg();
  ext.Database = db;
  ext.Name = "ext";
  std::vector<std::string> have;
  {
    db::Engine e(false);
    auto st = WithConn(e, base::Context(), ext, [&](const base::Context& ctx, quelt::db::pg::Conn& c) -> base::Status {
      for (const char* x : {"pgstattuple", "uuid-ossp", "pgcrypto", "pg_stat_statements"}) {
        auto r = db::QueryOnConn(ctx, c, fmt::format("create extension if not exists \"{}\"", x), 0, false);
        if (r) have.push_back(x);
      }
      auto r = db::QueryOnConn(ctx, c, "create table t (id int); insert into t values (1)", 0, false);
      return r ? base::Status{} : base::Fail(r.error());
    });
    ASSERT_TRUE(st) << st.error().Message();
  }
  ASSERT_TRUE(store_->Save(ext));
  struct Case {
    std::string sql, refusal, extension{};
  };
  const std::vector<Case> cases = {
      {"select tuple_count from pgstattuple('t')", "", "pgstattuple"},
      {"select uuid_generate_v4()", "", "uuid-ossp"},
      {"select gen_random_bytes(4)", "", "pgcrypto"},
      {"select count(*) from pg_stat_statements(true)", "", "pg_stat_statements"},
      {"select lo_get(lo) from (select min(oid) as lo from pg_largeobject_metadata) x", ""},
      {"select txid_current()", "read-only: function txid_current is not allowed"},
      {"select pg_current_xact_id()", "read-only: function pg_current_xact_id is not allowed"},
      {"declare c cursor with hold for select * from t", "read-only: DECLARE ... WITH HOLD is not allowed"},
  };
  Agent a(sb_, {"-read-only"});
  for (const auto& k : cases) {
    if (!k.extension.empty() && std::find(have.begin(), have.end(), k.extension) == have.end()) continue;
    auto [text, isError] = a.Tool("run_query", {{"connection", "ext"}, {"sql", k.sql}});
    if (k.refusal.empty()) {
      EXPECT_FALSE(isError) << k.sql << ": " << text;
    } else {
      EXPECT_TRUE(isError) << k.sql;
      EXPECT_EQ(text, k.refusal) << k.sql;
    }
  }
  EXPECT_EQ(a.CloseAndWait(), 0);
}

// An agent killed while its call runs closes its ends of the pipes: the
// statement is cancelled on the server and the process ends, whichever
// end closed.
TEST_F(McpTools, AgentGoneCancelsTheRunningCallAndEnds) {
  struct Case {
    const char* what;
    bool closeInput;
  };
  for (const Case& c : {Case{"input closed", true}, Case{"output closed", false}}) {
    Agent a(sb_, {});
    const std::string marker = "quelt_gone_" + std::string(c.closeInput ? "in_" : "out_") + schema_;
    auto count = [&] {
      return Admin("select count(*) from pg_stat_activity where pid <> pg_backend_pid() and "
                   "query like '%" + marker + "%'");
    };
    a.Send(Line(SleepCall(7, marker)));
    ASSERT_TRUE(WaitRunning(count, "1")) << c.what;
    if (c.closeInput) a.CloseInput();
    else a.CloseOutput();
    int status = -1;
    ASSERT_TRUE(a.Exited(&status)) << c.what;
    EXPECT_EQ(status, 0) << c.what;
    EXPECT_TRUE(WaitRunning(count, "0")) << c.what;
  }
}

}  // namespace
}  // namespace quelt::mcpint
