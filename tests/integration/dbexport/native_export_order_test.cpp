// The native export of objects that need each other across sections and
// names, of the properties of tables, columns, indexes, views and
// triggers, and of objects that need what the export leaves out: the file
// loads into an empty database, the schema comes back as pg_dump reads it
// (but for what the answer names), and the rows with it.
#include <gtest/gtest.h>

#include "base/context.h"
#include "db/session/engine.h"
#include "db/dump/export.h"
#include "db/dump/import.h"
#include "fixture.h"

namespace quelt::db {

void PrintTo(const LeftOutObject& x, std::ostream* os);

namespace {

using quelt::testing::ReadText;
using quelt::testing::TempDir;
using testing::Databases;
using testing::Sql;

// Each case made so that writing it by sections and names fails: a
// composite whose domain (or other composite) sorts after it, a view over
// a function that returns another view's rows, a child whose generated
// column is its own, a base type with its input and output functions,
// a shell type left as one, an access method and a table using it, a
// function called by a range type that a domain uses, and a materialized
// view over a view over a table function.
const char* kOrder = R"SQL(
create schema app;
create domain app.zpos as int check (value > 0);
create type app.zlater as (y int);
create type app.acomp as (d app.zpos, z app.zlater);
create table app.usescomp (c app.acomp);
insert into app.usescomp values (row(1, row(2)));

create view app.v1 as select 1 as x, 'a'::text as y;
create function app.v1rows() returns setof app.v1 language sql as 'select * from app.v1';
create view app.a_v2 as select x from app.v1rows();
create materialized view app.a_mv as select * from app.a_v2;

create table app.gp (a int, b int generated always as (a * 2) stored);
create table app.gc (a int, b int generated always as (a * 2) stored);
alter table app.gc inherit app.gp;
insert into app.gc (a) values (5);

create type app.mytext;
create function app.mytext_in(cstring) returns app.mytext language internal immutable strict as 'textin';
create function app.mytext_out(app.mytext) returns cstring language internal immutable strict as 'textout';
create type app.mytext (input = app.mytext_in, output = app.mytext_out, like = text, category = 'S');
create table app.usesbase (t app.mytext);
insert into app.usesbase values ('hello');
create type app.justshell;

create access method qexp_heap2 type table handler heap_tableam_handler;
create table app.onam (a int) using qexp_heap2;
insert into app.onam values (7);
)SQL";

// Objects that need what the export leaves out: an aggregate (a view over
// it, and a view over that view), a text search configuration (a column's
// default), an operator (a check, an index), and a rule's table, which
// stays.
const char* kNeedsLeftOut = R"SQL(
create aggregate app.mysum(int) (sfunc = int4pl, stype = int);
create view app.vagg as select app.mysum(x) as s from (values (1), (2)) v(x);
create view app.vagg2 as select s from app.vagg;
comment on view app.vagg2 is 'needs the aggregate';
create text search configuration app.tsc (copy = simple);
create table app.docs (id int, t tsvector default to_tsvector('app.tsc', 'x'));
insert into app.docs values (1, default);
create function app.eq3(int, int) returns bool language sql immutable as 'select $1 = $2';
create operator app.=== (leftarg = int, rightarg = int, function = app.eq3);
create table app.opt (a int constraint opt_eq check (a operator(app.===) a));
create index opt_eq_idx on app.opt ((a operator(app.===) 1));
insert into app.opt values (3);
)SQL";

// Properties that live outside the statements that make an object.
const char* kProperties = R"SQL(
create schema app;
create table app.opts (id int primary key, body text, n int, e int, note text)
  with (fillfactor = 70, autovacuum_enabled = false, toast.autovacuum_enabled = false);
alter table app.opts alter column body set storage external, alter column body set compression pglz,
  alter column n set statistics 500, alter column n set (n_distinct = -0.5), alter column note set storage main;
create index opts_expr on app.opts ((n + e));
alter index app.opts_expr alter column 1 set statistics 250;
alter table app.opts cluster on opts_expr;
create table app.ri_full (a int);
alter table app.ri_full replica identity full;
create table app.ri_idx (a int not null);
create unique index ri_idx_a on app.ri_idx (a);
alter table app.ri_idx replica identity using index ri_idx_a;
insert into app.opts values (1, repeat('x', 5000), 2, 3, 'n');

create type app.shape as (w int, h int);
create table app.typed of app.shape (w default 3, h not null);
insert into app.typed (h) values (4);

create table app.basev (a int, b int default 1);
create view app.vdef as select a, b from app.basev;
alter view app.vdef alter column b set default 9;

