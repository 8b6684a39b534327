// The manager's metadata file, caches and clean-up (no database needed).
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/jsonfmt.h"
#include "schemasnap/manager.h"
#include "schemasnap/tree.h"
#include "support/support.h"

namespace quelt::schemasnap {
namespace {

namespace fs = std::filesystem;
using quelt::testing::ReadText;
using quelt::testing::TempDir;
using quelt::testing::WriteText;

// Each test gets its own copy to change. ObjectCount and CountsByType are set by hand, so a test
// that changes Objects must set them too if they are to agree.
Meta Sample() {
  Meta m;
  m.GeneratedAt = base::Time::FromUnixMilli(1700000000123);
  // 456789 ns on top of the 123 ms gives 123456789 ns, still below one second.
  // CompactJSONRoundTrip compares the whole time, so digits lost below the millisecond would show
  // there.
  m.GeneratedAt.nsec += 456789;
  m.ServerVersion = "15.4";
  m.Fingerprint = "2:0123456789abcdef0123456789abcdef";
  m.DurationMS = 42;
  Object t;
  t.Type = "table";
  t.Schema = "public";
  t.Name = "orders";
  t.Path = "public/tables/orders.sql";
  // Above 2147483647, so an oid that passed through a signed 32-bit integer would come out wrong.
  t.OID = 4000000000u;
  Object v;
  v.Type = "view";
  v.Schema = "public";
  v.Name = "totals";
  v.Path = "public/views/totals.sql";
  v.Deps = {"public/tables/orders.sql"};
  Object e;
  e.Type = "extension";
  e.Name = "pg_trgm";
  e.Path = "extensions/pg_trgm.sql";
  m.Objects = {t, v, e};
  m.ObjectCount = 3;
  // Given out of order on purpose: CompactJSONRoundTrip expects the keys sorted in the text,
  // extension first and view last.
  m.CountsByType = {{"view", 1}, {"table", 1}, {"extension", 1}};
  return m;
}

// The metadata text is made without the JSON tree; it must be the tree's
// text byte for byte, whatever the names hold.
TEST(MetaFile, TextIsTheJSONTreesText) {
  // The path is built from the raw schema and name, so their odd bytes have to be escaped in that
  // field as well. It reads the object's fields, since the parameters have been moved from by
  // then.
  auto odd = [](std::string type, std::string schema, std::string name, std::string table, uint32_t oid,
                std::vector<std::string> deps) {
    Object o;
    o.Type = std::move(type);
    o.Schema = std::move(schema);
    o.Name = std::move(name);
    o.Table = std::move(table);
    o.Path = o.Schema + "/x/" + o.Name + ".sql";
    o.OID = oid;
    o.Deps = std::move(deps);
    return o;
  };
  // The strings hold quotes, backslashes, control characters with and without a short escape,
  // U+2028 and U+2029, bytes that are not valid UTF-8, and HTML's special characters. The oids run
  // from 0 to the largest 32-bit value. No expected text is spelled out: the tree's formatter is
  // the reference.
  const std::vector<Object> objects = {
      odd("table", "public", "plain", "", 1, {}),
      odd("table", "we\"ird", "a\\b\"c", "", 0, {"public/x/plain.sql"}),
      odd("index", "s", "tab\there\nnl\rcr\b\f", "t\x01\x1f", 4294967295u, {"a", "b\"", "c\\"}),
      odd("function", "s", "f(integer, text)", "", 7, {}),
      odd("table", "\xc3\xa9t\xc3\xa9", "\xe2\x80\xa8sep\xe2\x80\xa9", "", 8, {}),
      odd("table", "s", "broken\xff\xc3", "", 9, {"\xfe"}),
      odd("extension", "", "pg_trgm", "", 0, {}),
      odd("policy", "s", "<&>", "t", 10, {"s/x/plain.sql"}),
  };
  std::vector<Meta> cases;
  // With no objects and no counts, both formatters have to agree on how an empty list and an empty
  // map are written.
  Meta none = Sample();
  none.Objects.clear();
  none.CountsByType.clear();
  none.ObjectCount = 0;
  cases.push_back(none);
  cases.push_back(Sample());
  Meta many = Sample();
  many.ServerVersion = "15.4 (\"Debian\")\n";
  many.Objects = objects;
  many.ObjectCount = static_cast<int>(objects.size());
  // The second key is not a type of any object; its quote makes the map's keys go through escaping
  // too.
  many.CountsByType = {{"table", 4}, {"we\"ird", 1}};
  cases.push_back(many);
  for (const auto& m : cases) {
    EXPECT_EQ(FormatMeta(m), base::FormatJSON(MetaToJSON(m)));
    for (const auto& o : m.Objects) {
      // Alone in the list, an object is both first and last, so the separators around it are
      // tested as well, and a mismatch is reported under its name. The counts stay those of the
      // whole list, which does no harm because both texts come from the same Meta.
      Meta one = m;
      one.Objects = {o};
      EXPECT_EQ(FormatMeta(one), base::FormatJSON(MetaToJSON(one))) << o.Name;
    }
  }
}

// A large snapshot's objects are formatted in runs at once; joined, they
// are the same text, whatever the count (runs of unequal length too).
TEST(MetaFile, TextOfManyObjectsIsTheJSONTreesText) {
  // 16383 and 16384 lie just below and on a power of two; 50001 is odd, so an even number of runs
  // cannot share it equally.
  for (size_t count : {size_t(16383), size_t(16384), size_t(50001)}) {
    Meta m = Sample();
    m.Objects.clear();
    for (size_t i = 0; i < count; ++i) {
      Object o;
      // The moduli 3, 4, 5, 7 and 11 have no common factor, so the optional fields meet in all
      // combinations within 4620 objects. Object 0 has a table, a quoted name, deps and oid 0;
      // object 1 has no table, a plain name, no deps and oid 1.
      o.Type = i % 3 ? "table" : "btree index";
      o.Schema = "s" + std::to_string(i % 7);
      o.Name = "t" + std::to_string(i) + (i % 11 ? "" : "\"q\"");
      // For i = 0 the unsigned subtraction wraps to the largest size_t. That is harmless here, as
      // the number is just part of a name.
      o.Table = i % 3 ? "" : "t" + std::to_string(i - 1);
      o.Path = o.Schema + "/tables/" + o.Name + ".sql";
      o.OID = static_cast<uint32_t>(i % 5 ? i : 0);
      if (i % 4 == 0) o.Deps = {"s0/tables/t" + std::to_string(i / 2) + ".sql"};
      m.Objects.push_back(std::move(o));
    }
    m.ObjectCount = static_cast<int>(count);
    EXPECT_EQ(FormatMeta(m), base::FormatJSON(MetaToJSON(m))) << count;
  }
}

TEST(MetaFile, CompactJSONRoundTrip) {
  TempDir tmp;
  std::string path = tmp / "_meta.json";
  Meta m = Sample();
  ASSERT_TRUE(WriteMeta(path, m));
  std::string text = ReadText(path);
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.find("\n"), std::string::npos);
  // 1700000000 seconds is 22:13:20 UTC on that day. The check stops at the T, so the time of day
  // is left to the comparison after reading back.
  EXPECT_TRUE(text.starts_with("{\"generated_at\":\"2023-11-14T"));
  EXPECT_NE(text.find("\"counts_by_type\":{\"extension\":1,\"table\":1,\"view\":1}"), std::string::npos);
  // The extension has no schema, table, oid or deps. The object closes right after its path, which
  // shows that empty strings, a zero oid and an empty list are left out, not written as empty
  // values.
  EXPECT_NE(text.find("{\"type\":\"extension\",\"name\":\"pg_trgm\",\"path\":\"extensions/pg_trgm.sql\"}"),
            std::string::npos);
  EXPECT_NE(text.find("\"oid\":4000000000"), std::string::npos);
  struct stat sb {};
  ::stat(path.c_str(), &sb);
  // The mode must be exactly 0600, so neither group nor others can read the metadata.
  EXPECT_EQ(sb.st_mode & 0777, 0600);
  // One entry in the directory means that the write left no temporary file beside the result.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);

