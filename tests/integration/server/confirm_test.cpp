// A connection marked "confirm writes": the server answers a text that
// writes beyond what the request confirmed with 409 confirm_write before
// anything runs, and runs it once confirmed; an edit likewise.
#include <gtest/gtest.h>

#include "base/files.h"
#include "db/exec/confirm.h"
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

// Texts that reach a write where their plan cannot show it (behind a
// stable or immutable wrapper, a cursor, a setting the text itself makes, a
// text the server splits otherwise): each is answered 409 before anything
// of it is left, and writes exactly once when confirmed. Reads that pass run
// once and are delivered as usual, inside the user's transaction too.

// The statement numbers a 409 answer lists.
std::vector<int64_t> Listed(const HttpResponse& res) {
  std::vector<int64_t> out;
  auto v = J(res.body);
  if (!v.is_object() || !v.as_object().contains("statements")) return out;
  for (const auto& s : v.at("statements").as_array()) out.push_back(s.at("statement").as_int64());
  return out;
}

struct Hidden : ::testing::Test {
  void SetUp() override {
    QUELT_REQUIRE_PG();
    s = "hidden_" + base::RandomHex(4);
    Admin(fmt::format(
        "create schema {0}; create table {0}.hits (n int);"
        "create function {0}.wr(i int) returns int language plpgsql as "
        "$$begin insert into {0}.hits values (i); return i; end$$;"
        // Stable and immutable wrappers around the writer: the plan shows
        // only them.
        "create function {0}.st(i int) returns int language plpgsql stable as $$begin return {0}.wr(i); end$$;"
        "create function {0}.imm(i int) returns int language plpgsql immutable as $$begin return {0}.wr(i); end$$;"
        "create view {0}.wrapv as select {0}.st(10) as w;"
        "create function {0}.sop(int, int) returns int language plpgsql stable as "
        "$$begin return {0}.wr(11) + $1 + $2; end$$;"
        "create operator {0}.### (leftarg = int, rightarg = int, function = {0}.sop);"
        "create function {0}.sck(int) returns bool language plpgsql stable as "
        "$$begin perform {0}.wr(12); return true; end$$;"
        "create domain {0}.dst as int check ({0}.sck(value));"
        "create function {0}.abs(int) returns int language plpgsql stable as $$begin return {0}.wr(13); end$$;"
        "create view {0}.immv as select {0}.imm(14) as w;"
        // A function that makes the transaction writable before it writes.
        "create function {0}.flip() returns int language plpgsql as $$begin "
        "execute 'reset transaction_read_only'; insert into {0}.hits values (15); return 1; end$$;"
        "create function {0}.stflip() returns int language plpgsql stable as $$begin return {0}.flip(); end$$;"
        "create view {0}.flipv as select {0}.stflip() as w;"
        // A function named as a built-in that takes an advisory lock (which
        // no read-only transaction stops), and one that only reads.
        "create function {0}.lower(text) returns text language plpgsql as "
        "$$begin perform pg_advisory_lock(4242); return $1; end$$;"
        "create function {0}.noisy() returns int language plpgsql stable as "
        "$$begin raise notice 'noisy ran'; return 7; end$$;"
        "create view {0}.noisyv as select {0}.noisy() as w;",
        s));
  }
  void TearDown() override {
    if (!s.empty()) Admin(fmt::format("drop schema if exists {} cascade", s));
  }
  std::string S(std::string sql) const {
    for (size_t p; (p = sql.find('%')) != std::string::npos;) sql.replace(p, 1, s);
    return sql;
  }
  std::string s;
};

