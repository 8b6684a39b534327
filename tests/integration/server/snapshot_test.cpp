// The schema snapshot routes over HTTP against a database of their own:
// status before and after a build and across a restart, the dependency
// lists, single-object refresh, the connection statistics a refresh
// records, and the error answers.
#include <gtest/gtest.h>

#include <libpq-fe.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "base/files.h"
#include "db/session/session.h"
#include "fixture.h"
#include "server/api/views.h"

namespace quelt::testing {
namespace {

namespace json = boost::json;

// Each call opens and closes its own connection to db, so no session state carries over from one
// call to the next. An empty return means success; otherwise it is libpq's message from the
// connect or from the statement.
std::string AdminRun(const std::string& db, const std::string& sql) {
  auto c = TestPg();
  std::string info = fmt::format("host={} port={} user={} dbname={}", c.Host, c.Port, c.User, db);
  PGconn* pc = PQconnectdb(info.c_str());
  std::string err;
  if (PQstatus(pc) != CONNECTION_OK) {
    // The text is copied into err because the buffer belongs to the connection and goes away with
    // PQfinish, which libpq wants called even after a failed connect.
    err = PQerrorMessage(pc);
  } else {
    PGresult* r = PQexec(pc, sql.c_str());
    // DDL ends in PGRES_COMMAND_OK and a select in PGRES_TUPLES_OK, so both count as success. A
    // string of several statements runs as one implicit transaction that stops at its first error,
    // so a failed setup leaves nothing half made.
    if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) err = PQerrorMessage(pc);
    PQclear(r);
  }
  PQfinish(pc);
  return err;
}

// A database of the test's own with two tables and a view over them.
class SnapDB {
 public:
  // gtest's ASSERT macros cannot be used in a constructor, so a failed setup is recorded by EXPECT
  // and the test body still runs.
  SnapDB() {
    name = "srvsnap_" + base::RandomHex(6);
    // The create goes through the configured database, since the new one does not exist yet, and
    // in a call of its own, since PostgreSQL refuses create database inside a transaction.
    std::string err = AdminRun(TestPg().Database, "create database " + name);
    EXPECT_EQ(err, "");
    err = AdminRun(name,
                   "create table public.customers (id int primary key, name text);"
                   "create table public.orders (id int primary key, customer_id int references public.customers(id));"
                   "create view public.order_names as select o.id, c.name from public.orders o "
                   "join public.customers c on c.id = o.customer_id;");
    EXPECT_EQ(err, "");
  }
  // The drop connects to the configured database because a session cannot drop the one it is in.
  // The force option ends connections still open there, which would otherwise make the drop fail.
  ~SnapDB() { (void)AdminRun(TestPg().Database, "drop database if exists " + name + " with (force)"); }
  config::Connection Conn() const {
    config::Connection c = TestPg();
    // The tests address this connection over HTTP as "env", in conn=env and in connectionId, so
    // the ID must stay in step with those requests.
    c.ID = "env";
    c.Name = name + " (env)";
    c.Database = name;
    c.SSLMode = "disable";
    return c;
  }
  // This goes into SQL unquoted, so it must stay a plain lower-case identifier; the random part
  // keeps parallel or repeated runs apart.
  std::string name;
};

// The options lambda holds the constructor's parameters by reference, so it is good only while the
// base class is being constructed and must not be kept beyond that.
struct SnapEnv : ServerEnv {
  explicit SnapEnv(const config::Connection& env, const std::string& globalDir = "",
                   bool disable = false)
      : ServerEnv(true, [&](server::Options& o) {
          o.EnvConnection = env;
          // An empty globalDir leaves the directory already in the options. The disable step comes
          // after it and so wins when both are given.
          if (!globalDir.empty()) o.GlobalDir = globalDir;
          if (disable) o.GlobalDir = "";
        }) {}