  auto back = ReadMeta(path);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->GeneratedAt, m.GeneratedAt);
  EXPECT_EQ(back->Objects, m.Objects);
  EXPECT_EQ(back->CountsByType, m.CountsByType);
  EXPECT_EQ(back->Fingerprint, m.Fingerprint);
  EXPECT_EQ(back->DurationMS, 42);
}

// The file is written one object at a time; its text is still exactly the
// whole metadata's compact JSON, with no object, one, or several.
TEST(MetaFile, TextIsTheCompactJSONOfTheWholeMetadata) {
  TempDir tmp;
  for (size_t n : {0u, 1u, 3u}) {
    Meta m = Sample();
    // The min keeps resize from growing the list with blank objects should Sample ever hold fewer
    // than three.
    m.Objects.resize(std::min(n, m.Objects.size()));
    std::string path = tmp / ("m" + std::to_string(n) + ".json");
    ASSERT_TRUE(WriteMeta(path, m));
    EXPECT_EQ(ReadText(path), base::FormatJSON(MetaToJSON(m))) << n;
  }
}

// One object found in the metadata file's text: names that JSON escapes,
// a path that only begins another one, and the objects of one schema and
// name (schema files left out).
TEST(MetaFile, TextLookupOfOneObject) {
  TempDir tmp;
  Meta m = Sample();
  Object odd;
  odd.Type = "table";
  odd.Schema = "Sa\"l\\es";
  odd.Name = "ord\u00e9rs\n";
  odd.Table = "";
  odd.Path = "Sa_l_es/tables/ordérs_.sql";
  odd.Deps = {"public/tables/orders.sql"};
  // Its path continues that of the real orders object, and it comes first in the list below. A
  // lookup that compared just the beginning of the path would return this object instead.
  Object longer = m.Objects[0];
  longer.Path = "public/tables/orders.sql.2";
  Object index = m.Objects[0];
  index.Type = "unique btree index";
  index.Table = "orders";
  index.Path = "public/indexes/orders.sql";
  Object schema;
  schema.Type = "schema";
  // Schema and name are both "public", so a lookup by name would match this object if schema files
  // were not left out.
  schema.Schema = schema.Name = "public";
  schema.Path = "public/schema.sql";
  // The order matters: Named is expected to return paths in the order of the file. The list on the
  // right is built before the assignment, so it can still read the old elements.
  m.Objects = {longer, m.Objects[0], odd, index, m.Objects[1], m.Objects[2], schema};
  std::string path = tmp / "_meta.json";
  ASSERT_TRUE(WriteMeta(path, m));
  auto text = MetaText::Read(path);
  ASSERT_TRUE(text) << text.error().Message();
  for (const auto& o : m.Objects) {
    auto found = text->At(o.Path);
    ASSERT_TRUE(found) << o.Path;
    EXPECT_EQ(*found, o);
  }
  // The reverse of the longer path above: a mere beginning of a stored path must not match.
  EXPECT_FALSE(text->At("public/tables/orders"));
  EXPECT_FALSE(text->At("nope.sql"));
  EXPECT_EQ(text->Named("public", "orders"),
            (std::vector<std::string>{"public/tables/orders.sql.2", "public/tables/orders.sql", "public/indexes/orders.sql"}));
  // The caller passes the plain names with their quote, backslash and line feed; matching them to
  // the escaped text is the lookup's work.
  EXPECT_EQ(text->Named(odd.Schema, odd.Name), std::vector<std::string>{odd.Path});
  EXPECT_TRUE(text->Named("public", "public").empty());
  EXPECT_TRUE(text->Named("public", "order").empty());

  // Another layout of the same JSON finds nothing (the caller then reads it
  // whole); a missing file carries the not-exist sentinel.
  WriteText(tmp / "indented.json", base::FormatJSON(MetaToJSON(m), {.indent = 2}));
  auto indented = MetaText::Read(tmp / "indented.json");
  ASSERT_TRUE(indented);
  // Reading succeeded above, so an empty result here does not prove that the object is absent from
  // the metadata.
  EXPECT_FALSE(indented->At("public/tables/orders.sql"));
  auto missing = MetaText::Read(tmp / "none.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kErrNotExist));
}

TEST(MetaFile, MissingAndBroken) {
  TempDir tmp;
  auto missing = ReadMeta(tmp / "none.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kErrNotExist));
  // This is valid JSON with the wrong shape, so the error has to come from checking the type of
  // "objects" and not from the parser.
  WriteText(tmp / "bad.json", "{\"objects\": 3}");
  auto bad = ReadMeta(tmp / "bad.json");
  ASSERT_FALSE(bad);
  // A damaged file must stay distinguishable from a missing one, which Manager::Meta reports as no
  // snapshot and not as an error.
  EXPECT_FALSE(bad.error().Is(kErrNotExist));
}

// Without a directory, lookups succeed with an empty answer, while Build and RefreshObject, which
// have to write, fail with a fixed message.
TEST(Manager, DisabledWithoutGlobalDirectory) {
  Manager m("");
  EXPECT_FALSE(m.Enabled());
  EXPECT_EQ(m.Dir("abc"), "");
  EXPECT_EQ(m.CurrentDir("abc"), "");
  auto meta = m.Meta("abc");
  ASSERT_TRUE(meta);
  // There are two levels here: the result holds a value, and that value is a null pointer. Callers
  // must test both before they use the metadata.
  EXPECT_EQ(*meta, nullptr);
  auto ix = m.Index("abc");
  ASSERT_TRUE(ix);
  EXPECT_EQ(*ix, nullptr);
  db::Engine engine;
  config::Connection c;
  auto b = m.Build(base::Context(), engine, false, c);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "schema snapshots are disabled (no global directory)");
  auto r = m.RefreshObject(base::Context(), engine, "x.sql", c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "schema snapshots are disabled (no global directory)");
  // Neither call returns anything to check; they just have to come back without a directory to
  // work on.
  m.Remove("abc");
  m.SweepStale();
}

TEST(Manager, KeysThatAreNotOneDirectoryAreRefused) {
  TempDir tmp;
  Manager m(tmp.path());
  EXPECT_EQ(m.Dir("0123456789abcdef"), tmp / "schema/0123456789abcdef");
  EXPECT_EQ(m.CurrentDir("0123456789abcdef"), tmp / "schema/0123456789abcdef/current");
  // An empty key or "." would name the directory of all snapshots, ".." its parent, and the other
  // two a path of more than one part. The empty string marks the refusal.
  for (const char* bad : {"", ".", "..", "a/b", "../x"}) {
    EXPECT_EQ(m.Dir(bad), "") << bad;
    EXPECT_EQ(m.CurrentDir(bad), "") << bad;
  }
  // Remove("..") must never reach the global directory.
  WriteText(tmp / "keep.json", "{}");
  m.Remove("..");
  m.Remove("");
  EXPECT_TRUE(fs::exists(tmp / "keep.json"));
}

TEST(Manager, MetaIsCachedAndRemoveForgetsIt) {
  TempDir tmp;
  Manager m(tmp.path());
  const std::string key = "0123456789abcdef";
  // A missing file is no error, and its absence must not be cached: the same manager has to find
  // the file written next.
  auto none = m.Meta(key);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);

  ASSERT_TRUE(base::MakeDirs(m.CurrentDir(key), 0700));
  // The metadata lies beside the current directory, not in it, so it is no part of the tree of
  // object files.
  ASSERT_TRUE(WriteMeta(m.Dir(key) + "/_meta.json", Sample()));
  auto first = m.Meta(key);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->Objects.size(), 3u);
  // Deleting the file does not matter while the cache holds it.
  fs::remove(m.Dir(key) + "/_meta.json");
  auto cached = m.Meta(key);
  ASSERT_TRUE(cached);
  // The same pointer, not just equal content, shows that the second call did not parse anything
  // again.
  EXPECT_EQ(cached->get(), first->get());

  // The metadata file is gone by now, so the index has to be built from the cached metadata.
  // Dependents is Deps turned round: the view lists the table, so the table's entry lists the
  // view.
  auto ix = m.Index(key);
  ASSERT_TRUE(ix && *ix);
  EXPECT_EQ((*ix)->Dependents.at("public/tables/orders.sql"), std::vector<std::string>{"public/views/totals.sql"});

  m.Remove(key);
  EXPECT_FALSE(fs::exists(m.Dir(key)));
  // Had Remove deleted just the directory, the cached metadata would still be returned here.
  auto gone = m.Meta(key);
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, nullptr);
}

