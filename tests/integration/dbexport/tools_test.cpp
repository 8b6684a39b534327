// The client-tool path: URI and argument building, the tool environment
// (the password only in PGPASSWORD), failures, cancel, and a real
// pg_dump/pg_restore round trip in the custom archive format.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "base/context.h"
#include "db/session/engine.h"
#include "db/dump/export.h"
#include "db/dump/import.h"
#include "db/dump/tools.h"
#include "fixture.h"

namespace quelt::db {
namespace {

using quelt::testing::ReadText;
using quelt::testing::TempDir;
using quelt::testing::WriteText;
using testing::Databases;
using testing::EnvVar;
using testing::Sql;

// Cuts text at each newline and keeps blank lines in the middle, but a final newline adds no empty
// element: "a\n\nb\n" gives "a", "" and "b", and empty text gives an empty vector. Argv() and
// Env() count on this, since the fake tools end each entry with a newline. An entry that itself
// holds a newline would come back as two.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t b = 0;
  while (b < text.size()) {
    size_t e = text.find('\n', b);
    // Text without a closing newline still yields its last line; b then moves past the end and
    // stops the loop.
    if (e == std::string::npos) e = text.size();
    out.push_back(text.substr(b, e - b));
    b = e + 1;
  }
  return out;
}

// Returns bare names, hidden files included, so a test can compare a whole directory with a list
// and notice a leftover temporary file. The iteration order of a directory is unspecified, hence
// the sort.
std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Each case starts from the same connection and the endpoint db.local:5432, changes one or both,
// and compares the whole URI as text. The expected query keys stand in alphabetical order, for
// example options before sslmode, and sslcert, sslkey, sslmode, sslrootcert.
TEST(ToolURI, Forms) {
  config::Connection c;
  c.User = "app";
  c.Database = "shop";
  // Set only so that the search at the end of the loop has something to find: the password must
  // not appear in a URI that ends up on a command line.
  c.Password = "never-shown";
  struct Case {
    const char* name;
    // Takes both objects because the URI draws on both: user, database and SSL settings come from
    // the connection, while host, port and hostaddr come from the endpoint.
    std::function<void(config::Connection&, ToolEndpoint&)> edit;
    bool read_only;
    std::string want;
  };
  std::vector<Case> cases = {
      {"plain", [](auto&, auto&) {}, false, "postgresql://app@db.local:5432/shop?sslmode=prefer"},
      {"at sign in user", [](auto& c, auto&) { c.User = "me@corp"; }, false,
       "postgresql://me%40corp@db.local:5432/shop?sslmode=prefer"},
      {"empty user keeps the at sign", [](auto& c, auto&) { c.User = ""; }, false,
       "postgresql://@db.local:5432/shop?sslmode=prefer"},
      {"database needs encoding", [](auto& c, auto&) { c.Database = "my db/x?"; }, false,
       "postgresql://app@db.local:5432/my%20db%2Fx%3F?sslmode=prefer"},
      {"ssl files in key order, blanks as %20",
       [](auto& c, auto&) {
         // libpq decodes percent sequences only, so a space must be written %20; written as + it
         // would reach libpq as a plus sign. For the same query string a real + in a file name is
         // expected as %2B.
         c.SSLMode = "verify-full";
         c.SSLRootCert = "/certs/my ca.pem";
         c.SSLCert = "/certs/c+1.pem";
         c.SSLKey = "/k";
       },
       false,
       "postgresql://app@db.local:5432/shop?sslcert=%2Fcerts%2Fc%2B1.pem&sslkey=%2Fk&sslmode=verify-full"
       "&sslrootcert=%2Fcerts%2Fmy%20ca.pem"},
      {"socket directory host", [](auto&, auto& ep) { ep.host = "/var/run/postgresql"; }, false,
       "postgresql://app@%2Fvar%2Frun%2Fpostgresql:5432/shop?sslmode=prefer"},
      {"ipv6 host", [](auto&, auto& ep) { ep.host = "::1"; }, false, "postgresql://app@[::1]:5432/shop?sslmode=prefer"},
      {"port 0 is left out", [](auto&, auto& ep) { ep.port = 0; }, false, "postgresql://app@db.local/shop?sslmode=prefer"},
      {"forwarder keeps the real host name",
       [](auto&, auto& ep) {
         ep.hostaddr = "127.0.0.1";
         ep.port = 40001;
       },
       false, "postgresql://app@db.local:40001/shop?hostaddr=127.0.0.1&sslmode=prefer"},
      {"read-only session", [](auto&, auto&) {}, true,
       "postgresql://app@db.local:5432/shop?options=-c%20default_transaction_read_only%3Don&sslmode=prefer"},
  };
  for (const auto& tc : cases) {
    // A fresh copy for each case, so an edit does not carry over into the next one.
    config::Connection cc = c;
    ToolEndpoint ep;
    ep.host = "db.local";
    ep.port = 5432;
    tc.edit(cc, ep);
    auto uri = ToolURI(ep, cc, tc.read_only);
    ASSERT_TRUE(uri) << tc.name << ": " << uri.error().Message();
    EXPECT_EQ(*uri, tc.want) << tc.name;
    EXPECT_EQ(uri->find("never-shown"), std::string::npos) << tc.name;
  }
}

// What libpq itself reads from the URI a tool is handed: the host list and
// the port list.
std::pair<std::string, std::string> HostAndPortAsLibpqReads(const std::string& uri) {
  // On failure PQconninfoParse returns null and may leave a message in err, which belongs to the
  // caller and is released with PQfreemem. The text is copied first; err can still be null when
  // memory ran out.
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(uri.c_str(), &err);
  if (!opts) {
    std::string msg = err ? err : "parse failed";
    PQfreemem(err);
    // The error travels in the host field, so the caller's comparison fails and prints libpq's
    // reason.
    return {"<error: " + msg + ">", ""};
  }
  std::string host, port;
  // The array ends at an entry with a null keyword. val is null for options the URI does not set,
  // and the strings belong to the array, so they are copied before PQconninfoFree.
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (std::string_view(o->keyword) == "host" && o->val) host = o->val;
    if (std::string_view(o->keyword) == "port" && o->val) port = o->val;
  }
  PQconninfoFree(opts);
  return {host, port};
}

