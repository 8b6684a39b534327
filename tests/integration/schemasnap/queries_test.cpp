// The catalogue search query's filters, as a single-object refresh and
// other callers use them.
#include <set>

#include "fixture.h"
#include "schemasnap/tree.h"

namespace quelt::schemasnap::testing {
namespace {

TEST_F(SnapDB, SearchFilters) {
  Sql(kFixtureSQL);
  Sql("comment on table sales.orders is 'Regional Orders'");
  auto rowsFor = [&](db::Params filters) {
    std::vector<Row> out;
    auto st = engine_.WithConn(base::Context(), conn_, [&](const base::Context& ctx, PGconn* c) -> base::Status {
      if (auto s = PrepareSession(ctx, c); !s) return s;
      auto r = LoadRows(ctx, c, filters);
      if (!r) return std::unexpected(r.error());
      out = std::move(*r);
      return {};
    });
    EXPECT_TRUE(st) << (st ? "" : st.error().Message());
    return out;
  };
  auto all = rowsFor({});
  EXPECT_EQ(rowsFor({"", "  ", ""}).size(), all.size());  // empty filters select everything

  std::set<std::string> schemas;
  for (const auto& r : rowsFor({" SALES ", std::nullopt, std::nullopt})) schemas.insert(r.Schema.value_or("-"));
  EXPECT_EQ(schemas, (std::set<std::string>{"Sales", "sales"}));  // the filter is lower-cased, and so is the schema

  auto views = rowsFor({std::nullopt, "View", std::nullopt});
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].Name, "order_totals");

  std::set<std::string> names;
  for (const auto& r : rowsFor({std::nullopt, "table", "%regional%"})) names.insert(r.Name);
  EXPECT_EQ(names, std::set<std::string>{"orders"});  // found by its comment

  // Rows come in byte order of schema, then type descending, then name.
  for (size_t i = 1; i < all.size(); ++i) {
    const auto &a = all[i - 1], &b = all[i];
    if (!a.Schema || !b.Schema) continue;
    ASSERT_LE(*a.Schema, *b.Schema);
    if (*a.Schema == *b.Schema) {
      ASSERT_GE(a.Type, b.Type);
      if (a.Type == b.Type) {
        ASSERT_LE(a.Name, b.Name);
      }
    }
  }
  // Extensions have no schema and come last; plpgsql is not listed.
  ASSERT_FALSE(all.back().Schema);
  for (const auto& r : all) EXPECT_NE(r.Name, "plpgsql");
}

TEST_F(SnapDB, FingerprintMovesOnExtensionAndComment) {
  std::string fp;
  auto current = [&] {
    std::string out;
    auto st = engine_.WithConn(base::Context(), conn_, [&](const base::Context& ctx, PGconn* c) -> base::Status {
      if (auto s = PrepareSession(ctx, c); !s) return s;
      auto f = LoadFingerprint(ctx, c);
      if (!f) return std::unexpected(f.error());
      out = *f;
      return {};
    });
    EXPECT_TRUE(st);
    return out;
  };
  fp = current();
  EXPECT_EQ(fp.size(), 34u);
  EXPECT_TRUE(fp.starts_with("3:"));
  Sql("create extension pg_trgm");
  std::string withExt = current();
  EXPECT_NE(withExt, fp);
  Sql("create table public.t (x int); ");
  std::string withTable = current();
  EXPECT_NE(withTable, withExt);
  Sql("comment on column public.t.x is 'x'");
  EXPECT_NE(current(), withTable);
}

}  // namespace
}  // namespace quelt::schemasnap::testing