TEST_F(Hidden, WritesTheServerMeetsAskFirstAndRunOnceConfirmed) {
  Guarded env;
  const std::string sid = env.Create();
  const std::string hits = S("select count(*) from %.hits");
  struct Case {
    std::string sql;
    std::vector<int64_t> listed;  // the statements the answer lists
  };
  const std::vector<Case> cases = {
      {S("select * from %.wrapv"), {1}},
      {S("select 1 operator(%.###) 2"), {1}},
      {S("select 5::%.dst"), {1}},
      // An overload the search path picks, set by SET or by set_config
      // earlier in the same text.
      {S("set search_path = %, pg_catalog; select abs(-5)"), {2}},
      {S("select set_config('search_path', '%, pg_catalog', false); select abs(-5)"), {2}},
      {S("select 1; select * from %.wrapv; select 2"), {2}},
      // Folded while the check plans it: an error of the check alone.
      {S("select * from %.immv"), {1}},
      // A wrapper that makes the transaction writable first.
      {S("select * from %.flipv"), {1}},
  };
  for (const auto& c : cases) {
    auto res = env.Send(sid, c.sql);
    ASSERT_EQ(res.status, 409) << c.sql << ": " << res.body;
    EXPECT_EQ(J(res.body).at("code").as_string(), "confirm_write") << c.sql;
    EXPECT_EQ(Listed(res), c.listed) << c.sql << ": " << res.body;
    EXPECT_EQ(env.Scalar(sid, hits), "0") << "nothing of it is left: " << c.sql;
    EXPECT_EQ(env.Scalar(sid, "show search_path"), "\"$user\", public") << c.sql;
  }
  // A setting the text makes decides what its later statements are judged
  // on: here what takes a lock that no read-only transaction stops.
  const std::string locks = "select count(*) from pg_locks where locktype = 'advisory' and objid = 4242 "
        "and database = (select oid from pg_database where datname = current_database())";
  const std::string lower = S("select set_config('search_path', '%, pg_catalog', false); select lower('X')");
  auto locked = env.Send(sid, lower);
  EXPECT_EQ(locked.status, 409) << locked.body;
  EXPECT_EQ(Listed(locked), std::vector<int64_t>{2}) << locked.body;
  EXPECT_EQ(env.Scalar(sid, locks), "0");
  EXPECT_EQ(env.Send(sid, lower, "write").status, 200);
  EXPECT_EQ(env.Scalar(sid, locks), "1");
  EXPECT_EQ(env.Send(sid, "reset search_path").status, 200);

  for (size_t i = 0; i < cases.size(); ++i) {
    auto res = env.Send(sid, cases[i].sql, "write");
    ASSERT_EQ(res.status, 200) << cases[i].sql << ": " << res.body;
    EXPECT_EQ(res.body.find("\"type\":\"error\""), std::string::npos) << cases[i].sql << ": " << res.body;
    EXPECT_EQ(env.Scalar(sid, hits), std::to_string(i + 1)) << "one write once confirmed: " << cases[i].sql;
    EXPECT_EQ(env.Send(sid, "reset search_path").status, 200);
  }
}

// Inside the user's own transaction the text runs in a read-only
// savepoint: a write it tries is undone and asked, a read leaves the
// transaction as writable as it was, and a cursor of an earlier text asks
// before its query runs.
TEST_F(Hidden, InsideTheUsersTransaction) {
  Guarded env;
  const std::string sid = env.Create();
  const std::string hits = S("select count(*) from %.hits");
  ASSERT_EQ(env.Send(sid, "begin").status, 200);
  ASSERT_EQ(env.Send(sid, S("insert into %.hits values (1)"), "write").status, 200);
  for (const std::string& sql : {S("select * from %.wrapv"), S("select 5::%.dst"), S("select * from %.flipv")}) {
    auto res = env.Send(sid, sql);
    EXPECT_EQ(res.status, 409) << sql << ": " << res.body;
    EXPECT_EQ(env.Scalar(sid, hits), "1") << sql;
  }
  // The transaction is still open and writable, its first write kept.
  EXPECT_EQ(env.Scalar(sid, "show transaction_read_only"), "off");
  ASSERT_EQ(env.Send(sid, S("insert into %.hits values (2)"), "write").status, 200);
  EXPECT_EQ(env.Scalar(sid, hits), "2");
  // A cursor declared (and confirmed) earlier: fetching from it runs its
  // query, which writes.
  ASSERT_EQ(env.Send(sid, S("declare c cursor for select %.st(20) from generate_series(1, 3)"), "write").status,
            200);
  auto fetch = env.Send(sid, "fetch 1 from c");
  EXPECT_EQ(fetch.status, 409) << fetch.body;
  EXPECT_EQ(Listed(fetch), std::vector<int64_t>{1});
  auto fetched = env.Send(sid, "fetch 1 from c", "write");
  EXPECT_EQ(fetched.status, 200) << fetched.body;
  EXPECT_EQ(fetched.body.find("\"type\":\"error\""), std::string::npos) << fetched.body;
  EXPECT_EQ(env.Scalar(sid, hits), "3");
  // A failing read leaves the transaction failed, as it would be.
  auto failed = env.Query(sid, S("select 1 / (select count(*) - 3 from %.hits)"));
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(failed.records.back().at("txStatus").as_string(), "failed");
  ASSERT_EQ(env.Send(sid, "rollback").status, 200);
  EXPECT_EQ(env.Scalar(sid, hits), "0");
}

