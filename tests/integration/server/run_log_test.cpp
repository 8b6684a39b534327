// Every run of SQL on the workbench's engine leaves exactly one history
// entry, whoever asked, failed runs included: a tab's stream, a one-shot
// query told to the run observer, an agent's run_query on the same engine.
// A tab's run also leaves exactly one cloud record; plans and the tools that
// only read leave nothing.
#include <mutex>

#include "db/catalog/explain.h"
#include "db/exec/query.h"
#include "mcp/server.h"
#include "pgenv.h"

namespace quelt::testing {
namespace {

// The cloud state of a signed-out server that keeps the query records.
struct RecordingCloud : server::CloudState {
  struct Record {
    std::string sql, label, identity, error, source;
    int64_t rows = 0;
  };
  void EnqueueQuery(const std::string& sql, const std::string& label, const std::string& identity,
                    int64_t, int64_t rows, const std::string& errorText,
                    const std::string& source) override {
    std::lock_guard lk(mu);
    got.push_back(Record{sql, label, identity, errorText, source, rows});
  }
  std::vector<Record> Got() {
    std::lock_guard lk(mu);
    return got;
  }
  std::mutex mu;
  std::vector<Record> got;
};

class RunLog : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HavePg()) GTEST_SKIP() << "no test cluster (run ./scripts/test)";
    env_ = std::make_unique<PgEnv>(std::nullopt, cloud_);
  }
  std::vector<config::HistoryEntry> History() {
    auto h = env_->store->History();
    EXPECT_TRUE(h) << h.error().Message();
    return h ? *h : std::vector<config::HistoryEntry>{};
  }

  std::shared_ptr<RecordingCloud> cloud_ = std::make_shared<RecordingCloud>();
  std::unique_ptr<PgEnv> env_;
};

TEST_F(RunLog, EachTabRunLeavesOneEntryAndOneCloudRecord) {
  std::string sid = env_->Create();
  ASSERT_FALSE(sid.empty());
  struct Case {
    std::string sql;
    int64_t rows;
    std::string error;  // a part of the entry's error text; empty: none
  };
  const std::vector<Case> cases = {
      {"select 1", 1, ""},
      {"select g from generate_series(1, 3) g; select 2", 4, ""},
      {"select 1/0", 0, "division by zero"},
      {"select 1; select * from quelt_no_such_table_log", 1, "does not exist"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    auto run = env_->Query(sid, c.sql);
    ASSERT_EQ(run.status, 200) << c.sql;
    ++n;
    auto h = History();
    ASSERT_EQ(h.size(), n) << c.sql;
    EXPECT_EQ(h.front().SQL, c.sql);
    EXPECT_EQ(h.front().ConnectionID, "env");
    EXPECT_EQ(h.front().Rows, c.rows) << c.sql;
    EXPECT_EQ(h.front().Source, "");
    if (c.error.empty()) EXPECT_EQ(h.front().Error, "") << c.sql;
    else EXPECT_NE(h.front().Error.find(c.error), std::string::npos) << h.front().Error;
    auto got = cloud_->Got();
    ASSERT_EQ(got.size(), n) << c.sql;
    EXPECT_EQ(got.back().sql, c.sql);
    EXPECT_EQ(got.back().label, "");
    EXPECT_EQ(got.back().identity, "env");
    EXPECT_EQ(got.back().source, "ui");
    EXPECT_EQ(got.back().error, h.front().Error);
    EXPECT_EQ(got.back().rows, c.rows);
  }
  // A text refused before it reaches the engine is no run.
  auto refused = env_->Post("/api/sessions/" + sid + "/query", R"({"sql": ""})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(History().size(), n);
  EXPECT_EQ(cloud_->Got().size(), n);
}

TEST_F(RunLog, OneShotAndAgentRunsLeaveOneEntryPlansNone) {
  db::Engine& e = *env_->engine;
  config::Connection pg = TestPg();
  pg.Name = "Cluster";
  auto saved = env_->store->Save(pg);
  ASSERT_TRUE(saved) << saved.error().Message();

  // A one-shot query is recorded only when its caller names a source.
  ASSERT_TRUE(quelt::db::Query(e, base::Context(), "select 1", 0, *saved));
  EXPECT_EQ(History().size(), 0u);
  db::QueryOptions how;
  how.source = "mcp";
  auto ok = quelt::db::Query(e, base::Context(), "select 1; select 2", 0, *saved, how);
  ASSERT_TRUE(ok) << ok.error().Message();
  auto h = History();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h.front().Rows, 2);
  EXPECT_EQ(h.front().DurationMS, ok->durationMs);
  EXPECT_EQ(h.front().Source, "mcp");
  EXPECT_EQ(h.front().ConnectionID, saved->ID);
  auto failed = quelt::db::Query(e, base::Context(), "select 1; select 1/0", 0, *saved, how);
  ASSERT_FALSE(failed);
  h = History();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h.front().Error, failed.error().Message());
  EXPECT_EQ(h.front().Rows, 0);
  EXPECT_EQ(h.front().DurationMS, 0);
  // A connection that cannot be opened: still one entry, with its error.
  config::Connection gone = *saved;
  gone.Port = 1;
  auto unreachable = quelt::db::Query(e, base::Context(), "select 1", 0, gone, how);
  ASSERT_FALSE(unreachable);
  h = History();
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h.front().Error, unreachable.error().Message());

  // An agent on the workbench's engine (as /mcp is): run_query once each,
  // failed or not; the reading tools and plans leave nothing.
  mcp::Server agent(env_->store, env_->engine, false, "v0.0.0-test");
  auto call = [&](const std::string& tool, boost::json::object args) {
    args["connection"] = "cluster";
    return agent.CallTool(base::Context(), tool, std::string_view(boost::json::serialize(args)));
  };
  EXPECT_TRUE(call("run_query", {{"sql", "select 7"}}));
  EXPECT_FALSE(call("run_query", {{"sql", "select * from quelt_no_such_table_log"}}));
  EXPECT_TRUE(call("sample_rows", {{"table", "pg_catalog.pg_am"}}));
  EXPECT_TRUE(call("table_stats", {}));
  EXPECT_TRUE(call("explain_query", {{"sql", "select 1"}}));
  EXPECT_TRUE(db::ExplainJSON(e, base::Context(), "select 1", *saved));
  h = History();
  ASSERT_EQ(h.size(), 5u);
  EXPECT_NE(h.front().Error.find("does not exist"), std::string::npos) << h.front().Error;
  EXPECT_EQ(h[1].SQL, "select 7");
  EXPECT_EQ(h[1].Rows, 1);
  for (size_t i = 0; i < 2; i++) EXPECT_EQ(h[i].Source, "mcp");
  // None of them is a tab's run: the cloud has no record.
  EXPECT_TRUE(cloud_->Got().empty());
}

}  // namespace
}  // namespace quelt::testing
