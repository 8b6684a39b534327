// Rows to files, and the swap of a finished tree into place.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "schemasnap/names.h"
#include "schemasnap/tree.h"
#include "support/support.h"

namespace quelt::schemasnap {
namespace {

namespace fs = std::filesystem;
using quelt::testing::ReadText;
using quelt::testing::TempDir;
using quelt::testing::WriteText;

// A row with a table gets its own schema as the table's schema; without one both stay unset.
Row MakeRow(std::string type, std::optional<std::string> schema, std::string name, std::string def,
        std::optional<std::string> table = std::nullopt) {
  Row r;
  r.Type = std::move(type);
  r.Schema = std::move(schema);
  r.Name = std::move(name);
  r.Definition = std::move(def);
  r.TableName = table;
  r.TableSchema = table ? r.Schema : std::nullopt;
  return r;
}

// The paths come in the order of the objects, which MapRows keeps equal to that of the stored
// rows.
std::vector<std::string> Paths(const Mapped& m) {
  std::vector<std::string> p;
  for (const auto& o : m.objects) p.push_back(o.Path);
  return p;
}

TEST(MapRows, LayoutNamesAndOrder) {
  // Three of the eleven rows give no file: the column, the operator and the table without a
  // schema. An extension needs no schema. The eight others are followed by one schema object for
  // each schema, in order of first appearance, which again makes eleven.
  std::vector<Row> rows{
      MakeRow("table", "public", "Orders", "CREATE TABLE public.\"Orders\" ();\n\r\n"),
      MakeRow("table", "public", "orders", "CREATE TABLE public.orders ();"),
      MakeRow("column", "public", "orders.id", "id integer", "orders"),
      MakeRow("trigger", "public", "audit", "CREATE TRIGGER audit ...;", "orders"),
      MakeRow("check constraint", "public", "Odd Name", "ALTER TABLE ...;", "orders"),
      MakeRow("unique btree index", "public", "orders_pkey", "CREATE UNIQUE INDEX ...;", "orders"),
      MakeRow("function", "\"Sales\"", "\"f\"(integer)", "CREATE FUNCTION ...;"),
      MakeRow("table", "sales", "con", "CREATE TABLE sales.con ();"),
      MakeRow("operator", "public", "+", "x"),
      MakeRow("table", std::nullopt, "orphan", "x"),
      MakeRow("extension", std::nullopt, "pg_trgm", "CREATE EXTENSION pg_trgm;"),
  };
  Mapped m = MapRows(rows);
  // Triggers and constraints carry their table's name in front, since PostgreSQL lets two tables
  // have one of the same name; an index name is unique in its schema and stands alone. The schemas
  // Sales and sales differ in case alone, so the second gets a hash, and its schema.sql goes to
  // the same hashed folder.
  std::vector<std::string> want{
      "public/tables/Orders.sql",
      "public/tables/orders-" + ShortHash("orders") + ".sql",
      "public/triggers/orders.audit.sql",
      "public/constraints/orders.Odd Name.sql",
      "public/indexes/orders_pkey.sql",
      "Sales/functions/\"f\"(integer).sql",
      "sales-" + ShortHash("sales") + "/tables/con_.sql",
      "extensions/pg_trgm.sql",
      "public/schema.sql",
      "Sales/schema.sql",
      "sales-" + ShortHash("sales") + "/schema.sql",
  };
  // The path is built from a cleaned name: the function's quotes become "_".
  want[5] = "Sales/functions/_f_(integer).sql";
  EXPECT_EQ(Paths(m), want);
  // The line ends after the definition are stripped, so a file does not change with the way its
  // text was terminated.
  EXPECT_EQ(m.files.at("public/tables/Orders.sql"), "CREATE TABLE public.\"Orders\" ();");
  EXPECT_EQ(m.files.at("public/schema.sql"), "CREATE SCHEMA public;");
  EXPECT_EQ(m.files.at("Sales/schema.sql"), "CREATE SCHEMA \"Sales\";");
  EXPECT_EQ(m.files.size(), m.objects.size());

  // The schema loses its quotes, but the function's name keeps them: just the path is cleaned.
  const Object& fn = m.objects[5];
  EXPECT_EQ(fn.Schema, "Sales");  // unquoted
  EXPECT_EQ(fn.Name, "\"f\"(integer)");
  const Object& trg = m.objects[2];
  EXPECT_EQ(trg.Table, "orders");
  EXPECT_EQ(trg.Name, "audit");
  const Object& ext = m.objects[7];
  EXPECT_EQ(ext.Schema, "");
  EXPECT_EQ(ext.Table, "");
  const Object& sch = m.objects[8];
  EXPECT_EQ(sch.Type, "schema");
  EXPECT_EQ(sch.Name, "public");
}

TEST(MapRows, HostileSchemaNamesStayInsideTheTree) {
  // Besides the names made of dots and slashes, one schema is called like the extensions folder
  // and one extension is called schema. Without a folder of their own, the extension's file and
  // that schema's schema.sql would be the same path.
  std::vector<Row> rows{
      MakeRow("table", "..", "evil", "x"),
      MakeRow("table", ".", "dot", "x"),
      MakeRow("table", "../../etc", "passwd", "x"),
      MakeRow("table", "extensions", "t", "x"),
      MakeRow("extension", std::nullopt, "schema", "CREATE EXTENSION schema;"),
      MakeRow("table", "public", std::string(300, 'n'), "x"),
      MakeRow("table", "public", "..", "x"),
  };
  Mapped m = MapRows(rows);
  for (const auto& [path, content] : m.files) {
    EXPECT_TRUE(SafeRelPath(path)) << path;
    // 255 bytes is the usual limit of a file system for one part of a path. The longest here is
    // 120 + 5 + 4 = 129 bytes, with the hash and the extension.
    for (auto part : fs::path(path)) EXPECT_LE(part.string().size(), 255u) << path;
  }
  EXPECT_EQ(m.objects[0].Path, "__/tables/evil.sql");
  EXPECT_EQ(m.objects[1].Path, "_/tables/dot.sql");
  EXPECT_EQ(m.objects[2].Path, ".._.._etc/tables/passwd.sql");
  // A schema named extensions does not share the extension files' folder.
  EXPECT_EQ(m.objects[3].Path, "extensions.2/tables/t.sql");
  EXPECT_EQ(m.objects[4].Path, "extensions/schema.sql");
  EXPECT_EQ(m.objects[5].Path, "public/tables/" + std::string(120, 'n') + "-" + ShortHash(std::string(300, 'n')) + ".sql");
  EXPECT_EQ(m.objects[6].Path, "public/tables/__.sql");
  EXPECT_EQ(m.files.size(), m.objects.size());  // no two objects share a file
}

TEST(AttachOIDs, KeysByDirectorySchemaTableAndName) {
  std::vector<Row> rows{
      MakeRow("table", "public", "t", "x"),
      MakeRow("rule", "public", "r", "x", "t"),
      MakeRow("rule", "public", "r", "x", "u"),
      MakeRow("check constraint", "public", "c", "x", "t"),
      MakeRow("function", "public", "f(integer)", "x"),
      MakeRow("extension", std::nullopt, "pg_trgm", "x"),
  };
  Mapped m = MapRows(rows);
  // The key names the type's directory, not the type, so the check constraint is found under
  // "constraints". Objects without a table use an empty string, as the extension does for its
  // schema.
  OIDMap oids{
      {OidKey("tables", "public", "t", ""), 10},
      {OidKey("rules", "public", "r", "t"), 11},
      {OidKey("rules", "public", "r", "u"), 12},
      {OidKey("constraints", "public", "c", "t"), 13},
      {OidKey("functions", "public", "f(integer)", ""), 14},
      {OidKey("extensions", "", "pg_trgm", ""), 15},
  };
  AttachOIDs(m.objects, oids);
  std::vector<uint32_t> got;
  for (const auto& o : m.objects) got.push_back(o.OID);
  // Two rules of one name on different tables keep their own oids; the
  // schema object has none.
  EXPECT_EQ(got, (std::vector<uint32_t>{10, 11, 12, 13, 14, 15, 0}));
}

// Two paths with the same inode on one file system are the same file, which is how the tests
// recognise a hard link. The struct starts zeroed, so a path that cannot be read gives 0.
ino_t Inode(const std::string& p) {
  struct stat sb {};
  ::stat(p.c_str(), &sb);
  return sb.st_ino;
}

// The mask takes in the setuid, setgid and sticky bits, so a stray one would fail the comparison
// as well.
int Mode(const std::string& p) {
  struct stat sb {};
  ::stat(p.c_str(), &sb);
  return sb.st_mode & 07777;
}

// Directory iteration has no fixed order, hence the sort. Just the top level is listed, which is
// enough to see leftover staging or old directories.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WriteTree, LinksUnchangedFilesAndSwaps) {
  TempDir tmp;
  std::string root = tmp / "schema";
  std::map<std::string, std::string> files{{"public/tables/a.sql", "A"}, {"public/tables/b.sql", "B"},
                                           {"public/schema.sql", "S"}};
  ASSERT_TRUE(WriteTree(root, "k", files));
  std::string cur = root + "/k/current";
  EXPECT_EQ(ReadText(cur + "/public/tables/a.sql"), "A");
  EXPECT_EQ(Mode(cur + "/public/tables/a.sql"), 0600);
  EXPECT_EQ(Mode(cur + "/public/tables"), 0700);
  EXPECT_EQ(Mode(root), 0700);
  EXPECT_EQ(Mode(root + "/k"), 0700);
  // The inodes have to be noted before the second write: the path in cur stays the same but leads
  // to the new tree after the swap.
  ino_t a = Inode(cur + "/public/tables/a.sql"), b = Inode(cur + "/public/tables/b.sql");

