// Export, import and the client tools over HTTP: a small schema exported in
// both formats and imported back into fresh databases, the choice between
// the client tools and the native code, and the error answers; and saving
// a download.
#include <gtest/gtest.h>

#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "db/dump/tools.h"
#include "fixture.h"

namespace quelt::testing {
namespace {

namespace json = boost::json;

// Runs sql on a database of the test cluster; gives the first value of the
// last result, or "ERROR: ..." on failure.
std::string PgRun(const std::string& db, const std::string& sql) {
  auto c = TestPg();
  std::string info = fmt::format("host={} port={} user={} dbname={}", c.Host, c.Port, c.User, db);
  PGconn* pc = PQconnectdb(info.c_str());
  std::string out;
  if (PQstatus(pc) != CONNECTION_OK) {
    out = std::string("ERROR: ") + PQerrorMessage(pc);
  } else {
    // PQexec sends the whole string at once. Several statements separated by semicolons share one
    // implicit transaction, and the result handed back is that of the last one, or of the first
    // that fails.
    PGresult* r = PQexec(pc, sql.c_str());
    if (PQresultStatus(r) == PGRES_TUPLES_OK) {
      // No rows and an SQL null both leave out empty, just like a command that succeeded. That is
      // why callers compare with "" to check that setup statements worked.
      if (PQntuples(r) > 0) out = PQgetvalue(r, 0, 0);
    } else if (PQresultStatus(r) != PGRES_COMMAND_OK) {
      out = std::string("ERROR: ") + PQerrorMessage(pc);
    }
    PQclear(r);
  }
  // libpq hands back a connection object even when connecting failed, so it is released on both
  // branches.
  PQfinish(pc);
  return out;
}

// Databases of the test's own, dropped at the end.
class Databases {
 public:
  std::string Create() {
    // The random suffix keeps runs that share the cluster apart and makes leftovers recognisable
    // by their prefix.
    std::string name = "srvexp_" + base::RandomHex(6);
    // PostgreSQL refuses create database inside a transaction block, so the statement is sent
    // alone, over a connection to the configured database.
    EXPECT_EQ(PgRun(TestPg().Database, "create database " + name), "");
    // EXPECT does not stop the test, so the name is recorded even after a failed creation. The "if
    // exists" in the destructor covers that case.
    names_.push_back(name);
    return name;
  }
  ~Databases() {
    // The force option ends sessions still open on the database, which would otherwise make the
    // drop fail. The result is ignored because a destructor has nobody to report to.
    for (const auto& n : names_) (void)PgRun(TestPg().Database, "drop database if exists " + n + " with (force)");
  }

