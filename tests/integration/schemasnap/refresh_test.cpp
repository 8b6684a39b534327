// The dependency graph of a built snapshot, single-object refresh, and the
// manager under concurrent use.
#include <filesystem>
#include <thread>

#include <boost/json.hpp>

#include "base/files.h"
#include "fixture.h"

namespace quelt::schemasnap::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using quelt::testing::ReadText;

std::vector<std::string> DepsInFile(const std::string& meta_path, const std::string& path) {
  json::object meta = json::parse(ReadText(meta_path)).as_object();
  for (const auto& v : meta["objects"].as_array()) {
    const auto& o = v.as_object();
    if (o.at("path").as_string() != path) continue;
    std::vector<std::string> out;
    if (auto it = o.find("deps"); it != o.end())
      for (const auto& d : it->value().as_array()) out.emplace_back(d.as_string());
    return out;
  }
  return {"<object not found>"};
}

TEST_F(SnapDB, DependencyGraphAndIndex) {
  Sql(kFixtureSQL);
  MustBuild();
  auto ix = manager_->Index(key_);
  ASSERT_TRUE(ix && *ix);
  const Index& x = **ix;
  EXPECT_EQ(x.ByPath.at("public/views/order_totals.sql").Deps,
            (std::vector<std::string>{"public/tables/customers.sql", "public/tables/orders.sql"}));
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(x.Dependents.at("public/tables/orders.sql")),
            sorted({"public/materialized_views/mv.sql", "public/views/order_totals.sql",
                                      "public/constraints/orders.Odd Name.sql",
                                      "public/constraints/orders.orders_pkey.sql",
                                      "public/constraints/orders.orders_total_check.sql",
                                      "public/constraints/orders.orders_customer_id_fkey.sql",
                                      "public/indexes/orders_note_idx.sql", "public/indexes/orders_pkey.sql",
                                      "public/triggers/orders.audit.sql"}));
  // The table names its serial sequence and the constraint's table.
  auto customers = x.ByPath.at("public/tables/customers.sql").Deps;
  EXPECT_NE(std::find(customers.begin(), customers.end(), "public/sequences/customers_id_seq.sql"), customers.end());
  // A qualified call of a function is no dependency; the trigger does name
  // its table.
  EXPECT_EQ(x.ByPath.at("public/triggers/orders.audit.sql").Deps,
            std::vector<std::string>{"public/tables/orders.sql"});
  // Schema files and extensions name nothing and nobody names them.
  EXPECT_TRUE(x.ByPath.at("public/schema.sql").Deps.empty());
  EXPECT_EQ(x.Dependents.count("public/schema.sql"), 0u);
  EXPECT_EQ(x.Dependents.count("public/functions/trg_fn().sql"), 0u);
  EXPECT_EQ(x.ByQualified.at("public.public").front().Type, "schema");
  EXPECT_EQ(x.ByQualified.at("public.orders").size(), 1u);
  // What _meta.json holds matches the index.
  EXPECT_EQ(DepsInFile(manager_->Dir(key_) + "/_meta.json", "public/views/order_totals.sql"),
            x.ByPath.at("public/views/order_totals.sql").Deps);
}

