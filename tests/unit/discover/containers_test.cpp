// Compose files, dev-container files and the .NET readers.
#include <cstdlib>
#include <unistd.h>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "helpers.h"

namespace quelt::discover {
namespace {

using testing::DescribeAll;
using testing::MapLookup;
using testing::Workspace;

// Feeds Compose, dev-container and .NET configuration text to the readers inside a temporary
// Workspace and compares the candidates found. DescribeAll turns each candidate into one line with
// its id, source, ecosystem, connection and warnings, so a row checks them together and in order.
// Files that a reader may consult, such as .env or a secret, have to be written before the read.
// The UserSecrets fixture also moves HOME to a temporary directory, because those secrets live
// outside the workspace.
struct Case {
  std::string name, text;
  std::vector<std::string> want;
};

TEST(Compose, ServicesAndHostRewrites) {
  // An app service whose URL names the db service. It is appended to two cases, so the same URL is
  // seen once with a published port and once without.
  const std::string api =
      "  api:\n"
      "    image: node\n"
      "    environment:\n"
      "      DATABASE_URL: postgres://u@db:5432/app\n";
  // With "5433:5432" published, db:5432 becomes localhost:5433 with a note; unpublished, it stays
  // db:5432 with a warning. A database service without POSTGRES_DB uses the user name, so user u
  // gives database u, and with neither set both are postgres.
  const std::vector<Case> cases = {
      {"published port",
       "services:\n  db:\n    image: postgres:16\n    ports:\n      - \"5433:5432\"\n    environment:\n"
       "      POSTGRES_USER: u\n      POSTGRES_DB: app\n      POSTGRES_PASSWORD: pw\n" + api,
       {"disc:docker-compose.yml#api#DATABASE_URL | docker-compose.yml: api | Docker Compose | "
        "localhost:5433/app user=u | service host db mapped to localhost:5433",
        "disc:docker-compose.yml#db | docker-compose.yml: db | Docker Compose | localhost:5433/app user=u pw=pw |"}},
      {"no published port",
       "services:\n  db:\n    image: postgres\n" + api,
       {"disc:docker-compose.yml#api#DATABASE_URL | docker-compose.yml: api | Docker Compose | "
        "db:5432/app user=u | host db is only reachable inside the compose network",
        "disc:docker-compose.yml#db | docker-compose.yml: db | Docker Compose | db:5432/postgres user=postgres | "
        "service db publishes no host port; only reachable inside the compose network"}},
      {"defaults of the image variables",
       "services:\n  a:\n    image: postgres\n    ports: [\"5440:5432\"]\n    environment:\n"
       "      - POSTGRES_PASSWORD=x\n  b:\n    image: postgres\n    ports:\n      - target: 5432\n"
       "        published: 5441\n    environment:\n      POSTGRES_USER: u\n",
       {"disc:docker-compose.yml#a | docker-compose.yml: a | Docker Compose | localhost:5440/postgres user=postgres pw=x |",
        "disc:docker-compose.yml#b | docker-compose.yml: b | Docker Compose | localhost:5441/u user=u |"}},
      {"env list, pass-through and DB_* of an app service",
       "services:\n  web:\n    image: php\n    environment:\n      - DB_CONNECTION=pgsql\n      - DB_HOST\n"
       "      - DB_DATABASE=${APP_DB:-shop}\n      - POSTGRES_USER=ignored\n    command:\n      - |\n"
       "        php artisan migrate\n        php artisan serve\n",
       {"disc:docker-compose.yml#web#DB_* | docker-compose.yml: web | Laravel | chainhost:5432/shop user=postgres |"}},
      {"image through a variable default",
       "services:\n  pg:\n    image: ${PG_IMAGE:-postgres:16}\n    ports:\n      - 127.0.0.1:5450:5432\n",
       {"disc:docker-compose.yml#pg | docker-compose.yml: pg | Docker Compose | localhost:5450/postgres user=postgres |"}},
      {"not a mapping of services", "services:\n  - db\n", {}},
      {"unparsable", "services:\n\tdb: x\n", {}},
  };
  for (const auto& c : cases) {
    Workspace ws;
    // Supplies the bare "- DB_HOST" entry in the pass-through case, which ends up as chainhost.
    // APP_DB is not in the file, so ${APP_DB:-shop} falls back to shop.
    ws.Write(".env", "DB_HOST=chainhost\n");
    EXPECT_EQ(DescribeAll(ws.ReadText("docker-compose.yml", SourceKind::Compose, c.text)), c.want) << c.name;
  }
}

TEST(Compose, HostWithPortAndSecretFiles) {
  Workspace ws;
  // The newline at the end of the secret must not reach the password: the expected line reads
  // pw=from-secret.
  ws.Write("secrets/db_password.txt", "from-secret\n");
  ::symlink("/etc/hostname", ws.path("secrets/escape.txt").c_str());
  // The password path /run/secrets/db_password is matched by name to the top-level secrets entry,
  // whose file is then read from the workspace. The secret "escape" is a link that leads out of
  // the workspace, so that service is still listed but without a password.
  const std::string text =
      "services:\n"
      "  server:\n    image: gitea/gitea\n    environment:\n"
      "      - DB_CONNECTION=pgsql\n      - DB_HOST=db:5432\n      - DB_NAME=gitea\n"
      "  db:\n    image: postgres:16\n    environment:\n"
      "      POSTGRES_USER: gitea\n      POSTGRES_PASSWORD_FILE: /run/secrets/db_password\n"
      "  other:\n    image: postgres:16\n    ports: [\"5440:5432\"]\n    environment:\n"
      "      POSTGRES_PASSWORD_FILE: /run/secrets/escape\n"
      "secrets:\n  db_password:\n    file: ./secrets/db_password.txt\n"
      "  escape:\n    file: ./secrets/escape.txt\n";
  EXPECT_EQ(DescribeAll(ws.ReadText("docker-compose.yml", SourceKind::Compose, text)),
            (std::vector<std::string>{
                "disc:docker-compose.yml#db | docker-compose.yml: db | Docker Compose | db:5432/gitea user=gitea "
                "pw=from-secret | service db publishes no host port; only reachable inside the compose network",
                "disc:docker-compose.yml#other | docker-compose.yml: other | Docker Compose | "
                "localhost:5440/postgres user=postgres |",
                "disc:docker-compose.yml#server#DB_* | docker-compose.yml: server | Laravel | db:5432/gitea "
                "user=postgres | host db is only reachable inside the compose network"}));
}

TEST(Compose, ImagesAndPorts) {
  // Tag, digest and registry are set aside before the name is judged, including a registry with a
  // port, where the first colon does not start a tag.
  for (const char* img : {"postgres", "postgres:16-alpine", "library/postgres@sha256:abc", "postgis/postgis:16-3.4",
                          "pgvector/pgvector:pg16", "timescale/timescaledb:latest-pg16", "ghcr.io/x/cnpg:1",
                          "localhost:5000/postgres:16"})
    EXPECT_TRUE(IsPostgresImage(img)) << img;
  // Near misses: the name has to match exactly, so a longer variant or a capital letter is not
  // enough.
  for (const char* img : {"", "timescale/timescaledb-ha", "bitnami/postgresql-repmgr", "Postgres", "mysql"})
    EXPECT_FALSE(IsPostgresImage(img)) << img;

  struct P {
    const char* entry;
    // 0 means that no usable host port is published for the container port.
    int want;
  };
  // A lone "5432" names no host port, "5433:6432" publishes another container port, and four parts
  // are too many. A host range yields its first port, and values outside the port range count as
  // none.
  for (const P& p : std::vector<P>{{"127.0.0.1:5433:5432", 5433}, {"5433:5432/tcp", 5433}, {"5433-5434:5432", 5433},
                                   {" 5433 : 5432 ", 5433}, {"5432", 0}, {"5433:6432", 0}, {"a:b:c:5432", 0},
                                   {"0:5432", 0}, {"-1:5432", 0}})
    EXPECT_EQ(ShortFormPublished(p.entry, "5432"), p.want) << p.entry;
  EXPECT_EQ(FirstRangePort("5433-5434"), "5433");
  // A dash in first place does not make a range, so the text comes back whole.
  EXPECT_EQ(FirstRangePort("-5"), "-5");
}

TEST(Devcontainer, Env) {
  // Comments and trailing commas are tolerated. remoteEnv replaces PGHOST only, and PGDATABASE
  // from containerEnv survives. ${localEnv:ME:me} takes its default, so the user is me and the
  // database follows it. One number among the values discards the whole file, even though PGHOST
  // is usable.
  const std::vector<Case> cases = {
      {"remoteEnv wins",
       "{ // comment\n \"containerEnv\": {\"PGHOST\": \"db\", \"PGDATABASE\": \"app\"},\n"
       " \"remoteEnv\": {\"PGHOST\": \"other\"},\n}\n",
       {"disc:.devcontainer/devcontainer.json | .devcontainer/devcontainer.json | Dev Container | other:5432/app "
        "user=postgres |"}},
      {"keys without regard to case; localEnv ignores the env chain",
       "{\"ContainerEnv\": {\"PGUSER\": \"${localEnv:PGUSER}\", \"POSTGRES_USER\": \"${localEnv:ME:me}\"}}",
       {"disc:.devcontainer/devcontainer.json#POSTGRES_* | .devcontainer/devcontainer.json | Docker | "
        "localhost:5432/me user=me |"}},
      {"a non-text value drops the file",
       "{\"containerEnv\": {\"PGHOST\": \"db\", \"PORT\": 5432}}", {}},
      {"empty", "{\"image\": \"x\"}", {}},
      {"not JSON", "{", {}},
  };
  for (const auto& c : cases) {
    Workspace ws;
    // A decoy: if the reader took variables from .env, the expected users would be fromdotenv.
    ws.Write(".env", "PGUSER=fromdotenv\n");
    EXPECT_EQ(DescribeAll(ws.ReadText(".devcontainer/devcontainer.json", SourceKind::Devcontainer, c.text)), c.want)
        << c.name;
  }
}

TEST(Npgsql, Parse) {
  struct N {
    std::string in, want;
  };
  // Puts a result or its error into one string, so that a single table covers both.
  auto show = [](const std::string& in) -> std::string {
    auto r = ParseNpgsql(in);
    if (!r) return "error: " + r.error().Message();
    std::string s = r->Host + ":" + std::to_string(r->Port) + "/" + r->Database + " user=" + r->User;
    if (!r->Password.empty()) s += " pw=" + r->Password;
    if (!r->SSLMode.empty()) s += " ssl=" + r->SSLMode;
    if (!r->SSLKey.empty()) s += " key=" + r->SSLKey;
    if (!r->SSLCert.empty()) s += " cert=" + r->SSLCert;
    if (!r->SSLRootCert.empty()) s += " root=" + r->SSLRootCert;
    return s;
  };
  // "Server=db,5433" keeps the host but not the port. SSL modes are matched in the VerifyFull
  // spelling, and unknown ones are dropped without an error. A quote inside a value hides the
  // semicolons after it, so x"y;Database=d is all password. Empty Host and Database still count as
  // recognised, whereas Port and SSL Mode alone do not.
  const std::vector<N> cases = {
      {"Host=db;Port=5433;Database=app;Username=u", "db:5433/app user=u"},
      {"Server=db,5433;User ID=u;Initial Catalog=c", "db:0/c user=u"},
      {"Host=db;Port=abc", "error: invalid port \"abc\""},
      {"Port=5432;SSL Mode=Require", "error: no connection parameters recognized"},
      {"Host=h;SSL Mode=VerifyFull", "h:0/ user= ssl=verify-full"},
      {"Host=h;SSL Mode=verify-full", "h:0/ user="},
      {"Host=h;SSL Mode=Strict", "h:0/ user="},
      {"Host=h;Password='a;b''c'", "h:0/ user= pw=a;b'c"},
      {"Host=h;Password=x\"y;Database=d", "h:0/ user= pw=x\"y;Database=d"},
      {"Host=h;SslKey=/k;SSL Certificate=/c;Root Certificate=/r;Pwd=p;UID=u;DB=d;", "h:0/d user=u pw=p key=/k cert=/c root=/r"},
      {"Host=;Database=", ":0/ user="},
  };
  for (const auto& c : cases) EXPECT_EQ(show(c.in), c.want) << c.in;
  // Splitting leaves the quotes in place; removing them and halving doubled ones is the job of
  // UnquoteNpgsql.
  EXPECT_EQ(SplitNpgsqlPairs("a='x;''y';b"), (std::vector<std::string>{"a='x;''y'", "b"}));
  // A trailing semicolon yields an empty last piece, which ParseNpgsql has to skip, as in the row
  // above that ends in "DB=d;".
  EXPECT_EQ(SplitNpgsqlPairs("a=1;"), (std::vector<std::string>{"a=1", ""}));
  EXPECT_EQ(UnquoteNpgsql("\"a\"\"b\""), "a\"b");
  // Quotes come off only as a pair, so an unclosed one stays part of the value.
  EXPECT_EQ(UnquoteNpgsql("'x"), "'x");
}

TEST(AppSettings, ConnectionStrings) {
  // Candidates come out as A, B, C although the file lists B first. D and E vanish because
  // ParseNpgsql returns an error for them, and the other entries are unaffected. By contrast, one
  // entry that is not text drops the whole file.
  const std::vector<Case> cases = {
      {"npgsql entry",
       "{\"ConnectionStrings\": {\"Default\": \"Host=db;Port=5433;Database=app;Username=u\"}}",
       {"disc:appsettings.json#Default | appsettings.json | .NET | db:5433/app user=u |"}},
      {"defaults, URI form, placeholders, comments",
       "{\n // dev\n \"connectionStrings\": {\n  \"B\": \"Server=db;User ID=u\",\n"
       "  \"A\": \"postgres://h/d\",\n  \"C\": \"Host={!PGHOST}\",\n  \"D\": \"Host=db;Port=abc\",\n"
       "  \"E\": \"Port=5432;SSL Mode=Require\",\n },\n}",
       {"disc:appsettings.json#A | appsettings.json | .NET | h:5432/d user=postgres |",
        "disc:appsettings.json#B | appsettings.json | .NET | db:5432/u user=u | no database in connection string",
        "disc:appsettings.json#C | appsettings.json | .NET | localhost:5432/postgres user=postgres | "
        "{!PGHOST} is not set; no database in connection string"}},
      {"a non-text entry drops the file", "{\"ConnectionStrings\": {\"A\": \"Host=h\", \"B\": 1}}", {}},
      {"not an object", "{\"ConnectionStrings\": [\"Host=h\"]}", {}},
  };
  for (const auto& c : cases) {
    Workspace ws;
    // A decoy again: {!PGHOST} is still reported as not set, and the host falls back to localhost.
    ws.Write(".env", "PGHOST=fromdotenv\n");
    EXPECT_EQ(DescribeAll(ws.ReadText("appsettings.json", SourceKind::AppSettings, c.text)), c.want) << c.name;
  }
  Workspace ws;
  auto got = ws.ReadText("config/appsettings.Development.json", SourceKind::AppSettings,
                         "{\"ConnectionStrings\": {\"Main\": \"Host=db;Database=app\"}}");
  // Stops the test here when the count is wrong, since got[0] below would otherwise read past the
  // end.
  ASSERT_EQ(got.size(), 1u);
  // The display name joins the database, the file path and the entry name, which keeps entries of
  // the same name in different files apart.
  EXPECT_EQ(got[0].Conn.Name, "app (config/appsettings.Development.json: Main)");
  EXPECT_EQ(got[0].SourceFile, "config/appsettings.Development.json");
}

class UserSecrets : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* h = std::getenv("HOME");
    // getenv returns null for an unset variable, and a std::string must not be built from null.
    oldHome_ = h ? h : "";
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  // Runs even after a failed ASSERT in the test body, so later tests do not inherit a HOME that
  // points to a deleted directory.
  void TearDown() override { ::setenv("HOME", oldHome_.c_str(), 1); }
  // Writes to the place that UserSecretsPathFor derives from HOME, so the project files need to
  // carry nothing but the id.
  void Secrets(const std::string& id, const std::string& json) {
    quelt::testing::WriteText(home_.path() + "/.microsoft/usersecrets/" + id + "/secrets.json", json);
  }
  quelt::testing::TempDir home_;
  std::string oldHome_;
};

TEST_F(UserSecrets, FlatAndNestedKeysGiveOneCandidate) {
  // Of the three entries only Default is expected. The section prefix is matched with its exact
  // case, so "connectionStrings:Lower" is left out, and "Other:K" lies in another section.
  Secrets("abc-123", "{\"ConnectionStrings\": {\"Default\": \"Host=db;Database=app\"},"
                     " \"connectionStrings:Lower\": \"Host=x;Database=y\", \"Other\": {\"K\": \"Host=z\"}}");
  // The key already holds the colon form that nesting is flattened to. The second key has no name
  // after the colon and gives no candidate.
  Secrets("flat", "{\"ConnectionStrings:Default\": \"Host=db;Database=app\", \"ConnectionStrings:\": \"Host=e\"}");
  Workspace ws;
  // The tag is found whatever its case, and the blanks around the id are trimmed.
  ws.Write("Api.csproj", "<Project><PropertyGroup>\n  <userSECRETSid>  abc-123 </USERSECRETSID>\n</PropertyGroup></Project>");
  ws.Write("Flat.csproj", "<UserSecretsId>flat</UserSecretsId>");
  EXPECT_EQ(DescribeAll(ws.Read("Api.csproj", SourceKind::UserSecrets)),
            std::vector<std::string>{"disc:usersecrets:abc-123#Default | user secrets (Api.csproj) | .NET | "
                                     "db:5432/app user=postgres |"});
  auto flat = ws.Read("Flat.csproj", SourceKind::UserSecrets);
  ASSERT_EQ(flat.size(), 1u);
  EXPECT_EQ(flat[0].ID, "disc:usersecrets:flat#Default");
  // The source is the project file in the workspace, not the secrets file under HOME.
  EXPECT_EQ(flat[0].SourceFile, "Flat.csproj");
  EXPECT_EQ(flat[0].Conn.Name, "app (user secrets (Flat.csproj): Default)");
}

TEST_F(UserSecrets, IdsThatCouldLeaveTheDirectoryAreIgnored) {
  Workspace ws;
  // The id becomes a directory name in the secrets path, so separators and ".." are refused. 129
  // characters is one over the limit, and 128 is accepted below.
  for (const std::string& id : std::vector<std::string>{"../escape", "a/b", "a\\b", "..", std::string(129, 'x'), ""}) {
    ws.Write("P.csproj", "<UserSecretsId>" + id + "</UserSecretsId>");
    EXPECT_EQ(UserSecretsIDFor(ws.root(), "P.csproj"), "") << id;
  }
  ws.Write("P.csproj", "<UserSecretsId>" + std::string(128, 'x') + "</UserSecretsId>");
  EXPECT_EQ(UserSecretsIDFor(ws.root(), "P.csproj"), std::string(128, 'x'));
  EXPECT_EQ(UserSecretsPathFor(ws.root(), "P.csproj"),
            home_.path() + "/.microsoft/usersecrets/" + std::string(128, 'x') + "/secrets.json");
}

TEST(FlattenJSON, Limits) {
  // Depth: a call that begins at depth 8 still stores its texts; deeper ones do not.
  std::string deep = "\"leaf\"";
  // Builds from the inside out: i = 9 wraps the leaf first and k0 ends up outermost. The object
  // reached through k0 to k7 is handled by the call at depth 8 and holds t8; t9 sits one level
  // deeper.
  for (int i = 9; i >= 0; --i) deep = "{\"k" + std::to_string(i) + "\": " + deep + ", \"t" + std::to_string(i) + "\": \"v\"}";
  std::map<std::string, std::string> out;
  FlattenJSON("", boost::json::parse(deep), out, 0);
  EXPECT_TRUE(out.contains("k0:k1:k2:k3:k4:k5:k6:k7:t8"));
  EXPECT_FALSE(out.contains("k0:k1:k2:k3:k4:k5:k6:k7:k8:t9"));
  // Entries: the limit is tested when a call begins.
  std::string wide = "{";
  // One call stores all 300 texts. z has to come last, so that its nested call begins with the map
  // already full and adds nothing, which leaves the size at 300.
  for (int i = 0; i < 300; ++i) wide += (i ? "," : "") + std::string("\"a") + std::to_string(i) + "\": \"v\"";
  wide += ", \"z\": {\"inner\": \"v\"}}";
  // FlattenJSON adds to the map it is given, so entries left from the depth check would distort
  // the count.
  out.clear();
  FlattenJSON("", boost::json::parse(wide), out, 0);
  EXPECT_EQ(out.size(), 300u);
}

}  // namespace
}  // namespace quelt::discover