// A host from a workspace file must stay one host for pg_dump/pg_restore:
// libpq reads "," as a host separator and "]" as the end of a bracketed
// address, so such hosts are refused and every other one arrives whole.
TEST(ToolURI, CraftedHostStaysOneHost) {
  config::Connection c;
  c.User = "alice";
  c.Database = "app";
  // Put between brackets as ::1 is, the first host would read [no:such],evil.example:5432,[::2],
  // which libpq takes as three hosts. The accepted cases include characters with a meaning in a
  // URI, such as @, /, ? and &, which must arrive as part of the name.
  struct Case {
    std::string host;
    bool refused;
  } cases[] = {
      {"no:such],evil.example:5432,[::2", true},
      {"db.local,evil.example", true},
      {"[::1]", true},
      {"::1]", true},
      {"fe80::1]:1,[::2", true},
      {"db.local", false},
      {"::1", false},
      {"fe80::1%eth0", false},
      {"/var/run/postgresql", false},
      {"we@ird/host?x=1&y", false},
      {"db.local:5432", false},
  };
  for (const auto& tc : cases) {
    ToolEndpoint ep;
    ep.host = tc.host;
    ep.port = 5432;
    auto uri = ToolURI(ep, c);
    if (tc.refused) {
      EXPECT_FALSE(uri) << tc.host << " gave " << (uri ? *uri : "");
      continue;
    }
    ASSERT_TRUE(uri) << tc.host << ": " << uri.error().Message();
    // The round trip through libpq's own parser is the real check. For the host "db.local:5432" it
    // shows that the colon stays inside the name and the port still comes from ep.port.
    auto [host, port] = HostAndPortAsLibpqReads(*uri);
    EXPECT_EQ(host, tc.host) << *uri;
    EXPECT_EQ(port, "5432") << *uri;
  }
}