create table app.cp (a int constraint pos check (a > 0));
create table app.cc (a int constraint pos check (a > 0));
alter table app.cc inherit app.cp;

create table app.parted (id int, v text) partition by list (id);
create table app.part1 partition of app.parted for values in (1);
create table app.part2 (v text, id int);
alter table app.parted attach partition app.part2 for values in (2);
insert into app.parted values (1, 'one'), (2, 'two');
create function app.tf() returns trigger language plpgsql as $$ begin return new; end $$;
create trigger pt after insert on app.parted for each row execute function app.tf();
alter table app.part2 disable trigger pt;

create table app.pidx (id int) partition by list (id);
create table app.pidx1 partition of app.pidx for values in (1);
create table app.pidx2 partition of app.pidx for values in (2);
create index pidx_id on only app.pidx (id);
create index pidx1_id on app.pidx1 (id);
alter index app.pidx_id attach partition app.pidx1_id;
)SQL";

class NativeExportOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    QUELT_REQUIRE_PG();
    pgDump_ = testing::PgDumpPath();
    if (pgDump_.empty()) GTEST_SKIP() << "pg_dump is not installed";
  }
  void TearDown() override {
    // The access method is the database's; it goes with the databases.
  }
  // Builds a source from sql, exports it, imports the file into an empty
  // database; the answer's left-out list.
  std::vector<LeftOutObject> RoundTrip(const std::string& sql) {
    src_ = dbs_.Create("ord_src");
    EXPECT_EQ(Sql(src_, sql), "");
    auto left = NativeExport(engine_, base::Context(), dir_ / "dump.sql", "plain", false, false, src_);
    EXPECT_TRUE(left) << left.error().Message();
    if (!left) return {};
    dst_ = dbs_.Create("ord_dst");
    auto st = NativeImport(engine_, base::Context(), dir_ / "dump.sql", dst_);
    EXPECT_TRUE(st) << st.error().Message() << "\n" << ReadText(dir_ / "dump.sql");
    return *left;
  }
  std::string Schema(const config::Connection& c) { return testing::SchemaDump(pgDump_, c, dir_); }
  // Each user table's rows, sorted, in its own column order.
  std::string Rows(const config::Connection& c) {
    return Sql(c, "select string_agg(r.oid::regclass || ': ' || query_to_xml(format('select x::text as v from %s x"
                  " order by 1', r.oid::regclass), false, false, '')::text, E'\\n' order by r.oid::regclass::text)"
                  " from pg_class r join pg_namespace n on n.oid = r.relnamespace"
                  " where n.nspname = 'app' and r.relkind in ('r', 'm')");
  }

  std::string pgDump_;
  Databases dbs_;
  Engine engine_;
  TempDir dir_;
  config::Connection src_, dst_;
};

TEST_F(NativeExportOrder, ObjectsComeAfterWhatTheyNeed) {
  auto left = RoundTrip(kOrder);
  EXPECT_EQ(left, std::vector<LeftOutObject>{});
  EXPECT_EQ(Schema(dst_), Schema(src_));
  std::string rows = Rows(src_);
  ASSERT_NE(rows.find("(hello)"), std::string::npos) << rows;
  EXPECT_EQ(Rows(dst_), rows);
  // psql loads the same file, stopping at the first error.
  auto viaPsql = dbs_.Create("ord_psql");
  std::string psql = "/usr/lib/postgresql/15/bin/psql";
  std::string cmd = fmt::format("'{}' -X -q -v ON_ERROR_STOP=1 -h '{}' -p {} -U '{}' -d '{}' -f '{}' 2>&1", psql,
                                viaPsql.Host, viaPsql.Port, viaPsql.User, viaPsql.Database,
                                std::string(dir_ / "dump.sql"));
  if (::access(psql.c_str(), X_OK) == 0) {
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << out;
    EXPECT_EQ(Schema(viaPsql), Schema(src_));
    EXPECT_EQ(Rows(viaPsql), rows);
  }
  // The child's generated column is its own (local) as in the source.
  EXPECT_EQ(Sql(dst_, "select attislocal::text || attinhcount from pg_attribute where attrelid = 'app.gc'::regclass"
                      " and attname = 'b'"),
            "true1");
  EXPECT_EQ(Sql(dst_, "select typisdefined::text from pg_type where typname = 'justshell'"), "false");
}

