#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/splitsql.h"

namespace quelt::db {
namespace {

using Stmts = std::vector<std::string>;

TEST(SplitStatements, RespectsQuotesCommentsAndDollarBodies) {
  struct Case {
    std::string in;
    Stmts want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"  ;; ; ", {}},
      {"select 1", {"select 1"}},
      {"select 1;select 2;", {"select 1", "select 2"}},
      {" select 1 ;\n\n select 2 ", {"select 1", "select 2"}},
      {"select ';';select 2", {"select ';'", "select 2"}},
      {"select 'it''s; fine'; x", {"select 'it''s; fine'", "x"}},
      {"select E'it\\'s; x'; y", {"select E'it\\'s; x'", "y"}},
      // A backslash in a standard string is a plain character.
      {"select 'a\\'; y", {"select 'a\\'", "y"}},
      // e' at the end of a word is not an escape string.
      {"select name'x\\'; y", {"select name'x\\'", "y"}},
      {"select \"a;b\"\"c\" from t; y", {"select \"a;b\"\"c\" from t", "y"}},
      {"do $$ begin perform 1; end $$; y", {"do $$ begin perform 1; end $$", "y"}},
      {"do $f$ select '$$;' ; $f$; y", {"do $f$ select '$$;' ; $f$", "y"}},
      {"select $a$x;$b$;$a$; y", {"select $a$x;$b$;$a$", "y"}},
      // $ after an identifier character and $1 parameters open nothing.
      {"select a$b; select $1; y", {"select a$b", "select $1", "y"}},
      {"select 1 -- a; comment\n; y", {"select 1 -- a; comment", "y"}},
      {"-- only a comment; here\n", {}},
      {"/* a; /* nested; */ still; */ select 1; y", {"/* a; /* nested; */ still; */ select 1", "y"}},
      {"select 1; /* trailing */ -- and more", {"select 1"}},
      {"select 1;\r\nselect 2;\r\n", {"select 1", "select 2"}},
      // Unterminated constructs run to the end of the text.
      {"select 'open; y", {"select 'open; y"}},
      {"select 1; /* open; y", {"select 1"}},
      {"select $x$ open; y", {"select $x$ open; y"}},
      // The escape texts the read-only engine must cut apart.
      {"explain select 1; commit; create table x()",
       {"explain select 1", "commit", "create table x()"}},
      {"set default_transaction_read_only = off;commit;insert into t values (1)",
       {"set default_transaction_read_only = off", "commit", "insert into t values (1)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitStatements(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace quelt::db