// Reads that pass run once and come back as usual; texts the read-only run
// cannot hold ask; a text the server would split otherwise asks.
TEST_F(Hidden, ReadsRunOnceAndWhatCannotBeHeldAsks) {
  Guarded env;
  const std::string sid = env.Create();
  const std::string hits = S("select count(*) from %.hits");
  auto run = env.Query(sid, S("select w from %.noisyv; select count(*) from %.hits"));
  ASSERT_EQ(run.status, 200) << json::serialize(run.error);
  int notices = 0, rows = 0;
  for (const auto& rec : run.records) {
    if (rec.at("type").as_string() == "notice" && rec.at("message").as_string() == "noisy ran") ++notices;
    if (rec.at("type").as_string() == "rows") ++rows;
  }
  EXPECT_EQ(notices, 1) << "the read ran once";
  EXPECT_EQ(rows, 2);
  // Settings a read made stay, as after any run.
  ASSERT_EQ(env.Query(sid, S("set search_path = %, public; select 1")).status, 200);
  EXPECT_EQ(env.Scalar(sid, "show search_path"), S("%, public"));
  EXPECT_EQ(env.Send(sid, "reset search_path").status, 200);

  // Transaction control around a query: the read-only run cannot hold it.
  auto control = env.Send(sid, S("begin; select * from %.wrapv; commit"));
  EXPECT_EQ(control.status, 409) << control.body;
  EXPECT_EQ(Listed(control), std::vector<int64_t>{2});
  // What no rollback undoes beside a query that reaches something.
  for (const std::string& sql : {S("prepare p as select 1; select * from %.wrapv"),
                                 S("select * from %.wrapv; deallocate all")}) {
    auto lasting = env.Send(sid, sql);
    EXPECT_EQ(lasting.status, 409) << sql << ": " << lasting.body;
  }
  EXPECT_EQ(env.Send(sid, "prepare p as select 1; select 2").status, 200);
  EXPECT_EQ(env.Send(sid, "execute p").status, 409) << "a statement of an earlier text asks, as it did";
  auto cast = env.Send(sid, S("begin; select 5::%.dst; commit"));
  EXPECT_EQ(cast.status, 409) << cast.body;
  EXPECT_EQ(env.Send(sid, "begin; select 1; commit").status, 200);
  EXPECT_EQ(env.Scalar(sid, hits), "0");

  // With standard_conforming_strings off (set by an earlier text) the
  // server reads three statements where the parser reads one.
  ASSERT_EQ(env.Send(sid, "set standard_conforming_strings = off").status, 200);
  const std::string split = S("select 'x\\' , ' ; insert into %.hits values (3) ; select 1 --'");
  auto asked = env.Send(sid, split);
  EXPECT_EQ(asked.status, 409) << asked.body;
  // A text without a backslash reads the same either way.
  auto plainText = env.Send(sid, "select 'x' || ';'");
  EXPECT_EQ(plainText.status, 200) << plainText.body;
  EXPECT_EQ(env.Scalar(sid, hits), "0");
  EXPECT_EQ(env.Send(sid, split, "write").status, 200);
  EXPECT_EQ(env.Send(sid, "reset standard_conforming_strings").status, 200);
  EXPECT_EQ(env.Scalar(sid, hits), "1") << "the server's split ran once confirmed";
}

// A row-level security policy calls what writes for a role it applies to
// (a superuser's queries pass policies by).
TEST_F(Hidden, APolicyThatWritesAsksFirst) {
  const std::string role = "plain_" + base::RandomHex(4);
  Admin(S("create table %.secret (a int); insert into %.secret values (1);"
          "alter table %.secret enable row level security;"
          "create policy p on %.secret using (%.st(18) > 0);"
          "create role " + role + " login; grant usage on schema % to " + role + ";"
          "grant select on %.secret to " + role + "; grant insert, select on %.hits to " + role));
  {
    auto c = Guarded::Production();
    c.User = role;
    PgEnv env(c);
    const std::string sid = env.Create();
    auto res = env.Post("/api/sessions/" + sid + "/query", json::serialize(json::object{{"sql", S("select a from %.secret")}}));
    EXPECT_EQ(res.status, 409) << res.body;
    auto ran = env.Post("/api/sessions/" + sid + "/query",
                        json::serialize(json::object{{"sql", S("select a from %.secret")}, {"confirmed", "write"}}));
    EXPECT_EQ(ran.status, 200) << ran.body;
    EXPECT_NE(ran.body.find("[\"1\"]"), std::string::npos) << ran.body;
  }
  Guarded admin;
  EXPECT_EQ(admin.Scalar(admin.Create(), S("select count(*) from %.hits")), "1");
  Admin(S("drop owned by " + role + "; drop role " + role));
}

