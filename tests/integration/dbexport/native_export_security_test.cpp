// The native export carries row security, policies, comments, UNLOGGED
// and the ownership of serial sequences: a round trip through the native
// import gives a database whose pg_dump -s is the source's (ownership and
// privileges aside: the export does not carry them).
#include <gtest/gtest.h>

#include "base/context.h"
#include "db/session/engine.h"
#include "db/dump/export.h"
#include "db/dump/import.h"
#include "fixture.h"

namespace quelt::db {
namespace {

using quelt::testing::ReadText;
using quelt::testing::TempDir;
using testing::Databases;
using testing::PgDumpPath;
using testing::SchemaDump;
using testing::Sql;

// Two SQL scripts build source databases, and RoundTrip takes each through the native export and
// import into an empty target, then dumps both schemas with pg_dump. The tests check its failure
// text first, compare the two dumps, and then query the target for what a schema dump does not
// show, such as row counts and where sequences continue. The last test imports nothing: it exports
// the first script with the final flag of NativeExport set and searches the text of the file.
const char* kSecured = R"SQL(
create schema sec;
comment on schema sec is 'secured; see docs';
create type sec.mood as enum ('a', 'b');
comment on type sec.mood is 'mood';
create domain sec.pos as int constraint "Pos check" check (value > 0);
comment on domain sec.pos is 'positive';
comment on constraint "Pos check" on domain sec.pos is 'above zero';
create type sec.pair as (x int, y text);
comment on column sec.pair.y is 'the y';

create table sec.docs (id serial primary key, owner text not null default current_user, body text, m sec.mood);
comment on table sec.docs is 'Documents; one per row';
comment on column sec.docs.body is E'the text\nwith a ''quote'' and a \\ backslash';
comment on constraint docs_pkey on sec.docs is 'the key';
create index docs_body on sec.docs (body);
comment on index sec.docs_body is 'by body';
alter table sec.docs enable row level security;
alter table sec.docs force row level security;
create policy own on sec.docs using (owner = current_user) with check (owner = current_user);
create policy visible on sec.docs as restrictive for select to public using (body is not null);
create policy adds on sec.docs for insert to current_user with check (m is distinct from 'b');
comment on policy own on sec.docs is 'owners only';
insert into sec.docs (body, m) values ('x', 'a'), (null, 'b');

create table sec.plain (id bigserial, n smallserial, "Odd ""name""" serial);
alter table sec.plain enable row level security;
create unlogged table sec.cache (k text primary key, v bigserial);
insert into sec.cache (k) values ('one'), ('two');
create table sec.events (id int, at date) partition by range (at);
create unlogged table sec.events_2024 partition of sec.events for values from ('2024-01-01') to ('2025-01-01');
alter table sec.events enable row level security;
create policy recent on sec.events for delete using (at > '2024-06-01');

create sequence sec.standalone;
comment on sequence sec.standalone is 'on its own';
create sequence sec.owned_later;
create table sec.uses (a int default nextval('sec.owned_later'));
alter sequence sec.owned_later owned by sec.uses.a;
create view sec.v as select id, body from sec.docs;
comment on view sec.v is 'a view';
comment on column sec.v.body is 'the view''s body';
create materialized view sec.mv as select count(*) as n from sec.cache;
comment on materialized view sec.mv is 'counted';
create function sec.f(a int, b text) returns int language sql as 'select 1';
comment on function sec.f(int, text) is 'a function';
create procedure sec.p() language sql as 'select 1';
comment on procedure sec.p() is 'a procedure';
create function sec.tf() returns trigger language plpgsql as $$ begin return new; end $$;
create trigger docs_t before insert on sec.docs for each row execute function sec.tf();
comment on trigger docs_t on sec.docs is 'a trigger';
)SQL";

// A source database made from sql, exported and imported into a fresh
// target, and pg_dump -s of both. failure says what went wrong, if anything.
struct RoundTrip {
  // Declared first and so destroyed last: the databases are dropped after the engine that worked
  // on them is gone.
  Databases dbs;
  TempDir dir;
  Engine engine;
  config::Connection src, dst;
  // want is the dump of the source and got that of the target. Both stay empty when a step fails
  // and would then compare equal, so a test must assert that failure is empty before it compares
  // them.
  std::string want, got, failure;

