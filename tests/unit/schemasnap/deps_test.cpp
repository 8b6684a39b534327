// Dependency lists and the index.
#include <gtest/gtest.h>

#include "schemasnap/deps.h"

namespace quelt::schemasnap {
namespace {

// Deps stays empty here; the tests rely on ComputeDeps to fill it.
Object Obj(std::string type, std::string schema, std::string name, std::string path) {
  Object o;
  o.Type = std::move(type);
  o.Schema = std::move(schema);
  o.Name = std::move(name);
  o.Path = std::move(path);
  return o;
}

// GoogleTest builds a new fixture for each test, so Deps written by one test never reach the next.
// Tests address objects_ by position, so add new entries at the end.
class DepsTest : public ::testing::Test {
 protected:
  // The names clash on purpose: a table and an index share public.orders, Sales.Orders and
  // sales.orders differ only in case, and the extension has an empty schema.
  std::vector<Object> objects_{
      Obj("table", "public", "orders", "public/tables/orders.sql"),
      Obj("unique btree index", "public", "orders", "public/indexes/orders.sql"),
      Obj("table", "public", "customers", "public/tables/customers.sql"),
      Obj("view", "public", "totals", "public/views/totals.sql"),
      Obj("table", "Sales", "Orders", "Sales/tables/Orders.sql"),
      Obj("table", "sales", "orders", "sales/tables/orders.sql"),
      Obj("function", "public", "f(integer)", "public/functions/f(integer).sql"),
      Obj("schema", "public", "public", "public/schema.sql"),
      Obj("extension", "", "pg_trgm", "extensions/pg_trgm.sql"),
  };
};

TEST_F(DepsTest, ViewNamesTablesSortedWithoutItself) {
  std::map<std::string, std::string> files{
      {"public/views/totals.sql",
       "CREATE VIEW public.totals AS\n SELECT o.id FROM (public.orders o JOIN public . customers c ON (true));"},
      {"public/tables/customers.sql", "CREATE TABLE public.customers ();"},
      {"public/tables/orders.sql", "CREATE TABLE public.orders ();"},
  };
  ComputeDeps(files, objects_);
  // The view's text also holds its own name, public.totals, which must not appear here. The blanks
  // around the dot in "public . customers" do not hide that reference.
  EXPECT_EQ(objects_[3].Deps, (std::vector<std::string>{"public/indexes/orders.sql", "public/tables/customers.sql",
                                                        "public/tables/orders.sql"}));
  EXPECT_TRUE(objects_[2].Deps.empty());  // only its own name
  // Every other object of the same name counts (here the index).
  EXPECT_EQ(objects_[0].Deps, std::vector<std::string>{"public/indexes/orders.sql"});

  // BuildIndex has to run after ComputeDeps, because Dependents is the reverse of the Deps lists.
  Index ix = BuildIndex(objects_);
  EXPECT_EQ(ix.Dependents["public/tables/orders.sql"], std::vector<std::string>{"public/views/totals.sql"});
  EXPECT_EQ(ix.Dependents["public/tables/customers.sql"], std::vector<std::string>{"public/views/totals.sql"});
  EXPECT_EQ(ix.ByQualified["public.public"].size(), 1u);
  EXPECT_EQ(ix.ByQualified["public.orders"].size(), 2u);
  EXPECT_EQ(ix.ByPath.at("extensions/pg_trgm.sql").Name, "pg_trgm");
  // count() is used because operator[] would insert the missing key. An object without a schema
  // gets no qualified entry.
  EXPECT_EQ(ix.ByQualified.count(".pg_trgm"), 0u);
}

TEST_F(DepsTest, QuotedAndPlainSpellings) {
  std::map<std::string, std::string> files{
      {"public/views/totals.sql", "select * from \"Sales\".\"Orders\"; select * from Sales.Orders;"},
  };
  ComputeDeps(files, objects_);
  // Unquoted Sales.Orders folds to sales.orders, while the quoted form keeps its case. "Sales/"
  // sorts first because upper-case letters precede lower-case ones in byte order.
  EXPECT_EQ(objects_[3].Deps, (std::vector<std::string>{"Sales/tables/Orders.sql", "sales/tables/orders.sql"}));
}

TEST_F(DepsTest, NonQualifiedAndRoutineNamesNeverCount) {
  // public.f misses because the function is listed as "f(integer)", and orders.id reads as schema
  // orders, name id.
  std::map<std::string, std::string> files{
      {"public/views/totals.sql",
       "select public.f(1), orders.id from orders, public.public; -- a.b.c\n select 'x' || pg_catalog.now()"},
  };
  ComputeDeps(files, objects_);
  // public.public is the schema file's name: schema files are never deps.
  EXPECT_TRUE(objects_[3].Deps.empty());
}

TEST(ScanDeps, MatchesDoNotOverlapAndQuotesUnescape) {
  std::vector<std::pair<std::string, std::string>> asked;
  // Returning null means "no such object", so the scan goes on and asked records each pair it
  // tried.
  DepLookup lookup = [&](const std::string& s, const std::string& n) -> const std::vector<std::string>* {
    asked.emplace_back(s, n);
    return nullptr;
  };
  // a.b uses up the b, so b.c is never asked. The doubled quote becomes one, and unquoted X_1$ is
  // asked as x_1$.
  ScanDeps("a.b.c \"We\"\"ird\".X_1$ _s . \"t\"", "", lookup);
  std::vector<std::pair<std::string, std::string>> want{{"a", "b"}, {"We\"ird", "x_1$"}, {"_s", "t"}};
  EXPECT_EQ(asked, want);
}

}  // namespace
}  // namespace quelt::schemasnap
