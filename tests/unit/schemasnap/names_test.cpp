// File names of snapshot objects.
#include <gtest/gtest.h>

#include "schemasnap/names.h"

namespace quelt::schemasnap {
namespace {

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
    auto [dir, stored] = typeDir(c.type);
    EXPECT_EQ(dir, c.dir) << c.type;
    EXPECT_EQ(stored, c.stored) << c.type;
  }
}

TEST(SanitizeName, Table) {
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
  for (const auto& c : cases) EXPECT_EQ(sanitizeName(c.in), c.out) << c.in;
}

TEST(SanitizeName, LongNamesAreCutWithHash) {
  std::string name(200, 'a');
  std::string got = sanitizeName(name);
  EXPECT_EQ(got, std::string(120, 'a') + "-" + shortHash(name));
  EXPECT_EQ(got.size(), 125u);
  EXPECT_EQ(sanitizeName(std::string(160, 'b')), std::string(160, 'b'));  // 160 bytes is kept

  // A cut inside a two-byte character backs off to its start, so the name
  // stays valid UTF-8 and within 125 bytes.
  std::string wide = "x";
  for (int i = 0; i < 100; ++i) wide += "\xC3\xBC";  // ü
  std::string cut = sanitizeName(wide);
  EXPECT_EQ(cut, "x" + [] { std::string s; for (int i = 0; i < 59; ++i) s += "\xC3\xBC"; return s; }() +
                     "-" + shortHash(wide));
  EXPECT_LE(cut.size(), 125u);

  // The hash is of the uncleaned name: two long names that clean alike differ.
  EXPECT_NE(sanitizeName(std::string(170, 'q') + "/"), sanitizeName(std::string(170, 'q') + ":"));
}

TEST(ShortHash, FirstTwoBytesOfSHA256) {
  EXPECT_EQ(shortHash(""), "e3b0");
  EXPECT_EQ(shortHash("abc"), "ba78");
}

TEST(Allocator, CaseAndCollisions) {
  allocator a;
  EXPECT_EQ(a.allocate("public/tables", "Orders", "Orders"), "Orders");
  EXPECT_EQ(a.allocate("public/tables", "orders", "orders"), "orders-" + shortHash("orders"));
  EXPECT_EQ(a.allocate("public/tables", "a_b", "a/b"), "a_b");
  EXPECT_EQ(a.allocate("public/tables", "a_b", "a:b"), "a_b.2");
  EXPECT_EQ(a.allocate("public/tables", "a_b", "a*b"), "a_b.3");
  // Another directory has names of its own.
  EXPECT_EQ(a.allocate("sales/tables", "orders", "orders"), "orders");
  // Unicode case folding counts too.
  EXPECT_EQ(a.allocate("", "Straße", "Straße"), "Straße");
  EXPECT_EQ(a.allocate("", "STRAßE", "STRAßE"), "STRAßE-" + shortHash("STRAßE"));
  EXPECT_EQ(a.allocate("", "ÄBC", "ÄBC"), "ÄBC");
  EXPECT_EQ(a.allocate("", "äbc", "äbc"), "äbc-" + shortHash("äbc"));
}

TEST(Allocator, TakenHashFallsBackToNumbers) {
  allocator a;
  std::string h = "x-" + shortHash("X");
  EXPECT_EQ(a.allocate("d", "x", "x"), "x");
  EXPECT_EQ(a.allocate("d", h, h), h);
  EXPECT_EQ(a.allocate("d", "X", "X"), "X.2");
}

TEST(QuoteIdent, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"order_2", "order_2"}, {"_x", "_x"},       {"2nd", "\"2nd\""},
      {"Order", "\"Order\""}, {"select", "select"}, {"select_ü", "\"select_ü\""},
      {"a\"b", "\"a\"\"b\""}, {"", "\"\""},       {"a b", "\"a b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteIdent(c.in), c.out) << c.in;
}

TEST(UnquoteIdent, Table) {
  EXPECT_EQ(unquoteIdent("\"Sales\""), "Sales");
  EXPECT_EQ(unquoteIdent("\"a\"\"b\""), "a\"b");
  EXPECT_EQ(unquoteIdent("public"), "public");
  EXPECT_EQ(unquoteIdent("\""), "\"");
  EXPECT_EQ(unquoteIdent("\"\""), "");
  EXPECT_EQ(unquoteIdent(quoteIdent("we\"ird name")), "we\"ird name");
}

TEST(SafeRelPath, Table) {
  EXPECT_TRUE(safeRelPath("public/tables/orders.sql"));
  EXPECT_TRUE(safeRelPath("extensions/pg_trgm.sql"));
  EXPECT_TRUE(safeRelPath("..x/a.sql"));
  for (const char* bad : {"", "/etc/passwd", "../x.sql", "a/../../x", "a//b", "a/./b", "a/", "a\\b", "..", "."})
    EXPECT_FALSE(safeRelPath(bad)) << bad;
  EXPECT_FALSE(safeRelPath(std::string("a\0b", 3)));
}

}  // namespace
}  // namespace quelt::schemasnap