TEST_F(NativeExportOrder, WhatNeedsALeftOutObjectIsLeftOutAndNamed) {
  auto left = RoundTrip(std::string(kOrder) + kNeedsLeftOut);
  std::vector<LeftOutObject> want = {
      {"aggregate", "app.mysum(integer)"},
      {"operator", "app.===(integer,integer)"},
      {"text search configuration", "app.tsc"},
      // What needs them, in the order it would have been written.
      {"default", "app.docs.t"},
      {"constraint", "opt_eq on app.opt"},
      {"index", "app.opt_eq_idx"},
      {"view", "app.vagg"},
      {"view", "app.vagg2"},
  };
  EXPECT_EQ(left, want);
  // The rest is the source's: drop there what was named.
  ASSERT_EQ(Sql(src_, "drop view app.vagg2; drop view app.vagg; drop aggregate app.mysum(int);"
                      " alter table app.docs alter column t drop default; drop text search configuration app.tsc;"
                      " drop index app.opt_eq_idx; alter table app.opt drop constraint opt_eq;"
                      " drop operator app.=== (int, int)"),
            "");
  EXPECT_EQ(Schema(dst_), Schema(src_));
  EXPECT_EQ(Rows(dst_), Rows(src_));
}

TEST_F(NativeExportOrder, PropertiesComeBack) {
  auto left = RoundTrip(kProperties);
  EXPECT_EQ(left, std::vector<LeftOutObject>{});
  EXPECT_EQ(Schema(dst_), Schema(src_));
  EXPECT_EQ(Rows(dst_), Rows(src_));
  // What pg_dump -s does not show, read from the catalogue.
  struct Case {
    const char* what;
    const char* sql;
  } cases[] = {
      {"reloptions", "select array_to_string(reloptions, ',') from pg_class where oid = 'app.opts'::regclass"},
      {"toast reloptions",
       "select array_to_string(t.reloptions, ',') from pg_class c join pg_class t on t.oid = c.reltoastrelid"
       " where c.oid = 'app.opts'::regclass"},
      {"column properties",
       "select string_agg(attname || attstorage || attcompression || attstattarget || coalesce(attoptions::text, ''),"
       " ',' order by attnum) from pg_attribute where attrelid = 'app.opts'::regclass and attnum > 0"},
      {"index column statistics",
       "select attstattarget::text from pg_attribute where attrelid = 'app.opts_expr'::regclass"},
      {"cluster on", "select indisclustered::text from pg_index where indexrelid = 'app.opts_expr'::regclass"},
      {"replica identity",
       "select string_agg(relname || relreplident, ',' order by relname) from pg_class"
       " where relname in ('ri_full', 'ri_idx', 'ri_idx_a')"},
      {"replica index", "select indisreplident::text from pg_index where indexrelid = 'app.ri_idx_a'::regclass"},
      {"typed table", "select reloftype::regtype::text from pg_class where oid = 'app.typed'::regclass"},
      {"view default", "insert into app.vdef (a) values (1) returning b"},
      {"merged check",
       "select conislocal::text || coninhcount from pg_constraint where conrelid = 'app.cc'::regclass"},
      {"partition trigger",
       "select string_agg(tgrelid::regclass || tgenabled::text, ',' order by tgrelid::regclass::text)"
       " from pg_trigger where tgname = 'pt'"},
      {"partition column order",
       "select string_agg(attname, ',' order by attnum) from pg_attribute where attrelid = 'app.part2'::regclass"
       " and attnum > 0"},
      {"invalid partitioned index",
       "select string_agg(c.relname || i.indisvalid::text, ',' order by c.relname) from pg_index i"
       " join pg_class c on c.oid = i.indexrelid where c.relname like 'pidx%'"},
  };
  for (const auto& k : cases) EXPECT_EQ(Sql(dst_, k.sql), Sql(src_, k.sql)) << k.what;
}