  // The raw response is returned without a check on its status, since some tests expect a refusal
  // here. Status below, in contrast, records any answer but 200 as a failure.
  HttpResponse Refresh(const std::string& conn, bool force = false) {
    return Post("/api/schema/refresh", json::serialize(json::object{{"connectionId", conn}, {"force", force}}));
  }
  json::object Status(const std::string& conn = "env") {
    auto res = Get("/api/schema/status?conn=" + conn);
    EXPECT_EQ(res.status, 200) << res.body;
    return J(res.body).as_object();
  }
  HttpResponse RefreshObject(const std::string& path, const std::string& conn = "env") {
    return Post("/api/schema/refresh-object",
                json::serialize(json::object{{"connectionId", conn}, {"path", path}}));
  }
  // The statistics of the entry c is (the command line's keeps its own).
  config::ConnStats Stats(const config::Connection& c) {
    auto all = store->ConnStatsAll();
    EXPECT_TRUE(all);
    if (!all) return {};
    // Looked up by the server's own key function, so the test finds the same record the refresh
    // wrote. An entry without a record yields a default ConnStats rather than an error.
    auto it = all->find(server::EntryKey(c));
    return it == all->end() ? config::ConnStats{} : it->second;
  }
};

// The one key of an object map whose path ends with suffix.
std::string KeyEndingIn(const json::object& o, const std::string& suffix) {
  // Stays empty when nothing matches, which callers check before using the key. Should several
  // keys match, the last one wins, so callers pass "/orders.sql" with its slash to rule out names
  // that merely end the same way.
  std::string found;
  for (const auto& [k, v] : o)
    if (std::string_view(k).ends_with(suffix)) found = std::string(k);
  return found;
}

// The list must be a JSON array of strings: as_array and as_string throw on any other kind, so a
// malformed answer fails the test instead of reading as "not held".
bool Holds(const json::value& list, const std::string& s) {
  for (const auto& v : list.as_array())
    if (v.as_string() == s) return true;
  return false;
}

TEST(SchemaRoutes, BuildStatusDepsAndRestart) {
  QUELT_REQUIRE_PG();
  SnapDB db;
  // Declared outside the inner block so the directory outlives the first server. That server is
  // gone at the end of the block, and the second one can know only what was left on disk.
  TempDir shared;  // the global directory both servers use
  const std::string global = shared.path();
  {
    SnapEnv env(db.Conn(), global);
    // Nothing built yet: exactly two keys, and empty dependency maps.
    EXPECT_EQ(J(env.Get("/api/schema/status?conn=env").body), J(R"({"exists":false,"changed":false})"));
    EXPECT_EQ(J(env.Get("/api/schema/deps?conn=env").body), J(R"({"deps":{},"usedBy":{}})"));

    auto res = env.Refresh("env");
    ASSERT_EQ(res.status, 200) << res.body;
    auto built = J(res.body).as_object();
    EXPECT_EQ(built.at("exists"), true);
    EXPECT_EQ(built.at("changed"), true);
    ASSERT_TRUE(built.contains("generatedAt"));
    // A rebuild counts as its own check, so both times are the same. They part once a later
    // refresh checks without rebuilding.
    EXPECT_EQ(built.at("checkedAt"), built.at("generatedAt"));
    EXPECT_FALSE(built.contains("checkDurationMs"));  // 0 after a rebuild
    // Two tables and a view make three; the bound is a minimum because constraints are objects
    // with files of their own too.
    EXPECT_GE(built.at("objectCount").as_int64(), 3);
    std::string version(built.at("serverVersion").as_string());
    std::string dir(built.at("dir").as_string());
    EXPECT_EQ(dir, env.srv->Snapshots().CurrentDir(config::Identity(db.Conn())));
    EXPECT_TRUE(std::filesystem::is_directory(dir));

    // The refresh counts as a connect of the entry refreshed.
    auto stats = env.Stats(db.Conn());
    EXPECT_EQ(stats.ConnectCount, 1);
    // The snapshot reports the bare version, while the connection statistics keep it behind the
    // word PostgreSQL.
    EXPECT_EQ(stats.ServerVersion, "PostgreSQL " + version);

    // Status reads the disk and the check of this process.
    auto st = env.Status();
    EXPECT_EQ(st.at("exists"), true);
    // The flag tells whether the answering request rebuilt the snapshot, so a status read gives
    // false even right after a build.
    EXPECT_EQ(st.at("changed"), false);
    EXPECT_EQ(st.at("generatedAt"), built.at("generatedAt"));
    EXPECT_EQ(st.at("objectCount"), built.at("objectCount"));
    EXPECT_EQ(st.at("dir").as_string(), dir);
    EXPECT_EQ(st.at("checkedAt"), built.at("checkedAt"));

    // Unchanged database: a check, no rebuild; force rebuilds all the same.
    res = env.Refresh("env");
    ASSERT_EQ(res.status, 200) << res.body;
    auto again = J(res.body).as_object();
    EXPECT_EQ(again.at("changed"), false);
    EXPECT_EQ(again.at("generatedAt"), built.at("generatedAt"));
    // Not a strict comparison, since a quick check can fall on the same clock value as the build.
    EXPECT_GE(again.at("checkedAt").as_int64(), built.at("generatedAt").as_int64());
    EXPECT_EQ(env.Status().at("checkedAt"), again.at("checkedAt"));
    res = env.Refresh("env", true);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(J(res.body).at("changed"), true);

    // The view names both tables; each table is used by the view.
    res = env.Get("/api/schema/deps?conn=env");
    ASSERT_EQ(res.status, 200) << res.body;
    auto deps = J(res.body).as_object();
    const auto& d = deps.at("deps").as_object();
    const auto& u = deps.at("usedBy").as_object();
    std::string view = KeyEndingIn(d, "order_names.sql");
    ASSERT_FALSE(view.empty()) << res.body;
    std::string orders = KeyEndingIn(u, "/orders.sql"), customers = KeyEndingIn(u, "/customers.sql");
    ASSERT_FALSE(orders.empty()) << res.body;
    ASSERT_FALSE(customers.empty()) << res.body;
    EXPECT_TRUE(Holds(d.at(view), orders));
    EXPECT_TRUE(Holds(d.at(view), customers));
    EXPECT_TRUE(Holds(u.at(orders), view));
    // An object without dependencies has no key at all, so readers of the map need not handle
    // empty lists.
    for (const auto& [path, list] : d) EXPECT_FALSE(list.as_array().empty()) << path;
  }
  // A new server over the same directory: the stored snapshot, no check yet.
  SnapEnv env(db.Conn(), global);
  auto st = env.Status();
  EXPECT_EQ(st.at("exists"), true);
  EXPECT_TRUE(st.contains("generatedAt"));
  // The time and duration of a check live in the server process, not in the stored snapshot, so a
  // restart loses them while generatedAt survives.
  EXPECT_FALSE(st.contains("checkedAt"));
  EXPECT_FALSE(st.contains("checkDurationMs"));
}

TEST(SchemaRoutes, RefreshObject) {
  QUELT_REQUIRE_PG();
  SnapDB db;
  SnapEnv env(db.Conn());
  auto res = env.Refresh("env");
  ASSERT_EQ(res.status, 200) << res.body;
  std::string dir(J(res.body).at("dir").as_string());
  auto deps = J(env.Get("/api/schema/deps?conn=env").body).as_object();
  // The keys of the dependency maps are paths relative to the snapshot's dir, the same form
  // refresh-object takes and the listing shows.
  std::string table = KeyEndingIn(deps.at("usedBy").as_object(), "/customers.sql");
  ASSERT_FALSE(table.empty());

  // Unchanged object: its content, nothing rewritten.
  res = env.RefreshObject(table);
  ASSERT_EQ(res.status, 200) << res.body;
  auto same = J(res.body).as_object();
  EXPECT_EQ(same.at("changed"), false);
  EXPECT_EQ(same.at("missing"), false);
  EXPECT_EQ(same.at("content").as_string(), ReadText(dir + "/" + table));

  // A new column: the file follows the database.
  ASSERT_EQ(AdminRun(db.name, "alter table public.customers add column nickname_col text"), "");
  // Only this one object is brought up to date; no full refresh runs between the alter and the
  // comparison with the file below.
  res = env.RefreshObject(table);
  ASSERT_EQ(res.status, 200) << res.body;
  auto changed = J(res.body).as_object();
  EXPECT_EQ(changed.at("changed"), true);
  EXPECT_NE(changed.at("content").as_string().find("nickname_col"), std::string::npos);
  EXPECT_EQ(ReadText(dir + "/" + table), changed.at("content").as_string());
  auto stats = env.Stats(db.Conn());
  EXPECT_EQ(stats.ConnectCount, 1);  // refresh-object records nothing

  // Dropped: reported missing, the file stays.
  ASSERT_EQ(AdminRun(db.name, "drop view public.order_names; drop table public.orders; drop table public.customers"),
            "");
  res = env.RefreshObject(table);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(J(res.body).at("missing"), true);
  EXPECT_TRUE(std::filesystem::exists(dir + "/" + table));

  // Paths the snapshot does not list, inside or outside the tree.
  for (std::string bad : {"public/tables/nope.sql", "../_meta.json", "/etc/passwd", "public/../../x.sql"}) {
    // All four get the same 404 and text, so a path with dots or a leading slash is answered just
    // like a plain name that is not listed.
    res = env.RefreshObject(bad);
    EXPECT_EQ(res.status, 404) << bad;
    EXPECT_EQ(J(res.body).at("error"), "the object is not part of this snapshot; refresh the schema") << bad;
  }
}

TEST(SchemaRoutes, FailedConnectKeepsSnapshotAndCountsFailure) {
  QUELT_REQUIRE_PG();
  SnapDB db;
  SnapEnv env(db.Conn());
  auto res = env.Refresh("env");
  ASSERT_EQ(res.status, 200) << res.body;
  // Taken while the snapshot is good, to show later that the failed refresh replaced neither its
  // time nor its object count.
  auto before = env.Status();

  // This setting refuses new connections only; open ones live on until terminated below. The 20000
  // there is in milliseconds: each call waits up to 20 seconds for its backend to be gone, so the
  // refresh does not meet one still closing.
  ASSERT_EQ(AdminRun(TestPg().Database, "alter database " + db.name + " with allow_connections false"), "");
  // The connection the snapshot keeps for its next check goes too, so the
  // database cannot be reached at all.
  ASSERT_EQ(AdminRun(TestPg().Database, "select pg_terminate_backend(pid, 20000) from pg_stat_activity where datname = '" +
                                            db.name + "' and pid <> pg_backend_pid()"),
            "");
  res = env.Refresh("env", true);
  // An EXPECT, so that a wrong answer does not return early and skip letting connections in again.
  EXPECT_EQ(res.status, 502) << res.body;
  EXPECT_NE(J(res.body).at("error").as_string().find("not currently accepting connections"), std::string::npos)
      << res.body;
  (void)AdminRun(TestPg().Database, "alter database " + db.name + " with allow_connections true");

  auto stats = env.Stats(db.Conn());
  // One, not two: the first refresh succeeded and only the forced one failed.
  EXPECT_EQ(stats.FailCount, 1);
  EXPECT_FALSE(stats.LastError.empty());
  auto after = env.Status();
  EXPECT_EQ(after.at("generatedAt"), before.at("generatedAt"));
  EXPECT_EQ(after.at("objectCount"), before.at("objectCount"));
  EXPECT_TRUE(std::filesystem::is_directory(std::string(after.at("dir").as_string())));
}

TEST(SchemaRoutes, DisabledWithoutGlobalDirectory) {
  QUELT_REQUIRE_PG();
  config::Connection c = TestPg();
  c.ID = "env";
  SnapEnv env(c, "", /*disable=*/true);
  auto res = env.Refresh("env");
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(J(res.body).at("error"), "schema snapshots are disabled (no global directory)");
  // The refusal for want of a directory is counted against the connection like a failed connect,
  // although the cause is local.
  EXPECT_EQ(env.Stats(c).FailCount, 1);
  EXPECT_EQ(J(env.Get("/api/schema/status?conn=env").body), J(R"({"exists":false,"changed":false})"));
}

// Has no QUELT_REQUIRE_PG because the answers expected here do not depend on a reachable database.
TEST(SchemaRoutes, BadRequests) {
  config::Connection c = TestPg();
  c.ID = "env";
  SnapEnv env(c);
  struct Case {
    std::string method, target, body;
    int status;
    std::string error;
  } cases[] = {
      {"POST", "/api/schema/refresh", "", 400, "connectionId is required"},
      {"POST", "/api/schema/refresh", "{not json", 400, "connectionId is required"},
      {"POST", "/api/schema/refresh", R"({"force":true})", 400, "connectionId is required"},
      {"POST", "/api/schema/refresh", R"({"connectionId":5})", 400, "connectionId is required"},
      {"POST", "/api/schema/refresh", R"({"connectionId":"0123456789abcdef"})", 404, "connection not found"},
      {"GET", "/api/schema/status", "", 400, "conn is required"},
      {"GET", "/api/schema/status?conn=nope", "", 404, "connection not found"},
      {"GET", "/api/schema/deps", "", 400, "conn is required"},
      {"GET", "/api/schema/deps?conn=nope", "", 404, "connection not found"},
      {"POST", "/api/schema/refresh-object", R"({"connectionId":"env"})", 400, "connectionId and path are required"},
      {"POST", "/api/schema/refresh-object", R"({"path":"a.sql"})", 400, "connectionId and path are required"},
      {"POST", "/api/schema/refresh-object", "[]", 400, "connectionId and path are required"},
      {"POST", "/api/schema/refresh-object", R"({"connectionId":"nope","path":"a.sql"})", 404,
       "connection not found"},
      // No snapshot yet: the object cannot be part of it.
      {"POST", "/api/schema/refresh-object", R"({"connectionId":"env","path":"public/tables/t.sql"})", 404,
       "the object is not part of this snapshot; refresh the schema"},
  };
  // The cases share one server and none builds a snapshot, which the last one relies on. An empty
  // body, broken JSON, a field of the wrong type and a missing field all lead to the same 400
  // text.
  for (const auto& k : cases) {
    auto res = Fetch(env.port, k.method, k.target, k.body);
    EXPECT_EQ(res.status, k.status) << k.method << " " << k.target << " " << k.body << ": " << res.body;
    EXPECT_EQ(J(res.body).at("error").as_string(), k.error) << k.target << " " << k.body;
  }

  // Metadata that cannot be read is a local failure, not "no snapshot".
  std::string dir = env.srv->Snapshots().Dir(config::Identity(c));
  std::filesystem::create_directories(dir);
  WriteText(dir + "/_meta.json", "{broken");
  for (std::string route : {"/api/schema/status?conn=env", "/api/schema/deps?conn=env"}) {
    auto res = env.Get(route);
    EXPECT_EQ(res.status, 500) << route << ": " << res.body;
    EXPECT_TRUE(J(res.body).as_object().contains("error"));
  }
}

TEST(SchemaRoutes, DeletingASavedConnectionRemovesItsSnapshot) {
  QUELT_REQUIRE_PG();
  SnapDB db;
  config::Connection c = db.Conn();
  // Cleared so the entry is saved as a new one; the ID the store gives it is read from saved, not
  // from c.
  c.ID.clear();
  c.Name = "saved";
  SnapEnv env(db.Conn());
  auto saved = env.store->Save(c);
  ASSERT_TRUE(saved) << saved.error().Message();
  auto res = env.Refresh(saved->ID);
  ASSERT_EQ(res.status, 200) << res.body;
  std::string keyDir = env.srv->Snapshots().Dir(config::Identity(*saved));
  // Without this check the test for its absence after the delete would also pass if the directory
  // had never been there.
  ASSERT_TRUE(std::filesystem::is_directory(keyDir));
  EXPECT_EQ(env.Delete("/api/connections/" + saved->ID).status, 200);
  EXPECT_FALSE(std::filesystem::exists(keyDir));
  // The environment connection with equal parameters shared that snapshot.
  EXPECT_EQ(J(env.Get("/api/schema/status?conn=env").body), J(R"({"exists":false,"changed":false})"));
}

}  // namespace
}  // namespace quelt::testing

