// Every client of the one road of SQL text, counted: how many times its text
// is parsed (libpg_query), how many trips to the server and back its run
// takes, and how many history entries it leaves, on a read-only connection
// and on a writable one. The counts are what the road does today; a change
// to how texts are sent and replies read keeps them.
#include <functional>

#include "base/files.h"
#include "db/pg/io.h"
#include "db/pg/parse_testing.h"
#include "mcp/server.h"
#include "pgenv.h"

namespace quelt::testing {
namespace {

namespace json = boost::json;

struct Counts {
  uint64_t parses = 0, trips = 0, history = 0;
  bool operator==(const Counts&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Counts& c) {
  return os << "{parses " << c.parses << ", trips " << c.trips << ", history " << c.history << "}";
}

// A workbench whose start-up connection and one saved connection
// ("Cluster", for agents) are the test cluster, both read-only or both
// writable.
config::Connection OnCluster(bool readOnly) {
  config::Connection c = TestPg();
  c.ReadOnly = readOnly;
  return c;
}

struct RoadEnv : PgEnv {
  explicit RoadEnv(bool readOnly) : PgEnv(OnCluster(readOnly)) {
    config::Connection c = OnCluster(readOnly);
    c.Name = "Cluster";
    auto s = store->Save(c);
    if (!s) throw std::runtime_error(s.error().Message());
    savedId = s->ID;
    agent = std::make_unique<mcp::Server>(store, engine, false, "v0.0.0-test");
  }
  ~RoadEnv() { agent.reset(); }

  size_t HistorySize() {
    auto h = store->History();
    EXPECT_TRUE(h) << h.error().Message();
    return h ? h->size() : 0;
  }
  // What fn did to the counters; fn says whether its client answered as
  // expected.
  Counts Measure(const std::function<bool()>& fn) {
    const uint64_t parses = db::pg::TextsParsedForTesting(), trips = db::RoundTrips();
    const size_t history = HistorySize();
    EXPECT_TRUE(fn());
    return Counts{db::pg::TextsParsedForTesting() - parses, db::RoundTrips() - trips,
                  HistorySize() - history};
  }
  // Whether the tool answered without an error.
  bool Tool(const std::string& tool, json::object args) {
    args["connection"] = "cluster";
    return agent->CallTool(base::Context(), tool, std::string_view(json::serialize(args))).has_value();
  }
  bool Status(const HttpResponse& res, int want) {
    EXPECT_EQ(res.status, want) << res.body;
    return res.status == want;
  }