// Pins the exact argument order, with the connection URI last for pg_dump. Schema-only and
// data-only together are passed on as they are; pg_dump itself refuses the pair, which
// ToolErrorsComeBackTrimmed relies on.
TEST(ToolArgs, Order) {
  EXPECT_EQ(ExportArgs("/o.dump", "custom", false, false, "URI"),
            (std::vector<std::string>{"--no-password", "--file=/o.dump", "--format=custom", "URI"}));
  EXPECT_EQ(ExportArgs("o.sql", "plain", true, true, "URI"),
            (std::vector<std::string>{"--no-password", "--file=o.sql", "--format=plain", "--schema-only",
                                      "--data-only", "URI"}));
  // pg_restore takes the archive as its positional argument, so the database has to go in through
  // --dbname.
  EXPECT_EQ(ImportArgs("/a/b.dump", "URI"), (std::vector<std::string>{"--no-password", "--dbname=URI", "/a/b.dump"}));
  // A file named like an option stays a file name.
  EXPECT_EQ(ImportArgs("--clean", "URI"), (std::vector<std::string>{"--no-password", "--dbname=URI", "./--clean"}));
}

// The answer has three outcomes: true, false, or an error when the file cannot be read. A file
// shorter than the five signature bytes, even an empty one, is a plain false and not an error, and
// the match is case-sensitive.
TEST(IsCustomArchive, Signature) {
  TempDir dir;
  struct Case {
    std::string content;
    bool want;
  } cases[] = {{"", false}, {"PGDM", false}, {"PGDMP", true}, {"PGDMP\x01\x0e\x00 anything", true},
               {"pgdmp..", false}, {"-- Quelt dump of database x\n", false}};
  int i = 0;
  for (const auto& tc : cases) {
    std::string p = dir / fmt::format("f{}", i++);
    WriteText(p, tc.content);
    auto r = IsCustomArchive(p);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, tc.want) << tc.content;
  }
  auto missing = IsCustomArchive(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("no such file"), std::string::npos) << missing.error().Message();
  auto directory = IsCustomArchive(dir.path());
  ASSERT_FALSE(directory);  // opening works, reading a directory fails
  EXPECT_NE(directory.error().Message().find("read"), std::string::npos) << directory.error().Message();
}

TEST(DetectTools, FindsTheInstalledTools) {
  Tools t = DetectTools();
  if (t.pgDump.empty()) GTEST_SKIP() << "pg_dump is not installed";
  // rfind with position 0 matches at the start only, so this is a prefix test that holds for
  // whatever version is installed.
  EXPECT_EQ(t.version.rfind("pg_dump (PostgreSQL) ", 0), 0u) << t.version;
  EXPECT_NE(t.version.back(), '\n');
  auto j = ToolsToJSON(t);
  EXPECT_EQ(boost::json::serialize(j).find("{\"pgDump\":"), 0u);
  EXPECT_TRUE(j.contains("pgRestore") && j.contains("psql") && j.contains("version"));
}

// PATH names an empty directory, so no lookup can succeed. The errors expected below come from the
// tool and path checks, which is why the test does not require a running server.
TEST(DetectTools, MissingToolsGiveTheirMessages) {
  TempDir empty;
  EnvVar path("PATH", empty.path().c_str());
  Tools t = DetectTools();
  EXPECT_EQ(t.pgDump, "");
  EXPECT_EQ(t.pgRestore, "");
  EXPECT_EQ(t.psql, "");
  EXPECT_EQ(t.version, "");
  Engine engine;
  config::Connection c = quelt::testing::TestPg();
  // The missing tool is reported before the missing path on export...
  auto ex = Export(engine, base::Context(), "", "custom", false, false, c);
  ASSERT_FALSE(ex);
  EXPECT_EQ(ex.error().Message(), "pg_dump not found; install the PostgreSQL client tools");
  // ...and after it on import.
  auto im = Import(engine, base::Context(), "", c);
  ASSERT_FALSE(im);
  EXPECT_EQ(im.error().Message(), "an input path is required");
  // x.dump is not created, yet the missing tool is what gets reported: the tool check comes before
  // any complaint about the file.
  auto im2 = Import(engine, base::Context(), empty / "x.dump", c);
  ASSERT_FALSE(im2);
  EXPECT_EQ(im2.error().Message(),
            "pg_restore not found; install the PostgreSQL client tools to restore custom archives");
}

