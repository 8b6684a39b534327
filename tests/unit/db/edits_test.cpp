/*
 * Checks single-row edits of a query result in two stages: the pure parts, which turn an edit
 * request into SQL text with numbered parameters or parse its JSON, and the parts that need a
 * PostgreSQL server. The server tests each start from a fresh temporary database, filled by the
 * fixture, and share one connection between setup, edit and check. A result is first judged for
 * editability from its column descriptions and its query text, and an edit then names its row by
 * key values given as text. Since settings and open transactions stay on that shared connection,
 * the order of statements within a test matters. Many checks read the table or the transaction
 * status back after an edit, so a wrong row or a transaction left open shows up.
 */
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/session/edits.h"
#include "db/pg/io.h"
#include "oneshot_fixture.h"

namespace quelt::db {
namespace {

using testing::MustExec;
using testing::Scalar;
using testing::TempDatabase;
using Params = std::vector<std::optional<std::string>>;

// Compares the exact statement text, so a change in quoting, spacing or parameter numbering fails
// here even where the server would accept both forms.
TEST(BuildMutation, TextAndParameters) {
  struct Case {
    std::string type;
    std::vector<Cell> set, where;
    std::string sql;
    // Expected values in the order of their $ numbers; nullopt stands for an SQL null sent as a
    // parameter.
    Params params;
  };
  // Null is treated differently on the two sides: in set it still uses a number, so the first case
  // runs $1, $2 and gives the key $3, while in where it uses none. An insert leaves out its where
  // cells and a delete its set cells. The name holding a NUL is built with an explicit length of
  // 10, because a std::string made from a plain literal would end at that byte.
  const std::vector<Case> cases = {
      {"update", {{"name", "x"}, {"n", std::nullopt}}, {{"id", "7"}},
       R"(update "s"."t" set "name" = $1, "n" = $2 where "id" OPERATOR(pg_catalog.=) $3)", {"x", std::nullopt, "7"}},
      // A null identifying value is written as "is null" and takes no
      // parameter; the numbering stays consecutive.
      {"update", {{"v", "1"}}, {{"a", std::nullopt}, {"b", "2"}},
       R"(update "s"."t" set "v" = $1 where "a" is null and "b" OPERATOR(pg_catalog.=) $2)", {"1", "2"}},
      {"insert", {{"id", "1"}, {"name", std::nullopt}}, {{"ignored", "x"}},
       R"(insert into "s"."t" ("id", "name") values ($1, $2))", {"1", std::nullopt}},
      {"delete", {{"ignored", "x"}}, {{"id", "3"}, {"k", "a'b"}},
       R"(delete from "s"."t" where "id" OPERATOR(pg_catalog.=) $1 and "k" OPERATOR(pg_catalog.=) $2)", {"3", "a'b"}},
      // Quotes are doubled and NUL bytes dropped; values never enter the text.
      {"update", {{std::string("we\"ird\0col", 10), "'; drop table t; --"}}, {{"id", "1"}},
       R"(update "s"."t" set "we""irdcol" = $1 where "id" OPERATOR(pg_catalog.=) $2)", {"'; drop table t; --", "1"}},
  };
  // ASSERT guards the dereference of m below it, while the EXPECT lines let the remaining cases
  // run after a mismatch.
  for (const auto& c : cases) {
    // The null first argument shows that these statements are built without a server connection.
    auto m = BuildMutation(nullptr, "s", "t", c.type, c.set, c.where);
    ASSERT_TRUE(m) << c.sql << ": " << m.error().Message();
    EXPECT_EQ(m->sql, c.sql);
    EXPECT_EQ(m->params, c.params) << c.sql;
  }
}

// Several inputs break more than one rule, and the message wanted shows which check comes first.
// With an empty schema, the type "nonsense" and no cells, the complaint is about the schema.
TEST(BuildMutation, ValidationErrorsInOrder) {
  struct Case {
    std::string schema, table, type;
    std::vector<Cell> set, where;
    std::string want;
  };
  // A valid filler cell, so that in the cases about missing cells just the empty list can cause
  // the error.
  const std::vector<Cell> one = {{"a", "1"}};
  // Types match by exact case, so "UPDATE" is unknown. The last case shows the type quoted in the
  // message with its quote and newline escaped, which keeps the message on one line.
  const std::vector<Case> cases = {
      {"", "t", "nonsense", {}, {}, "schema and table are required"},
      {"s", "", "update", one, one, "schema and table are required"},
      {"s", "t", "delete", one, {}, "delete needs where"},
      {"s", "t", "insert", {}, one, "insert needs values"},
      {"s", "t", "update", one, {}, "update needs set and where"},
      {"s", "t", "update", {}, one, "update needs set and where"},
      {"s", "t", "UPDATE", one, one, "unknown mutation type \"UPDATE\""},
      {"s", "t", "up\"d\n", one, one, "unknown mutation type \"up\\\"d\\n\""},
  };
  for (const auto& c : cases) {
    auto m = BuildMutation(nullptr, c.schema, c.table, c.type, c.set, c.where);
    ASSERT_FALSE(m) << c.want;
    EXPECT_EQ(m.error().Message(), c.want);
  }
}

// Covers what the parser accepts beyond the full form: an unknown member is ignored and missing
// members are allowed, but a member of the wrong JSON type is an error.
TEST(MutateRequest, JSONRoundTripAndTypeErrors) {
  auto v = boost::json::parse(
      R"({"schema":"public","table":"t","type":"update","set":[{"column":"a","value":null}],)"
      R"("where":[{"column":"id","value":"1"}],"resultId":"abc","row":4,"extra":true})");
  auto r = MutateRequestFromJSON(v);
  ASSERT_TRUE(r) << r.error().Message();
  // A JSON null becomes nullopt, which stays distinct from an empty string.
  EXPECT_EQ(r->set, (std::vector<Cell>{{"a", std::nullopt}}));
  EXPECT_EQ(r->where, (std::vector<Cell>{{"id", "1"}}));
  EXPECT_EQ(r->row, 4);
  // Compared as text, so the order of the members counts too. The unknown member "extra" does not
  // come back, as the parsed request does not keep it.
  EXPECT_EQ(boost::json::serialize(MutateRequestToJSON(*r)),
            R"({"schema":"public","table":"t","type":"update","set":[{"column":"a","value":null}],)"
            R"("where":[{"column":"id","value":"1"}],"resultId":"abc","row":4})");

  // With set, where and row all absent the request still parses; row stays unset instead of
  // becoming 0, so a caller can tell the two apart.
  auto noRow = MutateRequestFromJSON(boost::json::parse(R"({"schema":"s","table":"t","type":"insert"})"));
  ASSERT_TRUE(noRow);
  EXPECT_FALSE(noRow->row.has_value());
  // Cell values have to be strings or null: the number 3 is refused, not converted, just as a
  // number for schema and a string for row are.
  EXPECT_FALSE(MutateRequestFromJSON(boost::json::parse(R"({"schema":1})")));
  EXPECT_FALSE(MutateRequestFromJSON(boost::json::parse(R"({"set":[{"column":"a","value":3}]})")));
  EXPECT_FALSE(MutateRequestFromJSON(boost::json::parse(R"({"row":"x"})")));
}

// The count is the last number of a command tag. In "INSERT 0 1" the 0 is the old object id field
// and 1 the rows, so reading the first number would give the wrong answer. A tag that ends in no
// digits counts as 0.
TEST(TagCount, TrailingDigits) {
  EXPECT_EQ(TagCount("INSERT 0 1"), 1);
  EXPECT_EQ(TagCount("UPDATE 3"), 3);
  EXPECT_EQ(TagCount("DELETE 0"), 0);
  EXPECT_EQ(TagCount("CREATE TABLE"), 0);
  EXPECT_EQ(TagCount(""), 0);
}

// Gives each test its own database, so a test may change rows, settings or the schema without
// affecting the next one.
class EditsDb : public ::testing::Test {
 protected:
  void SetUp() override {
    QUELT_REQUIRE_PG();
    db_ = std::make_unique<TempDatabase>();
    c_ = &db_->conn();
    // Each table stands for one shape of key: t a single column, t2 two columns, nopk none, incl a
    // key index that carries an extra column, and gen a column computed by the server. The schema
    // and table with a semicolon, spaces and quotes work only where identifiers are quoted and
    // inner quotes doubled.
    MustExec((*c_),
             "create table t (id int primary key, name text, n int);"
             "insert into t values (1, 'one', 10), (2, 'two', 20);"
             "create table t2 (a int, b int, c text, primary key (a, b));"
             "create table nopk (x int);"
             "create table incl (id int, label text, primary key (id) include (label));"
             "create view v as select * from t;"
             "create schema \"we;ird\";"
             "create table \"we;ird\".\"Odd \"\"T\" (\"my \"\"id\" int primary key, \"v al\" text);"
             "insert into \"we;ird\".\"Odd \"\"T\" values (1, 'a');"
             "create table gen (id int primary key, a int, b int generated always as (a * 2) stored);");
  }

