// Telling, from the catalogues' row counts and identity sums at a quiet
// horizon and the rows written since, which objects a change touched, and
// when that cannot be told.
#include <gtest/gtest.h>

#include "schemasnap/check.h"
#include "support/support.h"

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

TEST(UntouchedCatalogues, OnlyWhatTheCheapQuestionFoundAsItWas) {
  // "c" and "d" with their fingerprint entries, "e" without, and the role
  // names (never taken as they were: their rows carry no xmin of this
  // database).
  const std::vector<Catalogue> before{{'c', 3, 60, 7}, {'d', 2, 12, 8}, {'e', 1, 5}, {'z', 1, 99, 99}};
  struct Case {
    const char* what;
    std::vector<QuickCatalogue> seen;
    std::string want;  // the keys taken as they were
  };
  const Case cases[] = {
      {"nothing written", {{'c', 3, 0}, {'d', 2, 0}, {'e', 1, 0}}, "cd"},
      {"a row written in one", {{'c', 3, 1}, {'d', 2, 0}, {'e', 1, 0}}, "d"},
      {"a row removed from one", {{'c', 3, 0}, {'d', 1, 0}, {'e', 1, 0}}, "c"},
      {"a catalogue not seen", {{'d', 2, 0}}, "d"},
      {"nothing seen", {}, ""},
  };
  for (const auto& c : cases) {
    Quick q;
    q.Catalogues = c.seen;
    std::string got;
    for (const auto& u : UntouchedCatalogues(before, q)) {
      got += u.Key;
      for (const auto& b : before)
        if (b.Key == u.Key) {
          EXPECT_EQ(u, b) << c.what;
        }
    }
    EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST(Summary, CataloguesRoundTripWithTheirEntries) {
  quelt::testing::TempDir dir;
  const std::string path = dir.path() + "/_check.json";
  Summary s;
  s.Fingerprint = "3:00";
  s.At = {42, true};
  s.Shape = "ab";
  const __int128 big = static_cast<__int128>(INT64_MAX) * 1000;
  s.Base = {{'a', 2, -big, big}, {'c', 1, 3, -4}, {'z', 0, 0, 0}};
  ASSERT_TRUE(WriteSummary(path, s));
  auto back = ReadSummary(path);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Base, s.Base);
  // One entry unknown: none is written, and none read back.
  s.Base[1].Sum.reset();
  ASSERT_TRUE(WriteSummary(path, s));
  back = ReadSummary(path);
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_EQ(back->Base.size(), 3u);
  for (const auto& c : back->Base) EXPECT_FALSE(c.Sum.has_value()) << c.Key;
  EXPECT_EQ(back->Base[0].Ids, -big);
}

}  // namespace
}  // namespace quelt::schemasnap
