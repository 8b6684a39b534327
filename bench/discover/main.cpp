// bench_discover: how much connection discovery adds to a connection
// listing on a monorepo-sized workspace.
//
// It generates a workspace of 50,000 files of which 40 are project files
// that declare databases, then measures
//   - the signature check on an unchanged workspace (every listing pays it;
//     goal: under 2 ms), and
//   - a full rescan, signature plus scan (paid when a project file changed;
//     goal: under 50 ms).
//
// Usage: bench_discover [directory]   (default: a fresh directory in TMPDIR,
// removed afterwards)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "discover/discover.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTotalFiles = 50000;

int written = 0;

void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  ++written;
}

// The project files: the kinds discovery reads, spread over the places it
// looks (root, the default extra directory "config", the fixed paths,
// src/main/resources and probed Django packages).
int WriteProjectFiles(const fs::path& root, const fs::path& home) {
  const int before = written;
  auto url = [](const std::string& db) { return "postgres://app:secret@localhost:5432/" + db; };
  Write(root / ".env", "PGHOST=localhost\nPGDATABASE=app\nPGUSER=app\nDATABASE_URL=" + url("app") + "\n");
  Write(root / ".env.local", "DB_CONNECTION=pgsql\nDB_HOST=127.0.0.1\nDB_DATABASE=laravel\nDB_USERNAME=sail\n");
  Write(root / ".env.development", "DATABASE_URL=" + url("dev") + "\n");
  Write(root / ".env.test", "DATABASE_URL=" + url("test") + "\nREDIS_URL=redis://localhost\n");
  Write(root / ".env.example", "POSTGRES_USER=example\nPOSTGRES_DB=example\n");
  Write(root / ".env.production", "PGHOST=prod.internal\nPGDATABASE=prod\nPGSSLMODE=verify-full\n");
  Write(root / "appsettings.json",
        "{\n  // defaults\n  \"ConnectionStrings\": {\"Default\": \"Host=localhost;Database=dotnet;Username=dev\"},\n}\n");
  Write(root / "appsettings.Development.json",
        "{\"ConnectionStrings\": {\"Default\": \"Host={!PGHOST:localhost};Database=dotnet_dev\"}}\n");
  Write(root / "Api.csproj", "<Project><PropertyGroup><UserSecretsId>bench-secrets</UserSecretsId></PropertyGroup></Project>\n");
  Write(home / ".microsoft/usersecrets/bench-secrets/secrets.json",
        "{\"ConnectionStrings\": {\"Secret\": \"Host=localhost;Database=secret;Password=s\"}}\n");
  std::string compose = "services:\n";
  for (int i = 0; i < 6; ++i) {
    std::string n = std::to_string(i);
    compose += "  db" + n + ":\n    image: postgres:16\n    ports:\n      - \"" + std::to_string(5440 + i) +
               ":5432\"\n    environment:\n      POSTGRES_DB: db" + n + "\n      POSTGRES_PASSWORD: pw\n";
    compose += "  api" + n + ":\n    image: node:20\n    command:\n      - |\n        npm start\n    environment:\n"
               "      - DATABASE_URL=postgres://u@db" + n + ":5432/db" + n + "\n      - NODE_ENV=production\n";
  }
  Write(root / "docker-compose.yml", compose);
  Write(root / "schema.prisma", "datasource db {\n  provider = \"postgresql\"\n  url = env(\"DATABASE_URL\")\n}\n");
  Write(root / "alembic.ini", "[alembic]\nsqlalchemy.url = postgresql+psycopg2://alembic@localhost/migrations\n");
  Write(root / "application.properties",
        "spring.datasource.url=jdbc:postgresql://localhost:5432/spring\nspring.datasource.username=${U:spring}\n");
  Write(root / "application-dev.properties", "spring.datasource.url=jdbc:postgresql://localhost/spring_dev\n");
  Write(root / "application.yml", "spring:\n  datasource:\n    url: postgresql://localhost/spring_yml\n");
  Write(root / "settings.py",
        "DATABASES = {\n    'default': {\n        'ENGINE': 'django.db.backends.postgresql',\n"
        "        'NAME': os.environ.get('DB_NAME', 'django'),\n        'HOST': 'localhost',\n    },\n}\n");
  Write(root / "config.json", "{\"database\": {\"host\": \"localhost\", \"port\": 5432, \"dbname\": \"json\"}}\n");
  Write(root / "ormconfig.json", "[{\"type\": \"postgres\", \"name\": \"orm\", \"database\": \"orm\"}]\n");
  Write(root / "knexfile.js", "module.exports = { connection: 'postgres://knex@localhost/knex' };\n");
  Write(root / "datasource.ts", "export default new DataSource({ url: \"postgresql://typeorm@localhost/typeorm\" });\n");
  Write(root / "config.php", "<?php $pdo = new PDO('pgsql:host=localhost;dbname=php');\n");
  Write(root / "config.toml", "[database]\nurl = \"postgres://toml@localhost/toml\"\n");
  Write(root / "config.yml", "app:\n  database:\n    host: localhost\n    name: yml\n");

  Write(root / "config/database.yml",
        "default: &default\n  adapter: postgresql\n  host: localhost\ndevelopment:\n  <<: *default\n  database: rails_dev\n"
        "test:\n  <<: *default\n  database: rails_test\n");
  Write(root / "config/.env", "DATABASE_URL=" + url("config") + "\n");
  Write(root / "config/appsettings.Staging.json", "{\"ConnectionStrings\": {\"Staging\": \"Host=staging;Database=st\"}}\n");
  Write(root / "config/application-prod.yml", "spring:\n  datasource:\n    url: jdbc:postgresql://prod/spring\n");
  Write(root / "config/database.php",
        "<?php return ['connections' => ['pgsql' => ['driver' => 'pgsql', 'host' => env('DB_HOST', '127.0.0.1'),"
        " 'database' => env('DB_DATABASE', 'forge')]]];\n");
  Write(root / "config/config.yaml", "database:\n  driver: postgres\n  host: localhost\n  dbname: yaml\n");
  Write(root / "config/knexfile.ts", "export default { connection: 'postgres://knexts@localhost/knexts' };\n");

  Write(root / "prisma/schema.prisma", "datasource db {\n  provider = \"postgresql\"\n  url = \"postgresql://prisma@localhost/prisma\"\n}\n");
  Write(root / ".devcontainer/devcontainer.json", "{\"containerEnv\": {\"PGHOST\": \"db\", \"PGDATABASE\": \"devc\"}}\n");
  Write(root / ".cargo/config.toml", "[env]\nDATABASE_URL = \"postgres://rust@localhost/rust\"\n");
  Write(root / "src/main/resources/application.properties", "spring.datasource.url=jdbc:postgresql://localhost/main\n");
  Write(root / "src/main/resources/application-test.yml", "spring:\n  datasource:\n    url: postgresql://localhost/test\n");

  const std::string django =
      "DATABASES = {'default': {\n 'ENGINE': 'django.db.backends.postgresql',\n 'NAME': 'pkg',\n 'HOST': 'localhost',\n}}\n";
  Write(root / "pkg00/settings.py", django);
  Write(root / "pkg01/settings/local.py", django);
  Write(root / "pkg02/settings/base.py", django);
  Write(root / "pkg03/settings/production.py", django);
  Write(root / "pkg04/settings/development.py", django);
  return written - before;
}