TEST_F(SnapDB, RefreshObject) {
  Sql(kFixtureSQL);
  MustBuild();
  const std::string metaPath = manager_->Dir(key_) + "/_meta.json";
  const std::string fingerprint = (*manager_->Meta(key_))->Fingerprint;
  const std::string fn = "public/functions/add_item(integer, text).sql";

  // Unchanged object.
  auto same = manager_->RefreshObject(base::Context(), engine_, fn, conn_);
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_FALSE(same->Changed);
  EXPECT_FALSE(same->Missing);
  EXPECT_EQ(same->Content, File(fn));

  // Changed DDL: the file is rewritten (a new inode), deps recomputed, the
  // fingerprint and the rest of _meta.json untouched.
  ino_t before = Inode(Cur() + "/" + fn);
  Sql("create or replace function public.add_item(a integer, b text default 'x') returns integer "
      "language plpgsql stable as $$ begin return (select count(*) from public.orders)::int; end $$");
  auto changed = manager_->RefreshObject(base::Context(), engine_, fn, conn_);
  ASSERT_TRUE(changed) << changed.error().Message();
  EXPECT_TRUE(changed->Changed);
  EXPECT_FALSE(changed->Missing);
  EXPECT_NE(changed->Content.find("from public.orders"), std::string::npos);
  EXPECT_EQ(File(fn), changed->Content);
  EXPECT_NE(Inode(Cur() + "/" + fn), before);
  std::vector<std::string> want{"public/tables/orders.sql"};
  EXPECT_EQ((*manager_->Index(key_))->ByPath.at(fn).Deps, want);
  auto users = (*manager_->Index(key_))->Dependents.at("public/tables/orders.sql");
  EXPECT_NE(std::find(users.begin(), users.end(), fn), users.end());
  EXPECT_EQ(DepsInFile(metaPath, fn), want);
  EXPECT_EQ((*manager_->Meta(key_))->Fingerprint, fingerprint);
  EXPECT_EQ(json::parse(ReadText(metaPath)).as_object()["fingerprint"].as_string(), fingerprint);
  // The next check still sees the change in the database.
  EXPECT_TRUE(MustBuild().Changed);

  // A dropped object: missing, file kept.
  const std::string view = "public/views/order_totals.sql";
  std::string viewText = File(view);
  Sql("drop view public.order_totals");
  auto gone = manager_->RefreshObject(base::Context(), engine_, view, conn_);
  ASSERT_TRUE(gone) << gone.error().Message();
  EXPECT_TRUE(gone->Missing);
  EXPECT_FALSE(gone->Changed);
  EXPECT_EQ(gone->Content, viewText);
  EXPECT_EQ(File(view), viewText);

  // A schema file is answered from the file alone.
  auto schema = manager_->RefreshObject(base::Context(), engine_, "public/schema.sql", conn_);
  ASSERT_TRUE(schema);
  EXPECT_EQ(schema->Content, File("public/schema.sql"));
  EXPECT_TRUE(schema->Content.starts_with("CREATE SCHEMA public;"));
  EXPECT_FALSE(schema->Changed || schema->Missing);

  // Objects per table: a trigger and a constraint are told apart by table.
  Sql("create or replace function public.trg_fn() returns trigger language plpgsql as $$ begin return null; end $$");
  auto trg = manager_->RefreshObject(base::Context(), engine_, "public/triggers/orders.audit.sql", conn_);
  ASSERT_TRUE(trg);
  EXPECT_FALSE(trg->Changed || trg->Missing);

  // Unknown and escaping paths are not part of the snapshot.
  for (const char* p : {"public/tables/nope.sql", "../_meta.json", "public/../../_meta.json", ""}) {
    auto r = manager_->RefreshObject(base::Context(), engine_, p, conn_);
    ASSERT_FALSE(r) << p;
    EXPECT_TRUE(r.error().Is(kErrNotExist)) << p;
  }
  // A listed object whose file was deleted by hand.
  fs::remove(Cur() + "/public/tables/con_.sql");
  auto deleted = manager_->RefreshObject(base::Context(), engine_, "public/tables/con_.sql", conn_);
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(deleted.error().Is(kErrNotExist));
}