TEST(Manager, BrokenMetaIsAnErrorAndNotCached) {
  TempDir tmp;
  Manager m(tmp.path());
  const std::string key = "0123456789abcdef";
  WriteText(m.Dir(key) + "/_meta.json", "not json", 0600);
  EXPECT_FALSE(m.Meta(key));
  EXPECT_FALSE(m.Index(key));
  // The same manager has failed twice on this key; a good file must be picked up without a
  // restart.
  ASSERT_TRUE(WriteMeta(m.Dir(key) + "/_meta.json", Sample()));
  auto ok = m.Meta(key);
  ASSERT_TRUE(ok && *ok);
}

TEST(Manager, RefreshOfAPathOutsideTheSnapshotIsNotExist) {
  TempDir tmp;
  Manager m(tmp.path());
  db::Engine engine;
  config::Connection c;
  c.Host = "127.0.0.1";
  c.Port = 1;  // never contacted
  c.Database = "x";
  c.User = "x";
  // The snapshot below has to lie under the key that the manager derives from this same
  // connection, or RefreshObject would not find it.
  const std::string key = Manager::Key(c);
  // Without a snapshot.
  auto r = m.RefreshObject(base::Context(), engine, "public/tables/orders.sql", c);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrNotExist));

  ASSERT_TRUE(base::MakeDirs(m.CurrentDir(key), 0700));
  ASSERT_TRUE(WriteMeta(m.Dir(key) + "/_meta.json", Sample()));
  // This file really exists where the first two paths lead when resolved from current, so a
  // not-exist error for them comes from refusing the path and not from a missing file.
  WriteText(m.Dir(key) + "/_meta.json.secret", "secret");
  for (const char* p : {"../_meta.json.secret", "public/../../_meta.json.secret", "/etc/passwd",
                        "public/tables/other.sql", "public/tables/orders.sql"}) {
    auto rr = m.RefreshObject(base::Context(), engine, p, c);
    ASSERT_FALSE(rr) << p;
    // The last one is listed but its file is missing: still not-exist.
    EXPECT_TRUE(rr.error().Is(kErrNotExist)) << p << ": " << rr.error().Message();
  }
}