  // The editability of the result of sql, read on the same connection.
  std::optional<EditableInfo> Editability(const std::string& sql) {
    // The query really runs, so the column descriptions are those the server sent. The text goes
    // along with them because descriptions alone cannot show, for instance, that a table was read
    // twice.
    PgResult r(PQexec((*c_), sql.c_str()));
    EXPECT_EQ(PQresultStatus(r.get()), PGRES_TUPLES_OK) << PQresultErrorMessage(r.get());
    return ResolveEditableInfo(base::Context(), (*c_), FieldDescsOf(r.get()), sql);
  }

  // On success holds the number of rows the edit changed, which may be 0; a refusal or a server
  // error comes back as the error.
  base::Result<int64_t> Mutate(const std::string& schema, const std::string& table,
                               const std::string& type, const std::vector<Cell>& set,
                               const std::vector<Cell>& where) {
    // Runs on the fixture's connection, so the edit sees the settings and any open transaction a
    // test has set up there.
    return MutateOnConn(base::Context(), (*c_), schema, table, type, set, where);
  }

  // Owns the database and the connection that c_ points into.
  std::unique_ptr<TempDatabase> db_;
  // Borrowed from db_ and valid only while db_ lives; null until SetUp has run.
  pg::Conn* c_ = nullptr;
};

// A result is editable when its columns come from one table read once and include the whole
// primary key under its own names.
TEST_F(EditsDb, EditabilityCases) {
  struct Case {
    std::string sql;
    bool editable;
    std::string table;
    std::vector<std::string> pk;  // sorted
    // One flag per result column, in the order of the select list.
    std::vector<bool> flags;
  };
  // In the second case id and name are plain columns, while n + 1 and 'k' are computed, which
  // gives true, true, false, false. Renaming an ordinary column costs just that column its flag,
  // but renaming the key makes the whole result read-only, since the row can no longer be named.
  // The same happens when half of a key is missing: a and c from t2 lack b. The system column ctid
  // is shown but not editable.
  const std::vector<Case> cases = {
      {"select * from t", true, "t", {"id"}, {true, true, true}},
      {"select id, name, n + 1 as n1, 'k' as k from t", true, "t", {"id"}, {true, true, false, false}},
      {"select id, name as label from t", true, "t", {"id"}, {true, false}},
      {"select id as key, name from t", false, "", {}, {}},
      {"select name from t", false, "", {}, {}},
      {"select t.id, u.a from t join t2 u on true", false, "", {}, {}},
      {"select a, c from t2", false, "", {}, {}},
      {"select b, c, a from t2", true, "t2", {"a", "b"}, {true, true, true}},
      {"select * from nopk", false, "", {}, {}},
      {"select * from v", false, "", {}, {}},
      {"select 1 as id, 'x' as name", false, "", {}, {}},
      {"select ctid, id from t", true, "t", {"id"}, {false, true}},
      // A stored generated column takes no value: PostgreSQL refuses it.
      {"select * from gen", true, "gen", {"id"}, {true, true, false}},
      // A column the key index only carries (INCLUDE) is not part of the key.
      {"select id, label from incl", true, "incl", {"id"}, {true, true}},
      {"select id from incl", true, "incl", {"id"}, {true}},
      // The same table twice: a column cannot be told from its twin, so an
      // edit could land on another row.
      {"select a.id, a.name, b.name from t a join t b on b.id = a.id + 1", false, "", {}, {}},
      {"select id, name from t where id in (select id from t where n > 5)", false, "", {}, {}},
      {"select id, name from t where id = 1", true, "t", {"id"}, {true, true}},
      // A CTE read twice reads its table twice, however often the plan
      // shows the table's scan, and so does one read inside a CTE that is
      // itself read twice.
      {"with x as (select * from t) select x.id, y.name from x join x y on y.id = x.id + 1", false, "", {}, {}},
      {"with x as materialized (select * from t) select x.id, y.name from x join x y on y.id = x.id + 1", false,
       "", {}, {}},
      {"with x as materialized (select * from t), y as materialized (select * from x) "
       "select y.id, z.name from y join y z on z.id = y.id + 1",
       false, "", {}, {}},
      {"with x as materialized (select id from t) select t.id, t.name from t join x on x.id = t.id", false, "", {},
       {}},
  };
  for (const auto& c : cases) {
    auto info = Editability(c.sql);
    // An ASSERT, because info is dereferenced below on the strength of c.editable.
    ASSERT_EQ(info.has_value(), c.editable) << c.sql;
    // A result that is not editable has no table, key or flags to compare.
    if (!info) continue;
    EXPECT_EQ(info->schema, "public") << c.sql;
    EXPECT_EQ(info->table, c.table) << c.sql;
    // Sorted on a copy because the order in which the key columns are reported is not part of what
    // is checked.
    auto pk = info->pk;
    std::sort(pk.begin(), pk.end());
    EXPECT_EQ(pk, c.pk) << c.sql;
    EXPECT_EQ(info->editable, c.flags) << c.sql;
  }
}

// Identifiers travel in their raw form: the result names them without quotes or doubling, and the
// edit takes them the same way and does the quoting itself.
TEST_F(EditsDb, OddIdentifiersEditableAndMutated) {
  auto info = Editability("select * from \"we;ird\".\"Odd \"\"T\"");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->schema, "we;ird");
  EXPECT_EQ(info->table, "Odd \"T");
  EXPECT_EQ(info->pk, std::vector<std::string>{"my \"id"});