namespace quelt::testing {
namespace {

// The schema root lists every object file, past the cap of workspace roots.
TEST(SchemaRoutes, SchemaRootListsEveryObject) {
  QUELT_REQUIRE_PG();
  SnapDB db;
  // The loop runs from 0 to 699, so 700 tables, each with a primary key constraint and an index:
  // 700 * 3 = 2100 objects, before those SnapDB made.
  ASSERT_EQ(AdminRun(db.name,
                     "do $$ begin for i in 0..699 loop"
                     " execute format('create table public.g%s (id int primary key, v int)', i);"
                     " execute format('create index g%s_v_idx on public.g%s (v)', i, i);"
                     " end loop; end $$"),
            "");
  SnapEnv env(db.Conn());
  auto res = env.Refresh("env");
  ASSERT_EQ(res.status, 200) << res.body;
  const int64_t objects = J(res.body).at("objectCount").as_int64();
  // Guards the test itself: with fewer objects a listing cut at the cap could still look complete.
  ASSERT_GT(objects, 2000);  // past the cap of workspace roots

  res = env.Get("/api/files?root=schema&conn=env");
  ASSERT_EQ(res.status, 200) << res.body;
  auto v = J(res.body);
  EXPECT_FALSE(v.at("truncated").as_bool());
  std::set<std::string> files;
  // Entries with a dir key are directories and are not counted. The set folds repeated paths, so a
  // duplicate cannot make up for a missing file in the comparison with objectCount.
  for (const auto& e : v.at("files").as_array())
    if (!e.as_object().contains("dir")) files.insert(std::string(e.at("path").as_string()));
  EXPECT_EQ(static_cast<int64_t>(files.size()), objects);
  for (const char* p : {"public/tables/g0.sql", "public/tables/g699.sql", "public/indexes/g699_v_idx.sql",
                        "public/constraints/g699.g699_pkey.sql", "public/views/order_names.sql"})
    EXPECT_TRUE(files.contains(p)) << p;
}

}  // namespace
}  // namespace quelt::testing
