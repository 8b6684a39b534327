// .env files: the line grammar, the four variable rules and the env chain.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.h"

namespace quelt::discover {
namespace {

using testing::DescribeAll;
using testing::MapLookup;
using testing::Workspace;

TEST(ParseEnvFile, Grammar) {
  struct Case {
    std::string in;
    VarSet want;
  };
  // X is defined here as well as in several inputs, so a result of "proc" shows that the process
  // environment was used instead of the file.
  const Lookup env = MapLookup({{"HOME", "/home/me"}, {"X", "proc"}});
  // A '#' starts a comment only after whitespace within the value, so "a#b" stays whole, and in
  // "X= # note" the value is trimmed first and keeps its '#'. Quotes are removed only when they
  // enclose the entire rest of the line, and single quotes also stop expansion. A reference sees
  // lines above it, then the process environment: "Y=${X}" placed before "X=1" gives "proc". The
  // ":-" default applies to an empty variable too.
  const std::vector<Case> cases = {
      {"export X=1\n", {{"X", "1"}}},
      {"export  Y=2\n", {{"Y", "2"}}},
      {"1X=2\nX-Y=3\n=4\nnoequals\n# X=5\n", {}},
      {"Q=\"say \\\"hi\\\" \\\\ \\n\\t\\q\"\n", {{"Q", "say \"hi\" \\ \n\t\\q"}}},
      {"X='${HOME}'\n", {{"X", "${HOME}"}}},
      {"X=${HOME}/app\n", {{"X", "/home/me/app"}}},
      {"X=\"${HOME}/q\"\n", {{"X", "/home/me/q"}}},
      {"X=a#b\nY=a #b\n", {{"X", "a#b"}, {"Y", "a"}}},
      {"X= # note\n", {{"X", "# note"}}},
      {"X=\"a b\" # c\n", {{"X", "\"a b\""}}},
      {"X=\"open\nrest\"\n", {{"X", "\"open"}}},
      {"X=1\nY=${X}\n", {{"X", "1"}, {"Y", "1"}}},
      {"Y=${X}\nX=1\n", {{"X", "1"}, {"Y", "proc"}}},
      {"Y=${NOPE}\n", {{"Y", "${NOPE}"}}},
      {"X=\r\n  K = v  \r\nX=2\n", {{"K", "v"}, {"X", "2"}}},
      {"E=\nF=${E:-d}\n", {{"E", ""}, {"F", "d"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseEnvFile(c.in, env), c.want) << c.in;
  // Unset in the process environment too, the reference stays as written.
  EXPECT_EQ(ParseEnvFile("Y=${X}\n", {}), (VarSet{{"Y", "${X}"}}));
}

TEST(EnvVarRules, EnvFileCandidates) {
  struct Case {
    std::string name, text;
    // One line per candidate: ID, source, tool, then host:port/database with user, password and
    // TLS settings, and last the warnings joined by "; ".
    std::vector<std::string> want;
  };
  // A missing database falls back to the user name and then to postgres, so PGHOST=db with
  // PGUSER=u gives db:5432/u. A bad PGPORT or DB_PORT becomes 5432 with a warning, a bad
  // POSTGRES_PORT becomes 5432 silently. DB_* needs a database name or a pgsql connection, and
  // DB_PASS beats DB_PASSWORD. Key=value text counts under DATABASE_URL but not under MY_DB.
  // Results come in rule order: PG*, DB_*, POSTGRES_*, then URLs by name.
  const std::vector<Case> cases = {
      {"pg vars",
       "PGHOST=db\nPGUSER=u\n",
       {"disc:.env | .env | dotenv | db:5432/u user=u | PGDATABASE is not set"}},
      {"pg vars with bad port",
       "PGHOST=db\nPGUSER=u\nPGPORT=abc\nPGSSLMODE=require\nPGSSLROOTCERT=/r\nPGSSLCERT=/c\nPGSSLKEY=/k\n",
       {"disc:.env | .env | dotenv | db:5432/u user=u ssl=require root=/r cert=/c key=/k | "
        "PGPORT: invalid port \"abc\"; PGDATABASE is not set"}},
      {"pg password alone",
       "PGPASSWORD=s\nPGPORT=5433\n",
       {"disc:.env | .env | dotenv | localhost:5433/postgres user=postgres pw=s | PGDATABASE is not set"}},
      {"laravel mysql", "DB_CONNECTION=mysql\nDB_DATABASE=app\n", {}},
      {"laravel pgsql upper case",
       "DB_CONNECTION=PGSQL\nDB_HOST=db\nDB_PORT=x\nDB_SSLMODE=Require\n",
       {"disc:.env#DB_* | .env | Laravel | db:5432/postgres user=postgres ssl=require | "
        "DB_PORT: invalid port \"x\"; no DB_DATABASE / DB_NAME set"}},
      {"db name without connection",
       "DB_NAME=app\nDB_USERNAME=u\nDB_PASSWORD=p\nDB_PASS=first\n",
       {"disc:.env#DB_* | .env | dotenv | localhost:5432/app user=u pw=first |"}},
      {"db host alone does not count", "DB_HOST=db\n", {}},
      {"postgres image vars",
       "POSTGRES_USER=u\nPOSTGRES_PORT=bad\n",
       {"disc:.env#POSTGRES_* | .env | Docker | localhost:5432/u user=u |"}},
      {"postgres db and port",
       "POSTGRES_DB=d\nPOSTGRES_PASSWORD=p\nPOSTGRES_PORT=6000\n",
       {"disc:.env#POSTGRES_* | .env | Docker | localhost:6000/d user=postgres pw=p |"}},
      {"url variables in name order",
       "Z_URL=postgres://u@z/zz\nDATABASE_URL=postgresql+psycopg://h/d\nJDBC=jdbc:postgresql://j/jd?user=ju\n"
       "PDO=pgsql:host=p;dbname=pd\nOTHER=mysql://x/y\n",
       {"disc:.env#DATABASE_URL | .env | SQLAlchemy | h:5432/d user=postgres | no username in connection string",
        "disc:.env#JDBC | .env | JDBC | j:5432/jd user=ju |",
        "disc:.env#PDO | .env | PHP | p:5432/pd user=postgres | no username in connection string",
        "disc:.env#Z_URL | .env | dotenv | z:5432/zz user=u |"}},
      {"libpq key=value only under dsn names",
       "DATABASE_URL=host=db dbname=app\nMY_DB=host=db dbname=app\nDSN=sslmode=require\n",
       {"disc:.env#DATABASE_URL | .env | dotenv | db:5432/app user=postgres | no username in connection string"}},
      {"rules side by side",
       "PGHOST=a\nPGDATABASE=pa\nDB_DATABASE=da\nPOSTGRES_DB=ca\nURL=postgres://u@h/uu\n",
       {"disc:.env | .env | dotenv | a:5432/pa user=postgres |",
        "disc:.env#DB_* | .env | dotenv | localhost:5432/da user=postgres |",
        "disc:.env#POSTGRES_* | .env | Docker | localhost:5432/ca user=postgres |",
        "disc:.env#URL | .env | dotenv | h:5432/uu user=u |"}},
  };
  for (const auto& c : cases) {
    // A new workspace per row, so no file from an earlier row can affect the next.
    Workspace ws;
    EXPECT_EQ(DescribeAll(ws.ReadText(".env", SourceKind::Env, c.text)), c.want) << c.name;
  }
}

TEST(EnvVarRules, NamesAndLongValues) {
  Workspace ws;
  auto got = ws.ReadText("config/.env.local", SourceKind::Env,
                         "PGHOST=h\nPGDATABASE=d\nDATABASE_URL=postgres://u@h/" + std::string(5000, 'x') + "\n");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Conn.Name, "d (config/.env.local)");
  EXPECT_EQ(got[0].SourceFile, "config/.env.local");
  // The URL is cut to 4,096 bytes before it is parsed.
  EXPECT_EQ(got[1].Conn.Database.size(), 4096u - std::string("postgres://u@h/").size());
  // A URL candidate also names its variable, which tells apart several URLs from one file; the PG*
  // candidate above carries just the path.
  EXPECT_EQ(got[1].Conn.Name, got[1].Conn.Database + " (config/.env.local: DATABASE_URL)");
}

TEST(EnvChain, LastFileWinsAndFilesSeeOnlyThemselves) {
  Workspace ws;
  ws.Write(".env", "DB=a\nONLY_ENV=e\n");
  // REF stands above DB in its own file, and the DB=a in .env is not visible from here, so it
  // resolves to "proc" from the lookup.
  ws.Write(".env.local", "REF=${DB}\nDB=b\n");
  ws.Write(".env.test", "T=1\n");
  // Collected as a source because config is listed, yet its DB value must not show up in the
  // chain.
  ws.Write("config/.env", "DB=ignored\n");
  auto sources = CollectSources(ws.root(), {"config"});
  VarSet chain = BuildEnvChain(ws.root(), sources, MapLookup({{"DB", "proc"}}));
  // .env.local overrides .env although it comes earlier in the source list, so the chain's
  // precedence is not simply the scan order.
  EXPECT_EQ(chain, (VarSet{{"DB", "b"}, {"ONLY_ENV", "e"}, {"REF", "proc"}, {"T", "1"}}));
}

TEST(EnvChain, TemplatesOnlyFillWhatRealFilesLeaveUnset) {
  Workspace ws;
  ws.Write(".env", "DB_HOST=real\nEMPTY=\n");
  // DB_HOST keeps the value from .env, but EMPTY is taken from here, since a variable set to
  // nothing in a real file counts as unset.
  ws.Write(".env.example", "DB_HOST=placeholder\nEMPTY=from-example\nONLY_EXAMPLE=x\n");
  // Between two templates the later one wins, so ONLY_EXAMPLE ends as "y" and not "x".
  ws.Write(".env.sample", "ONLY_EXAMPLE=y\n");
  ws.Write(".env.local", "LOCAL=1\n");
  auto sources = CollectSources(ws.root(), {});
  VarSet chain = BuildEnvChain(ws.root(), sources, {});
  EXPECT_EQ(chain, (VarSet{{"DB_HOST", "real"}, {"EMPTY", "from-example"}, {"LOCAL", "1"},
                           {"ONLY_EXAMPLE", "y"}}));
}

TEST(EnvVarRules, HostWithPortAndPasswordFile) {
  Workspace ws;
  // With no separate port variable, the port is split off the host value: "db:6432" becomes host
  // db, port 6432. The brackets of an IPv6 host are removed, giving ::1 and 5440.
  auto got = ws.ReadText(".env", SourceKind::Env, "DB_HOST=db:6432\nDB_DATABASE=app\nPGHOST=[::1]:5440\nPGDATABASE=d\n");
  EXPECT_EQ(DescribeAll(got), (std::vector<std::string>{
                                  "disc:.env | .env | dotenv | ::1:5440/d user=postgres |",
                                  "disc:.env#DB_* | .env | dotenv | db:6432/app user=postgres |"}));

  ws.Write("secrets/pw.txt", "s3cret\n");
  got = ws.ReadText("deploy/.env", SourceKind::Env, "POSTGRES_USER=u\nPOSTGRES_PASSWORD_FILE=../secrets/pw.txt\n");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Conn.Password, "s3cret");
  // Outside the workspace, or not a regular file: no password.
  for (const std::string path : {"/etc/hostname", "../../../../../../etc/hostname", "../secrets"}) {
    got = ws.ReadText("deploy/.env", SourceKind::Env, "POSTGRES_USER=u\nPOSTGRES_PASSWORD_FILE=" + path + "\n");
    // The candidate itself survives a refused password file; only its password stays empty.
    ASSERT_EQ(got.size(), 1u) << path;
    EXPECT_EQ(got[0].Conn.Password, "") << path;
  }
}

}  // namespace
}  // namespace quelt::discover