  // The value holds a quote and a comment sign and must be stored character for character, as it
  // is sent as a parameter.
  auto u = Mutate("we;ird", "Odd \"T", "update", {{"v al", "b'; --"}}, {{"my \"id", "1"}});
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(*u, 1);
  EXPECT_EQ(Scalar((*c_), "select \"v al\" from \"we;ird\".\"Odd \"\"T\""), "b'; --");

  // The null arrives as a real SQL null, which the count below confirms through "is null"; the
  // text 'null' would not match.
  auto ins = Mutate("we;ird", "Odd \"T", "insert", {{"my \"id", "2"}, {"v al", std::nullopt}}, {});
  ASSERT_TRUE(ins) << ins.error().Message();
  EXPECT_EQ(*ins, 1);
  EXPECT_EQ(Scalar((*c_), "select count(*) from \"we;ird\".\"Odd \"\"T\" where \"v al\" is null"), "1");

  auto del = Mutate("we;ird", "Odd \"T", "delete", {}, {{"my \"id", "2"}});
  ASSERT_TRUE(del) << del.error().Message();
  EXPECT_EQ(*del, 1);
  EXPECT_EQ(Scalar((*c_), "select count(*) from \"we;ird\".\"Odd \"\"T\""), "1");
}

TEST_F(EditsDb, RoundTripsAndCounts) {
  // A null identifying cell matches by "is null".
  MustExec((*c_), "insert into nopk values (null), (5)");
  // With "=" a null key would match nothing, and the count would be 0. Here the null row becomes 6
  // beside the untouched 5.
  auto nul = Mutate("public", "nopk", "update", {{"x", "6"}}, {{"x", std::nullopt}});
  ASSERT_TRUE(nul) << nul.error().Message();
  EXPECT_EQ(*nul, 1);
  EXPECT_EQ(Scalar((*c_), "select string_agg(x::text, ',' order by x) from nopk"), "5,6");

  // The row is gone: 0 rows, and no error.
  auto gone = Mutate("public", "t", "update", {{"name", "x"}}, {{"id", "99"}});
  ASSERT_TRUE(gone) << gone.error().Message();
  EXPECT_EQ(*gone, 0);

  // A value the type refuses comes back as the server's error.
  auto bad = Mutate("public", "t", "update", {{"n", "not a number"}}, {{"id", "1"}});
  ASSERT_FALSE(bad);
  // 22P02 is PostgreSQL's code for text that a type cannot read.
  EXPECT_NE(bad.error().Message().find("22P02"), std::string::npos) << bad.error().Message();
  // Idle means the failed edit did not leave a transaction open behind it.
  EXPECT_EQ(PQtransactionStatus((*c_)), PQTRANS_IDLE);

  // An insert swallowed by a rule succeeds with its count of 0.
  MustExec((*c_), "create table swallowed (id int primary key);"
               "create rule nothing as on insert to swallowed do instead nothing");
  auto sw = Mutate("public", "swallowed", "insert", {{"id", "1"}}, {});
  ASSERT_TRUE(sw) << sw.error().Message();
  EXPECT_EQ(*sw, 0);
}

// An identifying value is compared by the key's own equality, whatever
// "=" the session's search_path finds first, and read as its column's
// type: keys of composite, array, enum, domain and extension types edit
// the one row they name.
TEST_F(EditsDb, KeysCompareByTheirOwnEqualityAndType) {
  // The schema "shifted" has an "=" that holds when the left side is the right side plus 1. It
  // wins only because search_path lists pg_catalog after it; left out, pg_catalog would be
  // searched first. The function's body names its operators by schema so that it does not call
  // itself. The path is set last, so the tables before it land in public.
  MustExec((*c_),
           "insert into t values (3, 'three', 30);"
           "create schema shifted;"
           "create function shifted.eq(int, int) returns boolean language sql immutable as 'select $1 OPERATOR(pg_catalog.=) ($2 OPERATOR(pg_catalog.+) 1)';"
           "create operator shifted.= (leftarg = int, rightarg = int, function = shifted.eq);"
           "create type pair as (a int, b text);"
           "create type mood as enum ('sad', 'happy');"
           "create domain posint as int check (value > 0);"
           "create extension if not exists citext;"
           "create table ck (k pair primary key, v text);"
           "insert into ck values ('(1,x)', 'a'), ('(1,y)', 'b');"
           "create table ak (k int[] primary key, v text);"
           "insert into ak values ('{1,2}', 'a'), ('{2,1}', 'b');"
           "create table ek (k mood primary key, v text);"
           "insert into ek values ('sad', 'a'), ('happy', 'b');"
           "create table dk (k posint primary key, v text);"
           "insert into dk values (1, 'a'), (2, 'b');"
           "create table tk (k citext primary key, v text);"
           "insert into tk values ('Abc', 'a'), ('x', 'b');"
           "set search_path = shifted, pg_catalog, public");
  // The session's own "=" would take row 2 for row 3.
  ASSERT_EQ(Scalar((*c_), "select name from public.t where id = 2"), "three");
  // Each key has a neighbour in its table that a wrong comparison could hit, such as {1,2} beside
  // {2,1}. For t, the session's "=" would turn key 2 into row 3.
  struct Case {
    const char* table;
    const char* key;
  } cases[] = {{"t", "2"}, {"ck", "(1,y)"}, {"ak", "{2,1}"}, {"ek", "happy"}, {"dk", "2"}, {"tk", "x"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    const std::string col = std::string(c.table) == "t" ? "name" : "v";
    const std::string key = std::string(c.table) == "t" ? "id" : "k";
    auto u = Mutate("public", c.table, "update", {{col, "edited"}}, {{key, c.key}});
    ASSERT_TRUE(u) << u.error().Message();
    EXPECT_EQ(*u, 1);
    // Lists the keys of the edited rows, so it equals the key given only if that row and no other
    // was changed.
    EXPECT_EQ(Scalar((*c_), fmt::format("select string_agg({0}::text, ',' order by {0}::text) from public.{1} "
                                        "where {2} = 'edited'",
                                        key, c.table, col)),
              c.key);
    // Deletes have to find the same row by the same comparison. The marker "edited" then being
    // gone shows it was the row updated before.
    auto d = Mutate("public", c.table, "delete", {}, {{key, c.key}});
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_EQ(*d, 1);
    EXPECT_EQ(Scalar((*c_), fmt::format("select count(*) from public.{} where {} = 'edited'", c.table, col)), "0");
  }
  // A composite key is still offered for editing.
  EXPECT_TRUE(Editability("select * from public.ck"));
}

// An edit on a parent table also reaches its inheritance children, whose rows the parent's key
// index does not cover. The id 1 can therefore exist in both, and one key names 2 rows.
TEST_F(EditsDb, MultiRowEditRefusedAndUndone) {
  // A key that is unique in the parent but not across inheritance children.
  MustExec((*c_), "create table parent (id int primary key, v text);"
               "create table child () inherits (parent);"
               "insert into parent values (1, 'p'); insert into child values (1, 'c');");
  const std::string want = "refusing to trust this edit: it matched 2 rows, not one";

  auto del = Mutate("public", "parent", "delete", {}, {{"id", "1"}});
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().Message(), want);
  // Both rows are still there, so the delete was undone and not merely reported.
  EXPECT_EQ(Scalar((*c_), "select count(*) from parent"), "2");
  EXPECT_EQ(PQtransactionStatus((*c_)), PQTRANS_IDLE);

  // Inside the user's own transaction: refused, undone, and the
  // transaction stays open and usable.
  MustExec((*c_), "begin; insert into t values (3, 'mine', 30)");
  auto up = Mutate("public", "parent", "update", {{"v", "x"}}, {{"id", "1"}});
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().Message(), want);
  // In a transaction, not in error: the refusal takes back the edit alone, and the work the user
  // did before it survives.
  EXPECT_EQ(PQtransactionStatus((*c_)), PQTRANS_INTRANS);
  EXPECT_EQ(Scalar((*c_), "select string_agg(v, ',' order by v) from parent"), "c,p");
  // Row 3 exists only through the insert made in this open transaction, so a count of 1 proves
  // that insert was not undone with the refused edit.
  auto one = Mutate("public", "t", "update", {{"name", "edited"}}, {{"id", "3"}});
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ(*one, 1);
  MustExec((*c_), "commit");
  EXPECT_EQ(Scalar((*c_), "select name from t where id = 3"), "edited");

