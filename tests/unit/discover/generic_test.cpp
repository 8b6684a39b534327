// Generic configuration readers: config.json/.yml/.toml, Cargo, TypeORM,
// Node URL literals and PHP.
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "helpers.h"

namespace quelt::discover {
namespace {

using testing::DescribeAll;
using testing::Dump;
using testing::IDs;
using testing::Workspace;

// Gives each reader a small configuration text in a temporary workspace and compares the
// candidates, flattened to one line of text each, with literal expected lists. Most tests are
// tables that RunCases runs under one path and SourceKind, and that path reappears in the expected
// IDs. Whole vectors are compared, so order, warnings and the absence of further candidates are
// checked too. The scalar and TOML tree test calls the conversions directly, and the Node test
// drives its workspace by hand because its inputs are built in loops and its paths vary.
struct Case {
  std::string name, text;
  // Lines in the form of testing::Describe, in the order the reader returns them. An empty list
  // means that the text must give no candidate at all.
  std::vector<std::string> want;
};

// A non-empty dotenv becomes the root's .env for every case of the table; an empty one writes no
// file.
void RunCases(const std::vector<Case>& cases, const std::string& rel, SourceKind kind,
              const std::string& dotenv = "") {
  for (const auto& c : cases) {
    // A new directory per case keeps the files of one case out of the next one's env chain.
    Workspace ws;
    // Has to come before ReadText, which builds the env chain from the files on disk at that
    // moment.
    if (!dotenv.empty()) ws.Write(".env", dotenv);
    EXPECT_EQ(DescribeAll(ws.ReadText(rel, kind, c.text)), c.want) << c.name;
  }
}

TEST(GenericConfig, YAMLWalk) {
  // Fields a section leaves out show up as localhost, 5432 and postgres; the missing-username
  // warning appears for connection strings only. In "depth limits" a.b.c.dsn is read but
  // a.b.c.d.dsn, one level deeper, is not. In "drivers" a section without a driver counts as
  // PostgreSQL, while f is dropped for "postgis". Results come in byte order of the keys, so
  // x.PostgresURL precedes x.database_url.
  const std::vector<Case> cases = {
      {"section", "database:\n  host: db\n  name: app\n  user: svc\n",
       {"disc:config.yml#database | config.yml |  | db:5432/app user=svc |"}},
      {"depth limits",
       "services:\n  api:\n    database:\n      dbname: deep2\na:\n  b:\n    c:\n      d:\n        database:\n"
       "          dbname: toodeep\n        dsn: postgres://u@h/notread\n      dsn: postgres://u@h/d3\n",
       {"disc:config.yml#a.b.c.dsn | config.yml |  | h:5432/d3 user=u |",
        "disc:config.yml#services.api.database | config.yml |  | localhost:5432/deep2 user=postgres |"}},
      {"mysql section is walked",
       "DB:\n  driver: mysql\n  dsn: postgres://u@h/x\n  host: h\n  dbname: y\n",
       {"disc:config.yml#DB.dsn | config.yml |  | h:5432/x user=u |"}},
      {"drivers",
       "a:\n  pg:\n    driver: pgx\n    db: a\nb:\n  pg:\n    driver: PG\n    db: b\nc:\n  pg:\n    adapter: pgsql\n    db: c\n"
       "d:\n  pg:\n    type: PostgreSQL\n    db: d\ne:\n  pg:\n    db: e\nf:\n  pg:\n    engine: postgis\n    db: f\n",
       {"disc:config.yml#a.pg | config.yml |  | localhost:5432/a user=postgres |",
        "disc:config.yml#b.pg | config.yml |  | localhost:5432/b user=postgres |",
        "disc:config.yml#c.pg | config.yml |  | localhost:5432/c user=postgres |",
        "disc:config.yml#d.pg | config.yml |  | localhost:5432/d user=postgres |",
        "disc:config.yml#e.pg | config.yml |  | localhost:5432/e user=postgres |"}},
      {"inner keys are case-sensitive, section key is not",
       "DATABASE:\n  Host: h\n  dbname: d\n  port: nope\n",
       {"disc:config.yml#DATABASE | config.yml |  | localhost:5432/d user=postgres | invalid port \"nope\""}},
      {"url forms set the ecosystem",
       "x:\n  dsn: jdbc:postgresql://j/jd\n  database_url: pgsql:host=p;dbname=pd\n  pg_dsn: postgresql+pg8000://s/sd\n"
       "  PostgresURL: postgres://u@h/d\n  other_url: postgres://h/ignored\n",
       {"disc:config.yml#x.PostgresURL | config.yml |  | h:5432/d user=u |",
        "disc:config.yml#x.database_url | config.yml | PHP | p:5432/pd user=postgres | no username in connection string",
        "disc:config.yml#x.dsn | config.yml | JDBC | j:5432/jd user=postgres | no username in connection string",
        "disc:config.yml#x.pg_dsn | config.yml | SQLAlchemy | s:5432/sd user=postgres | no username in connection string"}},
      {"lists are never entered", "dbs:\n  - database:\n      dbname: a\n", {}},
  };
  RunCases(cases, "config.yml", SourceKind::GenericYAML);
}

TEST(GenericConfig, JSONAndTOML) {
  // The first text also holds a // comment and a trailing comma, which the reader must accept.
  // Numbers serve as field values, 5433.0 as port 5433 and 12 as the password "12", but not as a
  // dsn. The conninfo with only sslmode gives no candidate.
  const std::vector<Case> json = {
      {"conninfo text and a JSON number port",
       "{\"DATABASE_URL\": \"host=db dbname=app\", \"other\": {\"dsn\": \"sslmode=require\"},\n"
       " \"db\": {\"host\": \"h\", \"port\": 5433.0, \"dbname\": \"x\", \"password\": 12}, // c\n}",
       {"disc:config.json#DATABASE_URL | config.json |  | db:5432/app user=postgres | no username in connection string",
        "disc:config.json#db | config.json |  | h:5433/x user=postgres pw=12 |"}},
      {"not an object", "[{\"dsn\": \"postgres://h/d\"}]", {}},
      {"a number under a dsn key is passed over", "{\"dsn\": 5}", {}},
  };
  RunCases(json, "config.json", SourceKind::GenericJSON);

  // A url inside [database] is reported under the section's own ID, whereas a lone dsn has its key
  // in the ID. The quoted key "database.url" is one name, not a path, and gives nothing.
  const std::vector<Case> toml = {
      {"sections and dotted names",
       "[database]\nurl = \"postgres://u@h/d\"\n[a.b]\ndsn = 'postgres://u@h2/d2'\n[c]\n\"database.url\" = \"postgres://h/x\"\n",
       {"disc:config.toml#a.b.dsn | config.toml |  | h2:5432/d2 user=u |",
        "disc:config.toml#database | config.toml |  | h:5432/d user=u |"}},
  };
  RunCases(toml, "config.toml", SourceKind::GenericTOML);
}

TEST(GenericConfig, YScalarAndTomlTree) {
  struct S {
    std::string json, want;
  };
  // Whole doubles lose their fraction and exponent, so 5432.0 can serve as a port.
  // 18446744073709551615 is 2^64-1, beyond int64 and not exact as a double, so it must keep its
  // unsigned form. Null, lists and objects give empty text.
  for (const S& s : std::vector<S>{{"5432", "5432"},        {"5432.0", "5432"}, {"1.5", "1.5"},
                                   {"-3", "-3"},            {"1e21", "1000000000000000000000"},
                                   {"18446744073709551615", "18446744073709551615"},
                                   {"true", "true"},        {"false", "false"}, {"null", ""},
                                   {"\"t\"", "t"},          {"[1]", ""},        {"{}", ""}}) {
    boost::json::value v = boost::json::parse(s.json);
    EXPECT_EQ(Yscalar(&v), s.want) << s.json;
  }
  EXPECT_EQ(Yscalar(nullptr), "");

  // The order matters: a.b comes before a, so the later section must merge into the existing map
  // and keep b. The top-level text a gives way to the map, and the empty q stays as an empty map.
  Sections sec = {{"", {{"a", "text"}}}, {"a.b", {{"k", "v"}}}, {"a", {{"x", "1"}}}, {"q", {}}};
  EXPECT_EQ(Dump(*TomlToTree(sec)), "{a: {b: {k: \"v\"}, x: \"1\"}, q: {}}");
}

TEST(CargoConfig, EnvTable) {
  // POSTGRES_USER alone is enough for a candidate, with the user name doubling as the database: pu
  // gives 5432/pu. It is listed ahead of DATABASE_URL although it comes later in the text.
  const std::vector<Case> cases = {
      {"plain strings",
       "[build]\ntarget = \"x\"\n[env]\nDATABASE_URL = \"postgres://u@h/d\"\nPOSTGRES_USER = \"pu\"\n",
       {"disc:.cargo/config.toml#POSTGRES_* | .cargo/config.toml | Docker | localhost:5432/pu user=pu |",
        "disc:.cargo/config.toml#DATABASE_URL | .cargo/config.toml | Rust | h:5432/d user=u |"}},
      {"inline tables are not seen", "[env]\nDATABASE_URL = { value = \"postgres://h/d\", relative = true }\n", {}},
      {"no env table", "DATABASE_URL = \"postgres://h/d\"\n", {}},
  };
  RunCases(cases, ".cargo/config.toml", SourceKind::Cargo);
}

TEST(ORMConfig, Entries) {
  // The index counts skipped entries, so the postgres entry after the mysql one is #1. A separate
  // username wins over the one in the url. In "mixed list" the stray 3 discards the whole list,
  // including its valid entry.
  const std::vector<Case> cases = {
      {"list, label by index",
       "[{\"type\": \"mysql\", \"database\": \"m\"}, {\"type\": \"postgres\", \"database\": \"app\", \"port\": 5433}]",
       {"disc:ormconfig.json#1 | ormconfig.json | TypeORM | localhost:5433/app user=postgres |"}},
      {"one object with a name and url",
       "{\"type\": \"postgres\", \"name\": \"main\", \"url\": \"postgres://u@h/d\", \"username\": \"over\"}",
       {"disc:ormconfig.json#main | ormconfig.json | TypeORM | h:5432/d user=over |"}},
      {"postgresql does not count", "{\"type\": \"postgresql\", \"database\": \"d\"}", {}},
      {"no database", "{\"type\": \"postgres\", \"host\": \"h\"}", {}},
      {"mixed list", "[{\"type\": \"postgres\", \"database\": \"d\"}, 3]", {}},
  };
  RunCases(cases, "ormconfig.json", SourceKind::ORMConfig);
}

TEST(NodeLiterals, URLs) {
  Workspace ws;
  // One URL in three quoting styles must collapse into a single candidate.
  const std::string same = "module.exports = { a: 'postgres://u@h/d', b: \"postgres://u@h/d\", c: `postgres://u@h/d` };\n";
  EXPECT_EQ(DescribeAll(ws.ReadText("knexfile.js", SourceKind::NodeLiteral, same)),
            std::vector<std::string>{"disc:knexfile.js#url1 | knexfile.js | Node.js | h:5432/d user=u |"});

  std::string six;
  // Six distinct URLs, of which the reader reports the first four.
  for (int i = 1; i <= 6; ++i) six += "c" + std::to_string(i) + " = 'postgresql+pg://u@h/db" + std::to_string(i) + "'\n";
  EXPECT_EQ(IDs(ws.ReadText("knexfile.ts", SourceKind::NodeLiteral, six)),
            (std::vector<std::string>{"disc:knexfile.ts#url1", "disc:knexfile.ts#url2", "disc:knexfile.ts#url3",
                                      "disc:knexfile.ts#url4"}));

  // Only the first eight matches are looked at, accepted or not.
  std::string bad;
  // Port 0 gets each of these refused, yet they use up the eight looks, so the valid ninth URL
  // goes unseen.
  for (int i = 0; i < 8; ++i) bad += "'postgres://h:0/x" + std::to_string(i) + "'\n";
  bad += "'postgres://u@h/late'\n";
  EXPECT_TRUE(ws.ReadText("knexfile.js", SourceKind::NodeLiteral, bad).empty());

  // The ecosystem follows the path: datasource.ts gives TypeORM where the knexfiles give Node.js.
  auto ts = ws.ReadText("src/datasource.ts", SourceKind::NodeLiteral, "url: \"postgres://localhost\"");
  EXPECT_EQ(DescribeAll(ts), std::vector<std::string>{
                                 "disc:src/datasource.ts#url1 | src/datasource.ts | TypeORM | localhost:5432/postgres "
                                 "user=postgres | no username in connection string; no database in connection string"});
}

TEST(PHP, LaravelAndPDO) {
  const std::string laravel =
      "<?php\nreturn ['connections' => [\n  'mysql' => ['driver' => 'mysql'],\n  'pgsql' => [\n"
      "    'driver' => 'pgsql',\n    'host' => env('DB_HOST', '127.0.0.1'),\n    'port' => env(\"DB_PORT\", '5432'),\n"
      "    'database' => env('DB_DATABASE', 'laravel'),\n    'username' => env('DB_USERNAME', 'root'),\n"
      "    'password' => env('DB_PASSWORD', ''),\n    'sslmode' => 'prefer',\n    'charset' => env('DB_CHARSET', 'utf8'),\n"
      "  ],\n]];\n";
  // Refused literals still take a number: "pgsql:nothing" is the second match, so the next one is
  // dsn3. That third literal opens with a single quote and closes with a double one, and is read
  // all the same. The Laravel array does not count, so the literal after it is dsn1.
  const std::vector<Case> cases = {
      {"laravel array", laravel,
       {"disc:config/database.php#pgsql | config/database.php | Laravel | 127.0.0.1:5432/shop user=root ssl=prefer |"}},
      {"pdo literals numbered by match",
       "<?php\n$a = new PDO('pgsql:host=h');\n$b = new PDO(\"pgsql:nothing\");\n$c = new PDO('pgsql:host=h;dbname=d;user=u\");\n",
       {"disc:config/database.php#dsn1 | config/database.php | PHP | h:5432/postgres user=postgres | "
        "no username in connection string; no database in connection string",
        "disc:config/database.php#dsn3 | config/database.php | PHP | h:5432/d user=u |"}},
      {"laravel array first, then literals",
       "<?php $x = [\"pgsql\" => [\"url\" => \"postgres://u@h/fromurl\"]]; $d = 'pgsql:host=p;dbname=q';\n",
       {"disc:config/database.php#pgsql | config/database.php | Laravel | h:5432/fromurl user=u |",
        "disc:config/database.php#dsn1 | config/database.php | PHP | p:5432/q user=postgres | "
        "no username in connection string"}},
  };
  // env('DB_DATABASE', 'laravel') resolves to shop from this .env, while names it does not set
  // fall back to their second argument, such as root for DB_USERNAME.
  RunCases(cases, "config/database.php", SourceKind::PHP, "DB_DATABASE=shop\n");
}

}  // namespace
}  // namespace quelt::discover
