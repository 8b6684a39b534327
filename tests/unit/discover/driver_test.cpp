// The driver: directory setting, file list and order, de-duplication, the
// cap, the password-file fill, the file-size cap and the signature.
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.h"

namespace quelt::discover {
namespace {

using testing::IDs;
using testing::MapLookup;
using testing::Workspace;

// Keeps the developer's own password file and user secrets out of a test.
class ScopedEnv {
 public:
  // The old value is copied into a std::string before setenv runs, because the pointer from getenv
  // may no longer be valid once the environment changes. The destructor then puts that copy back,
  // so the override lasts exactly as long as the object's scope.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name);
    // Whether the variable existed is kept apart from its value, so that a variable set to an
    // empty string is restored as empty and an absent one is removed again.
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) ::setenv(name_, old_.c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is stored, so the name must outlive the object. The callers here pass string
  // literals.
  const char* name_;
  bool had_ = false;
  std::string old_;
};

// Flattens each source to "rel@rank/kind" so one vector comparison checks path, rank, kind and
// order together. The kind is printed as the enum's integer, so renumbering SourceKind changes the
// expected strings; ".env@30/0" is a rank 30 source of kind 0.
std::vector<std::string> Rels(const std::vector<Source>& ss) {
  std::vector<std::string> out;
  for (const auto& s : ss) out.push_back(s.rel + "@" + std::to_string(s.rank) + "/" + std::to_string(static_cast<int>(s.kind)));
  return out;
}

TEST(ParseDirs, Table) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  // Entries are trimmed and normalised before comparison, so "./config/" becomes "config" and is
  // dropped as a repeat, and " a//b/./c/ " becomes "a/b/c". Absolute paths, paths that climb out
  // of the root ("a/../..") and paths that reduce to the root itself give nothing. Of ten valid
  // names the first eight are kept, d0 to d7.
  const std::vector<Case> cases = {
      {"config", {"config"}},
      {"config, ./config/, /abs, ../x, a/../.., sub", {"config", "sub"}},
      {" a//b/./c/ ,a/b/c", {"a/b/c"}},
      {"", {}},
      {" , ., .., ./..", {}},
      {"d0,d1,d2,d3,d4,d5,d6,d7,d8,d9", {"d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDirs(c.in), c.want) << c.in;
}

TEST(Classify, Names) {
  struct Case {
    std::string name;
    std::optional<SourceKind> kind;  // none: not a source
    // Not compared for names that are no source; those rows carry 0 as filler.
    int rank;
  };
  // Matching is on the bare file name and is case-sensitive: "Application.yml" is refused while
  // "application.yaml" is taken. Variants such as ".env.example" or "application-dev.properties"
  // get rank 20 against 30 for the plain file, and since a lower rank sorts first, the variant is
  // read earlier.
  const std::vector<Case> cases = {
      {".env", SourceKind::Env, 30}, {".env.example", SourceKind::Env, 20}, {".envrc", std::nullopt, 0}, {"x.env", std::nullopt, 0},
      {"appsettings.json", SourceKind::AppSettings, 30}, {"appsettings.Production.json", SourceKind::AppSettings, 20},
      {"appsettings.json.bak", std::nullopt, 0}, {"Api.csproj", SourceKind::UserSecrets, 15},
      {"docker-compose.yml", SourceKind::Compose, 40}, {"compose.yaml", SourceKind::Compose, 40}, {"docker-compose.override.yml", std::nullopt, 0},
      {"schema.prisma", SourceKind::Prisma, 30}, {"alembic.ini", SourceKind::Alembic, 30}, {"database.yml", SourceKind::RailsDB, 30},
      {"application.properties", SourceKind::SpringProps, 30}, {"application-dev.properties", SourceKind::SpringProps, 20},
      {"application.yaml", SourceKind::SpringYAML, 30}, {"application-prod.yml", SourceKind::SpringYAML, 20},
      {"Application.yml", std::nullopt, 0}, {"settings.py", SourceKind::Django, 30}, {"devcontainer.json", SourceKind::Devcontainer, 40},
      {"config.json", SourceKind::GenericJSON, 50}, {"config.yaml", SourceKind::GenericYAML, 50}, {"config.toml", SourceKind::GenericTOML, 50},
      {"ormconfig.json", SourceKind::ORMConfig, 50}, {"knexfile.ts", SourceKind::NodeLiteral, 50}, {"datasource.ts", SourceKind::NodeLiteral, 50},
      {"database.php", SourceKind::PHP, 50}, {"config.php", SourceKind::PHP, 50}, {"Cargo.toml", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto got = Classify(c.name);
    if (!c.kind) {
      EXPECT_FALSE(got) << c.name;
    } else {
      // ASSERT rather than EXPECT, because the next lines dereference the optional and must not
      // run when it is empty.
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->kind, *c.kind) << c.name;
      EXPECT_EQ(got->rank, c.rank) << c.name;
    }
  }
}

// Sources sort by rank, then by path in byte order, which puts ".cargo" and ".env" ahead of
// "config". Eleven of the fourteen files are expected: README.md is no source, config/deeper is
// not entered because listed directories are not searched recursively, and
// src/main/resources/config.json is left out although its bare name would classify as generic
// JSON.
TEST(CollectSources, OrderAndPlaces) {
  Workspace ws;
  for (const char* f : {".env", ".env.local", "docker-compose.yml", "config/.env", "config/database.yml",
                        "config/deeper/.env", "README.md", "src/main/resources/application.yml",
                        "src/main/resources/application-dev.properties", "src/main/resources/config.json",
                        "prisma/schema.prisma", ".cargo/config.toml", ".devcontainer/devcontainer.json",
                        "sub/appsettings.json"})
    ws.Write(f, "");
  EXPECT_EQ(Rels(CollectSources(ws.root(), {"config", "sub"})),
            (std::vector<std::string>{
                ".env.local@20/0", "src/main/resources/application-dev.properties@20/7", ".cargo/config.toml@30/11",
                ".env@30/0", "config/.env@30/0", "config/database.yml@30/6", "prisma/schema.prisma@30/4",
                "src/main/resources/application.yml@30/8", "sub/appsettings.json@30/1",
                ".devcontainer/devcontainer.json@40/10", "docker-compose.yml@40/3"}));
  // Listing .cargo as an extra directory classifies its config.toml first.
  auto withCargo = Rels(CollectSources(ws.root(), {".cargo"}));
  // The same file was rank 30, kind 11 in the listing above and is now rank 50, kind 14, so
  // listing a directory can change how a file is read and where it sorts.
  EXPECT_NE(std::find(withCargo.begin(), withCargo.end(), ".cargo/config.toml@50/14"), withCargo.end());
}

TEST(CollectSources, DjangoProbes) {
  Workspace ws;
  // A settings.py directly under any of these four directories would otherwise match the same
  // one-level probe that finds app/settings.py.
  for (const char* d : {"venv", ".venv", "node_modules", "migrations"}) ws.Write(std::string(d) + "/settings.py", "");
  ws.Write("app/settings/local.py", "");
  ws.Write("app/settings/base.py", "");
  // Not expected below: inside a settings directory, local.py and production.py are found at rank
  // 20 and base.py at rank 30, but staging.py is not picked up.
  ws.Write("app/settings/staging.py", "");
  ws.Write("app/settings.py", "");
  ws.Write("proj/settings/production.py", "");
  // Within rank 30, app/settings.py comes before app/settings/base.py because '.' sorts just below
  // '/' in byte order.
  EXPECT_EQ(Rels(CollectSources(ws.root(), {})),
            (std::vector<std::string>{"app/settings/local.py@20/9", "proj/settings/production.py@20/9",
                                      "app/settings.py@30/9", "app/settings/base.py@30/9"}));

  Workspace many;
  for (int i = 0; i < 70; ++i) {
    char name[16];
    // Two digits keep name order equal to numeric order; unpadded, d10 would sort before d2 and
    // the last entry checked below would differ.
    std::snprintf(name, sizeof name, "d%02d", i);
    many.Write(std::string(name) + "/settings.py", "");
  }
  auto got = CollectSources(many.root(), {});
  // Seventy directories qualify but 64 sources come back, d00 to d63, so the cut falls on the end
  // of the name order.
  ASSERT_EQ(got.size(), 64u);
  EXPECT_EQ(got.back().rel, "d63/settings.py");
}

TEST(Scan, EmptyAndMissingRoots) {
  EXPECT_TRUE(Scan("", {"config"}, {}).empty());
  // An empty root gives an empty signature, while a root that does not exist still gives the
  // directory part, so the two cases stay distinguishable.
  EXPECT_EQ(Signature("", {"config"}), "");
  EXPECT_TRUE(Scan("/nonexistent/quelt/root", {"config"}, {}).empty());
  EXPECT_EQ(Signature("/nonexistent/quelt/root", {"config", "sub"}), "dirs=config,sub;");
}

TEST(Scan, OrderDedupAndIDs) {
  // Points at a file that does not exist, so no password or fill warning from the developer's
  // machine can reach the candidates.
  ScopedEnv pgpass("PGPASSFILE", "/nonexistent/pgpass");
  Workspace ws;
  ws.Write(".env", "DATABASE_URL=postgres://u@h/root\n");
  ws.Write(".env.local", "DATABASE_URL=postgres://u@h/local\n");
  ws.Write("config/.env", "DATABASE_URL=postgres://u@h/config\n");
  ws.Write("docker-compose.yml", "services:\n  db:\n    image: postgres\n    ports: ['5433:5432']\n");
  // Two datasource blocks with a url give one ID; the first stays.
  ws.Write("schema.prisma", "datasource a {\n url = \"postgres://u@h/first\"\n}\ndatasource b {\n url = \"postgres://u@h/second\"\n}\n");
  auto got = Scan(ws.root(), {"config"}, {});
  // The same variable in three files yields three candidates, because the ID contains the file
  // path. The order is that of the sources: .env.local at rank 20, the rank 30 files by path, then
  // the compose file at rank 40.
  EXPECT_EQ(IDs(got), (std::vector<std::string>{"disc:.env.local#DATABASE_URL", "disc:.env#DATABASE_URL",
                                                 "disc:config/.env#DATABASE_URL", "disc:schema.prisma#url",
                                                 "disc:docker-compose.yml#db"}));
  for (const auto& c : got) EXPECT_EQ(c.Conn.ID, c.ID);
  EXPECT_EQ(got[2].SourceFile, "config/.env");
  EXPECT_EQ(got[3].Conn.Database, "first");
}

TEST(Scan, DuplicateUserSecretsIDKeepsTheFirstProject) {
  Workspace home;
  // The secrets file is looked up under HOME, so this override makes the scan find the one written
  // below.
  ScopedEnv h("HOME", home.root());
  ScopedEnv pgpass("PGPASSFILE", "/nonexistent/pgpass");
  home.Write(".microsoft/usersecrets/shared/secrets.json", "{\"ConnectionStrings:Db\": \"Host=h;Database=d\"}");
  Workspace ws;
  ws.Write("A.csproj", "<UserSecretsId>shared</UserSecretsId>");
  // Both projects name the same secrets ID, and the candidate ID is built from that ID and the
  // key, not from the project. The two therefore collide, and A.csproj wins because it sorts first
  // at equal rank.
  ws.Write("B.csproj", "<UserSecretsId>shared</UserSecretsId>");
  auto got = Scan(ws.root(), {}, {});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ID, "disc:usersecrets:shared#Db");
  EXPECT_EQ(got[0].Source, "user secrets (A.csproj)");
  EXPECT_EQ(got[0].SourceFile, "A.csproj");
}

// Builds n lines with distinct names, V000=.../db0, V001=.../db1 and so on. URL variables are
// reported in name order, so the zero padding is what makes the nth candidate the nth line.
std::string ManyURLs(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "V%03d", i);
    text += std::string(name) + "=postgres://u@h/db" + std::to_string(i) + "\n";
  }
  return text;
}

TEST(Scan, KeepsTheFirst64Candidates) {
  ScopedEnv pgpass("PGPASSFILE", "/nonexistent/pgpass");
  Workspace ws;
  // At rank 20 this file is read before .env and its 100 URLs alone exceed the limit of 64. The
  // result ends at V063, and LATER from the rank 30 file never gets a place.
  ws.Write(".env.a", ManyURLs(100));
  ws.Write(".env", "LATER=postgres://h/later\n");
  auto got = Scan(ws.root(), {}, {});
  ASSERT_EQ(got.size(), 64u);
  EXPECT_EQ(got.front().ID, "disc:.env.a#V000");
  EXPECT_EQ(got.back().ID, "disc:.env.a#V063");
}

// A reader stops once the scan would be full, counting only IDs the scan
// does not hold yet, so the result is the same as reading everything.
TEST(Scan, ReadersStopWhenTheScanIsFull) {
  Workspace ws;
  ws.Write(".env", ManyURLs(100));
  std::unordered_set<std::string> held;
  // These IDs match what .env itself will produce, so the reader meets ten candidates that the
  // scan already holds.
  for (int i = 0; i < 10; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "disc:.env#V%03d", i);
    held.insert(name);
  }
  // Ten plus 44 makes 54 held IDs, leaving room for 10 of the 64. The reader passes V000 to V009
  // without counting them, then takes V010 to V019 as new, which gives 20 candidates ending at
  // V019.
  for (int i = 0; i < 44; ++i) held.insert("other" + std::to_string(i));
  ScanCtx ctx;
  ctx.root = ws.root();
  // A plain pointer to the local set, which has to stay alive until ParseSource returns.
  ctx.held = &held;
  auto got = ParseSource(ctx, ".env", SourceKind::Env, 30);
  EXPECT_EQ(got.size(), 20u);
  EXPECT_EQ(got.back().ID, "disc:.env#V019");
}