  files["public/tables/b.sql"] = "B2";
  files.erase("public/schema.sql");
  ASSERT_TRUE(WriteTree(root, "k", files));
  EXPECT_EQ(Inode(cur + "/public/tables/a.sql"), a);  // same inode: hard link
  // Changed content needs a file of its own. Writing through a hard link would alter the previous
  // tree as well.
  EXPECT_NE(Inode(cur + "/public/tables/b.sql"), b);
  EXPECT_EQ(ReadText(cur + "/public/tables/b.sql"), "B2");
  // A path missing from the new map must not be carried over from the old tree.
  EXPECT_FALSE(fs::exists(cur + "/public/schema.sql"));
  EXPECT_EQ(Entries(root + "/k"), std::vector<std::string>{"current"});  // no staging or old left
}

TEST(WriteTree, FailedFinalRenameKeepsTheCurrentTree) {
  TempDir tmp;
  std::string root = tmp / "schema";
  ASSERT_TRUE(WriteTree(root, "k", {{"x.sql", "old"}}));
  int calls = 0;
  // The first rename goes through and moves the current tree aside; the second, which puts the new
  // tree in its place, fails. Later calls work again, so the writer can move the old tree back.
  RenameFn failSecond = [&](const char* from, const char* to) {
    if (++calls == 2) {
      errno = EXDEV;
      return -1;
    }
    return ::rename(from, to);
  };
  auto st = WriteTree(root, "k", {{"x.sql", "new"}}, failSecond);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("rename"), std::string::npos);
  EXPECT_EQ(ReadText(root + "/k/current/x.sql"), "old");
  // One entry shows that the tree moved aside went back under its name and that the staging
  // directory was removed.
  EXPECT_EQ(Entries(root + "/k"), std::vector<std::string>{"current"});

