// Every run parses its text once, whoever asked: the route plans it and the
// session, the executor and the editability of its results all go by that
// plan (a short text run again is not parsed at all). A schema change is
// told by the plan on every connection, whatever words the text holds.
#include "base/files.h"
#include "db/pg/parse_testing.h"
#include "mcp/server.h"
#include "pgenv.h"

namespace quelt::testing {
namespace {

namespace json = boost::json;

std::string Table() { return "plan_once_" + base::RandomHex(4); }

// The texts parsed while fn ran.
template <typename Fn>
uint64_t Parses(Fn&& fn) {
  const uint64_t before = db::pg::TextsParsedForTesting();
  fn();
  return db::pg::TextsParsedForTesting() - before;
}

config::Connection Marked(bool readOnly, bool confirmWrites) {
  auto c = TestPg();
  c.ReadOnly = readOnly;
  c.ConfirmWrites = confirmWrites;
  return c;
}

// Whether a run's records made its (only) result editable.
bool Editable(const PgEnv::Run& run) {
  for (const auto& rec : run.records)
    if (rec.at("type").as_string() == "editable") return true;
  return false;
}

TEST(PlanOnce, EachTabRunParsesItsTextOnce) {
  QUELT_REQUIRE_PG();
  const std::string t = Table();
  Admin(fmt::format("create table {0} (id int primary key, v text); insert into {0} values (1, 'a'), (2, 'b')", t));
  struct Case {
    std::string name;
    bool readOnly, confirmWrites;
  };
  for (const Case& c : std::vector<Case>{{"plain", false, false}, {"read-only", true, false}, {"confirm writes", false, true}}) {
    SCOPED_TRACE(c.name);
    PgEnv env(Marked(c.readOnly, c.confirmWrites));
    std::string sid = env.Create();
    ASSERT_FALSE(sid.empty());
    // A query of one table that comes back editable (its key learnt), a
    // script of several statements, a text too long to be kept.
    const std::string one = fmt::format("select id, v from {} where id > 0", t);
    const std::string script = fmt::format("select 1; select * from {} order by id; select 2", t);
    const std::string longText = fmt::format("select id, v from {} /* {} */", t, std::string(2000, 'x'));
    PgEnv::Run run;
    EXPECT_EQ(Parses([&] { run = env.Query(sid, one); }), 1u);
    ASSERT_EQ(run.status, 200);
    EXPECT_TRUE(Editable(run));
    EXPECT_EQ(Parses([&] { run = env.Query(sid, one); }), 0u) << "a short text run again is not parsed";
    EXPECT_TRUE(Editable(run));
    EXPECT_EQ(Parses([&] { run = env.Query(sid, script); }), 1u);
    EXPECT_TRUE(Editable(run));
    EXPECT_EQ(Parses([&] { run = env.Query(sid, longText); }), 1u);
    EXPECT_EQ(Parses([&] { run = env.Query(sid, longText); }), 1u);
    EXPECT_TRUE(Editable(run));
    if (c.confirmWrites) {
      // Asked first, then sent again confirmed: the second request takes
      // the plan the first one made.
      const std::string write = fmt::format("update {} set v = v where id = 1", t);
      json::object body{{"sql", write}};
      HttpResponse asked;
      EXPECT_EQ(Parses([&] { asked = env.Post("/api/sessions/" + sid + "/query", json::serialize(body)); }), 1u);
      EXPECT_EQ(asked.status, 409) << asked.body;
      body["confirmed"] = "write";
      HttpResponse ran;
      EXPECT_EQ(Parses([&] { ran = env.Post("/api/sessions/" + sid + "/query", json::serialize(body)); }), 0u);
      EXPECT_EQ(ran.status, 200) << ran.body;
    }
  }
  Admin(fmt::format("drop table {}", t));
}

TEST(PlanOnce, AnAgentsRunParsesItsTextOnce) {
  QUELT_REQUIRE_PG();
  const std::string t = Table();
  Admin(fmt::format("create table {0} (id int primary key, v text); insert into {0} values (1, 'a')", t));
  for (bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly ? "read-only" : "writable");
    PgEnv env;
    config::Connection pg = Marked(readOnly, false);
    pg.Name = "Cluster";
    ASSERT_TRUE(env.store->Save(pg));
    mcp::Server agent(env.store, env.engine, false, "v0.0.0-test");
    auto args = json::object{{"connection", "cluster"},
                             {"sql", fmt::format("select 1; select * from {} where id = 1", t)}};
    base::Result<std::string> out;
    EXPECT_EQ(Parses([&] { out = agent.CallTool(base::Context(), "run_query", json::serialize(args)); }), 1u);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_NE(out->find("\"pk\""), std::string::npos) << *out;
  }
  Admin(fmt::format("drop table {}", t));
}

TEST(PlanOnce, SchemaChangesAreToldByThePlanOnEveryConnection) {
  QUELT_REQUIRE_PG();
  const std::string t = Table();
  Admin(fmt::format("create table {} (a int)", t));
  PgEnv env;
  std::string sid = env.Create();
  auto changed = [&](const std::string& sql) {
    auto run = env.Query(sid, sql);
    EXPECT_EQ(run.status, 200) << sql;
    return !run.records.empty() && run.records.back().at("schemaChanged").as_bool();
  };
  // No word of a schema change in the text, yet the comment shows in the
  // schema; words of one in strings, names and comments change nothing.
  EXPECT_TRUE(changed(fmt::format("select 1; comment on table {} is 'x'", t)));
  EXPECT_FALSE(changed("select 'create table x ()' as \"drop\" -- alter"));
  EXPECT_TRUE(changed(fmt::format("do $$ begin execute 'alter table {} add b int'; end $$", t)));
  Admin(fmt::format("drop table {}", t));
}

}  // namespace
}  // namespace quelt::testing