// Stand-ins for pg_dump and pg_restore that record the argv and the
// environment they were started with.
class FakeTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // One script plays both tools. A --version call is answered before anything is recorded, so
    // DetectTools does not overwrite the argv and env of a real run. The --file= target is written
    // before FAKE_MODE is looked at, so failing and sleeping runs also leave a temporary file for
    // Export to remove. The exec before sleep replaces the shell, so killing the started process
    // ends the sleep as well.
    const char* script = R"(#!/bin/sh
if [ "$1" = "--version" ]; then echo "  pg_dump (PostgreSQL) 99.0 fake  "; exit 0; fi
: > "$FAKE_DIR/argv"
for a in "$@"; do printf '%s\n' "$a" >> "$FAKE_DIR/argv"; done
env > "$FAKE_DIR/env"
for a in "$@"; do case "$a" in --file=*) printf 'PGDMPfake' > "${a#--file=}";; esac; done
case "$FAKE_MODE" in
  fail) printf '  pg_dump: error: boom\n\n' >&2; exit 3;;
  silent) exit 3;;
  sleep) exec sleep 30;;
esac
exit 0
)";
    // Both names get the same script, which is why a failing import also reports "pg_dump: error:
    // boom".
    WriteText(bin_ / "pg_dump", script, 0755);
    WriteText(bin_ / "pg_restore", script, 0755);
    // The fakes come first and win over installed tools; the system directories stay because the
    // script itself needs env and sleep.
    path_ = std::make_unique<EnvVar>("PATH", (bin_.path() + ":/usr/bin:/bin").c_str());
    // The script learns where to record from its environment, so this works only while the tools
    // inherit the variables of the test process.
    dir_ = std::make_unique<EnvVar>("FAKE_DIR", rec_.path().c_str());
    conn_.ID = "fake";
    conn_.Host = "db.example";
    conn_.Port = 6543;
    conn_.User = "alice";
    conn_.Database = "shop";
    conn_.Password = "s3cret pw";
  }
  // The arguments of the latest recorded run: each run empties the file first, so read it before
  // starting the next tool.
  std::vector<std::string> Argv() { return Lines(ReadText(rec_ / "argv")); }
  std::vector<std::string> Env() { return Lines(ReadText(rec_ / "env")); }
  // Returns each matching entry and not just the first, so a variable passed twice shows up as two
  // elements. The "=" in the prefix keeps PGHOST from matching PGHOSTADDR.
  std::vector<std::string> EnvNamed(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& e : Env())
      if (e.rfind(name + "=", 0) == 0) out.push_back(e);
    return out;
  }

  // Scripts, recordings and exported files have separate directories, so that listing out_ shows
  // only what Export left behind.
  TempDir bin_, rec_, out_;
  std::unique_ptr<EnvVar> path_, dir_;
  config::Connection conn_;
  Engine engine_;
};