// Held until the run is over, the first windows' rows travel up to a
// bound; the rest is paged from the results as rows beyond a window are.
TEST_F(Hidden, BigReadsKeepTheirRowsForPaging) {
  Guarded env;
  const std::string sid = env.Create();
  auto run = env.Query(sid, "select generate_series(1, 12000); select generate_series(1, 12000); "
                            "select generate_series(1, 12000)",
                       json::object{{"firstWindow", 10000}});
  ASSERT_EQ(run.status, 200) << json::serialize(run.error);
  std::vector<std::string> ids;
  size_t inline_rows = 0;
  for (const auto& rec : run.records) {
    if (rec.at("type").as_string() == "rows") inline_rows += rec.at("rows").as_array().size();
    if (rec.at("type").as_string() == "end") {
      EXPECT_EQ(rec.at("rowCount").as_int64(), 12000);
      ids.emplace_back(rec.at("resultId").as_string());
    }
  }
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(inline_rows, 20000u);
  auto page = env.Get("/api/sessions/" + sid + "/results/" + ids[2] + "/rows?offset=11990&limit=100");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(J(page.body).at("rows").as_array().size(), 10u) << page.body;
}

// A role that may not set log_min_messages: the check's plans reach the
// server's log, and the tab is told so once, as a warning notice of its
// first run.
TEST(ConfirmWrites, ARoleWhoseCheckIsLoggedIsToldOnce) {
  QUELT_REQUIRE_PG();
  const std::string role = "plain_" + base::RandomHex(4);
  Admin("create role " + role + " login");
  {
    auto c = Guarded::Production();
    c.User = role;
    PgEnv env(c);
    const std::string sid = env.Create();
    auto notices = [&](const std::string& sql) {
      auto run = env.Query(sid, sql);
      EXPECT_EQ(run.status, 200) << sql << ": " << json::serialize(run.error);
      std::vector<std::string> out;
      for (const auto& r : run.records)
        if (r.at("type").as_string() == "notice") out.emplace_back(r.at("message").as_string());
      return out;
    };
    EXPECT_EQ(notices("select count(*) from pg_catalog.pg_class where relname = 't'"),
              std::vector<std::string>{std::string(db::kConfirmPlanLoggedWarning)});
    EXPECT_TRUE(notices("select relname from pg_catalog.pg_class limit 1; select 3").empty());
  }
  Admin("drop role " + role);
}

// The AI explain runs the text under EXPLAIN ANALYZE: unconfirmed it runs
// read-only, and a write the server refuses there is the question.
TEST_F(Hidden, TheExplainAsksForWhatTheServerRefuses) {
  Guarded env;
  const std::string sid = env.Create();
  for (const std::string& sql : {S("select * from %.wrapv"), S("select 5::%.dst")}) {
    auto res = env.Post("/api/ai/explain", json::serialize(json::object{{"connectionId", "env"}, {"sql", sql}}));
    EXPECT_EQ(res.status, 409) << sql << ": " << res.body;
    EXPECT_EQ(Listed(res), std::vector<int64_t>{1}) << sql;
    auto confirmed = env.Post("/api/ai/explain", json::serialize(json::object{
                                                     {"connectionId", "env"}, {"sql", sql}, {"confirmed", "write"}}));
    EXPECT_EQ(confirmed.status, 200) << sql << ": " << confirmed.body;
  }
  auto read = env.Post("/api/ai/explain", json::serialize(json::object{
                                              {"connectionId", "env"}, {"sql", S("select * from %.noisyv")}}));
  EXPECT_EQ(read.status, 200) << read.body;
  // Rolled back under EXPLAIN ANALYZE either way.
  EXPECT_EQ(env.Scalar(sid, S("select count(*) from %.hits")), "0");
}

}  // namespace
}  // namespace quelt::testing
