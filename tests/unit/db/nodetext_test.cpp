#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/pg/nodetext.h"

namespace quelt::db::pg {
namespace {

// The server's debug print of a node tree (format_node_dump): lines of at
// most 78 bytes, broken at the space after a full line, else at the line's
// last space (the break takes the space's place), else in the middle.
std::string FormatNodeDump(const std::string& s) {
  constexpr size_t kLine = 78;
  std::string out;
  size_t i = 0;
  std::string line;
  for (;;) {
    line.clear();
    size_t j = 0;
    for (; j < kLine && i < s.size(); ++i, ++j) line += s[i];
    if (i >= s.size()) break;
    if (s[i] == ' ') {
      ++i;
    } else {
      size_t k = j - 1;
      while (k > 0 && line[k] != ' ') --k;
      if (k > 0) {
        i -= (j - k - 1);
        line.resize(k);
      }
    }
    out += line + "\n";
  }
  if (!line.empty()) out += line + "\n";
  return out;
}

// Node text as the server writes it, with names that escape spaces,
// brackets and line feeds, and long tokens without spaces.
std::string RandomNodeText(std::mt19937& rng) {
  static const std::vector<std::string> pieces = {
      " :funcid 1234", " :resname a\\ b", " :resname \\(\\(\\(", " :x \\\n", " :y a\\\nb",
      " {OPEXPR :opno 96 :opfuncid 65}", " :colnames (\"id\" \"v\\ w\")", " :location -1",
      " :resname " + std::string(70, 'x'), " :resname " + std::string(40, 'y') + "\\ " + std::string(40, 'z'),
      " :z <>", " :constvalue 4 [ 1 0 0 0 0 0 0 0 ]"};
  std::string s = "{PLANNEDSTMT :commandType 1";
  const int n = std::uniform_int_distribution<int>(1, 60)(rng);
  for (int k = 0; k < n; ++k) s += pieces[std::uniform_int_distribution<size_t>(0, pieces.size() - 1)(rng)];
  return s + "}";
}

// Undoing the print's breaks gives back the text exactly, or refuses: it
// never gives another text.
TEST(NodeText, UndoingTheDebugPrintsBreaksGivesTheTextOrNothing) {
  std::mt19937 rng(7);
  int undone = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::string s = RandomNodeText(rng);
    auto back = UndoNodeDumpBreaks(FormatNodeDump(s));
    if (!back) continue;
    EXPECT_EQ(*back, s);
    ++undone;
  }
  // Refusals are the rare ambiguous breaks, not the rule.
  EXPECT_GT(undone, 2900);
}

TEST(NodeText, ReadsWhatAPlanReaches) {
  // Shapes of the server's own output: a scan with an index condition, a
  // sort, an aggregate, a hashed IN list, a row comparison, a domain
  // coercion, and a foreign table in the range table.
  const std::string plan =
      "{PLANNEDSTMT :commandType 1 :hasModifyingCTE false :planTree {SORT :numCols 2 :sortColIdx 1 2 "
      ":sortOperators 97 664 :collations 0 100 :nullsFirst false false :lefttree {AGG :aggstrategy 0 "
      ":numCols 0 :grpColIdx :grpOperators :grpCollations :qual <> :targetlist ({TARGETENTRY :expr "
      "{AGGREF :aggfnoid 2147 :aggtype 20 :args <>} :resno 1 :resname count :resjunk false} "
      "{TARGETENTRY :expr {FUNCEXPR :funcid 16500 :funcresulttype 23 :args ({CONST :consttype 23 "
      ":constlen 4 :constbyval true :constisnull false :location 7 :constvalue 4 [ 1 0 0 0 0 0 0 0 ]})} "
      ":resno 2 :resname :funcid\\ 1 :resjunk false}) :indexqual ({OPEXPR :opno 96 :opfuncid 65 :args "
      "<>} {SCALARARRAYOPEXPR :opno 98 :opfuncid 67 :hashfuncid 400 :negfuncid 0 :useOr true} "
      "{ROWCOMPAREEXPR :rctype 1 :opnos (o 521 522) :opfamilies (o 1976)} {COERCETODOMAIN :arg <> "
      ":resulttype 16600 :resulttypmod -1}) :initPlan <>}} :rtable ({RANGETBLENTRY :alias {ALIAS "
      ":aliasname :relkind :colnames (\":relid\" \"f\")} :eref {ALIAS :aliasname ft :colnames <>} "
      ":rtekind 0 :relid 16700 :relkind f :rellockmode 1} {RANGETBLENTRY :rtekind 0 :relid 16384 :relkind r}) "
      ":relationOids (o 16700 16384) :stmt_location 0 :stmt_len 0}";
  auto r = ReadNodeReach(plan);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->commandType, 1);
  EXPECT_FALSE(r->hasModifyingCTE);
  EXPECT_EQ(r->functions, (std::set<unsigned>{2147, 16500, 65, 67, 400}));
  EXPECT_EQ(r->operators, (std::set<unsigned>{97, 664, 96, 98, 521, 522}));
  EXPECT_EQ(r->domains, (std::set<unsigned>{16600}));
  EXPECT_EQ(r->foreignTables, (std::set<unsigned>{16700}));

  // The same through the debug print and back.
  auto back = UndoNodeDumpBreaks(FormatNodeDump(plan));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, plan);
}

// What the reader does not know is not read on a guess.
TEST(NodeText, RefusesTextItCannotRead) {
  for (const std::string& bad : std::vector<std::string>{
           "",
           "{FUNCEXPR :funcid}",
           "{FUNCEXPR :funcid abc}",
           "{FUNCEXPR :funcid 1 2}",           // a field with several values it does not know
           "{FUNCEXPR :funcid 1",              // cut short
           "{FUNCEXPR :funcid 1} {OPEXPR}",     // text after the tree
           "{OPEXPR :opno (o 1 x)}",
           "{CONST :constvalue 4 [ 1 2",
           "FUNCEXPR :funcid 1}",
       }) {
    EXPECT_FALSE(ReadNodeReach(bad)) << bad;
  }
}

}  // namespace
}  // namespace quelt::db::pg
