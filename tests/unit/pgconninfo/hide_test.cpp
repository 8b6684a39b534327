#include <gtest/gtest.h>

#include "pgconninfo/pgconninfo.h"

namespace quelt::pgconninfo {
namespace {

// What another account may see of a connection text: never the password,
// and everything else as it was where that is clear.
TEST(WithoutPassword, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"postgres://alice:s3cret@db:5432/shop", "postgres://alice@db:5432/shop"},
      {"postgresql://:s3cret@db/shop", "postgresql://@db/shop"},
      {"postgres://alice@db:5432/shop", "postgres://alice@db:5432/shop"},
      {"postgres://db:5432/shop", "postgres://db:5432/shop"},
      // unescaped "/", "@" and "?" in the password: all of it goes
      {"postgres://alice:a/b@c@db/shop", "postgres://alice@db/shop"},
      {"postgres://u@h/db?sslmode=require&password=s3cret&user=x",
       "postgres://u@h/db?sslmode=require&password=&user=x"},
      {"postgres://u@h/db?pass%77ord=s3cret#f", "postgres://u@h/db?pass%77ord=#f"},
      {"postgres://u:s3cret@h/db?password=s3cret", "postgres://u@h/db?password="},
      {"host=db password=s3cret user=alice", "host=db password= user=alice"},
      {"host=db password = 's3 cret' user=alice", "host=db password = '' user=alice"},
      {"host=db password=s3\\ cret", "host=db password="},
      {"-d=host=db password=s3cret", "-d=host=db password="},
      // unreadable text: everything after the word goes
      {"host=db password", "host=db password"},
      {"password='s3cret", "password"},
      {"just-a-name", "just-a-name"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(WithoutPassword(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace quelt::pgconninfo