  // The steps run in order and the first one that fails ends the constructor, leaving its message
  // in failure. A constructor cannot return a result, and this way the test itself decides how to
  // report it.
  RoundTrip(const std::string& pg_dump, const char* sql, const std::string& tag) {
    src = dbs.Create(tag + "_src");
    // Sql gives back the first value of the last result, or an error text. A script must therefore
    // end in a statement that returns no rows, as a value from a closing select would be taken for
    // a failure here.
    if (std::string r = Sql(src, sql); !r.empty()) {
      failure = r;
      return;
    }
    // The list of left-out objects that a successful export returns is not looked at here; a
    // schema object missing from the target shows up as a difference between want and got.
    if (auto st = NativeExport(engine, base::Context(), dir / "dump.sql", "plain", false, false, src); !st) {
      failure = st.error().Message();
      return;
    }
    dst = dbs.Create(tag + "_dst");
    if (auto st = NativeImport(engine, base::Context(), dir / "dump.sql", dst); !st) {
      // The whole exported file goes into the message, so that the statement the import stopped at
      // can be found from the test log.
      failure = st.error().Message() + "\n" + ReadText(dir / "dump.sql");
      return;
    }
    // SchemaDump names its output file after the database, so both dumps can share one directory
    // without overwriting each other.
    want = SchemaDump(pg_dump, src, dir);
    got = SchemaDump(pg_dump, dst, dir);
  }
};

TEST(NativeExportSecurity, RoundTripKeepsRowSecurityCommentsAndOwnership) {
  QUELT_REQUIRE_PG();
  std::string pg_dump = PgDumpPath();
  if (pg_dump.empty()) GTEST_SKIP() << "pg_dump is not installed";
  RoundTrip rt(pg_dump, kSecured, "sec");
  ASSERT_EQ(rt.failure, "");
  const auto& dst = rt.dst;
  // SchemaDump returns an error text rather than failing, and two equal error texts would pass the
  // comparison below. Finding a policy in the source's dump first proves that there is something
  // real to compare.
  ASSERT_NE(rt.want.find("CREATE POLICY own ON sec.docs"), std::string::npos) << rt.want;
  EXPECT_EQ(rt.got, rt.want);

  // The protected table is protected again, for its owner too (FORCE), and
  // its rows are all there.
  EXPECT_EQ(Sql(dst, "select relrowsecurity::text || relforcerowsecurity::text from pg_class"
                     " where oid = 'sec.docs'::regclass"),
            "truetrue");
  // One of the two rows has a null body, which the restrictive policy "visible" hides from any
  // role bound by it. A count of 2 therefore needs a reader that bypasses row security, even with
  // FORCE set.
  EXPECT_EQ(Sql(dst, "select count(*) from sec.docs"), "2");
  // In pg_class 'u' stands for an unlogged table; an ordinary one would give 'p'.
  EXPECT_EQ(Sql(dst, "select relpersistence::text from pg_class where oid = 'sec.cache'::regclass"), "u");
  // A serial sequence goes with its table.
  ASSERT_EQ(Sql(dst, "drop table sec.plain"), "");
  // The table had three serial columns, one with a space and quotes in its name. A sequence
  // restored without its owning column would outlive the drop and be counted. The backslash makes
  // the underscore literal, since LIKE otherwise reads it as any one character.
  EXPECT_EQ(Sql(dst, "select count(*) from pg_class where relname like 'plain\\_%seq'"), "0");
  // The two rows of sec.cache took 1 and 2 in the source. A sequence restored without its position
  // would give 1 again.
  EXPECT_EQ(Sql(dst, "select nextval('sec.cache_v_seq')"), "3");
}

// Identity columns keep their sequence options, and constraints that were
// never checked come back unchecked: the rows that break them are restored
// with them, and pg_constraint still says NOT VALID.
const char* kUnchecked = R"SQL(
create schema chk;
create domain chk.small as int constraint small_ok check (value < 1000);
create table chk.parent (id int generated always as identity (start with 50 increment by 5) primary key);
create table chk.child (
  id bigint generated by default as identity (start with 7 increment by -2 minvalue -100 maxvalue 7 cache 3 cycle),
  parent_id int,
  n chk.small,
  s smallint generated always as identity
);
create table chk.renamed (id int generated always as identity);
alter table chk.renamed rename to moved;
insert into chk.parent default values;
insert into chk.child (parent_id, n) values (50, 1), (999, 5), (null, -1);
alter table chk.child add constraint child_parent foreign key (parent_id) references chk.parent (id) not valid;
alter table chk.child add constraint child_n check (n > 0) not valid;
alter domain chk.small add constraint small_pos check (value > 0) not valid;
comment on constraint small_pos on domain chk.small is 'not checked yet';
insert into chk.moved default values;
)SQL";

