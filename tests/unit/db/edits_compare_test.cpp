// The editability of many query shapes, each compared with the rule as it
// was built first: three catalogue queries, one after the other, and the plan
// of every statement. Whatever the rule now skips, its answer must be that
// one, byte for byte (key order included).
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "db/session/edits.h"
#include "db/pg/io.h"
#include "oneshot_fixture.h"

namespace quelt::db {
namespace {

using testing::MustExec;
using testing::TempDatabase;

// The first form of the rule, kept here as the reference.
std::optional<EditableInfo> Reference(pg::Conn& c, const std::vector<FieldDesc>& fields, std::string_view statement) {
  // A default context: the reference takes none from its caller and uses this one for its
  // catalogue queries and for the plan check.
  const base::Context ctx;
  if (statement.empty()) return std::nullopt;
  Oid table = 0;
  // All fields that come from a table must agree on one table. A field with table OID 0, such as n
  // + 1 or a constant, is passed over here and does not rule the result out; it only gets flag 0
  // further down. A column of t beside one of t2 ends the search at once.
  for (const auto& f : fields) {
    if (f.tableOid == 0) continue;
    if (table == 0) table = f.tableOid;
    else if (f.tableOid != table) return std::nullopt;
  }
  // Nothing but computed fields, as in select 1 as id, 'x' as name: there is no table to write to.
  if (table == 0) return std::nullopt;
  // The table's OID is the single parameter of all three catalogue queries, so its text and type
  // are built once.
  const Params rel{std::to_string(table)};
  const std::vector<Oid> relType{26};
  auto names = Exec(ctx, c,
                    "select n.nspname, c.relname, c.relkind from pg_catalog.pg_class c "
                    "join pg_catalog.pg_namespace n on n.oid = c.relnamespace where c.oid = $1",
                    rel, relType);
  // A failed query counts as "not editable", as does a table with no catalogue row. The same goes
  // for the two queries below, so a caller never sees an error from here.
  if (!names || PQntuples(names->get()) < 1) return std::nullopt;
  EditableInfo info;
  info.schema = PQgetvalue(names->get(), 0, 0);
  info.table = PQgetvalue(names->get(), 0, 1);
  const char relkind = PQgetvalue(names->get(), 0, 2)[0];
  // Positive numbers leave out system columns such as ctid, which is why select ctid, id gets
  // flags 0 1. Dropped columns keep their row in pg_attribute and must be filtered out.
  auto cols = Exec(ctx, c,
                   "select attnum, attname from pg_catalog.pg_attribute "
                   "where attrelid = $1 and attnum > 0 and not attisdropped",
                   rel, relType);
  if (!cols) return std::nullopt;
  std::map<int, std::string> byNum;
  for (int i = 0; i < PQntuples(cols->get()); ++i)
    byNum[std::atoi(PQgetvalue(cols->get(), i, 0))] = PQgetvalue(cols->get(), i, 1);
  // indkey counts from 0 and lists the key columns first, then the INCLUDE ones, so the slice up
  // to indnkeyatts - 1 keeps the real key: for primary key (id) include (label) only id is left.
  // The query has no order by; for kba, whose key is (c, a), the expected answer is "a c", not the
  // key's own order.
  auto keys = Exec(ctx, c,
                   "select a.attnum from pg_catalog.pg_index i "
                   "join pg_catalog.pg_attribute a on a.attrelid = i.indrelid "
                   "and a.attnum = any((i.indkey::pg_catalog.int2[])[0:i.indnkeyatts - 1]) "
                   "where i.indrelid = $1 and i.indisprimary",
                   rel, relType);
  // No primary key, no way to name a row. A unique index alone is not enough, as the materialized
  // view mv shows.
  if (!keys || PQntuples(keys->get()) == 0) return std::nullopt;
  // Real columns found in the result, by column number. A column selected twice fills one entry,
  // so the key lists it once, while both of its fields get flag 1.
  std::map<int, std::string> selected;
  for (const auto& f : fields) {
    bool ok = false;
    if (f.tableOid == table && f.attnum != 0) {
      auto it = byNum.find(f.attnum);
      // The field must still carry the column's own name. With name as label the number matches
      // but the name does not, so the flag is 0; with id as key the key column itself is lost and
      // the whole result is refused below.
      if (it != byNum.end() && it->second == f.name) {
        ok = true;
        selected[f.attnum] = f.name;
      }
    }
    // Pushed for every field, computed ones too, so that the flags line up with the result's
    // columns by index.
    info.editable.push_back(ok);
  }
  // Each key column must be in the result under its own name, or a row could not be found again:
  // a, c from t2 lacks b of the key (a, b).
  for (int i = 0; i < PQntuples(keys->get()); ++i) {
    auto it = selected.find(std::atoi(PQgetvalue(keys->get(), i, 0)));
    if (it == selected.end()) return std::nullopt;
    info.pk.push_back(it->second);
  }
  // Last, after the checks on fields and catalogue have passed. Fields alone cannot show a second
  // read of the table, for example in a subquery of the WHERE clause.
  if (!ReadsRelationOnce(ctx, c, statement, table, info.schema, info.table, relkind)) return std::nullopt;
  return info;
}

// Puts an answer into one line, so that key order and flag order take part in the comparison. For
// select id, name as label, n + 1, 'k' from t this gives "public.t pk id flags 1 0 0 0".
std::string Describe(const std::optional<EditableInfo>& i) {
  if (!i) return "not editable";
  std::string s = i->schema + "." + i->table + " pk";
  for (const auto& k : i->pk) s += " " + k;
  s += " flags";
  for (bool b : i->editable) s += b ? " 1" : " 0";
  return s;
}

// Gives each test a fresh database with one table per shape the rule must tell apart, and a single
// connection to it. Tests go through Compare, which runs a query and holds ResolveEditableInfo
// against Reference. The connection has to stay the same throughout, because the temporary table,
// the pg_temp function and a set role exist only in its session.
class EditsCompare : public ::testing::Test {
 protected:
  void SetUp() override {
    QUELT_REQUIRE_PG();
    db_ = std::make_unique<TempDatabase>();
    c_ = &db_->conn();
    // Roles belong to the whole cluster, not to the temporary database, so the process id keeps
    // test processes running at the same time from colliding.
    role_ = "quelt_rls_" + std::to_string(getpid());
    MustExec((*c_),
             "create table t (id int primary key, name text, n int);"
             "insert into t select g, 'n' || g, g * 10 from generate_series(1, 20) g;"
             "create table t2 (a int, b int, c text, primary key (a, b)); insert into t2 values (1, 2, 'x');"
             // The key's columns in another order than the table's.
             "create table kba (a int, b int, c int, primary key (c, a)); insert into kba values (1, 2, 3);"
             "create table nopk (x int); insert into nopk values (1);"
             "create table incl (id int, label text, primary key (id) include (label));"
             "insert into incl values (1, 'l');"
             "create view v as select * from t;"
             "create materialized view mv as select * from t; create unique index on mv (id);"
             "create schema \"we;ird\";"
             "create table \"we;ird\".\"Odd \"\"T\" (\"my \"\"id\" int primary key, \"v al\" text);"
             "insert into \"we;ird\".\"Odd \"\"T\" values (1, 'a');"
             "create table \"MiXed\" (\"Id\" int primary key, v text); insert into \"MiXed\" values (1, 'm');"
             "create table pt (id int, k int, v text, primary key (id, k)) partition by range (k);"
             "create table pt1 partition of pt for values from (0) to (10);"
             "create table pt2 partition of pt for values from (10) to (20);"
             "insert into pt values (1, 1, 'a'), (2, 15, 'b');"
             "create table pempty (id int primary key) partition by list (id);"
             "create table parent (id int primary key, v text); create table child () inherits (parent);"
             "insert into parent values (1, 'p'); insert into child values (2, 'c');"
             "create table dup (id int primary key, id2 int); insert into dup values (1, 1);"
             "create function pg_temp.noop() returns int language sql as 'select 1';"
             "create temp table tt (id int primary key, v text); insert into tt values (1, 'x');"
             "create table rls (id int primary key, owner text); insert into rls values (1, 'a'), (2, 'b');"
             "alter table rls enable row level security;"
             "create policy self on rls using (owner in (select c from t2));"
             "create role " + role_ + "; grant select on rls, t2 to " + role_ + ";");
  }
  void TearDown() override {
    if ((*c_)) {
      // PostgreSQL refuses to drop the current user, so the session must leave the role before the
      // next statement.
      PQclear(PQexec((*c_), "reset role"));
      // The role still holds grants on rls and t2, and a role with privileges cannot be dropped;
      // drop owned takes them away first.
      PQclear(PQexec((*c_), ("drop owned by " + role_ + "; drop role if exists " + role_).c_str()));
    }
  }