TEST(Manager, SweepStaleRemovesOnlyDeadLeftovers) {
  TempDir tmp;
  Manager m(tmp.path());
  std::string k = m.Dir("0123456789abcdef");
  // Nanoseconds since the epoch, the unit of an old directory's suffix: old-1 is thus decades old,
  // while old- with this number is fresh and must stay.
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  // A pid that is certainly not running: the child of a fork that exited.
  pid_t dead = ::fork();
  // _exit skips the exit handlers and buffered output that the child inherited from the test
  // program.
  if (dead == 0) ::_exit(0);
  // The child has to be reaped: until then it is a zombie, and its pid still counts as an existing
  // process.
  int status = 0;
  ::waitpid(dead, &status, 0);
  // Three of these must stay: current, the staging directory of this running process and the fresh
  // old one. A suffix that is not a number counts as a leftover. The sub directory in each makes
  // removal work on directories that are not empty.
  for (std::string d : std::vector<std::string>{"current", "staging-" + std::to_string(dead), "staging-junk", "old-1", "old-x",
                        "staging-" + std::to_string(::getpid()), "old-" + std::to_string(now)})
    ASSERT_TRUE(base::MakeDirs(k + "/" + d + "/sub", 0700));
  WriteText(k + "/old-2", "a file, not a build directory");
  WriteText(k + "/_meta.json", "{}");
  // A second key directory shows that the sweep visits them all. The suffix has to be read as a
  // whole: a parser that stopped at the x would see pid 1, which is running, and keep the
  // directory.
  ASSERT_TRUE(base::MakeDirs(m.Root() + "/other/staging-1x", 0700));
  WriteText(m.Root() + "/loose-file", "x");

  m.SweepStale();
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(k)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  std::vector<std::string> want{"_meta.json", "current", "old-" + std::to_string(now), "old-2",
                                "staging-" + std::to_string(::getpid())};
  // The place of the time-stamped name depends on its digits, so the wanted list is sorted as
  // well.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
  EXPECT_FALSE(fs::exists(m.Root() + "/other/staging-1x"));
  EXPECT_TRUE(fs::exists(m.Root() + "/loose-file"));
}

}  // namespace
}  // namespace quelt::schemasnap
