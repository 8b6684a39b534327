// A connection marked "confirm writes": the server answers a text that
// writes beyond what the request confirmed with 409 confirm_write before
// anything runs, and runs it once confirmed; an edit likewise.
#include <gtest/gtest.h>

#include "base/files.h"
#include "pgenv.h"

namespace quelt::testing {
namespace {

namespace json = boost::json;

struct Guarded : PgEnv {
  Guarded() : PgEnv(Production()) {}
  static config::Connection Production() {
    auto c = TestPg();
    c.ConfirmWrites = true;
    return c;
  }
  HttpResponse Send(const std::string& sid, const std::string& sql, const std::string& confirmed = "") {
    json::object body{{"sql", sql}};
    if (!confirmed.empty()) body["confirmed"] = confirmed;
    return Post("/api/sessions/" + sid + "/query", json::serialize(body));
  }
  // The one value of a query that writes nothing.
  std::string Scalar(const std::string& sid, const std::string& sql) {
    auto run = Query(sid, sql);
    for (const auto& rec : run.records)
      if (rec.at("type").as_string() == "rows") return std::string(rec.at("rows").as_array()[0].as_array()[0].as_string());
    ADD_FAILURE() << sql << ": no rows";
    return "";
  }
  size_t History() { return J(Get("/api/history").body).as_array().size(); }
};

std::string Table() { return "confirm_" + base::RandomHex(4); }

TEST(ConfirmWrites, TextsThatWriteAskFirstAndRunOnceConfirmed) {
  QUELT_REQUIRE_PG();
  const std::string t = Table();
  Admin(fmt::format("create table {0} (id int primary key, v text); insert into {0} values (1, 'a'), (2, 'b');"
                    "create sequence {0}_s; create table {0}_f (id int)", t));
  Guarded env;
  std::string sid = env.Create();
  struct Case {
    std::string sql;
    std::string verdict;
    std::vector<int> statements;  // the numbers the answer lists
  };
  const std::vector<Case> cases = {
      {fmt::format("select 1; delete from {}", t), "unscoped", {2}},
      {fmt::format("with x as (delete from {} returning *) select * from x", t), "unscoped", {1}},
      {fmt::format("update {} set v = 'z'", t), "unscoped", {1}},
      {fmt::format("truncate {}", t), "unscoped", {1}},
      {fmt::format("select nextval('{}_s')", t), "write", {1}},
      {"select pg_terminate_backend(0)", "write", {1}},
      {fmt::format("lock {}", t), "write", {1}},
      {"notify quelt_confirm", "write", {1}},
      {"set session authorization default", "write", {1}},
      {fmt::format("import foreign schema s from server nope into {}", "public"), "write", {1}},
      {fmt::format("delete from {} where id = 1; select 2; insert into {}_f values (1)", t, t), "write", {1, 3}},
  };
  for (const auto& c : cases) {
    size_t before = env.History();
    auto res = env.Send(sid, c.sql);
    ASSERT_EQ(res.status, 409) << c.sql << ": " << res.body;
    auto o = J(res.body).as_object();
    EXPECT_EQ(o.at("code").as_string(), "confirm_write") << c.sql;
    EXPECT_EQ(o.at("verdict").as_string(), c.verdict) << c.sql;
    std::vector<int> listed;
    for (const auto& s : o.at("statements").as_array()) listed.push_back(static_cast<int>(s.at("statement").as_int64()));
    EXPECT_EQ(listed, c.statements) << c.sql;
    EXPECT_EQ(env.History(), before) << "a refused text leaves no history entry: " << c.sql;
  }
  // Nothing of them ran.
  EXPECT_EQ(env.Scalar(sid, fmt::format("select count(*) || ':' || string_agg(v, '' order by id) from {}", t)), "2:ab");
  EXPECT_EQ(env.Scalar(sid, fmt::format("select last_value || ':' || is_called from {}_s", t)), "1:false");
  EXPECT_EQ(env.Scalar(sid, fmt::format("select count(*) from {}_f", t)), "0");

  // The statements are listed as written.
  auto listed = J(env.Send(sid, fmt::format("select 1;\n  delete from {} ; select 2", t)).body);
  EXPECT_EQ(listed.at("statements").as_array()[0].at("text").as_string(), fmt::format("delete from {}", t));

  // A plain write confirmed as a write runs; an unscoped one needs "unscoped".
  auto seq = env.Send(sid, fmt::format("select nextval('{}_s')", t), "write");
  EXPECT_EQ(seq.status, 200) << seq.body;
  auto unscoped = env.Send(sid, fmt::format("update {} set v = 'z'", t), "write");
  EXPECT_EQ(unscoped.status, 409);
  EXPECT_EQ(J(unscoped.body).at("verdict").as_string(), "unscoped");
  auto ran = env.Send(sid, fmt::format("update {} set v = 'z'", t), "unscoped");
  EXPECT_EQ(ran.status, 200) << ran.body;
  EXPECT_EQ(env.Scalar(sid, fmt::format("select string_agg(v, '' order by id) from {}", t)), "zz");

  // A plain query asks nothing; a text that does not parse asks (and then
  // fails on the server's own report).
  EXPECT_EQ(env.Send(sid, "select 1").status, 200);
  auto bad = env.Send(sid, "selec 1");
  EXPECT_EQ(bad.status, 409);
  EXPECT_EQ(J(bad.body).at("statements").as_array()[0].at("text").as_string(), "selec 1");
  auto badRun = env.Send(sid, "selec 1", "write");
  EXPECT_EQ(badRun.status, 200);
  EXPECT_NE(badRun.body.find("\"type\":\"error\""), std::string::npos) << badRun.body;
  EXPECT_EQ(env.Send(sid, "select 1", "everything").status, 400);
  Admin(fmt::format("drop table {0}, {0}_f; drop sequence {0}_s", t));
}

// Texts that name nothing that writes but reach a write through what the
// server resolves for them: a view, an operator, a domain's CHECK and a
// function of the search path, each inserting a row. They ask before
// anything runs, run once confirmed, and plain reads still run unasked.
TEST(ConfirmWrites, WritesThePlanReachesAskFirstAndRunOnceConfirmed) {
  QUELT_REQUIRE_PG();
  const std::string s = Table();
  Admin(fmt::format(
      "create schema {0}; create table {0}.hits (n int);"
      "create function {0}.wf() returns int language plpgsql as "
      "$$begin insert into {0}.hits values (1); return 1; end$$;"
      "create view {0}.wv as select {0}.wf() as w;"
      "create function {0}.wop(int, int) returns int language plpgsql as "
      "$$begin insert into {0}.hits values (2); return $1 + $2; end$$;"
      "create operator {0}.### (leftarg = int, rightarg = int, function = {0}.wop);"
      "create function {0}.wcheck(int) returns bool language plpgsql as "
      "$$begin insert into {0}.hits values (3); return true; end$$;"
      "create domain {0}.dwr as int check ({0}.wcheck(value));"
      "create function {0}.abs(int) returns int language plpgsql as "
      "$$begin insert into {0}.hits values (4); return 1; end$$",
      s));
  Guarded env;
  std::string sid = env.Create();
  struct Case {
    std::string sql;
    int statement;  // the one the answer lists
  };
  const std::vector<Case> cases = {
      {fmt::format("select * from {}.wv", s), 1},
      {fmt::format("set search_path = {}, public; select 1 ### 2", s), 2},
      {fmt::format("select 5::{}.dwr", s), 1},
      {fmt::format("set search_path = {}, pg_catalog; select abs(5)", s), 2},
      {fmt::format("explain analyze select * from {}.wv", s), 1},
  };
  const std::string hits = fmt::format("select count(*) from {}.hits", s);
  for (const auto& c : cases) {
    auto res = env.Send(sid, c.sql);
    ASSERT_EQ(res.status, 409) << c.sql << ": " << res.body;
    auto o = J(res.body).as_object();
    EXPECT_EQ(o.at("code").as_string(), "confirm_write") << c.sql;
    EXPECT_EQ(o.at("verdict").as_string(), "write") << c.sql;
    ASSERT_EQ(o.at("statements").as_array().size(), 1u) << c.sql;
    EXPECT_EQ(o.at("statements").as_array()[0].at("statement").as_int64(), c.statement) << c.sql;
    EXPECT_EQ(env.Scalar(sid, hits), "0") << "nothing ran before the answer: " << c.sql;
    EXPECT_EQ(env.Scalar(sid, "show search_path"), "\"$user\", public") << c.sql;
  }
  // Confirmed, each runs once.
  for (size_t i = 0; i < cases.size(); ++i) {
    auto res = env.Send(sid, cases[i].sql, "write");
    EXPECT_EQ(res.status, 200) << cases[i].sql << ": " << res.body;
    EXPECT_EQ(env.Scalar(sid, hits), std::to_string(i + 1)) << cases[i].sql;
    EXPECT_EQ(env.Send(sid, "reset search_path").status, 200);
  }
  // Plain reads ask nothing, explaining the view included.
  for (const std::string& sql : {std::string("select abs(-5), 1 + 2"), fmt::format("explain select * from {}.wv", s),
                                 fmt::format("select count(*) from {}.hits where n > 0 order by 1", s),
                                 // The text's own path decides what it reaches.
                                 fmt::format("set search_path = pg_catalog, {}; select abs(-5)", s)}) {
    auto res = env.Send(sid, sql);
    EXPECT_EQ(res.status, 200) << sql << ": " << res.body;
  }
  EXPECT_EQ(env.Scalar(sid, hits), std::to_string(cases.size()));
  // The AI explain runs the text under EXPLAIN ANALYZE: it asks as a run
  // does, before anything runs.
  auto explained = env.Post("/api/ai/explain", json::serialize(json::object{
                                                   {"connectionId", "env"}, {"sql", cases[0].sql}}));
  EXPECT_EQ(explained.status, 409) << explained.body;
  EXPECT_EQ(env.Scalar(sid, hits), std::to_string(cases.size()));
  // Inside the user's own transaction too, which stays as it was.
  EXPECT_EQ(env.Send(sid, "begin").status, 200);
  EXPECT_EQ(env.Send(sid, fmt::format("select * from {}.wv", s)).status, 409);
  auto open = env.Send(sid, "select 'still open'");
  EXPECT_NE(open.body.find("still open"), std::string::npos) << open.body;
  EXPECT_EQ(env.Send(sid, "rollback").status, 200);
  EXPECT_EQ(env.Scalar(sid, hits), std::to_string(cases.size()));
  Admin(fmt::format("drop schema {} cascade", s));
}

TEST(ConfirmWrites, DoneSaysWhetherTheSchemaChanged) {
  QUELT_REQUIRE_PG();
  PgEnv env;
  std::string sid = env.Create();
  const std::string t = Table();
  auto done = [&](const std::string& sql) {
    auto run = env.Query(sid, sql);
    return run.records.empty() ? json::object() : run.records.back();
  };
  EXPECT_TRUE(done(fmt::format("create table {} (a int)", t)).at("schemaChanged").as_bool());
  EXPECT_FALSE(done(fmt::format("insert into {} values (1)", t)).at("schemaChanged").as_bool());
  EXPECT_FALSE(done("select 1").at("schemaChanged").as_bool());
  EXPECT_TRUE(done(fmt::format("select 1; drop table {}", t)).at("schemaChanged").as_bool());
}

TEST(ConfirmWrites, EditsAskFirstAndAnswerTheTransactionStatus) {
  QUELT_REQUIRE_PG();
  const std::string t = Table();
  Admin(fmt::format("create table {} (id int primary key, v text); insert into {} values (1, 'a')", t, t));
  Guarded env;
  std::string sid = env.Create();
  json::object m{{"schema", "public"},
                 {"table", t},
                 {"type", "update"},
                 {"set", json::array{json::object{{"column", "v"}, {"value", "b"}}}},
                 {"where", json::array{json::object{{"column", "id"}, {"value", "1"}}}}};
  auto asked = env.Post("/api/sessions/" + sid + "/mutate", json::serialize(m));
  EXPECT_EQ(asked.status, 409) << asked.body;
  EXPECT_EQ(J(asked.body).at("code").as_string(), "confirm_write");
  EXPECT_EQ(J(asked.body).at("verdict").as_string(), "write");
  EXPECT_EQ(env.Scalar(sid, fmt::format("select v from {}", t)), "a");

  m["confirmed"] = "write";
  EXPECT_EQ(env.Send(sid, "begin").status, 200);
  auto edited = env.Post("/api/sessions/" + sid + "/mutate", json::serialize(m));
  EXPECT_EQ(edited.status, 200) << edited.body;
  EXPECT_EQ(edited.body, "{\"rowsAffected\":1,\"txStatus\":\"tx\"}\n");
  m["where"] = json::array{json::object{{"column", "nope"}, {"value", "1"}}};
  auto failed = env.Post("/api/sessions/" + sid + "/mutate", json::serialize(m));
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(J(failed.body).at("txStatus").as_string(), "failed");
  EXPECT_EQ(env.Send(sid, "rollback").status, 200);
  m["confirmed"] = 7;
  EXPECT_EQ(env.Post("/api/sessions/" + sid + "/mutate", json::serialize(m)).status, 400);
  Admin(fmt::format("drop table {}", t));
}

}  // namespace
}  // namespace quelt::testing