// The first refresh of a process that has nothing in memory yet (a server
// just started) answers from the files alone, and gets the deps right
// whether they stay (the metadata file is left as it is) or change.
TEST_F(SnapDB, RefreshInANewProcess) {
  Sql(kFixtureSQL);
  MustBuild();
  const std::string metaPath = manager_->Dir(key_) + "/_meta.json";
  const std::string table = "public/tables/customers.sql";
  const std::vector<std::string> deps = DepsInFile(metaPath, table);
  ASSERT_FALSE(deps.empty());
  const std::string metaText = ReadText(metaPath);

  Sql("alter table public.customers add column nickname text");
  {
    Manager fresh(tmp_.path());
    auto r = fresh.RefreshObject(base::Context(), engine_, table, conn_);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->Changed);
    EXPECT_NE(File(table).find("nickname text"), std::string::npos);
    EXPECT_EQ(ReadText(metaPath), metaText);
    auto again = fresh.RefreshObject(base::Context(), engine_, table, conn_);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_FALSE(again->Changed);
    auto unknown = fresh.RefreshObject(base::Context(), engine_, "public/tables/nope.sql", conn_);
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(unknown.error().Is(kErrNotExist));
  }

  Sql("alter table public.customers add column last_order bigint references public.orders(id)");
  Manager fresh(tmp_.path());
  auto r = fresh.RefreshObject(base::Context(), engine_, table, conn_);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Changed);
  std::vector<std::string> want = deps;
  want.push_back("public/tables/orders.sql");
  std::sort(want.begin(), want.end());
  want.erase(std::unique(want.begin(), want.end()), want.end());
  auto got = DepsInFile(metaPath, table);
  EXPECT_EQ(got, want);
  auto ix = fresh.Index(key_);
  ASSERT_TRUE(ix && *ix);
  EXPECT_EQ((*ix)->ByPath.at(table).Deps, got);
  const auto& users = (*ix)->Dependents.at("public/tables/orders.sql");
  EXPECT_NE(std::find(users.begin(), users.end(), table), users.end());
}

TEST_F(SnapDB, RefreshNeverWritesOneOverloadIntoAnother) {
  Sql(kFixtureSQL);
  MustBuild();
  // twice(integer) and twice(bigint) share their plain name.
  const std::string a = "public/aggregates/twice(integer).sql", b = "public/aggregates/twice(bigint).sql";
  std::string ta = File(a), tb = File(b);
  ASSERT_NE(ta, tb);
  for (const auto& p : {a, b}) {
    auto r = manager_->RefreshObject(base::Context(), engine_, p, conn_);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_FALSE(r->Changed);
    EXPECT_FALSE(r->Missing);
  }
  EXPECT_EQ(File(a), ta);
  EXPECT_EQ(File(b), tb);
}

TEST_F(SnapDB, RemoveDeletesTheKey) {
  Sql("create table public.t (x int)");
  MustBuild();
  ASSERT_TRUE(fs::exists(manager_->Dir(key_)));
  manager_->Remove(key_);
  EXPECT_FALSE(fs::exists(manager_->Dir(key_)));
  auto m = manager_->Meta(key_);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, nullptr);
  EXPECT_TRUE(MustBuild().Changed);
}

TEST_F(SnapDB, ConcurrentBuildsRefreshesAndReads) {
  Sql(kFixtureSQL);
  MustBuild();
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&] {
      for (int n = 0; n < 3; ++n)
        if (!manager_->Build(base::Context(), engine_, true, conn_)) ++failures;
    });
  threads.emplace_back([&] {
    for (int n = 0; n < 6; ++n) {
      auto r = manager_->RefreshObject(base::Context(), engine_, "public/views/order_totals.sql", conn_);
      // The file may be swapped away under a refresh; nothing else may fail.
      if (!r && !r.error().Is(kErrNotExist) && r.error().Message().find("rename") == std::string::npos) ++failures;
    }
  });
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&] {
      while (!stop) {
        auto ix = manager_->Index(key_);
        auto m = manager_->Meta(key_);
        if (!ix || !m || !*ix || !*m) {
          ++failures;
          continue;
        }
        size_t n = 0;
        for (const auto& [path, deps] : (*ix)->Dependents) n += deps.size() + path.size();
        for (const auto& o : (*m)->Objects) n += o.Deps.size();
        (void)manager_->LastCheck(key_);
        (void)n;
      }
    });
  for (int i = 0; i < 3; ++i) threads[i].join();
  stop = true;
  for (size_t i = 3; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(failures.load(), 0);
  // One tree, one metadata file, nothing left over.
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(manager_->Dir(key_))) top.push_back(e.path().filename().string());
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"_check.json", "_meta.json", "current"}));
}