  // Runs sql alone on the connection and compares the rule with the
  // reference, once as a run's last result and once otherwise.
  void Compare(const std::string& sql, const std::string& want) {
    // Run outside a transaction block, the statement is finished before the rule is asked, and the
    // rule's own queries start from an idle connection.
    PgResult r(PQexec((*c_), sql.c_str()));
    // A failure here leaves only Compare; the caller's loop goes on with its next case.
    ASSERT_EQ(PQresultStatus(r.get()), PGRES_TUPLES_OK) << sql << ": " << PQresultErrorMessage(r.get());
    const auto fields = FieldDescsOf(r.get());
    // For a result without rows, such as limit 0 or id = 999, this is false and the two calls
    // below are the same.
    const bool rows = PQntuples(r.get()) > 0;
    const std::string ref = Describe(Reference((*c_), fields, sql));
    // The reference is checked against the written answer first, and the rule against the
    // reference. A failure thus tells whether the expectation or the rule has moved.
    EXPECT_EQ(ref, want) << sql;
    EXPECT_EQ(Describe(ResolveEditableInfo(base::Context(), (*c_), fields, sql, rows)), ref) << sql;
    EXPECT_EQ(Describe(ResolveEditableInfo(base::Context(), (*c_), fields, sql, false)), ref) << sql;
    // Whatever the rule ran to find its answer, it must not leave a transaction open on the user's
    // connection.
    EXPECT_EQ(PQtransactionStatus((*c_)), PQTRANS_IDLE) << sql;
  }

