#include <gtest/gtest.h>

// Expected records list only the fields that matter to each case.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "pgconninfo/pgconninfo.h"

namespace quelt::pgconninfo {
namespace {

struct Want {
  std::string host;
  int port = 0;
  std::string db, user, password, sslmode, sslrootcert, sslcert, sslkey;
};

void ExpectConn(const config::Connection& c, const Want& w, const std::string& input) {
  SCOPED_TRACE(input);
  EXPECT_EQ(c.Host, w.host);
  EXPECT_EQ(c.Port, w.port);
  EXPECT_EQ(c.Database, w.db);
  EXPECT_EQ(c.User, w.user);
  EXPECT_EQ(c.Password, w.password);
  EXPECT_EQ(c.SSLMode, w.sslmode);
  EXPECT_EQ(c.SSLRootCert, w.sslrootcert);
  EXPECT_EQ(c.SSLCert, w.sslcert);
  EXPECT_EQ(c.SSLKey, w.sslkey);
  EXPECT_TRUE(c.ID.empty() && c.Name.empty() && !c.SSHEnabled);
}

TEST(ParseURI, Table) {
  struct Case {
    std::string in;
    Want want;
  } cases[] = {
      {"postgres://alice:s3cret@db.example:6543/shop",
       {"db.example", 6543, "shop", "alice", "s3cret"}},
      {"postgresql://bob@localhost/app", {"localhost", 0, "app", "bob"}},
      // percent-decoding of user information, host and path
      {"postgres://u%40x:p%3Aw%2Fd@h/my%20db", {"h", 0, "my db", "u@x", "p:w/d"}},
      {"postgres://%2Fvar%2Frun%2Fpostgresql/db", {"/var/run/postgresql", 0, "db"}},
      // several hosts: only the first with its own port
      {"postgres://h1:5433,h2:5434/db", {"h1", 5433, "db"}},
      {"postgres://h1,h2:5434/db", {"h1", 0, "db"}},
      // IPv6 with and without a port
      {"postgres://[::1]:5433/db", {"::1", 5433, "db"}},
      {"postgres://[::1]/db", {"::1", 0, "db"}},
      // an empty port after the colon leaves the port 0
      {"postgres://h:/db", {"h", 0, "db"}},
      // query keys: SSL fields, host replaces the authority's, first value
      // wins, unknown and empty ones are dropped
      {"postgres://u@h/db?sslmode=require&sslrootcert=%2Fca.pem&sslcert=c.pem&sslkey=k.pem",
       {"h", 0, "db", "u", "", "require", "/ca.pem", "c.pem", "k.pem"}},
      {"postgres://u@h/db?host=%2Ftmp&application_name=x&port=7000&sslmode=",
       {"/tmp", 7000, "db", "u"}},
      {"postgres://h/db?user=a&user=b&password=x+y", {"h", 0, "db", "a", "x y"}},
      // the first occurrence decides, even when its value is empty
      {"postgres://h/db?sslmode=&sslmode=require&port&port=7000&user=&user=b", {"h", 0, "db"}},
      // empty pieces stay empty
      {"postgres://", {}},
      {"postgres:///db", {"", 0, "db"}},
      {"postgres://:@h/", {"h"}},
      {"postgres://h/db#frag", {"h", 0, "db"}},
      // empty queries and empty pairs, before a fragment too
      {"postgres://h/db?#", {"h", 0, "db"}},
      {"postgres://h/db?", {"h", 0, "db"}},
      {"postgres://h/db?#x&user=u", {"h", 0, "db"}},
      {"postgres://h/db?&&user=u&#", {"h", 0, "db", "u"}},
      {"postgres://h/db?=&user=a%3Db=c#f", {"h", 0, "db", "a=b=c"}},
      {"postgres://h/?%75ser=u%2Bv", {"h", 0, "", "u+v"}},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    ExpectConn(*got, c.want, c.in);
  }
}

TEST(ParseConninfo, Table) {
  struct Case {
    std::string in;
    Want want;
  } cases[] = {
      {"host=h port=5433 dbname=d user=u password=p", {"h", 5433, "d", "u", "p"}},
      {"  host = h\tdbname\n=\r\nd  ", {"h", 0, "d"}},
      {"password='with blanks and \\' quote' user=u", {"", 0, "", "u", "with blanks and ' quote"}},
      {"password=esc\\ aped user=u", {"", 0, "", "u", "esc aped"}},
      {"dbname=a dbname=b", {"", 0, "b"}},
      {"user=u password=", {"", 0, "", "u", ""}},
      {"password=trail\\", {"", 0, "", "", "trail\\"}},
      {"sslmode=verify-full sslrootcert=/r sslcert=/c sslkey=/k application_name=x",
       {"", 0, "", "", "", "verify-full", "/r", "/c", "/k"}},
      // a port is a decimal number: leading zeros do not count
      {"port=0005432", {"", 5432}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    ExpectConn(*got, c.want, c.in);
  }
}

TEST(Parse, ErrorTexts) {
  struct Case {
    std::string in, err;
  } cases[] = {
      {"host=h dbname", "conninfo: expected key=value near \"dbname\""},
      {"host=h =x", "conninfo: expected key=value near \"=x\""},
      {"host=h abcdefghijklmnopqrstuvwxyz",
       "conninfo: expected key=value near \"abcdefghijklmnopqrst\""},
      {"user=u x y=1", "conninfo: expected key=value near \"x y=1\""},
      {"password='open", "conninfo: unterminated quoted value"},
      {"dbname password=Hunter2", "conninfo: expected key=value near \"dbname \""},
      {"password Hunter2", "conninfo: expected key=value near \"password\""},
      {"password=Hunter2 Secret", "conninfo: expected key=value after the password value"},
      {"PostgreSQL://u:Hunter2@h/db", "conninfo: expected key=value near \"PostgreSQL://\""},
      {"port=0", "invalid port \"0\""},
      {"port=65536", "invalid port \"65536\""},
      {"port=abc", "invalid port \"abc\""},
      {"port=-5", "invalid port \"-5\""},
      {"port=000000", "invalid port \"000000\""},
      {"port=99999999999999999999", "invalid port \"99999999999999999999\""},
      {"postgres://h:0/db", "invalid port \"0\""},
      {"postgres://h1:x5,h2/db", "invalid connection URI: "},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_TRUE(got.error().Message().starts_with(c.err))
        << c.in << " gave " << got.error().Message();
  }
  for (std::string ok : {"port=1", "port=65535"}) EXPECT_TRUE(Parse(ok)) << ok;
}

// A connection text that fails to read must not show its password: these
// messages go to standard error and into logs.
TEST(Parse, ErrorsNeverEchoThePassword) {
  const std::string secret = "Hunter2Secret";
  const std::string inputs[] = {
      "postgres://alice:" + secret + "@host:notaport/db",
      "postgres://alice:" + secret + "@ho st/db",
      "postgres://alice:" + secret + "@h@x/db",
      "postgres://alice:" + secret + "@h/db?x=%zz",
      "postgresql://alice:" + secret + "@[::1/db",
      "user=alice password=Hunter2 Secret host=h",
      "user=alice password='Hunter2' Secret host=h",
      "user=alice password " + secret,
      "dbname password=" + secret,
      "Postgres://alice:" + secret + "@h/db",
  };
  for (const auto& in : inputs) {
    auto got = Parse(in);
    ASSERT_FALSE(got) << in;
    const std::string& msg = got.error().Message();
    EXPECT_EQ(msg.find(secret), std::string::npos) << msg;
    EXPECT_EQ(msg.find("Secret"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("Hunter2"), std::string::npos) << msg;
  }
}

}  // namespace
}  // namespace quelt::pgconninfo