// The rest of the monorepo: packages of sources that no reader takes, and
// some loose files at the root and in config.
void WriteFiller(const fs::path& root, int count) {
  const int packages = 120;
  int made = 0;
  for (int i = 0; i < 60 && made < count; ++i, ++made) Write(root / ("notes-" + std::to_string(i) + ".md"), "#\n");
  for (int i = 0; i < 40 && made < count; ++i, ++made) Write(root / "config" / ("feature-" + std::to_string(i) + ".json"), "{}\n");
  for (int f = 0; made < count; ++f) {
    char pkg[16];
    std::snprintf(pkg, sizeof pkg, "pkg%02d", f % packages);
    const fs::path dir = root / pkg / "src" / ("mod" + std::to_string((f / packages) % 20));
    Write(dir / ("file" + std::to_string(f) + ".ts"), "export {}\n");
    ++made;
  }
}

struct Stats {
  double median, p95, min;
};

template <class F>
Stats Measure(int runs, F&& f) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)], ms.front()};
}

}  // namespace

int main(int argc, char** argv) {
  bool temp = argc < 2;
  fs::path base;
  if (temp) {
    const char* t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/quelt-bench-discover.XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      return 1;
    }
    base = tmpl;
  } else {
    base = argv[1];
  }
  const fs::path root = base / "workspace", home = base / "home";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("PGPASSFILE", (base / "no-pgpass").c_str(), 1);

  const int project = WriteProjectFiles(root, home) - 1;  // the user-secrets file lies outside
  WriteFiller(root, kTotalFiles - project);
  std::printf("workspace: %s\n", root.c_str());
  std::printf("files: %d in the workspace, %d of them project files declaring databases\n", written - 1, project);

  const std::vector<std::string> dirs = quelt::discover::ParseDirs("config");
  const quelt::discover::Lookup env = [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return std::string(v ? v : "");
  };

  // Warm-up: the first pass pulls the directories into the cache, as the
  // first listing after start would.
  const std::string sig = quelt::discover::Signature(root.string(), dirs);
  const auto cands = quelt::discover::Scan(root.string(), dirs, env);
  std::printf("candidates: %zu (signature %zu bytes)\n", cands.size(), sig.size());

  size_t sink = 0;
  Stats check = Measure(500, [&] { sink += quelt::discover::Signature(root.string(), dirs).size(); });
  Stats scan = Measure(50, [&] { sink += quelt::discover::Scan(root.string(), dirs, env).size(); });
  Stats rescan = Measure(50, [&] {
    sink += quelt::discover::Signature(root.string(), dirs).size();
    sink += quelt::discover::Scan(root.string(), dirs, env).size();
  });
  std::printf("signature check, unchanged workspace: median %.3f ms, p95 %.3f ms, min %.3f ms (goal < 2 ms)\n",
              check.median, check.p95, check.min);
  std::printf("scan alone:                           median %.3f ms, p95 %.3f ms, min %.3f ms\n", scan.median,
              scan.p95, scan.min);
  std::printf("full rescan, signature + scan:        median %.3f ms, p95 %.3f ms, min %.3f ms (goal < 50 ms)\n",
              rescan.median, rescan.p95, rescan.min);
  if (sink == 0) std::printf("\n");

  if (temp) {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  return 0;
}
