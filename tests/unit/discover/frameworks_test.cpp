// Framework settings readers: Django, Rails, Spring, Prisma, Alembic.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.h"

namespace quelt::discover {
namespace {

using testing::DescribeAll;
using testing::MapLookup;
using testing::Workspace;

struct Case {
  std::string name, text;
  std::vector<std::string> want;
};

void RunCases(const std::vector<Case>& cases, const std::string& rel, SourceKind kind, const std::string& dotenv = "") {
  for (const auto& c : cases) {
    Workspace ws;
    if (!dotenv.empty()) ws.Write(".env", dotenv);
    EXPECT_EQ(DescribeAll(ws.ReadText(rel, kind, c.text)), c.want) << c.name;
  }
}

TEST(Django, Databases) {
  const std::vector<Case> cases = {
      {"literals and a bare port",
       "DATABASES = {\n    'default': {\n        'ENGINE': 'django.db.backends.postgresql',\n"
       "        'NAME': 'shop',\n        'HOST': 'db',\n        'PORT': 5433,\n    }\n}\n",
       {"disc:app/settings.py#default | app/settings.py | Django | db:5433/shop user=postgres |"}},
      {"alias order, engines",
       "DATABASES = {\n  \"replica\": {\"ENGINE\": \"x\",\n    \"ENGINE\": \"django.db.backends.postgresql_psycopg2\",\n"
       "    \"NAME\": \"r\",\n    \"HOST\": \"h\"},\n  'default': {\n    'ENGINE': os.environ.get('E', 'django.db.backends.postgresql'),\n"
       "    'NAME': 'd',\n  },\n  'analytics': {\n    'ENGINE': 'django.db.backends.postgresql',\n    'NAME': 'a',\n  },\n"
       "  'gis': {\n    'ENGINE': 'django.contrib.gis.db.backends.postgis',\n    'NAME': 'g',\n  },\n}\n",
       {"disc:app/settings.py#default | app/settings.py | Django | localhost:5432/d user=postgres |",
        "disc:app/settings.py#analytics | app/settings.py | Django | localhost:5432/a user=postgres |",
        "disc:app/settings.py#replica | app/settings.py | Django | h:5432/r user=postgres |"}},
      {"nested TEST name after NAME wins",
       "DATABASES = {'default': {\n 'ENGINE': 'django.db.backends.postgresql',\n 'NAME': 'app',\n"
       " 'TEST': {\n  'NAME': 'test_app',\n },\n}}\n",
       {"disc:app/settings.py#default | app/settings.py | Django | localhost:5432/test_app user=postgres |"}},
      {"nested TEST name before NAME loses",
       "DATABASES = {'default': {\n 'ENGINE': 'django.db.backends.postgresql',\n 'TEST': {\n  'NAME': 'test_app',\n },\n"
       " 'NAME': 'app',\n}}\n",
       {"disc:app/settings.py#default | app/settings.py | Django | localhost:5432/app user=postgres |"}},
      {"environment reads and non-literals",
       "DATABASES = {\n 'default': {\n  'ENGINE': 'django.db.backends.postgresql',\n  'HOST': 'db',\n"
       "  'NAME': BASE_DIR / 'x',\n  'USER': os.getenv('DB_USER'),\n  'PASSWORD': os.environ['DB_PASSWORD'],\n }\n}\n",
       {"disc:app/settings.py#default | app/settings.py | Django | db:5432/chainuser user=chainuser | "
        "NAME is not a literal value; PASSWORD: DB_PASSWORD is not set; NAME is not set"}},
      {"without HOST nothing is found",
       "DATABASES = {\n 'default': {\n  'ENGINE': 'django.db.backends.postgresql',\n  'NAME': BASE_DIR / 'x',\n }\n}\n",
       {}},
      {"comments after values",
       "DATABASES = {\n 'default': {\n  'ENGINE': 'django.db.backends.postgresql',\n  'PORT': 5432,  # default\n"
       "  'NAME': 'app',  # main db\n  'HOST': 'h#1',\n }\n}\n",
       {"disc:app/settings.py#default | app/settings.py | Django | h#1:5432/postgres user=postgres | "
        "NAME is not a literal value; NAME is not set"}},
      // A key on one line and its value on the next are not joined.
      {"values do not span lines",
       "DATABASES = {\n 'default': {\n  'ENGINE': 'django.db.backends.postgresql',\n  'HOST':\n    'db',\n  'NAME': 'n',\n }\n}\n",
       {"disc:app/settings.py#default | app/settings.py | Django | localhost:5432/n user=postgres | HOST is not a literal value"}},
      {"CRLF lines",
       "DATABASES = {\r\n 'default': {\r\n  'ENGINE': 'django.db.backends.postgresql',\r\n  'NAME': 'crlf',\r\n }\r\n}\r\n",
       {"disc:app/settings.py#default | app/settings.py | Django | localhost:5432/crlf user=postgres |"}},
      {"MY_DATABASES matches first",
       "MY_DATABASES = {'default': {\n 'ENGINE': 'django.db.backends.postgresql',\n 'NAME': 'mine',\n}}\n"
       "DATABASES = {'default': {\n 'ENGINE': 'django.db.backends.postgresql',\n 'NAME': 'real',\n}}\n",
       {"disc:app/settings.py#default | app/settings.py | Django | localhost:5432/mine user=postgres |"}},
      {"no dictionary", "DATABASES = get_databases()\n", {}},
  };
  RunCases(cases, "app/settings.py", SourceKind::Django, "DB_USER=chainuser\n");
}

TEST(Django, BraceBodyAndLiterals) {
  EXPECT_EQ(PyBraceBody("{a: '}', b: [1, (2)], # }\n c}"), "a: '}', b: [1, (2)], # }\n c");
  EXPECT_EQ(PyBraceBody("{ 'x\\'}' }"), " 'x\\'}' ");
  EXPECT_FALSE(PyBraceBody("{ never closed"));
  EXPECT_EQ(ExtractPyBraceBlock("X = 1\nDATABASES\t=\r\n  {'a': 1}", "DATABASES"), "'a': 1");
  EXPECT_FALSE(ExtractPyBraceBlock("DATABASES == {}", "DATABASES"));
  EXPECT_EQ(PyStringLiteral(" 'app' "), "app");
  EXPECT_EQ(PyStringLiteral("\"a#b\""), "a#b");
  EXPECT_EQ(PyStringLiteral("5432"), "5432");
  for (const char* no : {"f'x'", "'a' + 'b'", "'it's'", "-1", "1.5", "name", "''x", ""})
    EXPECT_FALSE(PyStringLiteral(no)) << no;
}

TEST(Rails, DatabaseYML) {
  const std::vector<Case> cases = {
      {"merge of the default block",
       "default: &default\n  adapter: postgresql\n  host: db\ndevelopment:\n  <<: *default\n  database: app_dev\n",
       {"disc:config/database.yml#development | config/database.yml | Rails | db:5432/app_dev user=postgres |"}},
      {"multi-database environment",
       "production:\n  primary:\n    adapter: postgresql\n    database: p\n  cache:\n    adapter: postgresql\n"
       "    database: c\n    username: <%= ENV['DB_USER'] %>\n",
       {"disc:config/database.yml#production/cache | config/database.yml | Rails | localhost:5432/c user=chainuser |",
        "disc:config/database.yml#production/primary | config/database.yml | Rails | localhost:5432/p user=postgres |"}},
      {"unset ERB url falls back to the keys",
       "development:\n  adapter: postgresql\n  database: app\n  url: <%= ENV['DATABASE_URL'] %>\n",
       {"disc:config/database.yml#development | config/database.yml | Rails | localhost:5432/app user=postgres | "
        "ENV[DATABASE_URL] is not set"}},
      {"environment order and other adapters",
       "zeta:\n  adapter: postgres\n  database: z\nstaging:\n  adapter: postgresql\n  database: s\n"
       "test:\n  adapter: postgis\n  database: t\ndevelopment:\n  adapter: sqlite3\n  database: d\n"
       "alpha:\n  url: postgres://u@h/a\n  port: <%= ENV.fetch('PORT') { '6000' } %>\n",
       {"disc:config/database.yml#staging | config/database.yml | Rails | localhost:5432/s user=postgres |",
        "disc:config/database.yml#alpha | config/database.yml | Rails | h:6000/a user=u |",
        "disc:config/database.yml#zeta | config/database.yml | Rails | localhost:5432/z user=postgres |"}},
      {"no database, no candidate", "development:\n  adapter: postgresql\n  host: db\n", {}},
      {"bad port is a warning",
       "development:\n  adapter: postgresql\n  database: d\n  port: x\n",
       {"disc:config/database.yml#development | config/database.yml | Rails | localhost:5432/d user=postgres | "
        "invalid port \"x\""}},
      {"yaml error", "development:\n\tadapter: postgresql\n", {}},
  };
  RunCases(cases, "config/database.yml", SourceKind::RailsDB, "DB_USER=chainuser\n");
}

TEST(Spring, PropertiesAndYAML) {
  const std::vector<Case> props = {
      {"url with a default user",
       "spring.datasource.url=jdbc:postgresql://db:5432/app\nspring.datasource.username=${DB_USER:app}\n",
       {"disc:application.properties#spring.datasource | application.properties | Spring | db:5432/app user=app |"}},
      {"continuation line",
       "spring.datasource.url = jdbc:postgresql://h/\\\n   db\n",
       {"disc:application.properties#spring.datasource | application.properties | Spring | h:5432/db user=postgres | "
        "no username in connection string"}},
      {"url user wins; unset password warns",
       "! comment\nspring.datasource.url: postgresql://u@h/d\nspring.datasource.username=other\n"
       "spring.datasource.password=${DB_PW}\n",
       {"disc:application.properties#spring.datasource | application.properties | Spring | h:5432/d user=u pw=${DB_PW} | "
        "${DB_PW} is not set"}},
      {"not postgres", "spring.datasource.url=jdbc:mysql://h/d\n", {}},
  };
  RunCases(props, "application.properties", SourceKind::SpringProps);

  const std::vector<Case> yml = {
      {"nested datasource",
       "spring:\n  datasource:\n    url: ${DATABASE_URL}\n    username: ${U:-su}\n",
       {"disc:src/main/resources/application.yml#spring.datasource | src/main/resources/application.yml | Spring | "
        "h:5432/d user=su |"}},
      {"dotted top-level keys are not read", "spring.datasource.url: postgres://h/d\n", {}},
  };
  RunCases(yml, "src/main/resources/application.yml", SourceKind::SpringYAML, "DATABASE_URL=jdbc:postgresql://h/d\n");

  EXPECT_EQ(ParseJavaProperties("a=1\nb:2\nc 3\n=x\nd=e=f\nt=x\\\\\nu=y\n"),
            (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}, {"d", "e=f"}, {"t", "x\\\\"}, {"u", "y"}}));
}