// A tablespace is the server's: the tables and indexes in one come back in
// the target's default one, and are named.
TEST(NativeExportTablespace, RelationsInATablespaceAreNamed) {
  QUELT_REQUIRE_PG();
  const std::string ts = fmt::format("qexp_ts_{}", ::getpid());
  struct Tablespace {
    std::string name;
    ~Tablespace() { (void)Sql(quelt::testing::TestPg(), "drop tablespace if exists " + name); }
  } guard{ts};
  {
    auto conn = testing::Connect(quelt::testing::TestPg());
    PgResult set(PQexec(conn.get(), "set allow_in_place_tablespaces = true"));
    PgResult made(PQexec(conn.get(), ("create tablespace " + ts + " location ''").c_str()));
    if (PQresultStatus(made.get()) != PGRES_COMMAND_OK) GTEST_SKIP() << PQerrorMessage(conn.get());
  }
  Databases dbs;
  TempDir dir;
  Engine engine;
  auto src = dbs.Create("ts_src");
  ASSERT_EQ(Sql(src, fmt::format("create table t (a int) tablespace {0}; create index t_a on t (a) tablespace {0};"
                                 " create table u (a int); insert into t values (1)",
                                 ts)),
            "");
  auto left = NativeExport(engine, base::Context(), dir / "ts.sql", "plain", false, false, src);
  ASSERT_TRUE(left) << left.error().Message();
  EXPECT_EQ(*left, (std::vector<LeftOutObject>{{"tablespace of table", "public.t"}, {"tablespace of index", "public.t_a"}}));
  auto dst = dbs.Create("ts_dst");
  ASSERT_TRUE(NativeImport(engine, base::Context(), dir / "ts.sql", dst));
  EXPECT_EQ(Sql(dst, "select count(*) || ':' || sum(a) from t"), "1:1");
}

// Money is a count of the smallest unit of the reader's lc_monetary: the
// file keeps the source's amounts where the target reads money as the
// source does, and is refused (nothing applied) where it does not.
TEST(NativeExportMoney, AmountsKeepTheirMeaningOrTheFileIsRefused) {
  QUELT_REQUIRE_PG();
  Databases dbs;
  TempDir dir;
  Engine engine;
  const char* yen = "ja_JP.UTF-8";
  auto monetary = [](const config::Connection& c, const char* locale) {
    return Sql(c, fmt::format("alter database {} set lc_monetary = '{}'", Databases::Quoted(c.Database), locale));
  };
  auto src = dbs.Create("yen_src");
  if (monetary(src, yen) != "") GTEST_SKIP() << "the server has no " << yen << " locale";
  ASSERT_EQ(Sql(src, "create table prices (id int, m money default 5, ms money[]);"
                     " insert into prices values (1, 1234, array[1, 2]::money[]), (2, -0.4, null)"),
            "");
  const std::string amounts = "select string_agg(id || ':' || m::numeric || ':' || coalesce(ms::numeric[]::text, ''),"
                              " ',' order by id) from prices";
  ASSERT_EQ(Sql(src, amounts), "1:1234:{1,2},2:0:");
  auto left = NativeExport(engine, base::Context(), dir / "yen.sql", "plain", false, false, src);
  ASSERT_TRUE(left) << left.error().Message();

  struct Case {
    const char* monetary;
    bool loads;
  } cases[] = {{yen, true}, {"C", false}, {"C.UTF-8", false}};
  for (const auto& k : cases) {
    auto dst = dbs.Create("yen_dst");
    ASSERT_EQ(monetary(dst, k.monetary), "");
    auto st = NativeImport(engine, base::Context(), dir / "yen.sql", dst);
    if (k.loads) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(Sql(dst, amounts), Sql(src, amounts)) << k.monetary;
      EXPECT_EQ(Sql(dst, "insert into prices (id) values (3) returning m::numeric"), "5");
    } else {
      ASSERT_FALSE(st) << k.monetary;
      EXPECT_NE(st.error().Message().find("written under lc_monetary ja_JP.UTF-8"), std::string::npos)
          << st.error().Message();
      EXPECT_EQ(Sql(dst, "select count(*) from pg_class where relname = 'prices'"), "0") << k.monetary;
    }
  }

  // A database without money gets no check; a file of money written
  // under C reads the same under C.UTF-8.
  auto plain = dbs.Create("nomoney");
  ASSERT_EQ(Sql(plain, "create table t (a int)"), "");
  ASSERT_TRUE(NativeExport(engine, base::Context(), dir / "plain.sql", "plain", false, false, plain));
  EXPECT_EQ(ReadText(dir / "plain.sql").find("lc_monetary"), std::string::npos);
  auto dollars = dbs.Create("usd_src");
  ASSERT_EQ(monetary(dollars, "C"), "");
  ASSERT_EQ(Sql(dollars, "create table p (m money); insert into p values (12.34)"), "");
  ASSERT_TRUE(NativeExport(engine, base::Context(), dir / "usd.sql", "plain", false, false, dollars));
  auto usd = dbs.Create("usd_dst");
  ASSERT_EQ(monetary(usd, "C.UTF-8"), "");
  auto st = NativeImport(engine, base::Context(), dir / "usd.sql", usd);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Sql(usd, "select m::numeric::text from p"), "12.34");
}

}  // namespace
}  // namespace quelt::db
