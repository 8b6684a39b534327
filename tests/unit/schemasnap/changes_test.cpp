// Telling, from the catalogues' row counts and identity sums at a quiet
// horizon and the rows written since, which objects a change touched, and
// when that cannot be told.
#include <gtest/gtest.h>

#include "schemasnap/check.h"

namespace quelt::schemasnap {
namespace {

Changes Now(std::vector<Catalogue> cats, std::vector<std::vector<Written>> rows) {
  Changes c;
  c.Catalogues = std::move(cats);
  c.Rows = std::move(rows);
  return c;
}

TEST(ChangedOwners, UpdatesAndAdditionsAreToldFromRemovals) {
  // Two catalogues: "c" (relations, ids 10 + 20 + 30) and "d" (comments,
  // ids 5 + 7), and the role names.
  const std::vector<Catalogue> before{{'c', 3, 60}, {'d', 2, 12}, {'z', 1, 99}};
  const Owner rel{'c', 1000}, other{'c', 2000};
  struct Case {
    const char* what;
    Changes now;
    std::optional<std::vector<Owner>> want;
  };
  const Case cases[] = {
      {"nothing written", Now({{'c', 3, 60}, {'d', 2, 12}, {'z', 1, 99}}, {{}, {}, {}}), std::vector<Owner>{}},
      {"one row updated (same identity)", Now({{'c', 3, 60}, {'d', 2, 12}, {'z', 1, 99}}, {{{rel, 20}}, {}, {}}),
       std::vector<Owner>{rel}},
      {"one row added", Now({{'c', 3, 60}, {'d', 3, 16}, {'z', 1, 99}}, {{}, {{other, 4}}, {}}),
       std::vector<Owner>{other}},
      {"one row removed", Now({{'c', 3, 60}, {'d', 1, 5}, {'z', 1, 99}}, {{}, {}, {}}), std::nullopt},
      // One comment removed and another added: the count stays, the sums
      // tell.
      {"one removed, one added", Now({{'c', 3, 60}, {'d', 2, 9}, {'z', 1, 99}}, {{}, {{other, 4}}, {}}), std::nullopt},
      {"updated and added", Now({{'c', 4, 100}, {'d', 2, 12}, {'z', 1, 99}}, {{{rel, 20}, {other, 40}}, {}, {}}),
       (std::vector<Owner>{rel, other})},
      {"a role renamed", Now({{'c', 3, 60}, {'d', 2, 12}, {'z', 1, 98}}, {{}, {}, {}}), std::nullopt},
      {"a row of no object", Now({{'c', 3, 60}, {'d', 2, 12}, {'z', 1, 99}}, {{{Owner{'x', 0}, 20}}, {}, {}}),
       std::nullopt},
      {"a schema renamed", Now({{'c', 3, 60}, {'d', 2, 12}, {'z', 1, 99}}, {{{Owner{'n', 2200}, 20}}, {}, {}}),
       std::nullopt},
      {"catalogues differ", Now({{'c', 3, 60}}, {{}}), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ChangedOwners(before, c.now);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.what;
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want) << c.what;
    }
  }
}

TEST(ChangedOwners, TooManyWrittenRowsAreLeftToAFullBuild) {
  const std::vector<Catalogue> before{{'c', 0, 0}};
  std::vector<Written> many;
  for (int i = 0; i < 40; ++i) many.push_back({Owner{'c', static_cast<uint32_t>(i + 1)}, i});
  __int128 ids = 0;
  for (const auto& w : many) ids += w.Id;
  EXPECT_FALSE(ChangedOwners(before, Now({{'c', 40, ids}}, {many})).has_value());
}

}  // namespace
}  // namespace quelt::schemasnap
