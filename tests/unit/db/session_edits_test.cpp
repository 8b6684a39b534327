// Grid edits and the schema tree through a real session: the statement runs
// on the session's connection, and the spooled result follows the edit.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/exec/stream.h"
#include "db/session/engine.h"
#include "db/catalog/schema.h"
#include "db/exec/stream_testing.h"
#include "db/pg/io.h"
#include "db/session/session_testing.h"
#include "oneshot_fixture.h"

namespace quelt::db {
namespace {

using testing::MustExec;
using testing::Scalar;
using testing::TempDatabase;

class SessionEdits : public ::testing::Test {
 protected:
  void SetUp() override {
    QUELT_REQUIRE_PG();
    db_ = std::make_unique<TempDatabase>();
    MustExec(db_->conn(), "create table t (id int primary key, name text);"
                          "insert into t select g, 'n' || g from generate_series(1, 5) g");
    auto s = engine_.CreateSession(base::Context(), "tab", "dbquery-test", db_->Connection());
    ASSERT_TRUE(s) << s.error().Message();
    session_ = s->session;
  }
  void TearDown() override {
    if (session_) engine_.CloseSession(session_->ID);
  }

  // Runs sql on the session; gives the result id and the editable record of
  // its single result.
  std::pair<std::string, boost::json::object> Run(const std::string& sql) {
    std::string rid;
    boost::json::object editable;
    auto r = quelt::db::StreamQuery(*session_,
        base::Context(), sql,
        [&](const Event& e) -> base::Status {
          auto j = ToJSON(e);
          if (j.at("type") == "start" && j.contains("resultId")) rid = std::string(j.at("resultId").as_string());
          if (j.at("type") == "editable") editable = j;
          return {};
        },
        0, SpoolCaps{});
    EXPECT_TRUE(r.status) << r.status.error().Message();
    return {rid, editable};
  }

  std::vector<std::string> Names(const std::string& rid) {
    auto page = session_->SpoolRows(rid, 0, 100);
    EXPECT_TRUE(page) << page.error().Message();
    std::vector<std::string> out;
    if (!page) return out;
    for (const auto& row : page->rows) out.push_back(row[0].value_or("<null>") + ":" + row[1].value_or("<null>"));
    return out;
  }

  Engine engine_;
  std::unique_ptr<TempDatabase> db_;
  std::shared_ptr<Session> session_;
};

TEST_F(SessionEdits, EditsPatchTheSpool) {
  auto [rid, editable] = Run("select id, name from t order by id");
  ASSERT_FALSE(rid.empty());
  EXPECT_EQ(boost::json::serialize(editable),
            R"({"type":"editable","resultId":")" + rid +
                R"(","schema":"public","table":"t","pk":["id"],"editable":[true,true]})");

  auto up = session_->Mutate(base::Context(), "public", "t", "update", {{"name", "edited"}},
                             {{"id", "2"}}, rid, 1);
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(*up, 1);
  auto del = session_->Mutate(base::Context(), "public", "t", "delete", {}, {{"id", "1"}}, rid, 0);
  ASSERT_TRUE(del) << del.error().Message();
  auto ins = session_->Mutate(base::Context(), "public", "t", "insert", {{"id", "9"}, {"name", "new"}},
                              {}, rid, std::nullopt);
  ASSERT_TRUE(ins) << ins.error().Message();
  // An update of a row that is gone matches 0 rows and still patches.
  auto gone = session_->Mutate(base::Context(), "public", "t", "update", {{"name", "ghost"}},
                               {{"id", "77"}}, rid, 3);
  ASSERT_TRUE(gone) << gone.error().Message();
  EXPECT_EQ(*gone, 0);

  EXPECT_EQ(Names(rid), (std::vector<std::string>{"2:edited", "3:n3", "4:n4", "5:ghost", "9:new"}));
  EXPECT_EQ(Scalar(db_->conn(), "select string_agg(id || ':' || name, ',' order by id) from t"),
            "2:edited,3:n3,4:n4,5:n5,9:new");
  EXPECT_EQ(session_->TxStatus(), "idle");
}

