#include <cctype>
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

// The writer's escape of a name (outToken).
std::string Token(const std::string& s) {
  if (s.empty()) return "<>";
  std::string out;
  if (s[0] == '<' || s[0] == '"' || isdigit(static_cast<unsigned char>(s[0])) ||
      ((s[0] == '+' || s[0] == '-') && s.size() > 1 && (isdigit(static_cast<unsigned char>(s[1])) || s[1] == '.')))
    out += '\\';
  for (char c : s) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '(' || c == ')' || c == '{' || c == '}' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// A planned tree as the server writes it, whose names are `names`, with
// what it reaches.
struct Tree {
  std::string text;
  NodeReach reach;
};

Tree MakeTree(std::mt19937& rng, const std::vector<std::string>& names, int parts) {
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  auto name = [&] { return names[pick(names.size())]; };
  Tree t;
  t.reach.commandType = 1;
  std::string& s = t.text;
  s = "{PLANNEDSTMT :commandType 1 :hasModifyingCTE false :planTree {SORT :startup_cost 0.00 :numCols 2";
  for (int k = 0; k < parts; ++k) {
    const unsigned oid = 16384 + static_cast<unsigned>(pick(50000));
    switch (pick(8)) {
      case 0:
        s += " :targetlist ({TARGETENTRY :expr {FUNCEXPR :funcid " + std::to_string(oid) +
             " :args <> :location -1} :resno 1 :resname " + Token(name()) + " :resjunk false})";
        t.reach.functions.insert(oid);
        break;
      case 1:
        s += " :alias {ALIAS :aliasname " + Token(name()) + " :colnames (\"" + Token(name()) + "\" \"" +
             Token(name()) + "\")}";
        break;
      case 2:
        s += " :sortColIdx  1 2 :sortOperators  " + std::to_string(oid) + " 664 :nullsFirst  false true";
        t.reach.operators.insert({oid, 664});
        break;
      case 3:
        s += " :grpColIdx  :grpOperators  :extParam (b) :allParam (b 1 3)";
        break;
      case 4:
        s += " :qual ({OPEXPR :opno " + std::to_string(oid) + " :opfuncid 65 :args ({CONST :consttype 23 "
             ":constvalue 4 [ 1 0 0 0 0 0 0 0 ]} {CONST :constvalue <>}) :location 3})";
        t.reach.operators.insert(oid);
        t.reach.functions.insert(65);
        t.reach.types.insert(23);
        t.reach.valueTypes.insert(23);
        break;
      case 5:
        s += " :rowcompare {ROWCOMPAREEXPR :opnos (o 521 " + std::to_string(oid) + ") :inputcollids (o 0 0)}";
        t.reach.operators.insert({521, oid});
        break;
      case 6:
        s += " :ctename " + Token(name()) + " :ctelevelsup 0 :colcollations (o)";
        break;
      default:
        s += " :plan_name " + Token(name()) + " :parent_colnos  1 2 3 :vals (\"a\" 1 2.5 true)";
        break;
    }
  }
  s += "} :rtable <> :relationOids (o 16700) :stmt_len 0}";
  return t;
}

// Whether the text undone is `s` but for spaces it leaves open or drops
// where the print cannot tell and it changes nothing: beside a bracket (a
// token of its own either way), after an escape (a name's "\ " or "\x";
// its escaped line feed or space) and between quotes (two strings of a list
// or one with "" inside, which name nothing).
bool UndoneIs(const NodeDumpText& u, const std::string& s) {
  auto bracket = [](char c) { return c == '(' || c == ')' || c == '{' || c == '}'; };
  size_t i = 0, j = 0, k = 0;
  while (k < u.openSpaces.size() && u.openSpaces[k] < j) ++k;
  while (i < s.size() || j < u.text.size()) {
    while (k < u.openSpaces.size() && u.openSpaces[k] < j) ++k;
    const bool open = k < u.openSpaces.size() && u.openSpaces[k] == j;
    const bool both = i < s.size() && j < u.text.size();
    // An escaped line feed and an escaped space print alike at a break.
    const bool escapedBlank = both && j > 0 && u.text[j - 1] == '\\' && (s[i] == ' ' || s[i] == '\n') &&
                              (u.text[j] == ' ' || u.text[j] == '\n');
    if (both && (s[i] == u.text[j] || escapedBlank)) {
      ++i, ++j;
      continue;
    }
    const bool quotes = j > 0 && u.text[j - 1] == '"' && u.text[j] == '"';
    if (both && s[i] == ' ' &&
        (open || quotes || bracket(u.text[j]) || (j > 0 && (bracket(u.text[j - 1]) || u.text[j - 1] == '\\')))) {
      ++i;
      continue;
    }
    ADD_FAILURE() << "differs at " << i << ": " << s.substr(i > 40 ? i - 40 : 0, 80) << "\n"
                  << u.text.substr(j > 40 ? j - 40 : 0, 80);
    return false;
  }
  return true;
}

// Names of the worst kind for the print's breaks: all escapes, brackets,
// quotes, colons like a field name, multibyte characters cut anywhere,
// 63 bytes long.
std::vector<std::string> HardNames() {
  std::vector<std::string> names = {
      std::string(63, '\\'), std::string(63, '('), std::string(63, ')'), std::string(63, '{'),
      std::string(63, '"'),  std::string(63, 'x'), std::string(63, ':'), std::string(63, ' '),
      ":funcid",             ":opno 1",           "a b",              "",
      "12",                  "<>",                "-1",               "\"q\"",
  };
  std::string euro, mix, colon;
  for (int k = 0; k < 21; ++k) euro += "\xe2\x82\xac";
  for (int k = 0; k < 21; ++k) mix += "\\(}";
  for (int k = 0; k < 9; ++k) colon += ":funcid";
  names.push_back(euro);
  names.push_back(mix);
  names.push_back(colon);
  names.push_back("\xf0\x9f\x98\x80" + std::string(59, '\\'));
  return names;
}

// Undoing the print's breaks gives back the text exactly (up to spaces it
// leaves open) and reads what the text reaches: texts of hard names, each
// moved across every place of a line, and random ones.
TEST(NodeText, TheDebugPrintIsReadExactly) {
  std::mt19937 rng(7);
  const auto hard = HardNames();
  int read = 0;
  auto check = [&](const Tree& t) {
    auto direct = ReadNodeReach(t.text);
    ASSERT_TRUE(direct) << direct.error().Message() << "\n" << t.text;
    EXPECT_EQ(*direct, t.reach) << t.text;
    const std::string dump = FormatNodeDump(t.text);
    auto undone = UndoNodeDumpBreaks(dump);
    ASSERT_TRUE(undone) << undone.error().Message() << "\n" << t.text;
    EXPECT_TRUE(UndoneIs(*undone, t.text)) << t.text;
    auto r = ReadNodeDumpReach(dump);
    ASSERT_TRUE(r) << r.error().Message() << "\n" << t.text;
    EXPECT_EQ(*r, t.reach) << t.text;
    ++read;
  };
  for (const auto& n : hard) {
    for (size_t shift = 0; shift < 80; ++shift) {
      std::vector<std::string> one = {std::string(shift, 'p') + n, n + std::string(shift, 'q'), n};
      check(MakeTree(rng, one, 6));
    }
  }
  auto randomNames = [&](const std::vector<std::string>& pieces) {
    std::vector<std::string> names;
    for (int k = 0; k < 4; ++k) {
      std::string n;
      const size_t len = std::uniform_int_distribution<size_t>(0, 63)(rng);
      while (n.size() < len) n += pieces[std::uniform_int_distribution<size_t>(0, pieces.size() - 1)(rng)];
      names.push_back(n);
    }
    return names;
  };
  std::vector<std::string> pieces = {"\\", "(", ")", "{", "}", " ", "\"", ":", "a", "1", "\xc3\xa9", "\xf0\x9f\x98\x80", "<>", "-", "\t"};
  for (int round = 0; round < 2000; ++round)
    check(MakeTree(rng, randomNames(pieces), std::uniform_int_distribution<int>(1, 30)(rng)));
  EXPECT_EQ(read, static_cast<int>(hard.size()) * 80 + 2000);

  // Names with line feeds: a line feed of a name where the print cut a
  // space after an escape, with a full line after it, makes two texts print
  // alike; only those are refused, and nothing is misread.
  pieces.push_back("\n");
  int refused = 0;
  for (int round = 0; round < 1000; ++round) {
    const Tree t = MakeTree(rng, randomNames(pieces), std::uniform_int_distribution<int>(1, 30)(rng));
    auto r = ReadNodeDumpReach(FormatNodeDump(t.text));
    if (r) {
      EXPECT_EQ(*r, t.reach) << t.text;
    } else {
      EXPECT_EQ(r.error().Message(), "plan text: its line breaks cannot be undone");
      ++refused;
    }
  }
  EXPECT_LT(refused, 30);
}

TEST(NodeText, ReadsWhatAPlanReaches) {
  // Shapes of the server's own output: a scan with an index condition, a
  // sort, an aggregate, a hashed IN list, a row comparison, a domain
  // coercion, and a foreign table in the range table.
  const std::string plan =
      "{PLANNEDSTMT :commandType 1 :hasModifyingCTE false :planTree {SORT :numCols 2 :sortColIdx  1 2 "
      ":sortOperators  97 664 :collations  0 100 :nullsFirst  false false :lefttree {AGG :aggstrategy 0 "
      ":numCols 0 :grpColIdx  :grpOperators  :grpCollations  :qual <> :targetlist ({TARGETENTRY :expr "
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
  EXPECT_EQ(back->text, plan);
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
           "{OPEXPR :opno (o {CONST})}",
           "{SORT :sortOperators  97 x}",    // an array of what is not a number
           "{SORT :sortOperators 97 98}",    // several values without an array's mark
           "{CONST :constvalue 4 [ 1 0 ]}",  // fewer bytes than its length
           "{sort :numCols 1}",
           "{SORT :num-cols 1}",
           "{SORT :targetlist (:funcid 1)}",
           "{CONST :constvalue 4 [ 1 2",
           "FUNCEXPR :funcid 1}",
       }) {
    EXPECT_FALSE(ReadNodeReach(bad)) << bad;
  }
}

}  // namespace
}  // namespace quelt::db::pg