TEST_F(FakeTools, PasswordOnlyInTheEnvironment) {
  EnvVar inherited("PGPASSWORD", "inherited-password");
  EnvVar hostaddr("PGHOSTADDR", "10.9.9.9");
  EnvVar service("PGSERVICE", "elsewhere");
  EnvVar keep("PGAPPNAME", "kept");
  EXPECT_EQ(DetectTools().version, "pg_dump (PostgreSQL) 99.0 fake");

  std::string out = out_ / "shop.dump";
  auto st = Export(engine_, base::Context(), out, "custom", false, false, conn_);
  ASSERT_TRUE(st) << st.error().Message();
  auto argv = Argv();
  ASSERT_EQ(argv.size(), 4u);
  EXPECT_EQ(argv[0], "--no-password");
  // pg_dump is pointed at a temporary name beside the target, so an unfinished dump does not touch
  // an existing file. The end of that name varies, hence the prefix check.
  EXPECT_EQ(argv[1].rfind("--file=" + out + ".tmp-", 0), 0u) << argv[1];
  EXPECT_EQ(argv[2], "--format=custom");
  EXPECT_EQ(argv[3], "postgresql://alice@db.example:6543/shop?sslmode=prefer");
  // Equality with a one-element list shows that the inherited password was replaced, not joined by
  // a second entry.
  EXPECT_EQ(EnvNamed("PGPASSWORD"), std::vector<std::string>{"PGPASSWORD=s3cret pw"});
  EXPECT_TRUE(EnvNamed("PGHOSTADDR").empty());
  EXPECT_TRUE(EnvNamed("PGSERVICE").empty());
  EXPECT_EQ(EnvNamed("PGAPPNAME"), std::vector<std::string>{"PGAPPNAME=kept"});
  // The finished file replaced the target; no temporary file is left.
  EXPECT_EQ(ReadText(out), "PGDMPfake");
  EXPECT_EQ(DirEntries(out_.path()), std::vector<std::string>{"shop.dump"});

  st = Import(engine_, base::Context(), out, conn_);
  ASSERT_TRUE(st) << st.error().Message();
  argv = Argv();
  EXPECT_EQ(argv, (std::vector<std::string>{"--no-password",
                                            "--dbname=postgresql://alice@db.example:6543/shop?sslmode=prefer", out}));
  for (const auto& a : argv) EXPECT_EQ(a.find("s3cret"), std::string::npos) << a;
  EXPECT_EQ(EnvNamed("PGPASSWORD"), std::vector<std::string>{"PGPASSWORD=s3cret pw"});
}

TEST_F(FakeTools, EmptyPasswordReplacesAnInheritedOne) {
  EnvVar inherited("PGPASSWORD", "inherited-password");
  conn_.Password = "";
  auto st = Export(engine_, base::Context(), out_ / "x.dump", "custom", true, false, conn_);
  ASSERT_TRUE(st) << st.error().Message();
  // The variable is set to empty and not left alone; otherwise the tool would send a password that
  // belongs to something else.
  EXPECT_EQ(EnvNamed("PGPASSWORD"), std::vector<std::string>{"PGPASSWORD="});
  // Index 3 follows --no-password, --file and --format; the URI moves to index 4.
  EXPECT_EQ(Argv()[3], "--schema-only");
}

TEST_F(FakeTools, FailureTextsAndTheEarlierFileSurvives) {
  std::string out = out_ / "keep.dump";
  WriteText(out, "earlier backup");
  {
    EnvVar mode("FAKE_MODE", "fail");
    auto st = Export(engine_, base::Context(), out, "custom", false, false, conn_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "pg_dump: error: boom");  // trimmed at both ends
    // keep.dump holds plain text without the archive signature, and the expected error is still
    // the tool's own, so Import starts pg_restore without rejecting the file first.
    auto im = Import(engine_, base::Context(), out, conn_);
    ASSERT_FALSE(im);
    EXPECT_EQ(im.error().Message(), "pg_dump: error: boom");
  }
  {
    // Both modes exit with 3. The exit status becomes the message only here, where the tool wrote
    // nothing to its standard error.
    EnvVar mode("FAKE_MODE", "silent");
    auto st = Export(engine_, base::Context(), out, "custom", false, false, conn_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "exit status 3");
  }
  // Each failed export had already written PGDMPfake to its temporary file, so the old text and
  // the single directory entry show that the target was left alone and the temporary files were
  // removed.
  EXPECT_EQ(ReadText(out), "earlier backup");
  EXPECT_EQ(DirEntries(out_.path()), std::vector<std::string>{"keep.dump"});
}

TEST_F(FakeTools, CancelKillsTheTool) {
  EnvVar mode("FAKE_MODE", "sleep");
  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  // The binding is given a new name because plain capture of a structured binding is not allowed
  // before C++20. The 300 ms let Export start the tool, so that the cancel arrives during its
  // 30-second sleep.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c();
  });
  auto start = std::chrono::steady_clock::now();
  auto st = Export(engine_, ctx, out_ / "x.dump", "custom", false, false, conn_);
  auto took = std::chrono::steady_clock::now() - start;
  // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable terminates the program.
  t.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "signal: killed");
  // Ten seconds lies far below the 30 of the sleep, so passing means that the tool was ended and
  // not waited for.
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_TRUE(DirEntries(out_.path()).empty());
}

