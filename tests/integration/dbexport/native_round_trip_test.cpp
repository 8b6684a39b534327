// The native export and import of a database that carries its own session
// settings and the objects real schemas hold: values, properties and the
// order of objects survive the round trip into a database with other
// settings, and what the export cannot write is named.
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/context.h"
#include "db/session/engine.h"
#include "db/dump/export.h"
#include "db/dump/import.h"
#include "fixture.h"

namespace quelt::db {

void PrintTo(const LeftOutObject& x, std::ostream* os) { *os << x.kind << ": " << x.name; }

namespace {

using quelt::testing::ReadText;
using quelt::testing::TempDir;
using testing::Databases;
using testing::Sql;

// Values whose text depends on the session's settings (dates, floats,
// intervals, bytea, money, a default's backslash), column collations, view options, a disabled trigger,
// a sequence set but not used, a materialized view without data, defaults
// and NOT NULL of a partition and of an inheritance child, an extension in
// its own schema, a range type, and functions called by defaults, checks,
// generated columns, indexes and views (or taking a table's or a view's
// rows, or each other in bodies of SQL statements), and domains whose
// checks call them. {role} is a role that owns one table.
const char* kFixture = R"SQL(
set check_function_bodies = off;
create schema app;
create schema ext;
create extension citext with schema ext;
create collation app.ci (provider = icu, locale = 'und-u-ks-level2', deterministic = false);
create type app.fr as range (subtype = float8, subtype_diff = float8mi);
comment on type app.fr is 'a range';
comment on collation app.ci is 'case-insensitive';

create function app.twice(int) returns int language sql immutable as 'select $1 * 2';
create function app.pos(int) returns bool language sql immutable as 'select $1 > 0';
create function app.cnt() returns bigint language sql as 'select count(*) from app.calc';
create function app.zquad(i int) returns int language sql immutable begin atomic select app.twice(app.twice(i)); end;
create function app.atomic(i int) returns int language sql immutable begin atomic select app.zquad(i) + 1; end;
create domain app.posint as int check (app.pos(value));
create domain app.cstr as text collate "C";
create type app.pair as (k text collate app.ci, v int);
create function app.first(app.posint) returns app.pair language sql as $$ select ('a', $1)::app.pair $$;
create table app.dom (p app.posint default app.twice(1), s app.cstr, pr app.pair);
insert into app.dom values (3, 'b', ('K', 1)), (default, 'A', null);

create table app.vals (
  id int primary key, d date, ts timestamp, tz timestamptz, iv interval, f8 float8, f4 float4, b bytea,
  fr app.fr, n ext.citext);
insert into app.vals values
  (1, '2024-03-10', '2024-01-02 03:04:05.25', '2024-03-10 01:02:03+00', '1 year 2 mons 3 days 04:05:06.5',
   1.0000000000000002, 3.1415927, '\x00ff', '[1.5,2.25)', 'MiXed'),
  (2, '2024-01-02', '2024-12-31 23:59:59', '2024-01-02 00:00:00+05', '-1 days +02:03:04', 0.1, 0.3, '\x', 'empty',
   null),
  (3, '0044-03-15 BC', 'infinity', '-infinity', '-3 mons -00:00:01', 'NaN', '-0', null, null, null);

create table app.users (name text collate app.ci unique, c text collate "C", note text default 'back\slash',
  m money default 12.5);
insert into app.users values ('Anna', 'b', E'\\', 1000.25), ('bob', 'A', default, default);

create table app.calc (
  a int default app.twice(2) check (app.pos(a)),
  g int generated always as (app.twice(a)) stored);
create index calc_expr on app.calc (app.twice(a));
insert into app.calc values (1), (default);
create view app.vcalc as select app.twice(a) as t, app.atomic(a) as u from app.calc;
create function app.rowsof(app.calc) returns int language sql as 'select 1';
create function app.vrows() returns setof app.vcalc language sql as 'select * from app.vcalc';

create view app.inv with (security_invoker = true, security_barrier = true) as select name from app.users;
create view app.chk as select id, d from app.vals where id > 0 with local check option;
create view app.chk2 as select id from app.chk with cascaded check option;
create materialized view app.mvnd as select 1 as x with no data;

create function app.tf() returns trigger language plpgsql as $$ begin return new; end $$;
create trigger off_t before insert on app.users for each row execute function app.tf();
alter table app.users disable trigger off_t;
create trigger rep_t before update on app.users for each row execute function app.tf();
alter table app.users enable replica trigger rep_t;

create sequence app.s;
select setval('app.s', 42, false);
create sequence app.used;
select setval('app.used', 7);

create table app.ev (id int, at date, note text default 'parent') partition by range (at);
create table app.ev24 partition of app.ev (note default 'own', id not null)
  for values from ('2024-01-01') to ('2025-01-01');
create table app.base (id int, v text default 'b');
create table app.kid (w int) inherits (app.base);
alter table app.kid alter column v set default 'k';
alter table app.kid alter column id set not null;
create table app.kid2 () inherits (app.base);
alter table app.kid2 alter column v drop default;

create table app.owned (x int);
alter table app.owned owner to {role};
)SQL";

// What the export leaves out: each made here is named in its answer.
const char* kLeftOut = R"SQL(
create aggregate app.mysum(int) (sfunc = int4pl, stype = int);
create operator app.=== (leftarg = int, rightarg = int, function = int4eq);
create rule keep as on delete to app.base do instead nothing;
create text search configuration app.tsc (copy = english);
create statistics app.st on a, g from app.calc;
create publication qexp_pub for table app.users;
grant select on app.users to public;
alter default privileges in schema app grant select on tables to public;
select lo_from_bytea(0, 'large');
create function app.evt() returns event_trigger language plpgsql as $$ begin end $$;
create event trigger qexp_evt on ddl_command_start execute function app.evt();
)SQL";