  std::unique_ptr<TempDatabase> db_;
  // Points into db_, which owns the connection.
  pg::Conn* c_ = nullptr;
  std::string role_;
};

TEST_F(EditsCompare, SameAnswerAsPlanningEveryStatement) {
  struct Case {
    std::string sql, want;
  };
  // Several answers hang on the plan, not on the text. The left join of t to itself on b.id is
  // editable because the planner drops the unused, unique side, leaving one scan. A CTE used once
  // is folded into the query, while one joined to itself is not. Scans of the partitions of pt, or
  // of parent and its child, count as one read of the table named; pempty has no partition and so
  // nothing to scan.
  const std::vector<Case> cases = {
      {"select * from t where id = 3", "public.t pk id flags 1 1 1"},
      {"select * from t", "public.t pk id flags 1 1 1"},
      {"table t", "public.t pk id flags 1 1 1"},
      {"select x.* from t as x where x.id = 1", "public.t pk id flags 1 1 1"},
      {"select name, id from public.t order by id desc limit 5 offset 1", "public.t pk id flags 1 1"},
      {"select id, name as label, n + 1, 'k' from t where id between 2 and 4", "public.t pk id flags 1 0 0 0"},
      {"select id as key, name from t", "not editable"},
      {"select name from t", "not editable"},
      {"select id, id, name from t where id = 1", "public.t pk id flags 1 1 1"},
      {"select id, upper(name) from t where id = 1", "public.t pk id flags 1 0"},
      {"select id, name, pg_temp.noop() from t where id = 1", "public.t pk id flags 1 1 0"},
      {"select ctid, id from t where id = 1", "public.t pk id flags 0 1"},
      {"select id, generate_series(1, 2) from t where id = 1", "public.t pk id flags 1 0"},
      {"select * from only t where id = 1", "public.t pk id flags 1 1 1"},
      {"select * from t where id = 1 for update", "public.t pk id flags 1 1 1"},
      {"select distinct id, name from t where id = 1", "public.t pk id flags 1 1"},
      {"select id, name from t where id = 1 group by id", "public.t pk id flags 1 1"},
      // The planner proves these empty: no scan, so not editable.
      {"select * from t where false", "not editable"},
      {"select * from t where id = null", "not editable"},
      {"select * from t where id = 1 and id = 2", "public.t pk id flags 1 1 1"},
      {"select * from t limit 0", "public.t pk id flags 1 1 1"},
      {"select * from t where id = 999", "public.t pk id flags 1 1 1"},
      // Two tables, the same table twice, subqueries and CTEs.
      {"select t.id, u.a from t join t2 u on true", "not editable"},
      {"select t.* from t join t2 on t2.a = t.id", "public.t pk id flags 1 1 1"},
      {"select a.id, a.name, b.name from t a join t b on b.id = a.id + 1", "not editable"},
      {"select a.* from t a left join t b on b.id = a.id", "public.t pk id flags 1 1 1"},
      {"select id, name from t where id in (select id from t where n > 5)", "not editable"},
      {"select id, name from t where exists (select 1 from t2)", "public.t pk id flags 1 1"},
      {"select id, (select count(*) from t) from t where id = 1", "not editable"},
      {"select * from (select * from t) s where id = 1", "public.t pk id flags 1 1 1"},
      {"with x as (select * from t) select * from x where id = 1", "public.t pk id flags 1 1 1"},
      {"with x as (select * from t) select x.id, y.name from x join x y on y.id = x.id + 1", "not editable"},
      {"select id, name from t union all select id, name from t", "not editable"},
      {"select id, name from t where id = 1 union select 5, 'x'", "not editable"},
      {"select id, name from t, generate_series(1, 1) g where id = 1", "public.t pk id flags 1 1"},
      {"select * from t tablesample system (100) where id = 1", "public.t pk id flags 1 1 1"},
      // Key shapes, names and kinds of relation.
      {"select a, c from t2", "not editable"},
      {"select b, c, a from t2", "public.t2 pk a b flags 1 1 1"},
      {"select * from kba", "public.kba pk a c flags 1 1 1"},
      {"select * from nopk", "not editable"},
      {"select id, label from incl", "public.incl pk id flags 1 1"},
      {"select * from v where id = 1", "not editable"},
      {"select * from mv where id = 1", "not editable"},
      {"select * from \"we;ird\".\"Odd \"\"T\"", "we;ird.Odd \"T pk my \"id flags 1 1"},
      {"select \"Id\", v from \"MiXed\"", "public.MiXed pk Id flags 1 1"},
      {"select * from pt", "public.pt pk id k flags 1 1 1"},
      {"select * from pt where k = 1", "public.pt pk id k flags 1 1 1"},
      {"select * from pt1", "public.pt1 pk id k flags 1 1 1"},
      {"select * from pempty", "not editable"},
      {"select * from parent", "public.parent pk id flags 1 1"},
      {"select * from parent where id > 5 and id < 3", "not editable"},
      {"select * from only parent", "public.parent pk id flags 1 1"},
      {"select * from tt", "pg_temp_3.tt pk id flags 1 1"},
      {"select * from rls", "public.rls pk id flags 1 1"},
      {"select 1 as id, 'x' as name", "not editable"},
  };
  for (const auto& c : cases) {
    // A copy, because the entry for tt holds only a sample schema name that is replaced below.
    std::string want = c.want;
    if (c.sql == "select * from tt") {  // the temporary schema's number is the cluster's
      auto r = Exec(base::Context(), (*c_), "select nspname from pg_namespace where oid = pg_my_temp_schema()");
      ASSERT_TRUE(r);
      want = std::string(PQgetvalue(r->get(), 0, 0)) + ".tt pk id flags 1 1";
    }
    Compare(c.sql, want);
  }
  // Under row security, the policy's reads show in the plan.
  MustExec((*c_), "update t2 set c = 'a'; set role " + role_);
  // The owner of a table bypasses its policies, hence the other role. t2.c was set to 'a'
  // beforehand so that the policy lets row 1 through; with the original 'x' the role would see no
  // rows. The policy's read of t2 must not make rls uneditable.
  Compare("select * from rls", "public.rls pk id flags 1 1");
  MustExec((*c_), "reset role");
}

TEST_F(EditsCompare, AfterTheTableChangesInTheSameSession) {
  struct Step {
    std::string ddl, sql, want;
  };
  // Each step builds on the ones before, so their order matters. Table t starts with three
  // columns, has four with extra, and three again without n. The views go first because they
  // select n, which would block dropping it. After the rename the constraint is still called
  // t_pkey.
  const std::vector<Step> steps = {
      {"", "select * from t where id = 1", "public.t pk id flags 1 1 1"},
      {"alter table t add column extra text", "select * from t where id = 1", "public.t pk id flags 1 1 1 1"},
      {"drop view v; drop materialized view mv; alter table t drop column n", "select * from t where id = 1",
       "public.t pk id flags 1 1 1"},
      {"alter table t rename column name to title", "select id, title from t where id = 1",
       "public.t pk id flags 1 1"},
      {"alter table t rename to t_renamed", "select * from t_renamed where id = 1",
       "public.t_renamed pk id flags 1 1 1"},
      {"alter table t_renamed drop constraint t_pkey", "select * from t_renamed where id = 1", "not editable"},
      {"alter table t_renamed add primary key (id, title)", "select * from t_renamed where id = 1",
       "public.t_renamed pk id title flags 1 1 1"},
      {"create table child_of_t () inherits (t_renamed)", "select * from t_renamed where id = 1",
       "public.t_renamed pk id title flags 1 1 1"},
  };
  // The first step has no DDL and sets the baseline. Since all steps share one session, an answer
  // kept from before a change would show up as a difference.
  for (const auto& s : steps) {
    if (!s.ddl.empty()) MustExec((*c_), s.ddl);
    Compare(s.sql, s.want);
  }
}

TEST_F(EditsCompare, FailedTransactionIsNotEditable) {
  MustExec((*c_), "begin");
  // The fields are taken while the transaction still works; afterwards the server would refuse the
  // select.
  PgResult r(PQexec((*c_), "select * from t where id = 1"));
  const auto fields = FieldDescsOf(r.get());
  PQclear(PQexec((*c_), "select 1/0"));
  ASSERT_EQ(PQtransactionStatus((*c_)), PQTRANS_INERROR);
  // Catalogue queries fail in an aborted transaction, so the answer must be "not editable" even
  // though the fields and the statement are those of an editable result.
  EXPECT_FALSE(ResolveEditableInfo(base::Context(), (*c_), fields, "select * from t where id = 1", true));
  // Without this, the role cleanup in TearDown would be refused by the aborted transaction.
  MustExec((*c_), "rollback");
}

}  // namespace
}  // namespace quelt::db