  // A failed edit inside the user's transaction leaves it failed.
  MustExec((*c_), "begin");
  // Row 1 already exists, so the server itself reports a duplicate key. Unlike the refusal above,
  // this leaves the transaction failed, and it takes a rollback before the connection can be used
  // again.
  EXPECT_FALSE(Mutate("public", "t", "insert", {{"id", "1"}}, {}));
  EXPECT_EQ(PQtransactionStatus((*c_)), PQTRANS_INERROR);
  MustExec((*c_), "rollback");
}

// A key whose text under the session's settings does not tell its value
// (two float8 keys both shown as 0.3) would let an edit land on the other
// row: such a result is not editable, and an edit is refused, with the
// setting named, and changes nothing, also inside the user's transaction;
// the exact text edits the row shown.
TEST_F(EditsDb, KeysShownInexactlyAreRefused) {
  // The sum 0.1 + 0.2 is 0.30000000000000004 in float8, a different key from 0.3, yet both print
  // as 0.3 with fewer digits. The type fd hides a float8 behind a domain and then an array, so the
  // check has to look through both. For the other tables the text depends on the date, interval,
  // money or search path settings.
  MustExec((*c_), "create domain fd as float8;"
               "create table f (k float8 primary key, v text);"
               "insert into f values (0.3, 'a'), (0.1::float8 + 0.2::float8, 'b');"
               "create table f4 (k float4 primary key, v text); insert into f4 values (0.3, 'a');"
               "create table fa (k fd[] primary key, v text); insert into fa values ('{0.3}', 'a');"
               "create table ts (k timestamptz primary key, v text);"
               "insert into ts values ('2024-03-10 12:00:00+00', 'a');"
               "create table iv (k interval primary key, v text); insert into iv values ('1 day', 'a');"
               "create table m (k money primary key, v text); insert into m values (1, 'a');"
               "create table rc (k regclass primary key, v text); insert into rc values ('f', 'a');");
  struct Case {
    const char* settings;
    const char* table;
    const char* key;
    const char* type;  // "update" or "delete"
    const char* refusal;  // empty: the edit runs and changes one row
  };
  // The refused cases pair a type with a setting that makes its text ambiguous. The last four show
  // the same kinds of key accepted once the setting gives exact text, for instance P1D for one day
  // under iso_8601.
  const Case cases[] = {
      {"set extra_float_digits = 0", "f", "0.3", "update", "\"k\" (double precision) is not shown exactly while extra_float_digits is below 1"},
      {"set extra_float_digits = 0", "f", "0.3", "delete", "extra_float_digits is below 1"},
      {"set extra_float_digits = 0", "f4", "0.3", "update", "\"k\" (real) is not shown exactly"},
      {"set extra_float_digits = 0", "fa", "{0.3}", "update", "\"k\" (fd[]) is not shown exactly"},
      {"set datestyle = 'SQL, DMY'", "ts", "10/03/2024 12:00:00 UTC", "update", "DateStyle is not ISO"},
      {"set intervalstyle = sql_standard", "iv", "1 0:00:00", "update", "IntervalStyle is sql_standard"},
      {"set lc_monetary = 'C'", "m", "$1.00", "update", "lc_monetary"},
      {"set search_path = public", "rc", "f", "update", "search_path"},
      {"set extra_float_digits = 1", "f", "0.30000000000000004", "update", ""},
      {"set extra_float_digits = 1", "f4", "0.3", "update", ""},
      {"set datestyle = 'ISO, DMY'", "ts", "2024-03-10 12:00:00+00", "update", ""},
      {"set intervalstyle = iso_8601", "iv", "P1D", "update", ""},
  };
  // Lists each row as key=value, so a change to any row of the table alters the string.
  const std::string before = "select string_agg(k::text || '=' || v, ',' order by k) from ";
  for (const auto& c : cases) {
    // Run outside and inside a transaction, since a refusal must leave a user's open transaction
    // usable.
    for (bool inTx : {false, true}) {
      const std::string what = std::string(c.settings) + " " + c.table + " " + c.type + (inTx ? " in tx" : "");
      // Drops the setting of the previous round, then asks for full float digits so that the two
      // keys of f have different texts in the snapshot.
      MustExec((*c_), "reset all; set extra_float_digits = 3");
      const std::string was = Scalar((*c_), before + c.table);
      // Set after the snapshot and before the edit, so the edit alone has to cope with it.
      MustExec((*c_), c.settings);
      // Shown so, the result is not offered for editing either.
      EXPECT_EQ(Editability(std::string("select * from ") + c.table).has_value(), !*c.refusal) << what;
      if (inTx) MustExec((*c_), "begin");
      auto r = std::string_view(c.type) == "update"
                   ? Mutate("public", c.table, "update", {{"v", "edited"}}, {{"k", c.key}})
                   : Mutate("public", c.table, "delete", {}, {{"k", c.key}});
      // Read before the commit below, which would end the transaction and hide a failed state.
      EXPECT_EQ(PQtransactionStatus((*c_)), inTx ? PQTRANS_INTRANS : PQTRANS_IDLE) << what;
      if (inTx) MustExec((*c_), "commit");
      // Back to the settings of the snapshot; otherwise the comparison with it could differ by
      // format alone.
      MustExec((*c_), "reset all; set extra_float_digits = 3");
      if (*c.refusal) {
        ASSERT_FALSE(r) << what;
        EXPECT_NE(r.error().Message().find(c.refusal), std::string::npos) << what << ": " << r.error().Message();
        EXPECT_TRUE(r.error().Message().starts_with("refusing this edit:")) << r.error().Message();
        EXPECT_EQ(Scalar((*c_), before + c.table), was) << what;
      } else {
        ASSERT_TRUE(r) << what << ": " << r.error().Message();
        EXPECT_EQ(*r, 1) << what;
        EXPECT_EQ(Scalar((*c_), "select count(*) from " + std::string(c.table) + " where v = 'edited'"), "1") << what;
        // Clears the marker, so the count of edited rows starts from zero in the next round.
        MustExec((*c_), std::string("update ") + c.table + " set v = 'a' where v = 'edited'");
      }
    }
  }
  // The exact key edited the row that holds it, not its look-alike.
  MustExec((*c_), "reset all");
  EXPECT_EQ(Scalar((*c_), "select count(*) from f where k = 0.3 and v = 'a'"), "1");
}

// The session is made read-only by a startup option, and the edit must not override it: the
// refusal is the server's own.
TEST_F(EditsDb, ReadOnlyConnectionRefusesEdits) {
  auto ro = db_->Connect({{"options", "-c default_transaction_read_only=on"}});
  // Row 1 exists, so the error cannot come from a key that matches nothing.
  auto r = MutateOnConn(base::Context(), *ro, "public", "t", "update", {{"name", "x"}},
                        {{"id", "1"}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("read-only transaction"), std::string::npos) << r.error().Message();
  // Read over the fixture's other connection, which sees just what was committed.
  EXPECT_EQ(Scalar((*c_), "select name from t where id = 1"), "one");
}

}  // namespace
}  // namespace quelt::db