TEST(Scan, FillsEmptyPasswordsFromThePasswordFile) {
  Workspace ws;
  // Fields are host, port, database, user and password. The exact line stands before the wildcard
  // because the first match wins. Mode 0600 follows because libpq ignores a password file that
  // group or others can access.
  ws.Write("pgpass", "# comment\ndb:5432:app:u:sekret\n*:*:*:*:wild\n");
  ::chmod(ws.path("pgpass").c_str(), 0600);
  ScopedEnv pgpass("PGPASSFILE", ws.path("pgpass"));
  // No PGPORT is given, so the default 5432 is what matches the port field of the password file.
  ws.Write("w/.env", "PGHOST=db\nPGDATABASE=app\nPGUSER=u\n");
  ws.Write("w/.env.local", "DATABASE_URL=postgres://u:given@db/app\n");
  auto got = Scan(ws.path("w"), {}, {});
  ASSERT_EQ(got.size(), 2u);
  // The wildcard line would match this connection too, so keeping "given" shows that a password
  // already present is not replaced and draws no warning.
  EXPECT_EQ(got[0].Conn.Password, "given");
  EXPECT_TRUE(got[0].Warnings.empty());
  EXPECT_EQ(got[1].Conn.Password, "sekret");
  EXPECT_EQ(got[1].Warnings, std::vector<std::string>{"password filled from pgpass"});
}