TEST_F(SessionEdits, FailedPatchExpiresTheResultButTheEditStands) {
  auto [rid, editable] = Run("select id, name from t order by id");
  auto r = session_->Mutate(base::Context(), "public", "t", "update", {{"name", "x"}}, {{"id", "3"}},
                            rid, 999);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, 1);
  EXPECT_EQ(Scalar(db_->conn(), "select name from t where id = 3"), "x");
  auto page = session_->SpoolRows(rid, 0, 10);
  ASSERT_FALSE(page);
  EXPECT_TRUE(page.error().Is(kErrResultExpired));
}

TEST_F(SessionEdits, EarlierResultAndRefusalsPatchNothing) {
  auto [old, e1] = Run("select id, name from t order by id");
  auto [rid, e2] = Run("select id, name from t order by id");
  auto r = session_->Mutate(base::Context(), "public", "t", "delete", {}, {{"id", "5"}}, old, 4);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, 1);
  EXPECT_EQ(Names(rid).size(), 5u);  // the current result is not the one named

  auto bad = session_->Mutate(base::Context(), "public", "t", "UPDATE", {{"name", "x"}}, {{"id", "1"}}, rid, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unknown mutation type \"UPDATE\"");
  auto dup = session_->Mutate(base::Context(), "public", "t", "insert", {{"id", "1"}}, {}, rid, std::nullopt);
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().Message().find("23505"), std::string::npos) << dup.error().Message();
  EXPECT_EQ(Names(rid).size(), 5u);
}

TEST_F(SessionEdits, EditInsideTheUsersTransaction) {
  auto [rid, e] = Run("begin; select id, name from t order by id");
  EXPECT_EQ(session_->TxStatus(), "tx");
  auto r = session_->Mutate(base::Context(), "public", "t", "update", {{"name", "tx"}}, {{"id", "1"}}, rid, 0);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(session_->TxStatus(), "tx");
  EXPECT_EQ(Scalar(db_->conn(), "select name from t where id = 1"), "n1");  // not committed yet
  auto f = session_->Mutate(base::Context(), "public", "t", "update", {{"id", "oops"}}, {{"id", "1"}}, rid, 0);
  ASSERT_FALSE(f);
  EXPECT_EQ(session_->TxStatus(), "failed");
}

// The editable record of a run without its result id ("" when none came).
std::string Editability(const boost::json::object& e) {
  if (e.empty()) return "";
  boost::json::object o;
  for (const auto& kv : e)
    if (kv.key() != "resultId") o[kv.key()] = kv.value();
  return boost::json::serialize(o);
}

