// The table of snapshot object kinds against the queries that read them.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "schemasnap/kinds.h"
#include "schemasnap/queries.h"

namespace quelt::schemasnap {
namespace {

// A stored kind whose branch the search query no longer opens with the
// row's comment would still be read, by the whole query: slower, with the
// same rows. Here it fails instead.
TEST(Kinds, EveryStoredKindHasANarrowedSearchQuery) {
  for (const auto& row : kKinds) {
    if (row.dir.empty()) {
      EXPECT_TRUE(row.reader.empty()) << row.type;
      continue;
    }
    EXPECT_FALSE(row.reader.empty()) << row.type;
    EXPECT_NE(SearchQueryFor(row.dir), std::string(kSearchQuery)) << row.dir;
    EXPECT_NE(SearchQueryFor(row.dir).find(row.reader), std::string::npos) << row.dir;
  }
  EXPECT_EQ(SearchQueryFor("columns"), std::string(kSearchQuery));
}

// Each directory names one kind, each kind's type text names it, and the
// oid query gives the oids of every stored kind under its directory.
TEST(Kinds, TypeTextDirectoryAndOidQueryAgree) {
  const std::string oidQuery = kOIDQuery;
  std::set<std::string_view> dirs;
  for (const auto& row : kKinds) {
    if (row.kind == ObjectKind::None) continue;
    const std::string type =
        row.match == TypeMatch::Suffix ? "foreign key " + std::string(row.type) : std::string(row.type);
    EXPECT_EQ(KindOf(type), row.kind) << type;
    if (row.dir.empty()) continue;
    EXPECT_TRUE(dirs.insert(row.dir).second) << row.dir;
    EXPECT_EQ(RowOfDir(row.dir).kind, row.kind) << row.dir;
    EXPECT_NE(oidQuery.find("'" + std::string(row.dir) + "'"), std::string::npos) << row.dir;
  }
  EXPECT_EQ(RowOfDir("").kind, ObjectKind::None);
  EXPECT_EQ(RowOfDir("columns").kind, ObjectKind::None);
}

}  // namespace
}  // namespace quelt::schemasnap