TEST(Scan, ReadsAtMost256KiBOfAFile) {
  Workspace ws;
  std::string big = "FIRST=postgres://h/first\n";
  // Pads the text so that LAST begins past offset 300000, beyond the 262144-byte cap. The PAD line
  // itself is cut in the middle.
  big += "PAD=" + std::string(300000 - big.size(), 'x') + "\n";
  big += "LAST=postgres://h/last\n";
  ws.Write(".env", big);
  std::string read;
  ASSERT_TRUE(ReadCapped(ws.root(), ".env", read));
  // An oversized file is truncated to exactly 256 * 1024 bytes and still counts as a successful
  // read.
  EXPECT_EQ(read.size(), 262144u);
  EXPECT_EQ(IDs(ws.Read(".env", SourceKind::Env)), std::vector<std::string>{"disc:.env#FIRST"});
}

TEST(Signature, ChangesWithTheFilesScanWouldRead) {
  Workspace home;
  ScopedEnv h("HOME", home.root());
  Workspace ws;
  ws.Write(".env", "A=1\n");
  ws.Write("Api.csproj", "<UserSecretsId>sig</UserSecretsId>");
  const std::vector<std::string> dirs = {"config"};
  const std::string base = Signature(ws.root(), dirs);
  EXPECT_TRUE(base.starts_with("dirs=config;")) << base;
  EXPECT_EQ(Signature(ws.root(), dirs), base);

  // Files no reader takes do not count.
  ws.Write("README.md", "x");
  ws.Write("src/deep/.env", "A=1\n");
  EXPECT_EQ(Signature(ws.root(), dirs), base);
  // src/deep/.env lies one level too deep to be read, so the difference comes from the directory
  // list at the front of the signature.
  EXPECT_NE(Signature(ws.root(), {"config", "src"}), base);

  auto changed = [&](const char* what) {
    std::string now = Signature(ws.root(), dirs);
    EXPECT_NE(now, base) << what;
    return now;
  };
  // Grows the file from four bytes to five.
  ws.Write(".env", "A=22\n");  // resized
  std::string s1 = changed("resize");
  // UTIME_OMIT leaves the access time alone; only the modification time is set. The size stays at
  // five bytes, so the next comparison depends on the time alone.
  struct timespec ts[2] = {{0, UTIME_OMIT}, {1000000, 123}};
  ASSERT_EQ(::utimensat(AT_FDCWD, ws.path(".env").c_str(), ts, 0), 0);  // touched
  EXPECT_NE(Signature(ws.root(), dirs), s1);
  // From here each signature is compared with the one just before it, not with base, so every
  // single change has to show by itself.
  std::string s2 = Signature(ws.root(), dirs);
  ws.Write("config/database.yml", "");  // added
  std::string s3 = Signature(ws.root(), dirs);
  EXPECT_NE(s3, s2);
  home.Write(".microsoft/usersecrets/sig/secrets.json", "{}");  // the user-secrets file appears
  std::string s4 = Signature(ws.root(), dirs);
  EXPECT_NE(s4, s3);
  // The entry holds the full path of the secrets file and then its size, 2 bytes for "{}". The
  // project file did not change, so the secrets file must be tracked separately.
  EXPECT_NE(s4.find("usersecrets:" + home.path(".microsoft/usersecrets/sig/secrets.json") + "|2|"), std::string::npos)
      << s4;
  ::unlink(ws.path("config/database.yml").c_str());  // removed
  EXPECT_NE(Signature(ws.root(), dirs), s4);
}

}  // namespace
}  // namespace quelt::discover