TEST(Prisma, Datasources) {
  const std::vector<Case> cases = {
      {"env url from the root .env, literal directUrl",
       "// schema\ngenerator client {\n  url = \"postgres://not/read\"\n}\ndatasource db {\n  provider = \"postgresql\"\n"
       "  url = env(\"DATABASE_URL\") // main\n  directUrl = \"postgresql://u@direct/d\"\n"
       "  shadowDatabaseUrl = env(\"SHADOW\")\n}\n",
       {"disc:prisma/schema.prisma#url | prisma/schema.prisma | Prisma | h:5432/app user=postgres | "
        "no username in connection string",
        "disc:prisma/schema.prisma#directUrl | prisma/schema.prisma | Prisma | direct:5432/d user=u |"}},
      {"other providers; every datasource block is read",
       "datasource a {\n  url = \"mysql://h/d\"\n}\ndatasource b {\n  url = \"postgres://u@h/x\" \n}\n",
       {"disc:prisma/schema.prisma#url | prisma/schema.prisma | Prisma | h:5432/x user=u |"}},
  };
  RunCases(cases, "prisma/schema.prisma", SourceKind::Prisma, "DATABASE_URL=postgres://h/app\n");
}

TEST(Alembic, SqlalchemyURL) {
  const std::vector<Case> cases = {
      {"psycopg2 url",
       "[alembic]\nscript_location = migrations\nsqlalchemy.url = postgresql+psycopg2://u:p@h/d\n",
       {"disc:alembic.ini#sqlalchemy.url | alembic.ini | SQLAlchemy | h:5432/d user=u pw=p |"}},
      {"template url", "[alembic]\nsqlalchemy.url = driver://user:pass@localhost/dbname\n", {}},
      {"other section", "[other]\nsqlalchemy.url = postgresql://h/d\n", {}},
  };
  RunCases(cases, "alembic.ini", SourceKind::Alembic);
}

}  // namespace
}  // namespace quelt::discover
