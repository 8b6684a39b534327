/*
 * Checks what RedactSecrets replaces with xxxxx: passwords in connection URLs and in key=value
 * strings, and secrets registered beforehand with AddFatalSecret.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/fatal.h"

namespace quelt {
namespace {

TEST(Fatal, RedactSecretsMasksPasswordsAndRegisteredSecrets) {
  base::AddFatalSecret("s3cr3t-registered");
  base::AddFatalSecret("");  // ignored: it would match everywhere
  struct Case {
    std::string in, want;
  };
  // A quoted password is masked whole, with its quotes and inner space; a URL with a user but no
  // password stays as it is.
  const Case cases[] = {
      {"connect: postgres://alice:hunter2@db:5432/app failed", "connect: postgres://alice:xxxxx@db:5432/app failed"},
      {"host=db password=hunter2 user=alice", "host=db password=xxxxx user=alice"},
      {"password='with space' next", "password=xxxxx next"},
      {"the key s3cr3t-registered leaked", "the key xxxxx leaked"},
      {"postgres://alice@db/app", "postgres://alice@db/app"},
      {"nothing to hide", "nothing to hide"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::RedactSecrets(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace quelt
