// Every catalogue a written file draws from is watched: one change in each
// is seen by the cheap question, by the fingerprint and by a check without
// force, and the file shows it afterwards.
#include <string>
#include <vector>

#include "fixture.h"
#include "schemasnap/check.h"

namespace quelt::schemasnap::testing {
namespace {

// Applies one schema change at a time and checks that three independent readers notice it: the
// quick query, the full fingerprint and an unforced build. Take and AskSince query the test
// database directly and never go through manager_, so reading them cannot refresh the stored build
// that MustBuild compares with. The first test walks a table of changes that build on one another,
// so their order matters. The second test is the opposite case, where a plain row insert must
// leave the quick answer quiet.
class Catalogues : public SnapDB {
 protected:
  void TearDown() override {
    // The database has to go first: the policy on public.pt names the role, and PostgreSQL refuses
    // to drop a role that objects still depend on. Roles belong to the whole cluster, so dropping
    // the database does not remove them.
    SnapDB::TearDown();
    // Both names are tried because the pg_roles case renames the role halfway through, and a test
    // that stops early may leave it under either one.
    if (!role_.empty()) {
      (void)Run(admin_, "drop role if exists " + role_);
      (void)Run(admin_, "drop role if exists " + role_ + "_2");
    }
  }
  // A failed load is a non-fatal failure here and hands back a default Fingerprint, so a caller
  // that depends on the value has to check it.
  Fingerprint Take() {
    Fingerprint f;
    auto st = WithConn(engine_, base::Context(), conn_, [&](const base::Context& ctx, quelt::db::pg::Conn& pg) -> base::Status {
      auto r = LoadFingerprintAt(ctx, pg);
      if (!r) return std::unexpected(r.error());
      f = *r;
      return {};
    });
    EXPECT_TRUE(st) << (st ? "" : st.error().Message());
    return f;
  }
  // h is the At of an earlier Fingerprint; Written then covers what was written after that point,
  // while Shape is compared with the earlier Shape by the caller.
  Quick AskSince(const Horizon& h) {
    Quick q;
    auto st = WithConn(engine_, base::Context(), conn_, [&](const base::Context& ctx, quelt::db::pg::Conn& pg) -> base::Status {
      auto r = LoadQuick(ctx, pg, h);
      if (!r) return std::unexpected(r.error());
      q = *r;
      return {};
    });
    EXPECT_TRUE(st) << (st ? "" : st.error().Message());
    return q;
  }
  // Stays empty in a test that creates no role, which makes TearDown skip the role drops.
  std::string role_;
};

TEST_F(Catalogues, OneChangeInEachIsSeen) {
  // substr(5) cuts off "snap_", so database snap_0123456789ab gives role snaprole_0123456789ab.
  // The shared suffix keeps role names of different runs apart on one cluster.
  role_ = "snaprole_" + dbName_.substr(5);
  ASSERT_TRUE(Run(admin_, "create role " + role_));
  ASSERT_NO_FATAL_FAILURE(Sql(R"sql(
create type public.rating as enum ('G', 'PG');
create table public.film (id int primary key, r public.rating default 'G', title text);
create sequence public.s1;
create table public.owner_t (id bigint default nextval('public.s1'));
create collation public.coll1 from "C";
create table public.ct (a text collate public.coll1);
create operator class public.myops for type int4 using btree as
  operator 1 <, operator 2 <=, operator 3 =, operator 4 >=, operator 5 >, function 1 btint4cmp(int4, int4);
create table public.oc (a int);
create index oc_idx on public.oc (a public.myops);
create table public.parent_t (a int);
create table public.child_t (a int);
create function public.f1() returns int language plpgsql as $$ begin return 1; end $$;
create table public.ri (a int not null);
create unique index ri_a on public.ri (a);
create table public.pt (a int constraint pt_pos check (a > 0));
alter table public.pt enable row level security;
create function public.f_trg() returns trigger language plpgsql as $$ begin return new; end $$;
create trigger pt_trg before insert on public.pt for each row execute function public.f_trg();
create rule pt_rule as on update to public.pt do also nothing;
)sql"));
  // Kept out of the raw literal because the role name is only known at run time. The role must
  // already exist at this point.
  ASSERT_NO_FATAL_FAILURE(Sql("create policy p1 on public.pt to " + role_ + " using (true)"));

  struct Case {
    const char* what;
    std::string change;
    std::string file;     // relative to the tree
    std::string expect;   // in the file after the change ("" = the file is gone)
  };
  // Entries run in this order against one database, and later ones rely on earlier ones. The
  // pg_proc case names plpgsql_r, which exists only after the pg_language case, and the final
  // rename to stars still expects the 'X-18' added first. Several cases look at a file of a
  // dependent object: renaming enum value G must alter the default printed in film.sql, although
  // the table itself was not touched.
  const std::vector<Case> cases = {
      {"pg_enum add value", "alter type public.rating add value 'X-18'", "public/enums/rating.sql", "'X-18'"},
      {"pg_enum rename value", "alter type public.rating rename value 'G' to 'GA'", "public/tables/film.sql",
       "DEFAULT 'GA'"},
      {"pg_sequence", "alter sequence public.s1 increment by 5", "public/sequences/s1.sql", "INCREMENT BY 5"},
      {"pg_depend", "alter sequence public.s1 owned by public.owner_t.id", "public/tables/owner_t.sql",
       "OWNED BY public.owner_t.id"},
      {"pg_attrdef", "alter table public.film alter column title set default 'x'", "public/tables/film.sql",
       "DEFAULT 'x'"},
      {"pg_collation", "alter collation public.coll1 rename to coll2", "public/tables/ct.sql", "coll2"},
      {"pg_opclass", "alter operator class public.myops using btree rename to myops2", "public/indexes/oc_idx.sql",
       "myops2"},
      {"pg_inherits", "alter table public.child_t inherit public.parent_t", "public/tables/child_t.sql",
       "INHERITS (public.parent_t)"},
      {"pg_language", "alter language plpgsql rename to plpgsql_r", "public/functions/f1().sql",
       "LANGUAGE plpgsql_r"},
      {"pg_roles", "alter role " + role_ + " rename to " + role_ + "_2", "public/policies/pt.p1.sql",
       "TO " + role_ + "_2"},
      {"pg_index", "alter table public.ri replica identity using index ri_a", "public/tables/ri.sql",
       "REPLICA IDENTITY USING INDEX ri_a"},
      {"pg_description", "comment on type public.rating is 'stars'", "public/enums/rating.sql", "'stars'"},
      {"pg_proc", "create or replace function public.f1() returns int language plpgsql_r as $$ begin return 2; end $$",
       "public/functions/f1().sql", "return 2"},
      {"pg_policy", "alter policy p1 on public.pt using (a > 1)", "public/policies/pt.p1.sql", "(a > 1)"},
      {"pg_constraint", "alter table public.pt rename constraint pt_pos to pt_positive", "public/tables/pt.sql",
       "pt_positive"},
      {"pg_trigger", "alter table public.pt disable trigger pt_trg", "public/triggers/pt.pt_trg.sql",
       "DISABLE TRIGGER pt_trg"},
      {"pg_rewrite", "create or replace rule pt_rule as on update to public.pt do instead nothing",
       "public/rules/pt_rule.sql", "DO INSTEAD NOTHING"},
      {"pg_attribute", "alter table public.film rename column title to name", "public/tables/film.sql", "name text"},
      {"pg_type", "alter type public.rating rename to stars", "public/enums/stars.sql", "'X-18'"},
      {"pg_class (a removal only)", "drop index public.oc_idx", "public/indexes/oc_idx.sql", ""},
  };

  // The forced build gives the first case a stored state to differ from; after that, each case's
  // own build is the baseline for the next.
  ASSERT_TRUE(MustBuild(true).Changed);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fingerprint before = Take();
    // Stops the case if Take failed, since comparisons with a default Fingerprint would prove
    // nothing.
    ASSERT_FALSE(before.Shape.empty());
    ASSERT_NO_FATAL_FAILURE(Sql(c.change));
    // The cheap question sees it: a row written since, or a count moved.
    Quick q = AskSince(before.At);
    // Either sign is enough. A dropped row cannot show up as newly written, so a pure removal such
    // as the last case has to be seen through Shape.
    EXPECT_TRUE(q.Written > 0 || q.Shape != before.Shape);
    EXPECT_NE(Take().Digest, before.Digest);
    // A check without force rebuilds, and the file shows the change.
    EXPECT_TRUE(MustBuild().Changed);
    std::string text = File(c.file);
    if (c.expect.empty()) {
      // The index file must vanish with the index; File yields an empty string then.
      EXPECT_EQ(text, "");
    } else {
      EXPECT_NE(text.find(c.expect), std::string::npos) << c.file << ":\n" << text;
    }
  }
}

// Nothing written: the cheap question finds nothing and the shape stays.
TEST_F(Catalogues, QuietCatalogueAnswersNothingWritten) {
  Sql("create table public.t (x int); create type public.e as enum ('a')");
  Fingerprint f = Take();
  // Table rows live outside the catalogues, but the insert still uses up a transaction ID, so the
  // horizon may advance while Shape and Written stay put.
  Sql("insert into public.t values (1)");
  Quick q = AskSince(f.At);
  EXPECT_EQ(q.Shape, f.Shape);
  EXPECT_EQ(q.Written, 0);
  EXPECT_GE(q.At.XMax, f.At.XMax);
}

}  // namespace
}  // namespace quelt::schemasnap::testing