// The connection keeps the catalogue statement of the editability rule
// prepared: whatever changed in the catalogue between two runs, by another
// connection or by the session itself, and whatever the session's own text
// did to its prepared statements, every run answers as the catalogue stands.
TEST_F(SessionEdits, PreparedCatalogueStatementNeverAnswersStale) {
  const std::string lookup = "select * from t where id = 1";
  auto rec = [](const std::string& pk, const std::string& flags) {
    return R"({"type":"editable","schema":"public","table":"t","pk":)" + pk + R"(,"editable":)" + flags + "}";
  };
  // Past the server's first few custom plans: the statement runs on its
  // cached generic plan from here on.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Editability(Run(lookup).second), rec(R"(["id"])", "[true,true]"));
  auto [listed, e] = Run("select name, (generic_plans > 0)::text from pg_prepared_statements");
  EXPECT_EQ(Names(listed), (std::vector<std::string>{"quelt_editable_relation_1:true"}));
  // That text named prepared statements: the next run prepares its own anew.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Editability(Run(lookup).second), rec(R"(["id"])", "[true,true]"));

  struct Step {
    const char* what;
    std::string ddl;   // run on another connection
    std::string mine;  // run on the session itself
    std::string sql, want;
  };
  const std::vector<Step> steps = {
      {"rename a column", "alter table t rename column name to title", "", lookup, rec(R"(["id"])", "[true,true]")},
      {"the old name selected under an alias", "", "", "select id, title as name from t where id = 1",
       rec(R"(["id"])", "[true,false]")},
      {"drop the key", "alter table t drop constraint t_pkey", "", lookup, ""},
      {"a unique index is no key", "create unique index t_title on t (title)", "", lookup, ""},
      {"a key added beside another index", "alter table t add primary key (title)", "", lookup,
       rec(R"(["title"])", "[true,true]")},
      {"a key of two columns", "alter table t drop constraint t_pkey, add primary key (id, title)", "", lookup,
       rec(R"(["id","title"])", "[true,true]")},
      {"dropped and made again under the same name",
       "drop table t; create table t (code text, id int primary key); insert into t values ('a', 1)", "", lookup,
       rec(R"(["id"])", "[true,true]")},
      {"a column's type changed", "alter table t alter column code type int using 0", "", lookup,
       rec(R"(["id"])", "[true,true]")},
      {"a column dropped by the session itself", "", "alter table t drop column code", lookup,
       rec(R"(["id"])", "[true]")},
      {"a column added by the session itself", "", "alter table t add column code text", lookup,
       rec(R"(["id"])", "[true,true]")},
      {"deallocate all", "", "deallocate all", lookup, rec(R"(["id"])", "[true,true]")},
      {"again after deallocate all", "", "", lookup, rec(R"(["id"])", "[true,true]")},
      {"discard all", "", "discard all", lookup, rec(R"(["id"])", "[true,true]")},
      {"again after discard all", "", "", lookup, rec(R"(["id"])", "[true,true]")},
      {"a function's deallocate all, which the text does not show",
       "create function forget_statements() returns int language plpgsql as "
       "$$ begin execute 'deallocate all'; return 1; end $$",
       "select forget_statements()", lookup, rec(R"(["id"])", "[true,true]")},
      {"again after the function", "", "", lookup, rec(R"(["id"])", "[true,true]")},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.what);
    if (!st.ddl.empty()) MustExec(db_->conn(), st.ddl);
    if (!st.mine.empty()) Run(st.mine);
    EXPECT_EQ(Editability(Run(st.sql).second), st.want);
    EXPECT_EQ(session_->TxStatus(), "idle");
  }

  // Statements the user prepared under the names the session could choose
  // are never taken for its own.
  std::string fakes = "deallocate all";
  for (int i = 0; i < 40; ++i)
    fakes += "; prepare quelt_editable_relation_" + std::to_string(i) +
             "(oid) as select 0, 'x'::text, 'y'::text, 'r'::text, 'false'::text";
  Run(fakes);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Editability(Run(lookup).second), rec(R"(["id"])", "[true,true]"));
}

// Inside the user's transaction the statement is never run prepared: a
// DEALLOCATE ALL there must not turn the editability look-up into an error
// that aborts the transaction.
TEST_F(SessionEdits, CatalogueStatementInsideTheUsersTransaction) {
  const std::string lookup = "select * from t where id = 1";
  const std::string want =
      R"({"type":"editable","schema":"public","table":"t","pk":["id"],"editable":[true,true]})";
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Editability(Run(lookup).second), want);
  Run("begin; insert into t values (100, 'in tx')");
  ASSERT_EQ(session_->TxStatus(), "tx");
  EXPECT_EQ(Editability(Run("deallocate all; " + lookup).second), want);
  EXPECT_EQ(session_->TxStatus(), "tx");
  EXPECT_EQ(Editability(Run(lookup).second), want);
  EXPECT_EQ(session_->TxStatus(), "tx");
  Run("commit");
  EXPECT_EQ(session_->TxStatus(), "idle");
  EXPECT_EQ(Scalar(db_->conn(), "select name from t where id = 100"), "in tx");  // the transaction held
  EXPECT_EQ(Editability(Run(lookup).second), want);
}