// Gives a database settings of its own, which every new session in it
// takes (and which the export's and the import's sessions must not let
// change a value).
std::string OwnSettings(const config::Connection& c, const char* datestyle, const char* intervalstyle,
                        int floatDigits, bool standardStrings) {
  return Sql(c, fmt::format("alter database {0} set datestyle = '{1}'; alter database {0} set intervalstyle = '{2}';"
                            " alter database {0} set extra_float_digits = {3};"
                            " alter database {0} set standard_conforming_strings = {4}",
                            Databases::Quoted(c.Database), datestyle, intervalstyle, floatDigits,
                            standardStrings ? "on" : "off"));
}

// Each table's rows (and each populated materialized view's) as COPY
// writes them under fixed settings, in a stable order.
std::string Rows(const config::Connection& c) {
  auto conn = testing::Connect(c);
  PgResult set(PQexec(conn.get(), "set datestyle = 'ISO'; set intervalstyle = 'postgres'; set extra_float_digits = 3;"
                                  " set bytea_output = 'hex'; set timezone = 'UTC'"));
  PgResult tables(PQexec(conn.get(), "select format('%I.%I', n.nspname, c.relname) from pg_class c"
                                     " join pg_namespace n on n.oid = c.relnamespace"
                                     " where c.relkind in ('r', 'm') and c.relispopulated and n.nspname = 'app'"
                                     " order by 1"));
  std::string out;
  for (int i = 0; i < PQntuples(tables.get()); i++) {
    std::string t = PQgetvalue(tables.get(), i, 0);
    out += "-- " + t + "\n";
    PgResult copy(PQexec(conn.get(), fmt::format("copy (select * from {} x order by x::text) to stdout", t).c_str()));
    if (PQresultStatus(copy.get()) != PGRES_COPY_OUT) {
      out += std::string("error: ") + PQerrorMessage(conn.get());
      continue;
    }
    char* buf = nullptr;
    int n;
    while ((n = PQgetCopyData(conn.get(), &buf, 0)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      PQfreemem(buf);
    }
    while (PgResult(PQgetResult(conn.get()))) {
    }
  }
  return out;
}

// A role of the test run's own, dropped (after the databases that use it)
// when it goes away.
class Role {
 public:
  Role() : name_(fmt::format("qexp_owner_{}", ::getpid())) {
    (void)Sql(quelt::testing::TestPg(), "drop role if exists " + name_ + "; create role " + name_);
  }
  ~Role() { (void)Sql(quelt::testing::TestPg(), "drop role if exists " + name_); }
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
};

TEST(NativeRoundTrip, ValuesPropertiesAndOrderSurviveTheDatabasesSettings) {
  QUELT_REQUIRE_PG();
  std::string pg_dump = testing::PgDumpPath();
  if (pg_dump.empty()) GTEST_SKIP() << "pg_dump is not installed";
  Role role;
  Databases dbs;
  TempDir dir;
  Engine engine;
  auto src = dbs.Create("rt_src");
  std::string fixture = kFixture;
  fixture.replace(fixture.find("{role}"), 6, role.Name());
  ASSERT_EQ(Sql(src, fixture), "");
  ASSERT_EQ(Sql(src, kLeftOut), "");
  std::string lo = Sql(src, "select oid::text from pg_largeobject_metadata");
  ASSERT_EQ(OwnSettings(src, "SQL, DMY", "sql_standard", 0, false), "");

  auto left = NativeExport(engine, base::Context(), dir / "dump.sql", "plain", false, false, src);
  ASSERT_TRUE(left) << left.error().Message();
  const std::string dump = ReadText(dir / "dump.sql");
  auto dst = dbs.Create("rt_dst");
  ASSERT_EQ(OwnSettings(dst, "SQL, MDY", "iso_8601", 1, true), "");
  auto st = NativeImport(engine, base::Context(), dir / "dump.sql", dst);
  ASSERT_TRUE(st) << st.error().Message() << "\n" << dump;

  // Every value reads back the same.
  std::string rows = Rows(src);
  ASSERT_NE(rows.find("2024-03-10\t"), std::string::npos) << rows;
  ASSERT_NE(rows.find("1.0000000000000002\t3.1415927\t"), std::string::npos) << rows;
  EXPECT_EQ(Rows(dst), rows);

  // What the export left out is named, kind and qualified name, in the
  // order of its kinds.
  std::vector<LeftOutObject> want = {
      {"aggregate", "app.mysum(integer)"},
      {"operator", "app.===(integer,integer)"},
      {"rule", "keep on app.base"},
      {"text search configuration", "app.tsc"},
      {"statistics object", "app.st"},
      {"publication", "qexp_pub"},
      {"event trigger", "qexp_evt"},
      // The database's own settings do not move into the target.
      {"database setting", "DateStyle=SQL, DMY"},
      {"database setting", "IntervalStyle=sql_standard"},
      {"database setting", "extra_float_digits=0"},
      {"database setting", "standard_conforming_strings=off"},
      {"grants on table", "app.users"},
      {"default privileges", "for role " + src.User + " in schema app on tables"},
      {"owner of table", "app.owned"},
      {"large object", lo},
  };
  EXPECT_EQ(*left, want);
  // Large objects are data, the rest is schema.
  auto schemaOnly = NativeExport(engine, base::Context(), dir / "schema.sql", "plain", true, false, src);
  ASSERT_TRUE(schemaOnly) << schemaOnly.error().Message();
  EXPECT_EQ(*schemaOnly, std::vector<LeftOutObject>(want.begin(), want.end() - 1));
  auto dataOnly = NativeExport(engine, base::Context(), dir / "data.sql", "plain", false, true, src);
  ASSERT_TRUE(dataOnly) << dataOnly.error().Message();
  EXPECT_EQ(*dataOnly, std::vector<LeftOutObject>{want.back()});

  // The schema is the source's, but for what was left out (owners and
  // grants are not compared); pg_dump reads both in the same settings.
  ASSERT_EQ(Sql(src, fmt::format("alter database {} reset standard_conforming_strings",
                                 Databases::Quoted(src.Database))),
            "");
  ASSERT_EQ(Sql(src, "drop event trigger qexp_evt; drop publication qexp_pub; drop statistics app.st;"
                     " drop text search configuration app.tsc; drop rule keep on app.base;"
                     " drop operator app.=== (int, int); drop aggregate app.mysum(int)"),
            "");
  EXPECT_EQ(testing::SchemaDump(pg_dump, dst, dir), testing::SchemaDump(pg_dump, src, dir));

  // What the properties do: a case-insensitive unique column, a trigger
  // that stays off, a sequence that goes on where it stood, the
  // partition's and the child's own defaults.
  EXPECT_NE(Sql(dst, "insert into app.users values ('ANNA')").find("duplicate key"), std::string::npos);
  EXPECT_EQ(Sql(dst, "select string_agg(tgname || tgenabled::text, ',' order by tgname) from pg_trigger"
                     " where tgrelid = 'app.users'::regclass"),
            "off_tD,rep_tR");
  for (const char* q : {"select nextval('app.s')", "select nextval('app.used')",
                        "insert into app.ev (id, at) values (1, '2024-05-05') returning note",
                        "insert into app.kid (id) values (1) returning v",
                        "insert into app.kid2 (id) values (1) returning coalesce(v, 'none')",
                        "insert into app.kid (v) values ('x') returning v",
                        "select relispopulated::text from pg_class where oid = 'app.mvnd'::regclass"})
    EXPECT_EQ(Sql(dst, q), Sql(src, q)) << q;
}

}  // namespace
}  // namespace quelt::db