TEST_F(SnapDB, SweepAfterACrashedBuild) {
  Sql("create table public.t (x int)");
  MustBuild();
  // What a process that died mid-build leaves behind.
  ASSERT_TRUE(base::MakeDirs(manager_->Dir(key_) + "/staging-999999999/public/tables", 0700));
  ASSERT_TRUE(base::MakeDirs(manager_->Dir(key_) + "/old-1000/public", 0700));
  manager_->SweepStale();
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(manager_->Dir(key_))) top.push_back(e.path().filename().string());
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"_check.json", "_meta.json", "current"}));
  EXPECT_TRUE(fs::exists(Cur() + "/public/tables/t.sql"));
}

}  // namespace
}  // namespace quelt::schemasnap::testing

namespace quelt::schemasnap::testing {
namespace {

// A refresh reads only the relation its object belongs to: every file,
// whatever its kind, must still come back exactly as the build wrote it.
TEST_F(SnapDB, RefreshOfEveryObjectAnswersItsBuiltFile) {
  Sql(kFixtureSQL);
  // A sequence owned by another table's column, a comment on an index,
  // a rule on a view and a policy: each needs relations besides its own.
  Sql("create sequence public.ext_seq owned by public.con.x;"
      "alter table public.con alter column x set default nextval('public.ext_seq');"
      "comment on index public.orders_note_idx is 'by note';"
      "create rule vnoins as on insert to public.order_totals do instead nothing;");
  MustBuild();
  auto m = manager_->Meta(key_);
  ASSERT_TRUE(m && *m);
  int refreshed = 0;
  for (const auto& o : (*m)->Objects) {
    auto r = manager_->RefreshObject(base::Context(), engine_, o.Path, conn_);
    ASSERT_TRUE(r) << o.Path << ": " << r.error().Message();
    EXPECT_FALSE(r->Missing) << o.Path;
    EXPECT_FALSE(r->Changed) << o.Path;
    EXPECT_EQ(r->Content, File(o.Path)) << o.Path;
    ++refreshed;
  }
  EXPECT_GT(refreshed, 40);

  // A change to a table shows in the table's file and in the files of its
  // parts, each refreshed on its own.
  struct Case {
    std::string path, sql, want;
  } cases[] = {
      {"public/tables/orders.sql", "alter table public.orders add column extra int", "extra integer"},
      {"public/indexes/orders_note_idx.sql", "comment on index public.orders_note_idx is 'by the note'",
       "'by the note'"},
      {"public/constraints/orders.Odd Name.sql", "comment on constraint \"Odd Name\" on public.orders is 'odd'",
       "'odd'"},
      {"public/sequences/ext_seq.sql", "alter sequence public.ext_seq increment by 3", "INCREMENT BY 3"},
      {"public/triggers/orders.audit.sql", "alter table public.orders enable trigger audit", "audit"},
      {"public/rules/vnoins.sql", "comment on rule vnoins on public.order_totals is 'none'", "'none'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto ix = manager_->Index(key_);
    ASSERT_TRUE(ix && *ix);
    const std::string& path = c.path;
    ASSERT_TRUE((*ix)->ByPath.contains(path));
    std::string before = File(path);
    Sql(c.sql);
    auto r = manager_->RefreshObject(base::Context(), engine_, path, conn_);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_FALSE(r->Missing);
    EXPECT_TRUE(r->Changed);
    EXPECT_NE(r->Content.find(c.want), std::string::npos) << r->Content;
    EXPECT_NE(r->Content, before);
  }
}

}  // namespace
}  // namespace quelt::schemasnap::testing