  // Here nothing has been moved when the error comes, so the old tree is still in place and just
  // staging has to go.
  RenameFn failFirst = [](const char*, const char*) {
    errno = EACCES;
    return -1;
  };
  EXPECT_FALSE(WriteTree(root, "k", {{"x.sql", "new"}}, failFirst));
  EXPECT_EQ(ReadText(root + "/k/current/x.sql"), "old");
  EXPECT_EQ(Entries(root + "/k"), std::vector<std::string>{"current"});
}

TEST(WriteFilesSynced, AFailedStepLeavesEachFileOldOrNewAndNoTemporaries) {
  TempDir tmp;
  const std::string a = tmp / "a.sql", b = tmp / "sub/b.sql", meta = tmp / "_meta.json";
  fs::create_directories(tmp / "sub");
  auto reset = [&] {
    for (const auto& p : {a, b, meta}) std::ofstream(p) << "old";
  };
  struct Case {
    const char* what;
    // The number of the call that fails, counted from 1. As the counter never equals 0, that value
    // lets all renames through.
    int failRename;  // 0: none
    std::vector<std::string> want;  // a, b, meta afterwards
  };
  // Files are renamed in the order of the list, and a failure stops the rest without undoing those
  // already done. With the metadata last, new metadata implies that the files before it are new
  // too.
  const Case cases[] = {
      {"all renamed", 0, {"new a", "new b", "new meta"}},
      {"first rename fails", 1, {"old", "old", "old"}},
      {"second rename fails", 2, {"new a", "old", "old"}},
      {"the metadata's rename fails", 3, {"new a", "new b", "old"}},
  };
  for (const auto& c : cases) {
    // The files are rewritten for each case, as the one before may have left new content.
    reset();
    int calls = 0;
    RenameFn rename = [&](const char* from, const char* to) {
      if (++calls == c.failRename) {
        errno = EIO;
        return -1;
      }
      return ::rename(from, to);
    };
    auto st = WriteFilesSynced({{a, "new a"}, {b, "new b"}, {meta, "new meta"}}, rename);
    EXPECT_EQ(bool(st), c.failRename == 0) << c.what;
    EXPECT_EQ((std::vector<std::string>{ReadText(a), ReadText(b), ReadText(meta)}), c.want) << c.what;
    EXPECT_EQ(Entries(tmp.path()), (std::vector<std::string>{"_meta.json", "a.sql", "sub"})) << c.what;
    // b.sql lies in a directory of its own, so that one is searched for temporaries as well.
    EXPECT_EQ(Entries(tmp / "sub"), std::vector<std::string>{"b.sql"}) << c.what;
    if (c.failRename == 0) {
      // The files from reset have the default mode, so 0600 shows that the replacement was created
      // with its own permissions.
      EXPECT_EQ(fs::status(a).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
  }
  // A file that cannot be created (its directory is missing) writes none.
  reset();
  // The first file could be written, yet it must stay old: all the contents have to be prepared
  // before the first rename.
  EXPECT_FALSE(WriteFilesSynced({{a, "new a"}, {tmp / "missing/c.sql", "c"}}));
  EXPECT_EQ(ReadText(a), "old");
  EXPECT_EQ(Entries(tmp.path()), (std::vector<std::string>{"_meta.json", "a.sql", "sub"}));
}

TEST(WriteTree, WriteFailureRemovesStaging) {
  TempDir tmp;
  std::string root = tmp / "schema";
  ASSERT_TRUE(WriteTree(root, "k", {{"x.sql", "old"}}));
  // A file where a directory must go makes the directory creation fail.
  auto st = WriteTree(root, "k", {{"a", "file"}, {"a/b.sql", "under a file"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(Entries(root + "/k"), std::vector<std::string>{"current"});
  EXPECT_EQ(ReadText(root + "/k/current/x.sql"), "old");
  // A path that leaves the tree is refused outright.
  EXPECT_FALSE(WriteTree(root, "k", {{"../escape.sql", "x"}}));
  // This is where the path would lead from a directory beside current, one level up from the
  // tree's top.
  EXPECT_FALSE(fs::exists(root + "/k/escape.sql"));
  EXPECT_EQ(Entries(root + "/k"), std::vector<std::string>{"current"});
}

// A mapper that hands its files to a tree writer as the rows come gives the
// same tree, objects and dependency lists as one that keeps them, and an
// unchanged file is still a hard link to the previous tree's.
TEST(TreeWriter, StreamedRowsGiveTheSameTree) {
  TempDir tmp;
  std::string root = tmp / "schema";
  // The view comes before the tables it names, so its dependencies can be resolved just when all
  // rows are known. It names public.t twice and also a table with quoted names.
  std::vector<Row> rows{
      MakeRow("view", "public", "v", "CREATE VIEW public.v AS\n SELECT 1 FROM public.t, \"Sales\".\"T\", public.t;\n"),
      MakeRow("table", "public", "t", "CREATE TABLE public.t ();"),
      MakeRow("check constraint", "public", "c", "ALTER TABLE ONLY public.t ADD CONSTRAINT c CHECK (true);", "t"),
      MakeRow("table", "\"Sales\"", "T", "CREATE TABLE \"Sales\".\"T\" (x int);"),
      MakeRow("extension", std::nullopt, "pg_trgm", "CREATE EXTENSION pg_trgm;"),
  };
  // The comment's text names an existing object inside a string literal; both ways of building the
  // tree have to treat it alike.
  SchemaComments comments{{"public", "COMMENT ON SCHEMA public IS 'see public.v';"}};
  Mapped kept = MapRows(rows, comments);
  ComputeDeps(kept.files, kept.objects);
  ASSERT_TRUE(WriteTree(root, "k", kept.files));
  const std::string cur = root + "/k/current";
  ino_t table = Inode(cur + "/public/tables/t.sql");

  // Just the view changes, so the table's file must be linked from the first tree.
  rows[0].Definition = "CREATE VIEW public.v AS SELECT 2 FROM public.t;";
  Mapped again = MapRows(rows, comments);
  ComputeDeps(again.files, again.objects);
  // The order counts: Begin comes before the mapper adds rows, and Finish, which adds the schema
  // files, comes before Commit. The mapper keeps a pointer to the writer, so the writer is
  // declared first and outlives it.
  TreeWriter w(root, "k");
  ASSERT_TRUE(w.Begin());
  RowMapper mapper(&w);
  for (const auto& r : rows) mapper.Add(r);
  Mapped streamed = mapper.Finish(comments);
  EXPECT_TRUE(streamed.files.empty());  // no content kept
  // The names stand in the same order as the objects, one for each, and replace the contents that
  // were not kept.
  ASSERT_EQ(streamed.names.size(), streamed.objects.size());
  ASSERT_TRUE(w.Commit());
  // The pointers are borrowed from streamed.names, which must stay alive until ResolveDeps has
  // run.
  std::vector<const QualifiedNames*> names;
  for (const auto& n : streamed.names) names.push_back(n.get());
  ResolveDeps(streamed.objects, names);
  EXPECT_EQ(streamed.objects, again.objects);
  // The new view no longer names "Sales"."T", so just the one table is left.
  EXPECT_EQ(streamed.objects[0].Deps, std::vector<std::string>{"public/tables/t.sql"});
  for (const auto& [path, content] : again.files) EXPECT_EQ(ReadText(cur + "/" + path), content) << path;
  EXPECT_EQ(Inode(cur + "/public/tables/t.sql"), table);
  EXPECT_EQ(Entries(root + "/k"), std::vector<std::string>{"current"});
}

// A tree writer that is dropped before its commit leaves the current tree
// as it was and no staging directory.
TEST(TreeWriter, UncommittedTreeIsRemoved) {
  TempDir tmp;
  std::string root = tmp / "schema";
  ASSERT_TRUE(WriteTree(root, "k", {{"x.sql", "old"}}));
  {
    TreeWriter w(root, "k");
    ASSERT_TRUE(w.Begin());
    // The 3000 files are spread over seven directories, d0 to d6. No Commit follows, so the
    // destructor at the end of this block has to clear them all away.
    for (int i = 0; i < 3000; ++i) w.Add("d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".sql", "x");
  }
  EXPECT_EQ(Entries(root + "/k"), std::vector<std::string>{"current"});
  EXPECT_EQ(ReadText(root + "/k/current/x.sql"), "old");
}

// An empty map still gives a current directory, so an empty snapshot differs from one that was
// never written.
TEST(WriteTree, EmptyTree) {
  TempDir tmp;
  ASSERT_TRUE(WriteTree(tmp / "schema", "k", {}));
  EXPECT_TRUE(fs::is_directory(tmp / "schema/k/current"));
  EXPECT_TRUE(Entries(tmp / "schema/k/current").empty());
}

}  // namespace
}  // namespace quelt::schemasnap
