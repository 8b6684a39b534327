// Read-only connections hold on the browser's session route and on the
// one-shot path, whatever the SQL says; and a grid result is editable only
// when its table is read once.
#include <gtest/gtest.h>

#include "db/exec/readonly/plan_check.h"
#include "db/catalog/explain.h"
#include "db/exec/query.h"
#include "db/session/engine.h"
#include "fixture.h"
#include "support/readonly_attacks.h"

namespace quelt::testing {
namespace {

namespace json = boost::json;

// The server with one connection, "env", to the test cluster (to database
// when given).
struct SessionEnv : ServerEnv {
  explicit SessionEnv(bool readOnly, const std::string& user = "", const std::string& database = "")
      : ServerEnv(true, [&](server::Options& o) {
          config::Connection c = TestPg();
          if (!database.empty()) c.Database = database;
          c.ID = "env";
          c.Name = "env";
          c.ReadOnly = readOnly;
          if (!user.empty()) c.User = user;
          o.EnvConnection = c;
        }) {}

  std::string Open() {
    auto res = Post("/api/sessions", R"({"connectionId":"env","owner":"tab"})");
    EXPECT_EQ(res.status, 200) << res.body;
    return res.status == 200 ? std::string(J(res.body).at("sessionId").as_string()) : "";
  }
  // The records of one run.
  std::vector<json::object> Run(const std::string& sid, const std::string& sql) {
    auto res = Post("/api/sessions/" + sid + "/query", json::serialize(json::object{{"sql", sql}}));
    EXPECT_EQ(res.status, 200) << sql << ": " << res.body;
    std::vector<json::object> out;
    for (size_t pos = 0; res.status == 200 && pos < res.body.size();) {
      size_t nl = res.body.find('\n', pos);
      out.push_back(J(res.body.substr(pos, nl - pos)).as_object());
      pos = nl + 1;
    }
    return out;
  }
  static std::string Errors(const std::vector<json::object>& recs) {
    std::string out;
    for (const auto& r : recs)
      if (r.at("type").as_string() == "error") out += std::string(r.at("message").as_string()) + "\n";
    return out;
  }
  static const json::object* Of(const std::vector<json::object>& recs, const char* type) {
    for (const auto& r : recs)
      if (r.at("type").as_string() == type) return &r;
    return nullptr;
  }
};

TEST(ReadOnlySessions, AttacksLeaveTheDatabaseFilesAndOtherSessionsAlone) {
  QUELT_REQUIRE_PG();
  AttackTarget target;
  target.Snapshot();
  SessionEnv env(/*read_only=*/true, "", target.Connection().Database);
  for (const auto& attack : ReadOnlyAttacks()) {
    std::string sid = env.Open();
    std::string what;
    for (const auto& run : attack.runs) {
      std::string sql = target.Fill(run);
      what += sql + " | ";
      auto recs = env.Run(sid, sql);
      // The session stays usable and idle: no half-open transaction.
      ASSERT_NE(SessionEnv::Of(recs, "done"), nullptr) << sql;
      EXPECT_EQ(SessionEnv::Of(recs, "done")->at("txStatus").as_string(), "idle") << sql;
    }
    // Nor can a grid edit write, whatever the runs set.
    auto edit = env.Post("/api/sessions/" + sid + "/mutate",
                         json::serialize(json::object{{"schema", target.schema()},
                                                      {"table", "t"},
                                                      {"type", "insert"},
                                                      {"set", json::array{json::object{{"column", "id"}, {"value", "7"}}}}}));
    EXPECT_EQ(edit.status, 502) << edit.body;
    EXPECT_EQ(J(edit.body).at("error").as_string(), "read-only: grid edits are not allowed");
    target.ExpectUntouched(what);
    // Its tab closes: the attacks outnumber the sessions one connection may hold.
    env.Delete("/api/sessions/" + sid);
  }
}

TEST(ReadOnlySessions, RefusalsNameWhatIsRefused) {
  QUELT_REQUIRE_PG();
  AttackTarget target;
  SessionEnv env(true, "", target.Connection().Database);
  std::string sid = env.Open();
  struct Case {
    std::string sql, error;
  };
  const std::vector<Case> cases = {
      {"select 1; copy (select 1) to program 'true'", "read-only: COPY ... TO PROGRAM is not allowed"},
      {"copy {s}.t to '{d}/x'", "read-only: COPY ... TO a server file is not allowed"},
      {"select pg_terminate_backend({p})", "read-only: function pg_terminate_backend is not allowed"},
      {"select 1; commit",
       "read-only connection: statement 2 ended the transaction; transaction control is not allowed here"},
      {"reset transaction_read_only", "read-only: RESET transaction_read_only is not allowed"},
  };
  for (const auto& c : cases) {
    auto recs = env.Run(sid, target.Fill(c.sql));
    EXPECT_EQ(SessionEnv::Errors(recs), c.error + "\n") << c.sql;
  }
  // Refused before anything ran: the first statement of the first case
  // produced no result.
  auto recs = env.Run(sid, "select 1 as a; copy (select 1) to program 'true'");
  EXPECT_EQ(SessionEnv::Of(recs, "start"), nullptr);
}

TEST(ReadOnlySessions, ReadsSettingsAndClientCopyStillWork) {
  QUELT_REQUIRE_PG();
  AttackTarget target;
  SessionEnv env(true, "", target.Connection().Database);
  std::string sid = env.Open();
  auto recs = env.Run(sid, "set search_path = " + target.schema() + ", public; select id from t");
  EXPECT_EQ(SessionEnv::Errors(recs), "");
  // A setting of one run stays for the next, as in any session.
  recs = env.Run(sid, "show search_path; copy t to stdout; select count(*) from t");
  EXPECT_EQ(SessionEnv::Errors(recs), "");
  const json::object* rows = SessionEnv::Of(recs, "rows");
  ASSERT_NE(rows, nullptr);
  EXPECT_EQ(rows->at("rows").as_array()[0].as_array()[0].as_string(), target.schema() + ", public");
  // The plain table is editable (for display), the edit itself refused.
  recs = env.Run(sid, "select * from t");
  EXPECT_NE(SessionEnv::Of(recs, "editable"), nullptr);
}

TEST(ReadOnlyOneShot, AttacksLeaveTheDatabaseFilesAndOtherSessionsAlone) {
  QUELT_REQUIRE_PG();
  AttackTarget target;
  target.Snapshot();
  db::Engine engine(false);
  config::Connection c = target.Connection();
  c.ReadOnly = true;
  for (const auto& attack : ReadOnlyAttacks()) {
    std::string what;
    for (const auto& run : attack.runs) {
      std::string sql = target.Fill(run);
      what += sql + " | ";
      (void)quelt::db::Query(engine, base::Context(), sql, 10, c);
      (void)db::ExplainJSON(engine, base::Context(), sql, c);
    }
    target.ExpectUntouched(what);
  }
}

// A read-only connection is no import target (refused before the file is
// read), and its monitor lists backends and statements but does not cancel,
// terminate or reset.
TEST(ReadOnlyRoutes, ImportAndMonitorActionsAreRefused) {
  QUELT_REQUIRE_PG();
  AttackTarget target;
  SessionEnv env(true, "", target.Connection().Database);
  TempDir dir;
  const std::string script = dir / "script.sql";
  WriteText(script, target.Fill("set transaction read write; insert into {s}.t values (9);\n"
                                "copy (select 1) to program 'touch {d}/import';\n"));
  for (const std::string& path : {script, dir / "missing.sql"}) {
    auto res = env.Post("/api/connections/env/import", json::serialize(json::object{{"inputPath", path}}));
    EXPECT_EQ(res.status, 403) << res.body;
    EXPECT_EQ(J(res.body).at("error").as_string(), "read-only: import is not allowed");
  }
  struct Case {
    std::string route, error;
  };
  const std::vector<Case> cases = {
      {"/api/connections/env/activity/{p}/kill?terminate=true", "read-only: terminate is not allowed"},
      {"/api/connections/env/activity/{p}/kill", "read-only: cancel is not allowed"},
      {"/api/connections/env/statements/reset", "read-only: statistics reset is not allowed"},
  };
  for (const auto& c : cases) {
    auto res = env.Post(target.Fill(c.route), "");
    EXPECT_EQ(res.status, 403) << c.route << ": " << res.body;
    EXPECT_EQ(J(res.body).at("error").as_string(), c.error) << c.route;
  }
  EXPECT_EQ(env.Get("/api/connections/env/activity").status, 200);
  target.ExpectUntouched("import and monitor routes");
}

// Ordinary reads whose plans hold partitions (their append relations,
// run-time pruning) and the catalogue views built on them read in a
// read-only tab.
TEST(ReadOnlySessions, PartitionedTablesAndCatalogViewsRead) {
  QUELT_REQUIRE_PG();
  AttackTarget target;  // for its schema
  const std::string s = target.schema();
  {
    SessionEnv writer(false, "", target.Connection().Database);
    std::string sid = writer.Open();
    ASSERT_EQ(SessionEnv::Errors(writer.Run(
                  sid, "create table " + s + ".lp (id int, v text) partition by list (id); create table " + s +
                           ".lp1 partition of " + s + ".lp for values in (1); create table " + s +
                           ".lp2 partition of " + s + ".lp for values in (2); insert into " + s +
                           ".lp values (1, 'a'), (2, 'b')")),
              "");
  }
  SessionEnv env(true, "", target.Connection().Database);
  std::string sid = env.Open();
  for (const std::string& sql :
       {"select count(*) from " + s + ".lp", "select * from " + s + ".lp where id = (select 1)",
        std::string("select * from information_schema.table_constraints"),
        std::string("select * from information_schema.role_table_grants")}) {
    auto recs = env.Run(sid, sql);
    EXPECT_EQ(SessionEnv::Errors(recs), "") << sql;
    EXPECT_NE(SessionEnv::Of(recs, "rows"), nullptr) << sql;
  }
}

// A role that may not set log_min_messages: the server logs the plans,
// and the tab is told so once, as a warning notice of its first run.
TEST(ReadOnlySessions, ARoleWhosePlansAreLoggedIsToldOnce) {
  QUELT_REQUIRE_PG();
  AttackTarget target;  // for its schema
  const std::string role = "plain_" + target.schema();
  SessionEnv writer(false);
  std::string wid = writer.Open();
  ASSERT_EQ(SessionEnv::Errors(writer.Run(wid, "create role " + role + " login")), "");
  {
    SessionEnv env(true, role);
    std::string sid = env.Open();
    auto notices = [&](const std::vector<json::object>& recs) {
      std::vector<std::string> out;
      for (const auto& r : recs)
        if (r.at("type").as_string() == "notice") out.emplace_back(r.at("message").as_string());
      return out;
    };
    auto first = env.Run(sid, "select count(*) from pg_catalog.pg_class where relname = 't'");
    EXPECT_EQ(SessionEnv::Errors(first), "");
    EXPECT_EQ(notices(first), std::vector<std::string>{std::string(db::kPlanLoggedWarning)});
    auto second = env.Run(sid, "select relname from pg_catalog.pg_class limit 1; select 3");
    EXPECT_EQ(SessionEnv::Errors(second), "");
    EXPECT_TRUE(notices(second).empty());
  }
  EXPECT_EQ(SessionEnv::Errors(writer.Run(wid, "drop role " + role)), "");
}

TEST(Editability, ASelfJoinIsNotEditableAPlainTableIs) {
  QUELT_REQUIRE_PG();
  AttackTarget target;  // for its schema
  SessionEnv env(false, "", target.Connection().Database);
  std::string sid = env.Open();
  const std::string s = target.schema();
  ASSERT_EQ(SessionEnv::Errors(env.Run(sid, "create table " + s + ".sj (id int primary key, v text);"
                                                "insert into " + s + ".sj values (1, 'a'), (2, 'b')")),
            "");
  struct Case {
    std::string sql;
    bool editable;
  };
  const std::vector<Case> cases = {
      {"select a.id, a.v, b.v from {s}.sj a join {s}.sj b on b.id = a.id + 1", false},
      {"select id, v from {s}.sj where id in (select id from {s}.sj)", false},
      {"select * from {s}.sj order by id", true},
      {"select 1; select id, v from {s}.sj", true},
  };
  for (const auto& c : cases) {
    auto recs = env.Run(sid, target.Fill(c.sql));
    EXPECT_EQ(SessionEnv::Errors(recs), "") << c.sql;
    EXPECT_EQ(SessionEnv::Of(recs, "editable") != nullptr, c.editable) << c.sql;
  }
}

}  // namespace
}  // namespace quelt::testing