 private:
  std::vector<std::string> names_;
};

// Adds saved connections and the two requests under test. Both routes address a connection by id,
// so a test calls SaveConn first and passes its result on to Export or Import.
struct ExportEnv : ServerEnv {
  ExportEnv() : ServerEnv(true) {}
  // A saved connection to one database of the test cluster; gives its id.
  std::string SaveConn(const std::string& db, const std::string& password = "") {
    config::Connection c = TestPg();
    // The id is cleared here, and the one to use is read back from what Save returns.
    c.ID.clear();
    c.Name = db;
    c.Database = db;
    c.SSLMode = "disable";
    c.Password = password;
    // The ASSERT macros of gtest need a function returning void, so a failed save is reported with
    // EXPECT and the caller goes on with an empty id.
    auto saved = store->Save(c);
    EXPECT_TRUE(saved) << (saved ? "" : saved.error().Message());
    return saved ? saved->ID : "";
  }
  // All four keys are sent on each call, so an empty format arrives as an empty string and not as
  // a missing key.
  HttpResponse Export(const std::string& id, const std::string& path, const std::string& format,
                      bool schemaOnly = false, bool dataOnly = false) {
    return Post("/api/connections/" + id + "/export",
                json::serialize(json::object{
                    {"outputPath", path}, {"format", format}, {"schemaOnly", schemaOnly}, {"dataOnly", dataOnly}}));
  }
  // Import names no format. The server has to tell a script from an archive by looking at the
  // file.
  HttpResponse Import(const std::string& id, const std::string& path) {
    return Post("/api/connections/" + id + "/import", json::serialize(json::object{{"inputPath", path}}));
  }
};

// The rows hold what a dump can easily spoil: a quote, a backslash, a null and a line break. Of
// the prices, 2.50 passes the view's filter, 9 does not, and null compares as unknown, so the view
// shows just "tea". The grant is there to be reported as left out by the plain export.
constexpr const char* kSmallSchema =
    "create schema shop;"
    "create table shop.items (id int primary key, label text not null, price numeric(8,2));"
    "insert into shop.items values (1, 'tea', 2.50), (2, 'it''s \\ odd', null), (3, E'two\\nlines', 9);"
    "create view shop.cheap as select label from shop.items where price < 5;"
    "grant select on shop.cheap to public;";

// A missing file gives -1, which cannot equal a byte count from the server, so the comparison
// fails instead of passing on zero.
int64_t FileSize(const std::string& p) {
  struct stat sb;
  return ::stat(p.c_str(), &sb) == 0 ? static_cast<int64_t>(sb.st_size) : -1;
}

TEST(ExportRoutes, RoundTripInBothFormats) {
  QUELT_REQUIRE_PG();
  // Just the custom case needs the tools, but the cases share one test body, so the whole test is
  // skipped without them.
  if (base::LookPath("pg_dump").empty() || base::LookPath("pg_restore").empty())
    GTEST_SKIP() << "pg_dump and pg_restore are needed";
  // Locals are destroyed in reverse order. With the databases declared first, the server
  // environment is gone before they are dropped.
  Databases dbs;
  ExportEnv env;
  std::string src = dbs.Create();
  ASSERT_EQ(PgRun(src, kSmallSchema), "");
  std::string srcId = env.SaveConn(src);

  // The empty format has to behave like "plain". It gets a file of its own so that the second row
  // cannot pass on the output of the first.
  struct Case {
    std::string format, file;
    bool archive;  // written by pg_dump, read back by pg_restore
  } cases[] = {{"plain", "dump.sql", false}, {"", "dump2.sql", false}, {"custom", "dump.pgdump", true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.format);
    std::string out = env.tmp / k.file;
    auto res = env.Export(srcId, out, k.format);
    ASSERT_EQ(res.status, 200) << res.body;
    auto ans = J(res.body).as_object();
    EXPECT_EQ(ans.at("path").as_string(), out);
    EXPECT_EQ(ans.at("bytes").as_int64(), FileSize(out));
    std::string text = ReadText(out);
    // rfind with start position 0 can match at the very beginning only, so this is a prefix test.
    // Archives in pg_dump's custom format begin with PGDMP.
    EXPECT_EQ(text.rfind("PGDMP", 0) == 0, k.archive);
    // The native export names what it left out; the archive is complete.
    if (k.archive)
      EXPECT_FALSE(ans.contains("leftOut")) << res.body;
    else
      EXPECT_EQ(ans.at("leftOut"), J(R"([{"kind":"grants on view","name":"shop.cheap"}])")) << res.body;

    // Each round needs an empty target, because the dump creates the schema shop and would collide
    // with one already there.
    std::string dst = dbs.Create();
    std::string dstId = env.SaveConn(dst);
    res = env.Import(dstId, out);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(J(res.body), J(R"({"ok":true})"));
    // The rows are folded into one string because PgRun returns a single value. The price 9 comes
    // back as 9.00 from its numeric(8,2) column, and the null price is shown as a dash.
    EXPECT_EQ(PgRun(dst, "select string_agg(id || ':' || label || ':' || coalesce(price::text, '-'), '|' order by id) "
                         "from shop.items"),
              "1:tea:2.50|2:it's \\ odd:-|3:two\nlines:9.00");
    // Selecting from the view proves that it was restored with its filter, not just that its name
    // exists.
    EXPECT_EQ(PgRun(dst, "select string_agg(label, ',') from shop.cheap"), "tea");
  }

  // Schema only: the table comes back empty.
  std::string out = env.tmp / "schema.sql";
  auto res = env.Export(srcId, out, "plain", true, false);
  ASSERT_EQ(res.status, 200) << res.body;
  std::string dst = dbs.Create();
  ASSERT_EQ(env.Import(env.SaveConn(dst), out).status, 200);
  // "0" also proves that the table exists, since a missing one would give an "ERROR: ..." text.
  EXPECT_EQ(PgRun(dst, "select count(*) from shop.items"), "0");
}

// Both tools are replaced by scripts that contact no server, so somedb need not exist and no
// cluster is required.
TEST(ExportRoutes, ToolsGetTheConnectionButNeverThePasswordOnTheirCommandLine) {
  // Fake client tools on PATH record what they were given.
  TempDir bin;
  std::string log = bin / "log";
  // The script appends, so the export and the import end up in one log. Its second loop plays
  // pg_dump: for --file=/tmp/x it strips the prefix and writes the fake archive to /tmp/x. It gets
  // by with shell builtins, because PATH will hold nothing but the two fakes.
  const std::string script = "#!/bin/sh\n"
                             "{ echo \"$0\"; for a in \"$@\"; do echo \"arg:$a\"; done; echo \"pw:$PGPASSWORD\"; } >> " +
                             log +
                             "\n"
                             "for a in \"$@\"; do case \"$a\" in --file=*) printf 'PGDMP-fake' > \"${a#--file=}\";; "
                             "esac; done\n";
  // The execute bit is needed, as the scripts are started like real programs.
  WriteText(bin / "pg_dump", script, 0755);
  WriteText(bin / "pg_restore", script, 0755);
  const char* oldPath = std::getenv("PATH");
  // The value is copied because the pointer from getenv may become invalid once setenv changes the
  // variable.
  std::string saved = oldPath ? oldPath : "";
  ::setenv("PATH", bin.path().c_str(), 1);
  // A destructor does the restoring, so PATH also comes back when an ASSERT leaves the test early.
  struct Restore {
    std::string p;
    ~Restore() { ::setenv("PATH", p.c_str(), 1); }
  } restore{saved};

  // Created after PATH was changed, so whatever the server looks up from here on finds the fakes.
  ExportEnv env;
  std::string id = env.SaveConn("somedb", "s3cret pw");
  auto tools = J(env.Get("/api/tools").body).as_object();
  EXPECT_EQ(tools.at("pgDump").as_string(), bin / "pg_dump");
  EXPECT_EQ(tools.at("pgRestore").as_string(), bin / "pg_restore");
  // There is no psql in the folder, and a tool that is not found is reported as an empty string.
  EXPECT_EQ(tools.at("psql").as_string(), "");

  std::string out = env.tmp / "x.pgdump";
  auto res = env.Export(id, out, "custom", true, false);
  ASSERT_EQ(res.status, 200) << res.body;
  // Ten is the length of "PGDMP-fake", so the size is that of the file the tool wrote.
  EXPECT_EQ(J(res.body).at("bytes").as_int64(), 10);
  res = env.Import(id, out);
  ASSERT_EQ(res.status, 200) << res.body;

  std::string got = ReadText(log);
  // The first line of each log entry is $0, the path by which the script was started.
  EXPECT_NE(got.find(bin / "pg_dump"), std::string::npos) << got;
  EXPECT_NE(got.find("arg:--format=custom"), std::string::npos) << got;
  EXPECT_NE(got.find("arg:--schema-only"), std::string::npos) << got;
  EXPECT_NE(got.find(bin / "pg_restore"), std::string::npos) << got;
  EXPECT_NE(got.find("arg:" + out), std::string::npos) << got;
  // The password reaches each tool through its environment only.
  size_t first = got.find("pw:s3cret pw"), second = got.rfind("pw:s3cret pw");
  EXPECT_NE(first, std::string::npos);
  // find and rfind give different positions only if the line occurs at least twice, so more than
  // one tool run received the password.
  EXPECT_NE(first, second);
  // Visits each logged argument. The search is for the first word of the password, so an argument
  // holding just that part of it is caught as well.
  for (size_t pos = 0; (pos = got.find("arg:", pos)) != std::string::npos; ++pos) {
    std::string line = got.substr(pos, got.find('\n', pos) - pos);
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  }
}

TEST(ExportRoutes, ErrorAnswers) {
  QUELT_REQUIRE_PG();
  Databases dbs;
  ExportEnv env;
  std::string db = dbs.Create();
  // One known row, counted again at the end to see whether the failing import left anything
  // behind.
  ASSERT_EQ(PgRun(db, "create table keep_me (id int); insert into keep_me values (1)"), "");
  std::string id = env.SaveConn(db);

  std::string badScript = env.tmp / "bad.sql";
  // The first two statements are valid and the third calls a function that does not exist. The
  // error must name statement 3, and the row and table from the first two must be gone afterwards.
  WriteText(badScript, "insert into keep_me values (2);\ncreate table t2 (id int);\nselect nope_fn();\n");
  std::string dirPath = env.tmp / "adir";
  std::filesystem::create_directories(dirPath);
  std::string missingDir = env.tmp / "no/such/dir/out.sql";

  // The rows also fix the order of the checks. An unknown connection gives 404 even with a body
  // that is not JSON, so the lookup comes before parsing. For the custom format a missing pg_dump
  // is reported before a missing output path, hence the choice by DetectTools.
  struct Case {
    std::string route, body;
    int status;
    std::string error;  // a part of the message; empty: any
  } cases[] = {
      {"/api/connections/0123456789abcdef/export", "{not json", 404, "connection not found"},
      {"/api/connections/0123456789abcdef/import", "", 404, "connection not found"},
      {"/api/connections/" + id + "/export", "{not json", 400, ""},
      {"/api/connections/" + id + "/export", R"({"outputPath":7})", 400, "outputPath"},
      {"/api/connections/" + id + "/export", R"({"format":"plain"})", 502, "an output path is required"},
      {"/api/connections/" + id + "/export", R"({"format":"custom"})", 502,
       db::DetectTools().pgDump.empty() ? "pg_dump not found" : "an output path is required"},
      {"/api/connections/" + id + "/export", json::serialize(json::object{{"outputPath", missingDir}}), 502, ""},
      {"/api/connections/" + id + "/import", "[1]", 400, ""},
      {"/api/connections/" + id + "/import", R"({})", 400, "an input path is required"},
      {"/api/connections/" + id + "/import", json::serialize(json::object{{"inputPath", env.tmp / "gone.sql"}}), 400,
       ""},
      {"/api/connections/" + id + "/import", json::serialize(json::object{{"inputPath", dirPath}}), 400, ""},
      {"/api/connections/" + id + "/import", json::serialize(json::object{{"inputPath", badScript}}), 502,
       "statement 3"},
  };
  for (const auto& k : cases) {
    auto res = env.Post(k.route, k.body);
    EXPECT_EQ(res.status, k.status) << k.route << " " << k.body << ": " << res.body;
    std::string err(J(res.body).at("error").as_string());
    // An empty expected text is found at position 0, so those rows check just the status and that
    // an error string is present.
    EXPECT_NE(err.find(k.error), std::string::npos) << err;
  }
  // The failed script changed nothing.
  EXPECT_EQ(PgRun(db, "select count(*) from keep_me"), "1");
  // to_regclass gives null for an unknown table instead of failing, and libpq returns a true
  // boolean as "t".
  EXPECT_EQ(PgRun(db, "select to_regclass('t2') is null"), "t");
  // A failed export must not leave the output file behind.
  EXPECT_FALSE(std::filesystem::exists(missingDir));
}

TEST(ExportRoutes, ABrowserThatGoesAwayEndsTheImport) {
  QUELT_REQUIRE_PG();
  Databases dbs;
  ExportEnv env;
  std::string db = dbs.Create();
  std::string id = env.SaveConn(db);
  std::string script = env.tmp / "slow.sql";
  // The column alias puts a marker into the statement text, by which pg_stat_activity can find it.
  WriteText(script, "select pg_sleep(60) as srvexp_slow_marker;\n");
  // The probe contains the marker itself, so it has to exclude its own backend or it would count
  // one too many.
  const std::string probe =
      "select count(*) from pg_stat_activity where datname = '" + db + "' and query like '%srvexp_slow_marker%' "
      "and pid <> pg_backend_pid()";
  {
    // The connection lives in this inner block so that leaving the block closes it.
    HttpConn conn(env.port);
    ASSERT_TRUE(conn.ok());
    conn.Send(RequestText("POST", "/api/connections/" + id + "/import", "127.0.0.1:" + std::to_string(env.port), {},
                          json::serialize(json::object{{"inputPath", script}})));
    bool running = false;
    // Waits up to about five seconds for the statement to show up. Hanging up earlier would not
    // test the ending of a running import.
    for (int i = 0; i < 100 && !running; ++i) {
      running = PgRun(db, probe) == "1";
      if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(running);
  }  // the client hangs up while the statement runs
  bool gone = false;
  // The pauses add up to ten seconds, far less than the sleep of 60, so the statement vanishing in
  // that time means it was ended early.
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = PgRun(db, probe) == "0";
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone);
}

// Downloads land in XDG_DOWNLOAD_DIR (or ~/Downloads) under a name that
// stays in that folder and never replaces a file.
class DownloadRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"XDG_DOWNLOAD_DIR", "HOME"}) {
      const char* old = std::getenv(v);
      // nullopt records a variable that was not set, which differs from one set to an empty string
      // and is undone with unsetenv.
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
    }
  }
  // gtest also calls this after a failed ASSERT, so the changed variables do not leak into later
  // tests.
  void TearDown() override {
    for (const auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }
  static HttpResponse Save(ServerEnv& env, const std::string& name, const std::string& content) {
    return env.Post("/api/download", json::serialize(json::object{{"filename", name}, {"content", content}}));
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(DownloadRoute, NamesStayInTheFolderAndNeverReplaceAFile) {
  ServerEnv env(false);
  std::string dl = env.tmp / "dl";
  std::filesystem::create_directories(dl);
  ::setenv("XDG_DOWNLOAD_DIR", dl.c_str(), 1);
  // report.csv and report (2).csv are both taken, so the next free name is report (3).csv.
  WriteText(dl + "/report.csv", "old");
  WriteText(dl + "/report (2).csv", "old 2");
  WriteText(dl + "/archive.tar.gz", "old");
  WriteText(dl + "/notes", "old");
  // Following this link finds no file, yet its name counts as taken. Writing through it would
  // create outside.txt beyond the folder.
  std::filesystem::create_symlink(env.tmp / "outside.txt", dl + "/link.txt");  // dangling

  // The rows run in order and build on each other. The empty name takes quelt-export, so ".." gets
  // quelt-export (2), and the last row finds the passwd saved by the first. The number goes before
  // the last extension, as in "archive.tar (2).gz", and a backslash separates folders just like a
  // slash.
  struct Case {
    std::string requested, saved;
  } cases[] = {
      {"../../etc/passwd", "passwd"},   {"a\\b.csv", "b.csv"},           {"", "quelt-export"},
      {"..", "quelt-export (2)"},       {"dir/", "dir"},    {"report.csv", "report (3).csv"},
      {"notes", "notes (2)"},           {"archive.tar.gz", "archive.tar (2).gz"},
      {"link.txt", "link (2).txt"},     {"passwd", "passwd (2)"},
  };
  for (const auto& k : cases) {
    // The content names the request, so a file holding another row's data is noticed.
    std::string content = "content of " + k.requested;
    auto res = Save(env, k.requested, content);
    ASSERT_EQ(res.status, 200) << k.requested << ": " << res.body;
    auto ans = J(res.body).as_object();
    EXPECT_EQ(ans.at("path").as_string(), dl + "/" + k.saved) << k.requested;
    EXPECT_EQ(ans.at("bytes").as_int64(), static_cast<int64_t>(content.size()));
    EXPECT_EQ(ReadText(dl + "/" + k.saved), content);
    struct stat sb;
    ASSERT_EQ(::stat((dl + "/" + k.saved).c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0644u);
  }
  EXPECT_EQ(ReadText(dl + "/report.csv"), "old");
  // exists follows the link, so this would be true if a write had gone through it.
  EXPECT_FALSE(std::filesystem::exists(env.tmp / "outside.txt"));
  EXPECT_EQ(Save(env, "x", "").status, 200);
  EXPECT_EQ(env.Post("/api/download", "{\"filename\": 3}").status, 400);
}

TEST_F(DownloadRoute, HomeDownloadsFolderIsCreated) {
  ServerEnv env(false);
  // Just the home folder is made here; creating Downloads inside it is left to the route.
  std::string home = env.tmp / "home";
  std::filesystem::create_directories(home);
  ::unsetenv("XDG_DOWNLOAD_DIR");
  ::setenv("HOME", home.c_str(), 1);
  auto res = Save(env, "r.csv", "a,b\n");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(J(res.body).at("path").as_string(), home + "/Downloads/r.csv");
  struct stat sb;
  ASSERT_EQ(::stat((home + "/Downloads").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0755u);

  // A folder that cannot be written: a clear failure, nothing half written.
  std::string ro = env.tmp / "ro";
  std::filesystem::create_directories(ro);
  ::chmod(ro.c_str(), 0555);
  ::setenv("XDG_DOWNLOAD_DIR", ro.c_str(), 1);
  res = Save(env, "r.csv", "x");
  // Root may write despite mode 0555, so the failure is expected for other users only.
  if (::geteuid() != 0) {
    EXPECT_EQ(res.status, 500) << res.body;
    EXPECT_NE(J(res.body).at("error").as_string().find("create"), std::string::npos);
  }
  ::chmod(ro.c_str(), 0755);
}

}  // namespace
}  // namespace quelt::testing
