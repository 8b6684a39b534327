#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/dump/import.h"
#include "db/pg/splitsql.h"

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
      {"insert into t values (E'it\\'s;fine'); y", {"insert into t values (E'it\\'s;fine')", "y"}},
      {"select e'\\\\'; y", {"select e'\\\\'", "y"}},
      {"select E'a''\\';b'; y", {"select E'a''\\';b'", "y"}},
      // Only an E that starts a token opens an escape string.
      {"select type'x\\'; y", {"select type'x\\'", "y"}},
      {"select 1e'x\\'; y", {"select 1e'x\\'", "y"}},
      {"select (E'\\';'); y", {"select (E'\\';')", "y"}},
      // U&'...', B'...' and X'...' take no backslash escapes.
      {"select U&'d\\'; y", {"select U&'d\\'", "y"}},
      // Parentheses and the body of a function in SQL hold semicolons.
      {"select (1; 2); y", {"select (1; 2)", "y"}},
      {"create function f() returns int language sql begin atomic select 1; select case when true then 1 end; end; y",
       {"create function f() returns int language sql begin atomic select 1; select case when true then 1 end; end",
        "y"}},
      {"create or replace procedure p() begin atomic insert into t values (1); end; y",
       {"create or replace procedure p() begin atomic insert into t values (1); end", "y"}},
      {"create table t (a int); begin; end; y", {"create table t (a int)", "begin", "end", "y"}},
      // Only a routine's body is BEGIN ATOMIC: elsewhere they are names.
      {"create view vba as select begin atomic from (select 1 as begin) s; create table t2(x int);",
       {"create view vba as select begin atomic from (select 1 as begin) s", "create table t2(x int)"}},
      {"create table begin (atomic int); create or replace view v as select begin.atomic from begin; y",
       {"create table begin (atomic int)", "create or replace view v as select begin.atomic from begin", "y"}},
      {"create function f(x int default (select begin atomic from (select 1 as begin) s)) returns int "
       "language sql return x; y",
       {"create function f(x int default (select begin atomic from (select 1 as begin) s)) returns int "
        "language sql return x",
        "y"}},
      // The escape texts the read-only engine must cut apart.
      {"explain select 1; commit; create table x()",
       {"explain select 1", "commit", "create table x()"}},
      {"set default_transaction_read_only = off;commit;insert into t values (1)",
       {"set default_transaction_read_only = off", "commit", "insert into t values (1)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitStatements(c.in), c.want) << c.in;
}

// What the splitter tells about each statement: its first line, its leading
// tokens outside parentheses, FROM STDIN.
TEST(SqlSplitter, LinesAndLeadingTokens) {
  struct Want {
    int line;
    Stmts lead;
    bool fromStdin;
  };
  struct Case {
    std::string in;
    std::vector<Want> want;
  };
  const std::vector<Case> cases = {
      {"select 1;\n\n  -- note\n  Commit AND chain;", {{1, {"select", "0"}, false}, {4, {"commit", "and", "chain"}, false}}},
      {"/* a\nb */ rollback to s;", {{2, {"rollback", "to", "s"}, false}}},
      {"select 'a\nb', $$\n$$;\nend", {{1, {"select", "'", ",", "$"}, false}, {4, {"end"}, false}}},
      {";;x", {{0, {}, false}, {0, {}, false}, {1, {"x"}, false}}},
      {"copy t (a, b) from stdin;", {{1, {"copy", "t", "(", ")"}, true}}},
      {"copy (select 1 from stdin) to stdout;", {{1, {"copy", "(", ")", "to"}, false}}},
      {"copy t from 'stdin';", {{1, {"copy", "t", "from", "'"}, false}}},
      {"E'x'", {{1, {"'"}, false}}},
  };
  for (const auto& c : cases) {
    ScriptReader r(c.in);
    SQLSplitter sp(r, SplitOptions{.keepComments = true});
    std::vector<Want> got;
    while (auto n = sp.Next()) {
      if (!*n) break;
      got.push_back({(*n)->line, (*n)->lead, (*n)->fromStdin});
    }
    ASSERT_EQ(got.size(), c.want.size()) << c.in;
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].line, c.want[i].line) << c.in << " #" << i;
      EXPECT_EQ(got[i].lead, c.want[i].lead) << c.in << " #" << i;
      EXPECT_EQ(got[i].fromStdin, c.want[i].fromStdin) << c.in << " #" << i;
    }
  }
}

TEST(TransactionControl, NamesWhatEndsOrBeginsATransaction) {
  struct Case {
    std::string in;
    std::string want;  // empty: no transaction control
  };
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
    ASSERT_TRUE(n && *n) << c.in;
    EXPECT_EQ(TransactionControl(**n).value_or(""), c.want) << c.in;
  }
}

}  // namespace
}  // namespace quelt::db
