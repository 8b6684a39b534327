/*
 * Runs single SQL statements through ScriptReader and ScriptSplitter, then compares the label
 * TransactionControl gives the first statement with a table of expected labels.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/dump/import.h"
#include "db/pg/splitsql.h"

namespace quelt::db {
namespace {

TEST(TransactionControl, NamesWhatEndsOrBeginsATransaction) {
  struct Case {
    std::string in;
    std::string want;  // empty: no transaction control
  };
  // Near twins pin the boundaries: "commit and no chain" is a plain COMMIT, while "commit and
  // chain" has its own label because it opens a new transaction at once. Likewise "prepare
  // transaction 'x'" is two-phase commit, but "prepare transaction as select 1" merely prepares a
  // statement named transaction.
  const std::vector<Case> cases = {
      {"begin", "BEGIN"},
      {"BEGIN ISOLATION LEVEL SERIALIZABLE", "BEGIN"},
      {"begin work", "BEGIN"},
      {"start transaction read write", "START TRANSACTION"},
      {"commit", "COMMIT"},
      {"commit work", "COMMIT"},
      {"commit and no chain", "COMMIT"},
      {"commit and chain", "COMMIT AND CHAIN"},
      {"commit transaction and chain", "COMMIT AND CHAIN"},
      {"end", "END"},
      {"end transaction", "END"},
      {"rollback", "ROLLBACK"},
      {"rollback and chain", "ROLLBACK AND CHAIN"},
      {"abort", "ABORT"},
      {"prepare transaction 'x'", "PREPARE TRANSACTION"},
      {"commit prepared 'x'", "COMMIT PREPARED"},
      {"rollback prepared 'x'", "ROLLBACK PREPARED"},
      // Savepoints stay inside the import's transaction.
      {"savepoint s", ""},
      {"release savepoint s", ""},
      {"release s", ""},
      {"rollback to s", ""},
      {"rollback to savepoint s", ""},
      {"rollback work to savepoint s", ""},
      // Not at the top level, or not transaction control at all.
      {"do $$ begin commit; end $$", ""},
      {"create function f() returns void language plpgsql as $$ begin end $$", ""},
      {"select case when true then 1 end", ""},
      {"prepare transaction as select 1", ""},
      {"prepare q (int) as select $1", ""},
      {"set transaction isolation level serializable", ""},
      {"\"begin\"", ""},
      {"select 'commit'", ""},
      {"/* begin */ select 1 -- commit", ""},
  };
  for (const auto& c : cases) {
    ScriptReader r(c.in);
    ScriptSplitter sp(r);
    auto n = sp.Next();
    // Both layers must hold before the double dereference below; a failure here ends the whole
    // test, skipping the remaining cases.
    ASSERT_TRUE(n && *n) << c.in;
    // An absent label becomes "", so "savepoint s" matches its empty want.
    EXPECT_EQ(TransactionControl(**n).value_or(""), c.want) << c.in;
  }
}

}  // namespace
}  // namespace quelt::db
