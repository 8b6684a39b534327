// File names of snapshot objects.
#include <gtest/gtest.h>

#include "schemasnap/names.h"

namespace quelt::schemasnap {
namespace {

// The flag tells whether rows of the type get a file; where it is false the directory is empty.
// Constraint types match by their ending, with a word before it, so a bare "constraint" is not
// stored although a bare "index" is. "schema" is not stored either, because MapRows adds the
// schema files itself.
TEST(TypeDir, Table) {
  struct Case {
    const char* type;
    const char* dir;
    bool stored;
  } cases[] = {
      {"table", "tables", true},
      {"materialized view", "materialized_views", true},
      {"foreign key constraint", "constraints", true},
      {"unknown constraint", "constraints", true},
      {"constraint", "", false},
      {"unique btree index", "indexes", true},
      {"index", "indexes", true},
      {"extension", "extensions", true},
      {"column", "", false},
      {"schema", "", false},
      {"operator", "", false},
  };
  for (const auto& c : cases) {
    auto [dir, stored] = TypeDir(c.type);
    EXPECT_EQ(dir, c.dir) << c.type;
    EXPECT_EQ(stored, c.stored) << c.type;
  }
}

// Each forbidden character becomes one underscore, so the four at the end of the fourth case give
// four. Device names are matched without regard to case and up to the first dot, and the
// underscore goes before that dot: "Com1.old" becomes "Com1_.old".
TEST(SanitizeName, Table) {
  // The input is a std::string because one case holds a NUL byte, which would end a C string.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"orders", "orders"},
      {"a/b", "a_b"},
      {"a:b", "a_b"},
      {"w\\x*y?z\"<>|", "w_x_y_z____"},
      {std::string("nul\0byte", 8), "nul_byte"},
      {"tab\there\x7f", "tab_here_"},
      {"con", "con_"},
      {"aux.log", "aux_.log"},
      {"Com1.old", "Com1_.old"},
      {"LPT9", "LPT9_"},
      {"COM0", "COM0"},
      {"console", "console"},
      {"add_item(integer, text)", "add_item(integer, text)"},
      {"bad\xff", "bad\xEF\xBF\xBD"},
      // Names that would be the directory itself or its parent.
      {".", "_"},
      {"..", "__"},
      {"...", "___"},
      {"..x", "..x"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeName(c.in), c.out) << c.in;
}

TEST(SanitizeName, LongNamesAreCutWithHash) {
  std::string name(200, 'a');
  std::string got = SanitizeName(name);
  EXPECT_EQ(got, std::string(120, 'a') + "-" + ShortHash(name));
  // 120 bytes of the name, a hyphen and four hash digits.
  EXPECT_EQ(got.size(), 125u);
  EXPECT_EQ(SanitizeName(std::string(160, 'b')), std::string(160, 'b'));  // 160 bytes is kept

  // A cut inside a two-byte character backs off to its start, so the name
  // stays valid UTF-8 and within 125 bytes.
  std::string wide = "x";
  for (int i = 0; i < 100; ++i) wide += "\xC3\xBC";  // ü
  std::string cut = SanitizeName(wide);
  EXPECT_EQ(cut, "x" + [] { std::string s; for (int i = 0; i < 59; ++i) s += "\xC3\xBC"; return s; }() +
                     "-" + ShortHash(wide));
  EXPECT_LE(cut.size(), 125u);

  // The hash is of the uncleaned name: two long names that clean alike differ.
  EXPECT_NE(SanitizeName(std::string(170, 'q') + "/"), SanitizeName(std::string(170, 'q') + ":"));
}

// Two bytes give four hex digits, so there are just 65536 hashes and two names can share one.
// Allocator therefore needs a further fallback.
TEST(ShortHash, FirstTwoBytesOfSHA256) {
  EXPECT_EQ(ShortHash(""), "e3b0");
  EXPECT_EQ(ShortHash("abc"), "ba78");
}

// The arguments are the directory, the cleaned name and the original name. Names are compared
// without case, since some file systems do not tell Orders from orders. A name that differs in
// case gets the hash of its original; one with the very same spelling gets a number, counted from
// 2.
TEST(Allocator, CaseAndCollisions) {
  Allocator a;
  EXPECT_EQ(a.Allocate("public/tables", "Orders", "Orders"), "Orders");
  EXPECT_EQ(a.Allocate("public/tables", "orders", "orders"), "orders-" + ShortHash("orders"));
  EXPECT_EQ(a.Allocate("public/tables", "a_b", "a/b"), "a_b");
  EXPECT_EQ(a.Allocate("public/tables", "a_b", "a:b"), "a_b.2");
  EXPECT_EQ(a.Allocate("public/tables", "a_b", "a*b"), "a_b.3");
  // Another directory has names of its own.
  EXPECT_EQ(a.Allocate("sales/tables", "orders", "orders"), "orders");
  // Unicode case folding counts too.
  EXPECT_EQ(a.Allocate("", "Straße", "Straße"), "Straße");
  EXPECT_EQ(a.Allocate("", "STRAßE", "STRAßE"), "STRAßE-" + ShortHash("STRAßE"));
  // Here the letters that differ in case are not ASCII, so folding just A to Z would miss the
  // collision on the next line.
  EXPECT_EQ(a.Allocate("", "ÄBC", "ÄBC"), "ÄBC");
  EXPECT_EQ(a.Allocate("", "äbc", "äbc"), "äbc-" + ShortHash("äbc"));
}

TEST(Allocator, TakenHashFallsBackToNumbers) {
  Allocator a;
  // This is the name that "X" would get after its collision with "x", except for the case of the
  // first letter. Once it is taken, the hashed form collides too, and "X" has to go on to the
  // number.
  std::string h = "x-" + ShortHash("X");
  EXPECT_EQ(a.Allocate("d", "x", "x"), "x");
  EXPECT_EQ(a.Allocate("d", h, h), h);
  EXPECT_EQ(a.Allocate("d", "X", "X"), "X.2");
}

// A bare identifier is folded to lower case by PostgreSQL, so "Order" must be quoted to keep its
// capital. A leading digit, a space, a non-ASCII letter and the empty name also call for quotes,
// and a quote inside is doubled.
TEST(QuoteIdent, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"order_2", "order_2"}, {"_x", "_x"},       {"2nd", "\"2nd\""},
      {"Order", "\"Order\""}, {"select_ü", "\"select_ü\""},
      {"a\"b", "\"a\"\"b\""}, {"", "\"\""},       {"a b", "\"a b\""},
      // Key words the grammar refuses as bare names are quoted (reserved,
      // then type/function-name ones); the others stay bare.
      {"select", "\"select\""}, {"order", "\"order\""}, {"user", "\"user\""},
      {"join", "\"join\""},     {"authorization", "\"authorization\""},
      {"int", "int"},             {"name", "name"},        {"schema", "schema"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteIdent(c.in), c.out) << c.in;
}

TEST(UnquoteIdent, Table) {
  EXPECT_EQ(UnquoteIdent("\"Sales\""), "Sales");
  EXPECT_EQ(UnquoteIdent("\"a\"\"b\""), "a\"b");
  EXPECT_EQ(UnquoteIdent("public"), "public");
  // A single quote mark has no partner to strip, so it comes back unchanged, whereas a pair with
  // nothing inside gives the empty name.
  EXPECT_EQ(UnquoteIdent("\""), "\"");
  EXPECT_EQ(UnquoteIdent("\"\""), "");
  EXPECT_EQ(UnquoteIdent(QuoteIdent("we\"ird name")), "we\"ird name");
}

TEST(SafeRelPath, Table) {
  EXPECT_TRUE(SafeRelPath("public/tables/orders.sql"));
  EXPECT_TRUE(SafeRelPath("extensions/pg_trgm.sql"));
  // A part is refused when it is exactly "." or "..", not when it merely begins with dots;
  // SanitizeName can return such names.
  EXPECT_TRUE(SafeRelPath("..x/a.sql"));
  for (const char* bad : {"", "/etc/passwd", "../x.sql", "a/../../x", "a//b", "a/./b", "a/", "a\\b", "..", "."})
    EXPECT_FALSE(SafeRelPath(bad)) << bad;
  // The length is passed because the literal alone would end at the NUL and test just "a", a valid
  // path.
  EXPECT_FALSE(SafeRelPath(std::string("a\0b", 3)));
}

}  // namespace
}  // namespace quelt::schemasnap