// Every record of a run but the ones that differ from run to run (result
// ids, durations, times), and the transaction status after it.
std::string Records(Session& s, const std::string& sql) {
  std::string out;
  auto r = quelt::db::StreamQuery(s,
      base::Context(), sql,
      [&](const Event& e) -> base::Status {
        boost::json::object o;
        for (const auto& kv : ToJSON(e))
          if (kv.key() != "resultId" && kv.key() != "durationMs" && kv.key() != "at") o[kv.key()] = kv.value();
        out += boost::json::serialize(o) + "\n";
        return {};
      },
      0, SpoolCaps{});
  EXPECT_TRUE(r.status) << r.status.error().Message();
  return out + "tx " + s.TxStatus();
}

// A lookup that ran before on the session goes to the server once: the
// editability rule's catalogue query travels with it. Whatever changed in
// between, every record is the one that a twin session with the same
// history, asking the catalogue afterwards, gives; where the guess of the
// result's table cannot hold, the run takes the longer way.
TEST_F(SessionEdits, RepeatedLookupTakesOneTripAndAnswersAsBefore) {
  const std::string lookup = "select * from t where id = 1";
  const std::string divides = "select * from f where id = 1 and 1 / d = 1";
  MustExec(db_->conn(),
           "create table f (id int primary key, d int); insert into f values (1, 1);"
           "create function forget_statements() returns int language plpgsql as "
           "$$ begin execute 'deallocate all'; return 1; end $$");
  auto made = engine_.CreateSession(base::Context(), "tab", "dbquery-test", db_->Connection());
  ASSERT_TRUE(made) << made.error().Message();
  Session& twin = *made->session;
  // Runs sql on both sessions, compares their records and gives the trips
  // each took.
  auto both = [&](const std::string& sql) {
    uint64_t at = RoundTrips();
    std::string got = Records(*session_, sql);
    uint64_t mine = RoundTrips() - at;
    StreamTesting::SetPipelining(false);
    at = RoundTrips();
    std::string want = Records(twin, sql);
    uint64_t twins = RoundTrips() - at;
    StreamTesting::SetPipelining(true);
    EXPECT_EQ(got, want) << sql;
    return std::pair{mine, twins};
  };
  both(lookup);
  both(divides);
  EXPECT_EQ(both(lookup), std::pair(uint64_t{1}, uint64_t{2}));
  EXPECT_NE(Records(*session_, lookup).find(R"({"type":"editable","schema":"public","table":"t","pk":["id"],)"
                                            R"("editable":[true,true]})"),
            std::string::npos);
  both(lookup);

  struct Step {
    const char* what;
    std::string ddl;     // on another connection
    std::string before;  // on both sessions, first
    std::string sql;
    bool oneTrip;            // in one trip, where the twin takes two or more
    std::string after = "";  // on both sessions, last
  };
  const std::vector<Step> steps = {
      {"the same text again", "", "", lookup, true},
      {"a column renamed", "alter table t rename column name to title", "", lookup, true},
      {"the key dropped", "alter table t drop constraint t_pkey", "", lookup, true},
      {"a key added beside another index", "create unique index t_title on t (title); alter table t add primary key (title)",
       "", lookup, true},
      // Key lookups of a key the session knows go row by row (copyrows.h);
      // these go through COPY, which the guess does not cover.
      {"the key's column dropped", "alter table t drop column title", "", lookup, false},
      {"a key again", "alter table t add primary key (id)", "", lookup, false},
      {"the same text with that key known", "", "", lookup, true},
      {"dropped and made again under the same name",
       "drop table t; create table t (code text, id int primary key); insert into t values ('a', 1)", "", lookup,
       false},
      {"the same text after that", "", "", lookup, true},
      {"discard all", "", "discard all", lookup, false},
      {"again after discard all", "", "", lookup, true},
      {"a function's deallocate all", "", "select forget_statements()", lookup, false},
      {"again after the function", "", "", lookup, true},
      {"inside the user's transaction", "", "begin", lookup, false, "commit"},
      {"inside a failed transaction", "", "begin; select 1/0", lookup, false, "rollback"},
      {"a lookup that fails", "update f set d = 0", "", divides, false},
      {"a lookup that fails inside a transaction", "", "begin", divides, false, "rollback"},
      {"not a lookup", "", "", "select a.id, b.code from t a join t b on b.id = a.id", false},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.what);
    if (!st.ddl.empty()) MustExec(db_->conn(), st.ddl);
    if (!st.before.empty()) both(st.before);
    auto [mine, twins] = both(st.sql);
    EXPECT_LE(mine, twins);
    if (st.oneTrip) {
      EXPECT_EQ(mine, 1u);
      EXPECT_GE(twins, 2u);
    }
    if (!st.after.empty()) both(st.after);
  }
  engine_.CloseSession(twin.ID);
}

