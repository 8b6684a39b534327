// Connection-string forms, port checks and the finishing step.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "discover/connstr.h"

namespace quelt::discover {
namespace {

// Pins how connection strings and separate keys become config::Connection values. Conn flattens a
// connection into one line and leaves out empty optional fields, so a table row also proves what
// was not set. ParseAnyURL only parses and leaves missing parts blank, with port 0;
// FinishURLCandidate then fills the gaps and returns warnings. ConnFromURLAndKeys lays single keys
// over a URL, or builds a connection from the keys alone.
std::string Conn(const config::Connection& c) {
  std::string s = c.Host + ":" + std::to_string(c.Port) + "/" + c.Database + " user=" + c.User;
  if (!c.Password.empty()) s += " pw=" + c.Password;
  if (!c.SSLMode.empty()) s += " ssl=" + c.SSLMode;
  if (!c.SSLRootCert.empty()) s += " root=" + c.SSLRootCert;
  if (!c.SSLCert.empty()) s += " cert=" + c.SSLCert;
  if (!c.SSLKey.empty()) s += " key=" + c.SSLKey;
  return s;
}

TEST(ParseAnyURL, Forms) {
  struct Case {
    std::string in;
    std::string want;  // "flavor conn", or "-" for not recognised
  };
  // For JDBC the first host of a list is taken, credentials before the @ are ignored in favour of
  // the query, and an explicit sslmode beats ssl=true. In the pgsql: form the last dbname wins. A
  // bad escape or port rejects the whole string.
  const std::vector<Case> cases = {
      {"  postgres://u:p@h:5433/d  ", "uri h:5433/d user=u pw=p"},
      {"postgresql://h/d?sslmode=require", "uri h:0/d user= ssl=require"},
      {"postgresql+asyncpg://u:p@h:5433/d", "sqlalchemy h:5433/d user=u pw=p"},
      {"postgresql+psycopg2:/no-authority", "-"},
      {"postgres+psycopg2://h/d", "-"},
      {"jdbc:postgresql://db1:5432,db2:5433/app?user=u&password=p&ssl=true",
       "jdbc db1:5432/app user=u pw=p ssl=require"},
      {"jdbc:postgresql://db1:5432/app?ssl=true&sslmode=verify-full&sslrootcert=/r.pem",
       "jdbc db1:5432/app user= ssl=verify-full root=/r.pem"},
      {"jdbc:postgresql://[::1]:5433/app", "jdbc ::1:5433/app user="},
      {"jdbc:postgresql://[::1]/app", "jdbc ::1:0/app user="},
      {"jdbc:postgresql://h:0/app", "-"},
      {"jdbc:postgresql://ignored:pw@h/app%20x?user=a%2Bb", "jdbc h:0/app x user=a+b"},
      {"jdbc:postgresql://h/a%zz", "-"},
      {"jdbc:postgresql:app?x=1", "jdbc :0/app user="},
      {"jdbc:postgresql:/app", "jdbc :0/app user="},
      {"pgsql:host=localhost;port=5432;dbname=app", "pdo localhost:5432/app user="},
      {"pgsql:host=h; user=u ;password=p;sslmode=Require;dbname=a;dbname=b", "pdo h:0/b user=u pw=p ssl=Require"},
      {"pgsql:port=5432", "-"},
      {"pgsql:host=h;port=x", "-"},
      {"pgsql:dbname", "-"},
      {"mysql://h/d", "-"},
      {"host=h dbname=d", "-"},
  };
  for (const auto& c : cases) {
    auto p = ParseAnyURL(c.in);
    EXPECT_EQ(p ? p->flavor + " " + Conn(p->conn) : "-", c.want) << c.in;
  }
}

TEST(ParsePort, Values) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Surrounding blanks and a plus sign are accepted, and the range is 1 to 65535. The error quotes
  // the input as given, blanks included, with inner quotes escaped.
  const std::vector<Case> cases = {
      {" 5433 ", "5433"},         {"+5433", "5433"},
      {"1", "1"},                 {"65535", "65535"},
      {"0", "invalid port \"0\""}, {"65536", "invalid port \"65536\""},
      {"54a", "invalid port \"54a\""}, {"", "invalid port \"\""},
      {" -1", "invalid port \" -1\""}, {"99999999999999999999", "invalid port \"99999999999999999999\""},
      {"a\"b", "invalid port \"a\\\"b\""},
  };
  for (const auto& c : cases) {
    auto p = ParsePort(c.in);
    EXPECT_EQ(p ? std::to_string(*p) : p.error().Message(), c.want) << c.in;
  }
}

TEST(FinishURLCandidate, DefaultsWarningsAndEcosystem) {
  auto p = ParseAnyURL("postgres://localhost");
  ASSERT_TRUE(p);
  std::string eco = "dotenv";
  // Works in place on the connection and on eco. The port default is filled in without a warning,
  // while a missing user or database is reported.
  auto w = FinishURLCandidate(p->conn, p->flavor, eco);
  EXPECT_EQ(Conn(p->conn), "localhost:5432/postgres user=postgres");
  EXPECT_EQ(w, (std::vector<std::string>{"no username in connection string",
                                         "no database in connection string"}));
  EXPECT_EQ(eco, "dotenv");

  struct Case {
    std::string flavor, want;
  };
  // Three flavors overwrite the caller's ecosystem name; uri and conninfo leave it alone.
  for (const auto& c : std::vector<Case>{{"pdo", "PHP"}, {"jdbc", "JDBC"}, {"sqlalchemy", "SQLAlchemy"},
                                         {"uri", "mine"}, {"conninfo", "mine"}}) {
    config::Connection k;
    k.User = "u";
    std::string e = "mine";
    EXPECT_EQ(FinishURLCandidate(k, c.flavor, e), std::vector<std::string>{"no database in connection string"});
    // The database falls back to the user name. In the first case above that is the default user,
    // hence postgres for both.
    EXPECT_EQ(k.Database, "u");
    EXPECT_EQ(e, c.want) << c.flavor;
  }
}

TEST(SplitHostPort, HostsThatCarryTheirPort) {
  struct Case {
    std::string in, host, port;
  };
  // A port is split off only when it is plainly one: digits after a single colon or after a
  // closing bracket. Otherwise the text comes back unchanged with an empty port, as for
  // "db:${PORT}" and "[::1]x".
  const std::vector<Case> cases = {
      {"db:5432", "db", "5432"},
      {" db:6543 ", "db", "6543"},
      {"[::1]:5433", "::1", "5433"},
      {"[fe80::1]", "fe80::1", ""},
      {"db", "db", ""},
      {"::1", "::1", ""},                       // bare IPv6: no port in it
      {"/var/run/postgresql", "/var/run/postgresql", ""},
      {"h1:5432,h2:5433", "h1:5432,h2:5433", ""},  // a host list stays as written
      {"db:${PORT}", "db:${PORT}", ""},
      {"db:", "db:", ""},
      {"[::1]x", "[::1]x", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    HostPort got = SplitHostValue(c.in);
    EXPECT_EQ(got.host, c.host) << c.in;
    EXPECT_EQ(got.port, c.port) << c.in;
  }
  URLKeys keys;
  keys.host = "db:6000";
  auto r = ConnFromURLAndKeys("", keys);
  ASSERT_TRUE(r);
  // Port and user get defaults on this path, but the database stays empty, unlike after
  // FinishURLCandidate.
  EXPECT_EQ(Conn(r->conn), "db:6000/ user=postgres");
  keys.port = "7000";  // a port key of its own wins
  r = ConnFromURLAndKeys("", keys);
  ASSERT_TRUE(r);
  EXPECT_EQ(Conn(r->conn), "db:7000/ user=postgres");
}

TEST(ConnFromURLAndKeys, KeysOverURLAndPortWarning) {
  EXPECT_FALSE(ConnFromURLAndKeys("", {}));
  URLKeys portOnly;
  portOnly.port = "abc";
  // A port alone does not make a connection, so there is no result and no warning either.
  EXPECT_FALSE(ConnFromURLAndKeys("", portOnly));
  EXPECT_FALSE(ConnFromURLAndKeys("mysql://h/d", {}));

  // The same bad port beside a host does give a result: 5432 is used and the bad value becomes a
  // warning.
  URLKeys hostAndPort = portOnly;
  hostAndPort.host = "db";
  auto r = ConnFromURLAndKeys("", hostAndPort);
  ASSERT_TRUE(r);
  EXPECT_EQ(Conn(r->conn), "db:5432/ user=postgres");
  EXPECT_EQ(r->warnings, std::vector<std::string>{"invalid port \"abc\""});

  // Only the keys that are set replace parts of the URL; user, host and port stay as the URL has
  // them.
  URLKeys over;
  over.database = "other";
  over.password = "p";
  r = ConnFromURLAndKeys("postgres://u@h:5433/d", over);
  ASSERT_TRUE(r);
  EXPECT_EQ(Conn(r->conn), "h:5433/other user=u pw=p");
  EXPECT_TRUE(r->warnings.empty());

  URLKeys longHost;
  // An overlong host is cut from 5000 to 4096 bytes instead of being refused, and the port key
  // still applies.
  longHost.host = std::string(5000, 'h');
  longHost.port = "7000";
  r = ConnFromURLAndKeys("", longHost);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->conn.Host.size(), 4096u);
  EXPECT_EQ(r->conn.Port, 7000);
}

}  // namespace
}  // namespace quelt::discover
