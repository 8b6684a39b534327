// The catalogue search query's filters, as a single-object refresh and
// other callers use them.
#include <algorithm>
#include <set>
#include <tuple>

#include "fixture.h"
#include "schemasnap/names.h"
#include "schemasnap/queries.h"
#include "schemasnap/tree.h"

namespace quelt::schemasnap::testing {
namespace {

// Filters go in by position: schema, type, then a text pattern. Each case reads the fixture once
// more with one of them set and compares the rows with what the fixture is known to hold.
TEST_F(SnapDB, SearchFilters) {
  Sql(kFixtureSQL);
  Sql("comment on table sales.orders is 'Regional Orders'");
  // Opens a connection per call and moves the rows out through `out`, because the callback can
  // return nothing but a status. A failed read is recorded by the EXPECT below and yields an empty
  // vector, so the caller carries on.
  auto rowsFor = [&](db::Params filters) {
    std::vector<Row> out;
    auto st = WithConn(engine_, base::Context(), conn_, [&](const base::Context& ctx, quelt::db::pg::Conn& c) -> base::Status {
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
  // The blanks around SALES are trimmed as well. A row without a schema would enter the set as "-"
  // and break the equality, so the filter must leave such rows out.
  for (const auto& r : rowsFor({" SALES ", std::nullopt, std::nullopt})) schemas.insert(r.Schema.value_or("-"));
  EXPECT_EQ(schemas, (std::set<std::string>{"Sales", "sales"}));  // the filter is lower-cased, and so is the schema

  // The type matches whatever its case, and as a whole: one row means that the fixture's
  // materialized view does not pass for a view.
  auto views = rowsFor({std::nullopt, "View", std::nullopt});
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].Name, "order_totals");

  std::set<std::string> names;
  // The lower-case pattern finds 'Regional Orders', so the match on text ignores case.
  for (const auto& r : rowsFor({std::nullopt, "table", "%regional%"})) names.insert(r.Name);
  EXPECT_EQ(names, std::set<std::string>{"orders"});  // found by its comment

  // Rows come in byte order of schema, then type descending, then name.
  for (size_t i = 1; i < all.size(); ++i) {
    const auto &a = all[i - 1], &b = all[i];
    // An empty optional must not be dereferenced, so pairs with a missing schema are skipped here;
    // the check on the last row covers where those belong.
    if (!a.Schema || !b.Schema) continue;
    // std::string compares bytes, so "Sales" (S is 0x53) must come before "sales" (s is 0x73). A
    // locale's collation could order them otherwise.
    ASSERT_LE(*a.Schema, *b.Schema);
    if (*a.Schema == *b.Schema) {
      // Descending: within one schema a view comes before a table.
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

// Several relations read at once give each relation's rows exactly as its
// own scoped read does, whatever their names hold.
TEST_F(SnapDB, ScopesOfSeveralRelationsReadAtOnce) {
  Sql(kFixtureSQL);
  using Key = std::tuple<std::string, std::string, std::string, std::string, std::string>;
  auto rowsFor = [&](db::Params filters) {
    // A set, since the order of rows and repeats across scopes do not matter here, only which rows
    // come back.
    std::set<Key> out;
    auto st = WithConn(engine_, base::Context(), conn_, [&](const base::Context& ctx, quelt::db::pg::Conn& c) -> base::Status {
      if (auto s = PrepareSession(ctx, c); !s) return s;
      auto r = LoadRowsPrepared(ctx, c, filters);
      if (!r) return std::unexpected(r.error());
      for (const auto& w : *r)
        if (w.Schema)  // the objects of no relation come with every scope
          out.emplace(w.Type, *w.Schema, w.Name, w.TableName.value_or(""), w.Definition.value_or(""));
      return {};
    });
    EXPECT_TRUE(st) << (st ? "" : st.error().Message());
    return out;
  };
  const std::string stored = kStoredTypesPattern;
  // Besides plain names, the list has pairs with dots, a slash, a double quote and a backslash.
  // The last two need escaping inside a PostgreSQL array literal, so a slip there would lose a
  // relation.
  const std::vector<std::pair<std::string, std::string>> rels = {
      {"public", "orders"}, {"Sales", "Orders"}, {"..", "evil"}, {"public", "a/b"}, {"public", "customers"},
      {"public", "order_totals"}, {"public", "counter"}, {"public", "no such"}, {"we\"ird", "x\\y"}};
  std::set<Key> one;
  std::vector<std::string> schemas, names;
  for (const auto& [schema, name] : rels) {
    // The fourth and fifth filters scope the read to a single relation.
    auto own = rowsFor({std::nullopt, stored, std::nullopt, schema, name});
    one.insert(own.begin(), own.end());
    // The two vectors stay parallel: the schema at position i belongs to the name at position i.
    schemas.push_back(schema);
    names.push_back(name);
  }
  // The eighth and ninth filters carry the arrays; the single scope and the part filter between
  // them stay unset.
  auto many = rowsFor({std::nullopt, stored, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                       TextArray(schemas), TextArray(names)});
  // Without this, two empty sets would pass as equal.
  EXPECT_GT(many.size(), 10u);
  EXPECT_EQ(many, one);
  // Not a scope at all: the relations of the rest of the catalogue stay out.
  auto all = rowsFor({std::nullopt, stored, std::nullopt});
  EXPECT_LT(many.size(), all.size());
}

TEST_F(SnapDB, FingerprintMovesOnExtensionAndComment) {
  std::string fp;
  auto current = [&] {
    std::string out;
    auto st = WithConn(engine_, base::Context(), conn_, [&](const base::Context& ctx, quelt::db::pg::Conn& c) -> base::Status {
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
  // The prefix "3:" takes two characters, which leaves 32 for the digest.
  EXPECT_EQ(fp.size(), 34u);
  EXPECT_TRUE(fp.starts_with("3:"));
  Sql("create extension pg_trgm");
  std::string withExt = current();
  // Each fingerprint is compared with the one taken just before it, so a statement has to move it
  // by itself; the order of the steps matters.
  EXPECT_NE(withExt, fp);
  Sql("create table public.t (x int); ");
  std::string withTable = current();
  EXPECT_NE(withTable, withExt);
  Sql("comment on column public.t.x is 'x'");
  EXPECT_NE(current(), withTable);
}

// A build reads the rows in parts, and a refresh through the statement of
// its object's type directory: either way the rows are the whole query's.
TEST_F(SnapDB, PartsAndTypeStatementsGiveTheWholeQuerysRows) {
  Sql(kFixtureSQL);
  using Key = std::tuple<std::string, std::string, std::string, std::string, std::string, std::string, std::string>;
  // "\x01" stands for null, so a null comment and an empty one give different keys.
  auto keyOf = [](const Row& r) {
    return Key{r.Type, r.Schema.value_or("\x01"), r.Name, r.Comment.value_or("\x01"), r.Definition.value_or("\x01"),
               r.TableSchema.value_or("\x01"), r.TableName.value_or("\x01")};
  };
  auto rowsFor = [&](db::Params filters, std::string_view dir, bool prepared) {
    std::vector<Key> out;
    auto st = WithConn(engine_, base::Context(), conn_, [&](const base::Context& ctx, quelt::db::pg::Conn& c) -> base::Status {
      if (auto s = PrepareSession(ctx, c); !s) return s;
      auto r = prepared ? LoadRowsPrepared(ctx, c, filters, dir) : LoadRows(ctx, c, filters);
      if (!r) return std::unexpected(r.error());
      // With a directory given, rows filed under other directories are dropped, so the result can
      // be set against the same slice of the whole query.
      for (const auto& w : *r)
        if (dir.empty() || TypeDir(w.Type).first == dir) out.push_back(keyOf(w));
      return {};
    });
    EXPECT_TRUE(st) << (st ? "" : st.error().Message());
    return out;
  };
  const db::Params stored{std::nullopt, std::string(kStoredTypesPattern), std::nullopt};
  const auto whole = rowsFor(stored, "", false);
  ASSERT_GT(whole.size(), 30u);
  // Parts arrive one after another and lose the overall order, so they are compared with a sorted
  // copy. `whole` keeps the query's own order for the comparison by directory below.
  auto sorted = whole;
  std::sort(sorted.begin(), sorted.end());

  // For n = 3 the parts asked for are "0/3", "1/3" and "2/3". These are vectors, not sets: a row
  // that falls in two parts, or in none, makes the comparison fail.
  for (int n : {1, 2, 3, 5}) {
    std::vector<Key> all;
    for (int k = 0; k < n; ++k) {
      db::Params f = stored;
      // Growing to seven leaves the filters in between unset; the seventh names the part.
      f.resize(7);
      f[6] = std::to_string(k) + "/" + std::to_string(n);
      auto part = rowsFor(f, "", false);
      all.insert(all.end(), part.begin(), part.end());
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, sorted) << n << " parts";
  }

  std::set<std::string> dirs;
  for (const auto& k : whole) dirs.insert(TypeDir(std::get<0>(k)).first);
  // The loop below walks the directories found in the rows, so one missing from the fixture would
  // go untested without a failure.
  for (const char* d : {"extensions", "types", "enums", "ranges", "domains", "tables", "constraints", "indexes",
                        "triggers", "policies", "sequences", "views", "materialized_views", "functions",
                        "procedures", "rules", "aggregates"})
    EXPECT_TRUE(dirs.contains(d)) << "the fixture has no " << d;
  for (const auto& d : dirs) {
    std::vector<Key> want;
    for (const auto& k : whole)
      if (TypeDir(std::get<0>(k)).first == d) want.push_back(k);
    // Addresses are compared: a directory served by the whole query's own text would give the same
    // one.
    EXPECT_NE(&SearchQueryFor(d), &SearchQueryFor("")) << d;
    EXPECT_LT(SearchQueryFor(d).size(), SearchQueryFor("").size()) << d;
    // Order counts here, as `want` was picked from `whole` in sequence.
    EXPECT_EQ(rowsFor(stored, d, true), want) << d;
  }
}

}  // namespace
}  // namespace quelt::schemasnap::testing
