// A committed workspace with one project file of each common kind, scanned
// as the server scans it, against the table of candidates it declares.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.h"

namespace quelt::discover {
namespace {

using testing::DescribeAll;
using testing::MapLookup;

// Covers the readers working together: source order, variable lookup, placeholder warnings and the
// mapping of compose ports.
TEST(Fixture, PolyglotWorkspace) {
  const char* oldPass = std::getenv("PGPASSFILE");
  // Copied before setenv, which may invalidate the pointer. Afterwards oldPass is only tested for
  // null, to choose between restoring the value and unsetting the variable.
  const std::string keep = oldPass ? oldPass : "";
  ::setenv("PGPASSFILE", "/nonexistent/pgpass", 1);
  // QUELT_SOURCE_DIR must come from the build as a string, so the test does not depend on the
  // working directory.
  const std::string root = std::string(QUELT_SOURCE_DIR) + "/tests/fixtures/discover/polyglot";
  // A fixed lookup keeps the result the same on any machine. DIRECT_URL resolves the Prisma
  // directUrl entry and USER gives the dev container its user "me". SPRING_PASSWORD is absent, so
  // its reference stays as written and draws a warning.
  const Lookup env = MapLookup({{"DIRECT_URL", "postgresql://direct@db.internal:6543/app"}, {"USER", "me"}});
  // ParseDirs trims the space, giving config and web; web/knexfile.js is reached through the
  // second.
  auto got = Scan(root, ParseDirs("config, web"), env);
  // Restored before any check runs, so a failing expectation cannot leave the variable changed for
  // later tests.
  if (oldPass) ::setenv("PGPASSFILE", keep.c_str(), 1);
  else ::unsetenv("PGPASSFILE");

  // Order matters: by rank, then by path, then as each reader emits. For the compose service api,
  // host db is rewritten to localhost:5434, the published port, with a warning that says so.
  const std::vector<std::string> want = {
      // rank 20
      "disc:.env.local#DB_* | .env.local | Laravel | 127.0.0.1:5433/laravel user=sail pw=password |",
      "disc:appsettings.Development.json#Default | appsettings.Development.json | .NET | "
      "localhost:5435/dotnet user=dev pw=dev ssl=disable |",
      "disc:backend/settings/local.py#default | backend/settings/local.py | Django | localhost:5437/django user=django |",
      // rank 30
      "disc:.cargo/config.toml#DATABASE_URL | .cargo/config.toml | Rust | localhost:5432/rust user=rust |",
      "disc:.env | .env | dotenv | localhost:5432/app user=app pw=secret |",
      "disc:.env#DATABASE_URL | .env | dotenv | localhost:5432/app user=app pw=secret ssl=disable |",
      "disc:alembic.ini#sqlalchemy.url | alembic.ini | SQLAlchemy | localhost:5432/migrations user=alembic |",
      "disc:config/database.yml#development | config/database.yml | Rails | localhost:5432/rails_dev user=postgres |",
      "disc:config/database.yml#test | config/database.yml | Rails | localhost:5432/rails_test user=postgres |",
      "disc:prisma/schema.prisma#url | prisma/schema.prisma | Prisma | localhost:5432/app user=app pw=secret ssl=disable |",
      "disc:prisma/schema.prisma#directUrl | prisma/schema.prisma | Prisma | db.internal:6543/app user=direct |",
      "disc:src/main/resources/application.properties#spring.datasource | src/main/resources/application.properties | "
      "Spring | localhost:5436/spring user=spring pw=${SPRING_PASSWORD} | ${SPRING_PASSWORD} is not set",
      // rank 40
      "disc:.devcontainer/devcontainer.json | .devcontainer/devcontainer.json | Dev Container | db:5432/devcontainer user=me |",
      "disc:docker-compose.yml#api#DATABASE_URL | docker-compose.yml: api | Docker Compose | "
      "localhost:5434/compose_db user=compose pw=compose | service host db mapped to localhost:5434",
      "disc:docker-compose.yml#db | docker-compose.yml: db | Docker Compose | localhost:5434/compose_db user=compose pw=compose |",
      // rank 50
      "disc:config/config.toml#database | config/config.toml |  | localhost:5438/toml user=toml |",
      "disc:web/knexfile.js#url1 | web/knexfile.js | Node.js | localhost:5432/knex user=knex |",
  };
  // Compares the whole list, so an extra, missing or moved candidate fails too.
  EXPECT_EQ(DescribeAll(got), want);
  for (const auto& c : got) {
    EXPECT_EQ(c.Conn.ID, c.ID);
    EXPECT_FALSE(c.SourceFile.empty());
  }
}

}  // namespace
}  // namespace quelt::discover