  std::string savedId, sid, rid;
  std::unique_ptr<mcp::Server> agent;
};

TEST(OneRoad, EachClientParsesSendsAndRecordsAsCounted) {
  QUELT_REQUIRE_PG();
  const std::string t = "one_road_" + base::RandomHex(4), imported = t + "_in";
  Admin(fmt::format("create table {0} (id int primary key, v text); insert into {0} values (1, 'a'), (2, 'b');"
                    "create table {1} (a int)",
                    t, imported));
  TempDir tmp;
  const std::string script = tmp / "script.sql";
  // Two plain statements (one message) and a COPY fed from the script.
  WriteText(script, fmt::format("insert into {0} values (1);\ninsert into {0} values (2);\n"
                                "copy {0} (a) from stdin;\n3\n4\n\\.\n",
                                imported));
  // A script of two statements, the second of one table with its key (an
  // editable result); a single statement for the plans.
  const std::string text = fmt::format("select 1; select id, v from {} where id > 0", t);
  const std::string one = fmt::format("select v from {} where id = 1", t);
  // A script whose second statement fails; a write, refused on a read-only
  // connection.
  const std::string failing = "select 1; select 1/0";
  const std::string write = fmt::format("update {} set v = v where id = 1", t);

  struct Case {
    std::string client;
    bool readOnly;
    std::function<bool(RoadEnv&)> run;
    Counts first, again;  // the first run on a fresh workbench, the same run once more
    std::function<void(RoadEnv&)> setup = nullptr;  // done before, not counted
  };
  // A tab's run of sql over the session stream: its records end with "done"
  // whether or not a statement failed.
  const auto tab = [&](std::string sql) {
    return [&, sql](RoadEnv& e) {
      auto run = e.Query(e.sid, sql);
      EXPECT_EQ(run.status, 200) << json::serialize(run.error);
      return run.status == 200 && !run.records.empty() && run.records.back().at("type").as_string() == "done";
    };
  };
  // An agent's run_query of sql, answered (ok) or failed.
  const auto runQuery = [&](std::string sql, bool ok = true) {
    return [&, sql, ok](RoadEnv& e) { return e.Tool("run_query", {{"sql", sql}}) == ok; };
  };
  const auto explainQuery = [&](RoadEnv& e) { return e.Tool("explain_query", {{"sql", one}}); };
  const auto sampleRows = [&](RoadEnv& e) { return e.Tool("sample_rows", {{"table", t}}); };
  const auto aiExplain = [&](RoadEnv& e) {
    return e.Status(e.Post("/api/ai/explain", json::serialize(json::object{{"connectionId", "env"}, {"sql", one}})),
                    200);
  };
  // A page of a tab's result, as the grid asks for it: read from the spool.
  const auto gridSetup = [&](RoadEnv& e) {
    for (const auto& rec : e.Query(e.sid, one).records)
      if (rec.at("type").as_string() == "start") e.rid = std::string(rec.at("resultId").as_string());
    ASSERT_FALSE(e.rid.empty());
  };
  const auto gridRows = [&](RoadEnv& e) {
    return e.Status(e.Get("/api/sessions/" + e.sid + "/results/" + e.rid + "/rows?offset=0&limit=10"), 200);
  };
  const auto import = [&](RoadEnv& e, int want) {
    return e.Status(e.Post("/api/connections/" + e.savedId + "/import",
                           json::serialize(json::object{{"inputPath", script}})),
                    want);
  };
  // {parses, trips, history entries}: a tab keeps a short text's plan, so
  // its run again parses nothing; an agent's writable run plans only an
  // editable result, after the run, or a text whose shape gave one table's
  // result before, whose catalogue query then goes in the same trip (the
  // sample again); a read-only connection to a server that took the client
  // check before takes it at connect, and a superuser is not asked whether
  // its role reaches outside the database; a plan, a sample and an import
  // leave no history; the import checks the whole script before it runs it,
  // so its COPY is parsed twice. A read-only run begins its transaction with
  // the first judgement's message and ends it with the last check's, and
  // judges each statement's tree before its plan (so does the check of
  // whether an EXPLAIN ANALYZE outlasts its rollback); a statement that
  // fails on its own is sent again by itself, to fail in the server's log.
  const std::vector<Case> cases = {
      {"tab run", false, tab(text), {1, 3, 1}, {0, 2, 1}},
      {"tab run", true, tab(text), {1, 9, 1}, {0, 8, 1}},
      {"tab run of one query", false, tab(one), {1, 4, 1}, {0, 3, 1}},
      {"tab run of one query", true, tab(one), {1, 7, 1}, {0, 6, 1}},
      {"tab run that fails", false, tab(failing), {1, 1, 1}, {0, 1, 1}},
      {"tab run that fails", true, tab(failing), {1, 8, 1}, {0, 7, 1}},
      {"tab run of a write", false, tab(write), {1, 1, 1}, {0, 1, 1}},
      {"tab run of a write", true, tab(write), {1, 0, 1}, {0, 0, 1}},
      {"mcp run_query", false, runQuery(text), {1, 2, 1}, {1, 2, 1}},
      {"mcp run_query", true, runQuery(text), {1, 8, 1}, {1, 8, 1}},
      {"mcp run_query that fails", false, runQuery(failing, false), {0, 1, 1}, {0, 1, 1}},
      {"mcp run_query that fails", true, runQuery(failing, false), {1, 8, 1}, {1, 8, 1}},
      {"mcp run_query of a write", false, runQuery(write), {0, 1, 1}, {0, 1, 1}},
      {"mcp run_query of a write", true, runQuery(write, false), {1, 0, 1}, {1, 0, 1}},
      {"mcp explain_query", false, explainQuery, {1, 8, 0}, {1, 8, 0}},
      {"mcp explain_query", true, explainQuery, {2, 5, 0}, {2, 5, 0}},
      {"mcp sample_rows", false, sampleRows, {1, 2, 0}, {1, 1, 0}},
      {"mcp sample_rows", true, sampleRows, {1, 6, 0}, {1, 6, 0}},
      {"assistant explain", false, aiExplain, {1, 8, 0}, {1, 8, 0}},
      {"assistant explain", true, aiExplain, {2, 5, 0}, {2, 5, 0}},
      {"grid rows", false, gridRows, {0, 0, 0}, {0, 0, 0}, gridSetup},
      {"grid rows", true, gridRows, {0, 0, 0}, {0, 0, 0}, gridSetup},
      {"import", false, [&](RoadEnv& e) { return import(e, 200); }, {2, 3, 0}, {2, 3, 0}},
      {"import", true, [&](RoadEnv& e) { return import(e, 403); }, {0, 0, 0}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client + (c.readOnly ? " (read-only)" : " (writable)"));
    RoadEnv env(c.readOnly);
    env.sid = env.Create();
    ASSERT_FALSE(env.sid.empty());
    if (c.setup) c.setup(env);
    EXPECT_EQ(env.Measure([&] { return c.run(env); }), c.first);
    EXPECT_EQ(env.Measure([&] { return c.run(env); }), c.again);
  }
  Admin(fmt::format("drop table {}; drop table {}", t, imported));
}

}  // namespace
}  // namespace quelt::testing