// A lookup cancelled while it waits, with the catalogue query queued behind
// it: the session reads the rest of the pipeline and keeps its connection.
TEST_F(SessionEdits, CancelledLookupKeepsTheConnection) {
  const std::string lookup = "select * from t where id = 1";
  for (int i = 0; i < 3; ++i) Run(lookup);
  Run("set application_name = 'kept after the cancel'");
  const uint32_t pid = session_->BackendPID();
  MustExec(db_->conn(), "begin; lock table t in access exclusive mode");
  std::string records;
  std::thread runner([&] { records = Records(*session_, lookup); });
  bool waiting = false;
  for (int i = 0; i < 500 && !waiting; ++i) {
    waiting = Scalar(db_->conn(), "select count(*) from pg_stat_activity where pid = " + std::to_string(pid) +
                                      " and wait_event_type = 'Lock'") == "1";
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(waiting);
  EXPECT_TRUE(session_->CancelQuery());
  runner.join();
  MustExec(db_->conn(), "rollback");
  EXPECT_NE(records.find(R"("message":"query canceled")"), std::string::npos) << records;
  EXPECT_EQ(records.find(R"("type":"editable")"), std::string::npos) << records;
  EXPECT_EQ(session_->BackendPID(), pid);
  EXPECT_EQ(Names(Run("select current_setting('application_name'), 'x'").first),
            (std::vector<std::string>{"kept after the cancel:x"}));
  const std::string want =
      R"({"type":"editable","schema":"public","table":"t","pk":["id"],"editable":[true,true]})";
  // The failed run made the session forget the guess; the next one learns it again.
  EXPECT_EQ(Editability(Run(lookup).second), want);
  const uint64_t at = RoundTrips();
  EXPECT_EQ(Editability(Run(lookup).second), want);
  EXPECT_EQ(RoundTrips() - at, 1u);
}

// The relation's answer is kept per connection under a fingerprint that
// every DDL of the relation and every setting the key's exactness depends
// on moves: a repeated lookup takes one trip and reads no more of the
// catalogue than the fingerprint, and after each change the next result's
// editable record is the one a fresh session gives.
TEST_F(SessionEdits, KeptRelationAnswerFollowsEveryDdlAndSetting) {
  const std::string lookup = "select * from t where id = 1";
  auto rec = [](const std::string& pk, const std::string& flags) {
    return R"({"type":"editable","schema":"public","table":"t","pk":)" + pk + R"(,"editable":)" + flags + "}";
  };
  // A run of sql that the kept answer serves: no full answer read, and one
  // trip when the text looks its rows up by the key the session knows (a
  // lookup by another column goes through COPY, in more).
  auto kept = [&](const std::string& sql, const std::string& want, bool byKey = true) {
    const uint64_t full = StreamTesting::FullRelationAnswers(*session_);
    const uint64_t at = RoundTrips();
    EXPECT_EQ(Editability(Run(sql).second), want);
    if (byKey) {
      EXPECT_EQ(RoundTrips() - at, 1u);
    }
    EXPECT_EQ(StreamTesting::FullRelationAnswers(*session_), full);
  };
  for (int i = 0; i < 3; ++i) Run(lookup);
  kept(lookup, rec(R"(["id"])", "[true,true]"));

  struct Step {
    const char* what;
    std::string ddl;   // on another connection
    std::string mine;  // on the session itself
    std::string want;
  };
  const std::vector<Step> steps = {
      {"a column renamed", "alter table t rename column name to title", "", rec(R"(["id"])", "[true,true]")},
      {"a column added", "alter table t add column extra int", "", rec(R"(["id"])", "[true,true,true]")},
      {"a column dropped", "alter table t drop column extra", "", rec(R"(["id"])", "[true,true]")},
      {"a column's type changed", "alter table t alter column title type varchar(20)", "",
       rec(R"(["id"])", "[true,true]")},
      {"the key dropped", "alter table t drop constraint t_pkey", "", ""},
      {"the key added again", "alter table t add primary key (id)", "", rec(R"(["id"])", "[true,true]")},
      {"the key moved to another column", "alter table t drop constraint t_pkey, add primary key (title)", "",
       rec(R"(["title"])", "[true,true]")},
      {"a generated column added", "alter table t add column twice int generated always as (id * 2) stored", "",
       rec(R"(["title"])", "[true,true,false]")},
      {"the generated column's expression dropped", "alter table t alter column twice drop expression", "",
       rec(R"(["title"])", "[true,true,true]")},
      {"a column renamed by the session itself", "", "alter table t rename column twice to double",
       rec(R"(["title"])", "[true,true,true]")},
      {"the schema renamed", "create schema other; alter table t set schema other; "
       "alter table other.t set schema public", "", rec(R"(["title"])", "[true,true,true]")},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.what);
    if (!st.ddl.empty()) MustExec(db_->conn(), st.ddl);
    if (!st.mine.empty()) Run(st.mine);
    EXPECT_EQ(Editability(Run(lookup).second), st.want);
    kept(lookup, st.want, st.want.find(R"("pk":["id"])") != std::string::npos);
  }

  // A float key is exact only while extra_float_digits is 1 or more: the
  // kept answer of one setting is not the answer of another.
  MustExec(db_->conn(), "create table fk (k float8 primary key, v text); insert into fk values (0.1, 'a')");
  const std::string floats = "select * from fk where k = 0.1";
  const std::string editable =
      R"({"type":"editable","schema":"public","table":"fk","pk":["k"],"editable":[true,true]})";
  for (int i = 0; i < 3; ++i) Run(floats);
  kept(floats, editable);
  Run("set extra_float_digits = 0");
  EXPECT_EQ(Editability(Run(floats).second), "");
  EXPECT_EQ(Editability(Run(floats).second), "");
  Run("set extra_float_digits = 1");
  EXPECT_EQ(Editability(Run(floats).second), editable);
  kept(floats, editable);
  Run("begin; set local extra_float_digits = 0");
  EXPECT_EQ(Editability(Run(floats).second), "");
  Run("rollback");
  kept(floats, editable);
}

