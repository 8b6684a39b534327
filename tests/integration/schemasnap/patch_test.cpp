// A check that takes in one catalogue change leaves the snapshot exactly as
// a full build of the same database makes it, file for file and object for
// object, whether it patched the tree in place or rebuilt it; and it never
// answers "unchanged" after a DDL statement, whatever that statement
// touched.
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "fixture.h"
#include "schemasnap/check.h"
#include "schemasnap/tree.h"

namespace quelt::schemasnap::testing {
namespace {

using namespace std::chrono_literals;

class Patch : public SnapDB {
 protected:
  // Checks until the last one was taken while no transaction of another
  // test was in progress: only what was written since such a check can be
  // told apart, so only then may the next check patch.
  bool QuietCheck() {
    for (int i = 0; i < 200; ++i) {
      auto r = manager_->Build(base::Context(), engine_, false, conn_);
      if (!r) return false;
      auto s = manager_->Summary(key_);
      if (s && *s && (*s)->At.Quiet && !(*s)->Base.empty()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The snapshot of `manager_` against a forced full build in a directory
  // of its own.
  void ExpectFullBuildsSnapshot(const std::string& what) {
    quelt::testing::TempDir dir;
    Manager full(dir.path());
    auto r = full.Build(base::Context(), engine_, true, conn_);
    ASSERT_TRUE(r) << r.error().Message();
    const std::string mine = Cur(), theirs = full.CurrentDir(key_);
    auto files = Walk(mine);
    ASSERT_EQ(files, Walk(theirs)) << what;
    for (const auto& f : files)
      EXPECT_EQ(quelt::testing::ReadText(mine + "/" + f), quelt::testing::ReadText(theirs + "/" + f))
          << what << ": " << f;
    auto a = manager_->Meta(key_);
    auto b = full.Meta(key_);
    ASSERT_TRUE(a && *a && b && *b) << what;
    EXPECT_EQ((*a)->ObjectCount, (*b)->ObjectCount) << what;
    EXPECT_EQ((*a)->CountsByType, (*b)->CountsByType) << what;
    // The fingerprint too, however little of the catalogues was read again.
    EXPECT_EQ((*a)->Fingerprint, (*b)->Fingerprint) << what;
    ASSERT_EQ((*a)->Objects.size(), (*b)->Objects.size()) << what;
    for (size_t i = 0; i < (*a)->Objects.size(); ++i)
      EXPECT_EQ((*a)->Objects[i], (*b)->Objects[i]) << what << ": " << (*b)->Objects[i].Path;
    // The metadata on disk says what the cache says.
    auto disk = ReadMeta(manager_->Dir(key_) + "/_meta.json");
    ASSERT_TRUE(disk) << disk.error().Message();
    EXPECT_EQ(disk->Objects, (*a)->Objects) << what;
  }
};

TEST_F(Patch, OneChangeGivesTheFullBuildsFiles) {
  Sql(kFixtureSQL);
  ASSERT_TRUE(MustBuild(true).Changed);
  struct Case {
    const char* what;
    const char* sql;
    bool inPlace;  // the objects keep their names: the tree is patched
  };
  const Case cases[] = {
      {"comment", "comment on table public.orders is 'changed'", true},
      {"column comment", "comment on column public.customers.email is 'it''s mail'", true},
      {"column added", "alter table public.orders add column extra int", true},
      {"column renamed (named by a view and a key)", "alter table public.customers rename column name to full_name",
       true},
      {"column dropped", "alter table public.orders drop column extra", true},
      {"statistics target (no file changes)", "alter table public.orders alter column note set statistics 50", true},
      {"function body",
       "create or replace function public.add_item(a integer, b text default 'x') returns integer "
       "language plpgsql stable as $$ begin return a * 2; end $$",
       true},
      {"enum value", "alter type public.mood add value 'calm'", true},
      {"policy", "alter policy own on public.customers using (id > 1)", true},
      {"grant", "grant select on public.orders to public", true},
      {"trigger enabled", "alter table public.orders enable trigger audit", true},
      {"identity options (printed in the table's file)", "alter table public.orders alter column id set increment by 2",
       true},
      {"sequence options", "alter sequence public.counter increment by 3", true},
      {"domain constraint", "alter domain public.posint add constraint small check (value < 1000000)", true},
      {"index", "create index orders_total_idx on public.orders (total)", false},
      {"policy added", "create policy own2 on public.customers for update using (true)", false},
      {"column default", "alter table public.orders alter column total set default 5", false},
      {"comment removed", "comment on table public.customers is null", false},
      {"rename", "alter table public.orders rename to orders2", false},
      {"drop", "drop view public.order_totals", false},
      {"table added", "create table public.added (id int primary key)", false},
  };
  int patched = 0, quiet = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool wasQuiet = QuietCheck();
    // Every other case a reader holds the metadata through the check: what
    // it holds stays as it was (the patch then works on a copy).
    std::shared_ptr<const Meta> held;
    std::optional<Meta> before;
    if ((&c - cases) % 2) {
      auto m = manager_->Meta(key_);
      ASSERT_TRUE(m && *m);
      held = *m;
      before = *held;
    }
    Sql(c.sql);
    auto r = MustBuild();
    EXPECT_TRUE(r.Changed) << "a DDL statement went unseen";
    if (held) {
      EXPECT_EQ(held->Fingerprint, before->Fingerprint);
      EXPECT_EQ(held->Objects, before->Objects);
      held.reset();
    }
    if (wasQuiet) {
      ++quiet;
      if (c.inPlace) {
        EXPECT_TRUE(r.Patched) << "rebuilt where a patch serves";
      }
    }
    patched += r.Patched;
    ExpectFullBuildsSnapshot(c.what);
    // And a second check finds nothing left to do.
    auto again = MustBuild();
    if (again.Changed) ExpectFullBuildsSnapshot(std::string(c.what) + ", checked again");
  }
  // The cluster is shared with other tests: a few checks may never find a
  // quiet moment, but most must have, or the patch went untested.
  EXPECT_GT(quiet, 0);
  if (quiet > 0) {
    EXPECT_GT(patched, 0);
  }
}

// Every kind of row the changes query reads is taken in: each object below
// created, altered and dropped, one statement at a time, is followed by a
// check without force that succeeds and leaves what a full build makes.
TEST_F(Patch, EveryObjectKindChangedAloneIsTakenIn) {
  Sql(kFixtureSQL);
  Sql("create function public.int_eq(a integer, b integer) returns boolean language sql immutable "
      "as 'select a = b';"
      "create type public.twin as (a integer, b integer);"
      "create function public.twin_of(integer) returns public.twin language sql immutable "
      "as 'select ($1, $1)::public.twin'");
  ASSERT_TRUE(MustBuild(true).Changed);
  const char* const steps[] = {
      "create aggregate public.total_of(integer) (sfunc = int4pl, stype = integer, initcond = '0')",
      "alter aggregate public.total_of(integer) rename to sum_of",
      "comment on aggregate public.sum_of(integer) is 'a sum'",
      "drop aggregate public.sum_of(integer)",
      "create operator public.=== (leftarg = integer, rightarg = integer, function = public.int_eq)",
      "alter operator public.=== (integer, integer) set (restrict = eqsel)",
      "drop operator public.=== (integer, integer)",
      "create cast (integer as public.twin) with function public.twin_of(integer)",
      "comment on cast (integer as public.twin) is 'a pair'",
      "drop cast (integer as public.twin)",
      "create rule keep as on delete to public.orders do instead nothing",
      "comment on rule keep on public.orders is 'kept'",
      "alter rule keep on public.orders rename to keep2",
      "drop rule keep2 on public.orders",
      "create policy own3 on public.customers for select using (id > 0)",
      "alter policy own3 on public.customers using (id > 5)",
      "comment on policy own3 on public.customers is 'own'",
      "drop policy own3 on public.customers",
      "alter table public.orders add constraint orders_pos check (id > 0)",
      "comment on constraint orders_pos on public.orders is 'positive'",
      "alter table public.orders drop constraint orders_pos",
      "create domain public.above_zero as integer constraint positive check (value > 0)",
      "comment on constraint positive on domain public.above_zero is 'above zero'",
      "drop domain public.above_zero",
      "create function public.touch() returns trigger language plpgsql as 'begin return new; end'",
      "create trigger orders_touch before insert on public.orders for each row execute function public.touch()",
      "comment on trigger orders_touch on public.orders is 'touched'",
      "drop trigger orders_touch on public.orders",
      "drop function public.touch()",
      "create publication pub_all for table public.orders",
      "alter publication pub_all add table public.customers",
      "drop publication pub_all",
      "create statistics public.orders_st on id, total from public.orders",
      "alter statistics public.orders_st set statistics 50",
      "drop statistics public.orders_st",
  };
  for (const char* sql : steps) {
    SCOPED_TRACE(sql);
    (void)QuietCheck();
    Sql(sql);
    auto r = manager_->Build(base::Context(), engine_, false, conn_);
    ASSERT_TRUE(r) << r.error().Message();
    ExpectFullBuildsSnapshot(sql);
  }
}

// The fingerprint of the changes query is the fingerprint query's, so that a
// snapshot made either way is compared with the same digest.
TEST_F(Patch, ChangesQueryGivesTheFingerprint) {
  Sql(kFixtureSQL);
  auto st = WithConn(engine_, base::Context(), conn_, [&](const base::Context& ctx, quelt::db::pg::Conn& pg) -> base::Status {
    if (auto s = PrepareSession(ctx, pg); !s) return s;
    if (auto s = db::ExecSimple(ctx, pg, "begin isolation level repeatable read read only"); !s)
      return std::unexpected(s.error());
    auto f = LoadFingerprintAt(ctx, pg);
    auto ch = LoadChanges(ctx, pg, nullptr);
    (void)db::ExecSimple(ctx, pg, "commit");
    if (!f) return std::unexpected(f.error());
    if (!ch) return std::unexpected(ch.error());
    EXPECT_EQ(ch->At.Digest, f->Digest);
    EXPECT_EQ(ch->At.Shape, f->Shape);
    EXPECT_EQ(ch->Catalogues.size(), ch->Rows.size());
    for (const auto& rows : ch->Rows) EXPECT_TRUE(rows.empty());
    return {};
  });
  ASSERT_TRUE(st) << st.error().Message();
}

}  // namespace
}  // namespace quelt::schemasnap::testing