// The real tools against the test cluster.
class RealTools : public ::testing::Test {
 protected:
  // A skip raised in SetUp also keeps the test body from running, so the tests below can assume a
  // server and both tools.
  void SetUp() override {
    QUELT_REQUIRE_PG();
    if (DetectTools().pgDump.empty() || DetectTools().pgRestore.empty()) GTEST_SKIP() << "client tools missing";
  }
  Databases dbs_;
  Engine engine_;
  TempDir dir_;
};

TEST_F(RealTools, ToolErrorsComeBackTrimmed) {
  auto c = quelt::testing::TestPg();
  c.Database = "qexp_no_such_database";
  auto st = Export(engine_, base::Context(), dir_ / "x.dump", "custom", false, false, c);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("database \"qexp_no_such_database\" does not exist"), std::string::npos)
      << st.error().Message();
  EXPECT_NE(st.error().Message().back(), '\n');

  auto src = dbs_.Create("flags");
  // Schema-only and data-only exclude each other; the refusal comes from pg_dump and not from
  // Export.
  st = Export(engine_, base::Context(), dir_ / "y.dump", "custom", true, true, src);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("cannot be used together"), std::string::npos) << st.error().Message();
  EXPECT_TRUE(DirEntries(dir_.path()).empty());
}

TEST_F(RealTools, CustomArchiveRoundTrip) {
  auto src = dbs_.Create("tsrc");
  // The names hold double and single quotes, and the rows hold nulls, tabs, backslashes, zero
  // bytes and null array elements. For g = 3 v is null; for g = 10 b is the bytes 00 0a. The
  // expected "77" is the result of setval, the last statement.
  ASSERT_EQ(Sql(src, R"(
    create schema "Odd ""s""";
    create table "Odd ""s"""."T'1" (id int primary key, v text, b bytea, a int[]);
    insert into "Odd ""s"""."T'1" select g, case when g % 3 = 0 then null else 'v' || g || E'\t\\' end,
      decode(lpad(to_hex(g), 4, '0'), 'hex'), array[g, null] from generate_series(1, 500) g;
    create sequence s1; select setval('s1', 77);)"),
            "77");
  std::string out = dir_ / "db.dump";
  auto st = Export(engine_, base::Context(), out, "custom", false, false, src);
  ASSERT_TRUE(st) << st.error().Message();
  auto is = IsCustomArchive(out);
  ASSERT_TRUE(is && *is);

  auto dst = dbs_.Create("tdst");
  st = Import(engine_, base::Context(), out, dst);
  ASSERT_TRUE(st) << st.error().Message();
  // Folds all 500 rows into one hash. The order by is needed because a restored table does not
  // promise the same row order.
  const char* digest = R"(select md5(string_agg(t::text, '|' order by id)) from "Odd ""s"""."T'1" t)";
  EXPECT_EQ(Sql(dst, digest), Sql(src, digest));
  // The sequence position is not part of the table digest, so it is compared on its own.
  EXPECT_EQ(Sql(dst, "select last_value from s1"), "77");

  // A second restore into the same database collides; pg_restore's words
  // come back as the error.
  st = Import(engine_, base::Context(), out, dst);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("already exists"), std::string::npos) << st.error().Message();
}

TEST_F(RealTools, ReadOnlyConnectionRestoresNothing) {
  auto src = dbs_.Create("rosrc");
  ASSERT_EQ(Sql(src, "create table t (a int); insert into t values (1)"), "");
  std::string out = dir_ / "ro.dump";
  ASSERT_TRUE(Export(engine_, base::Context(), out, "custom", false, false, src));
  auto dst = dbs_.Create("rodst");
  // Set after Create, so only the import sees it. ToolURI then adds
  // default_transaction_read_only=on to the session options, and the server itself rejects the
  // restore.
  dst.ReadOnly = true;
  auto st = Import(engine_, base::Context(), out, dst);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("read-only transaction"), std::string::npos) << st.error().Message();
  // Asks the catalog instead of the table, so that a missing table gives "0" and not an error.
  EXPECT_EQ(Sql(dst, "select count(*) from pg_class where relname = 't'"), "0");
}

}  // namespace
}  // namespace quelt::db