// A schema renamed by another connection touches none of the relation's own
// rows, yet the kept answer names the schema: the next lookup names the new one.
TEST_F(SessionEdits, KeptRelationAnswerFollowsItsSchemasName) {
  MustExec(db_->conn(), "create schema s1; create table s1.k (id int primary key, v text); insert into s1.k values (1, 'a')");
  Run("set search_path = s2, s1, public");
  const std::string lookup = "select * from k where id = 1";
  auto rec = [](const std::string& schema) {
    return R"({"type":"editable","schema":")" + schema + R"(","table":"k","pk":["id"],"editable":[true,true]})";
  };
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Editability(Run(lookup).second), rec("s1"));
  MustExec(db_->conn(), "alter schema s1 rename to s2");
  EXPECT_EQ(Editability(Run(lookup).second), rec("s2"));
  EXPECT_EQ(Editability(Run(lookup).second), rec("s2"));
}

TEST_F(SessionEdits, SchemaOnTheSessionAndOnAOneOffConnection) {
  auto tree = db::SchemaTree(*session_, base::Context());
  ASSERT_TRUE(tree) << tree.error().Message();
  ASSERT_EQ(tree->size(), 1u);
  EXPECT_EQ((*tree)[0].name, "public");
  EXPECT_EQ((*tree)[0].tables[0].name, "t");
}

}  // namespace
}  // namespace quelt::db