// The closing loop inserts into both databases and compares the ids. The parent goes from 50 to 55
// in steps of 5; the child's three rows took 7, 5 and 3, so 1 follows; the renamed table goes from
// 1 to 2. The null parent_id and the missing n pass the unchecked constraints, as a null does not
// violate a foreign key or a check.
TEST(NativeExportSecurity, IdentityOptionsAndUncheckedConstraintsSurviveTheRoundTrip) {
  QUELT_REQUIRE_PG();
  std::string pg_dump = PgDumpPath();
  if (pg_dump.empty()) GTEST_SKIP() << "pg_dump is not installed";
  RoundTrip rt(pg_dump, kUnchecked, "chk");
  ASSERT_EQ(rt.failure, "");
  const auto &src = rt.src, &dst = rt.dst;
  // Shows that the source's dump holds the identity options, so that equal dumps mean they were
  // carried over.
  ASSERT_NE(rt.want.find("START WITH 50"), std::string::npos) << rt.want;
  EXPECT_EQ(rt.got, rt.want);
  const char* unchecked = "select string_agg(conname, ',' order by conname) from pg_constraint where not convalidated";
  // The source is checked as well, so that a script that no longer made unchecked constraints
  // would be noticed.
  EXPECT_EQ(Sql(src, unchecked), "child_n,child_parent,small_pos");
  EXPECT_EQ(Sql(dst, unchecked), "child_n,child_parent,small_pos");
  // Parent 999 does not exist, and -1 breaks both child_n and small_pos. NOT VALID spares only
  // values already stored, so these rows have to be loaded before the constraints are added.
  EXPECT_EQ(Sql(dst, "select count(*) from chk.child"), "3");
  // The sequences go on where the source's would.
  for (const char* q : {"insert into chk.parent default values returning id",
                        "insert into chk.child (parent_id) values (null) returning id",
                        "insert into chk.moved default values returning id"})
    EXPECT_EQ(Sql(dst, q), Sql(src, q)) << q;
}

TEST(NativeExportSecurity, SchemaOnlyWritesNoDataSections) {
  // This test needs no pg_dump, since it only reads the exported file as text.
  QUELT_REQUIRE_PG();
  Databases dbs;
  TempDir dir;
  Engine engine;
  auto src = dbs.Create("sec_schema");
  ASSERT_EQ(Sql(src, kSecured), "");
  // The final argument is true here and false in RoundTrip; it is what keeps the strings listed
  // below out of the file.
  ASSERT_TRUE(NativeExport(engine, base::Context(), dir / "d.sql", "plain", false, true, src));
  std::string data = ReadText(dir / "d.sql");
  for (const char* absent : {"-- Row security", "-- Comments", "create policy", "owned by", "comment on"})
    EXPECT_EQ(data.find(absent), std::string::npos) << absent;
}

}  // namespace
}  // namespace quelt::db
