/*
 * Runs SQL strings through PlanText and compares the resulting Plan with expected answers: how
 * much the text writes, whether it changes the schema, where its statements begin and end, and
 * whether its rows can be fetched by COPY. Most tests are tables of cases with the SQL attached to
 * the check, so a new rule usually needs one new row. StatementTexts, QueryTable and CopyPlanOf
 * build on the same planning and are checked beside it. No test opens a connection or depends on
 * another having run.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/sql/plan.h"
#include "support/support.h"

namespace quelt::db::sql {
namespace {

std::string Verdict(const Plan& p) { return std::string(WriteClassName(p.Writes())); }

// What a text writes, every statement and every part of its tree counting.
TEST(PlanText, WriteClassOfEveryStatement) {
  // want is one of three names: none, write, or unscoped for a DELETE, UPDATE or TRUNCATE that no
  // WHERE of its own limits.
  struct Case {
    std::string sql;
    std::string want;
  };
  // The gravest statement decides, wherever it stands: in select 1; delete from t; select 2 where
  // true the DELETE makes the whole text unscoped. An EXECUTE is judged by a PREPARE in the same
  // text: prepare p as select 1; execute p is none, while execute ins(1), whose statement the text
  // does not show, is write. EXPLAIN takes the class of its statement when ANALYZE is on, since
  // the server then runs it, and is none otherwise.
  const std::vector<Case> cases = {
      {"select 1", "none"},
      {"SELECT * FROM t WHERE a = 1", "none"},
      {"select count(*), lower(name), now() from t group by 2", "none"},
      {"select pg_catalog.lower('A')", "none"},
      {"values (1), (2)", "none"},
      {"table t", "none"},
      {"with x as (select 1) select * from x", "none"},
      {"select a from t where b in (select c from u)", "none"},
      {"show all", "none"},
      {"set search_path = public", "none"},
      {"select set_config('search_path', 'public', false)", "none"},
      {"reset role", "none"},
      {"begin; select 1; commit", "none"},
      {"declare c cursor for select * from t; fetch 10 from c; close c", "none"},
      {"listen c", "none"},
      {"explain delete from t", "none"},
      {"explain (analyze false) delete from t", "none"},
      {"COPY t TO STDOUT", "none"},
      {"copy (select * from t where a > 1) to stdout", "none"},
      {"prepare p as select 1; execute p", "none"},
      {"", "none"},
      {"-- only a comment", "none"},
      {"/* outer /* nested; drop table t */ still comment */ select 1", "none"},
      // Quotes and dollar quotes hide nothing and split nothing.
      {"select 'a; delete from t'", "none"},
      {"select $body$ ; drop table t; $body$", "none"},
      {"select $x$ a $y$ b; delete $y$ c $x$", "none"},
      {"select \"delete; from\" from t", "none"},
      {"select E'it\\'s; drop table t'", "none"},
      {"-- note\n/* block */\n  UPDATE t SET a = 1 WHERE id = 2", "write"},
      {"insert into t values (1)", "write"},
      {"create table t (a int)", "write"},
      {"SELECT 1; DROP TABLE t", "write"},
      {"vacuum", "write"},
      {"analyze t", "write"},
      {"checkpoint", "write"},
      {"grant select on t to bob", "write"},
      {"comment on table t is 'x'", "write"},
      {"refresh materialized view m", "write"},
      {"with d as (delete from t where id = 1 returning *) select * from d", "write"},
      {"with x as (select 1) insert into t select * from x", "write"},
      {"DO $$ BEGIN DELETE FROM t; END $$", "write"},
      {"call refresh_all()", "write"},
      {"COPY t FROM STDIN", "write"},
      {"copy t from '/tmp/x.csv' with (format csv)", "write"},
      {"copy t to '/tmp/x.csv'", "write"},
      {"copy (select 1) to program 'cat'", "write"},
      {"SELECT * INTO backup FROM t", "write"},
      {"select * from t for update", "write"},
      {"explain (analyze, buffers) update t set a = 1 where id = 1", "write"},
      {"explain analyze select nextval('s')", "write"},
      {"execute ins(1)", "write"},
      {"update t set a = 1 where current of c", "write"},
      {"merge into t using u on t.id = u.id when matched then delete", "write"},
      {"prepare transaction 'x'", "write"},
      {"commit prepared 'x'", "write"},
      {"select $1; drop table t", "write"},
      // Writes that the first word does not show.
      {"select nextval('s')", "write"},
      {"select pg_terminate_backend(42)", "write"},
      {"select public.f()", "write"},
      {"select my_func()", "write"},
      {"select * from t where id = f(1)", "write"},
      {"select lo_import('/etc/passwd')", "write"},
      {"select set_config('role', 'bob', false)", "write"},
      {"lock t", "write"},
      {"lock table t in access exclusive mode", "write"},
      {"notify c", "write"},
      {"notify c, 'payload'", "write"},
      {"set session authorization 'bob'", "write"},
      {"set session authorization default", "write"},
      {"set role bob", "write"},
      {"import foreign schema s from server f into public", "write"},
      {"begin; lock t; commit", "write"},
      {"-- note\n/* block */\n  UPDATE t SET a = 1", "unscoped"},
      {"truncate t", "unscoped"},
      {"delete from t", "unscoped"},
      {"BEGIN; DELETE FROM t", "unscoped"},
      {"select 1; delete from t", "unscoped"},
      {"select 1; delete from t; select 2 where true", "unscoped"},
      // "where" of another statement, a comment or a string scopes nothing.
      {"delete from t; select * from u where a = 1", "unscoped"},
      {"delete from t -- where id = 1", "unscoped"},
      {"delete from t /* where */ ; select 'where'", "unscoped"},
      {"with x as (delete from t returning *) select * from x", "unscoped"},
      {"WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", "unscoped"},
      {"with u as (update t set a = 1 returning *) select * from u where a = 1", "unscoped"},
      {"explain analyze delete from t", "unscoped"},
      {"prepare p as delete from t; execute p", "unscoped"},
      // A quote after a longer word opens a standard string: the delete is seen.
      {"select type'x\\'; delete from t", "unscoped"},
      // Text that does not parse: nothing is known of it.
      {"select 1e'x\\'; delete from t", "write"},
      {"select 1 from", "write"},
      {"select 'open; y", "write"},
  };
  for (const auto& c : cases) EXPECT_EQ(Verdict(PlanText(c.sql)), c.want) << c.sql;
}

TEST(PlanText, SchemaChangesAndTransactionEnds) {
  struct Case {
    std::string sql;
    bool schema;
  };
  // Words inside a string, a quoted name or a comment do not count, so select 1 as "drop" from t
  // -- alter is false. The DO block counts although its CREATE is just a string that the body
  // runs. Text that does not parse is false here, while the same select 1 from is write in the
  // test above.
  const std::vector<Case> cases = {
      {"create table t (a int)", true},
      {"alter table t add column b int", true},
      {"drop table t", true},
      {"select * into b from t", true},
      {"create index on t (a)", true},
      {"create view v as select 1", true},
      {"alter table t rename to u", true},
      {"import foreign schema s from server f into public", true},
      {"do $$ begin execute 'create table x ()'; end $$", true},
      {"select 1; create schema s", true},
      {"select 1; comment on table t is 'x'", true},
      {"comment on column t.a is null", true},
      {"select 'create table x ()'", false},
      {"select 1 as \"drop\" from t -- alter", false},
      {"select 1", false},
      {"insert into t values (1)", false},
      {"truncate t", false},
      {"select 1 from", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PlanText(c.sql).ChangesSchema(), c.schema) << c.sql;

  // Eight statements answered by position. ROLLBACK TO goes back to a savepoint inside the
  // transaction and leaves it open; PREPARE TRANSACTION ends it for the session, which no longer
  // owns it afterwards.
  Plan p = PlanText("begin; select 1; commit; savepoint s; rollback to s; end; rollback; prepare transaction 'x'");
  ASSERT_TRUE(p.Parsed());
  std::vector<bool> ends;
  for (const auto& st : p.statements) ends.push_back(st.endsTransaction);
  EXPECT_EQ(ends, (std::vector<bool>{false, false, true, false, false, true, true, true}));
}

// Statement ranges as the server's scanner cuts them: comments before a
// statement belong to it, the semicolon does not.
TEST(PlanText, RangesAndTexts) {
  struct Case {
    std::string sql;
    std::vector<std::string> want;
  };
  // Backslashes depend on the kind of string: in 'a\' the backslash is plain and the next quote
  // closes, in E'it\'s; x' it escapes the quote. An E string continued on the next line keeps its
  // escape rule, so in the E'' case the second piece runs on to the quote after the comma, and
  // commit becomes a statement of its own. In the BEGIN ATOMIC body the first end closes the CASE
  // and the second the body.
  const std::vector<Case> cases = {
      {"", {}},
      {"  ;; ; ", {}},
      {"select 1", {"select 1"}},
      {"select 1;select 2;", {"select 1", "select 2"}},
      {" select 1 ;\n\n select 2 ", {"select 1", "select 2"}},
      {"select ';';select 2", {"select ';'", "select 2"}},
      {"select 'it''s; fine'; select 2", {"select 'it''s; fine'", "select 2"}},
      {"select E'it\\'s; x'; select 2", {"select E'it\\'s; x'", "select 2"}},
      {"select 'a\\'; select 2", {"select 'a\\'", "select 2"}},
      {"select \"a;b\"\"c\" from t; select 2", {"select \"a;b\"\"c\" from t", "select 2"}},
      {"do $$ begin perform 1; end $$; select 2", {"do $$ begin perform 1; end $$", "select 2"}},
      {"select $a$x;$b$;$a$; select 2", {"select $a$x;$b$;$a$", "select 2"}},
      {"select 1 -- a; comment\n; select 2", {"select 1 -- a; comment", "select 2"}},
      {"/* a; /* nested; */ still; */ select 1; select 2", {"/* a; /* nested; */ still; */ select 1", "select 2"}},
      {"select 1;\r\nselect 2;\r\n", {"select 1", "select 2"}},
      {"select E''\n'\\' , ' ; commit ; select 1 --'", {"select E''\n'\\' , '", "commit", "select 1 --'"}},
      {"create function f() returns int language sql begin atomic select 1; select case when true then 1 end; end; "
       "select 2",
       {"create function f() returns int language sql begin atomic select 1; select case when true then 1 end; end",
        "select 2"}},
      // A text that does not parse has no statements.
      {"select 'open; y", {}},
      {"select 1; select 2 from", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(StatementTexts(c.sql), c.want) << c.sql;

  // Text is the exact range: the second one starts right behind the first semicolon and keeps the
  // line break and the space before its own. Trimmed drops outer white space but keeps a leading
  // comment. Both are handed the source text, which has to be the string that was planned.
  const std::string text = "select 1;\n  select ';' ; -- c\n select 3";
  Plan p = PlanText(text);
  ASSERT_EQ(p.statements.size(), 3u);
  EXPECT_EQ(p.statements[1].Text(text), "\n  select ';' ");
  EXPECT_EQ(p.statements[2].Trimmed(text), "-- c\n select 3");
  EXPECT_EQ(p.statements[0].kind, "SelectStmt");
}

// The parser's own limits fail closed: a NUL byte, a text nested too deeply.
TEST(PlanText, UnreadableTextFailsClosed) {
  // The length is needed: built from the bare literal, the string would stop at the NUL and hold
  // just select 1. Those 8 characters, the NUL and the 14 behind it make 23.
  for (const std::string& sql : {std::string("select 1\0; drop table t", 23),
                                 testing::Nest("select ", "(", 100000, "1", ")") + " from t"}) {
    Plan p = PlanText(sql);
    EXPECT_FALSE(p.Parsed());
    EXPECT_TRUE(p.statements.empty());
    // An empty text has no statements either, but its class is none; the class is what keeps the
    // two apart for a caller.
    EXPECT_EQ(p.Writes(), WriteClass::Write);
    EXPECT_FALSE(p.copy);
  }
}

TEST(PlanText, CopyWayOfOnePlainQuery) {
  EXPECT_TRUE(PlanText("select * from t").copy);
  EXPECT_FALSE(PlanText("select * from t; select * from u").copy);
  EXPECT_FALSE(PlanText("select * from t for update").copy);
  EXPECT_FALSE(PlanText("select 1").copy);
  // The same 15 character text that got the copy way above loses it once copyUpTo is 4.
  Plan big = PlanText("select * from t", PlanOptions{.copyUpTo = 4});
  EXPECT_FALSE(big.copy);

  const std::vector<std::string> key = {"id"};
  // Plays the catalogue: it gives the key columns of the unqualified table t and a null pointer
  // for other names. It returns the address of key, which therefore has to outlive the calls
  // below.
  auto keyOfT = [&](const std::string& schema, const std::string& name) -> const std::vector<std::string>* {
    return schema.empty() && name == "t" ? &key : nullptr;
  };
  // Equality on the key finds one row at most and is not copied; id > 4242 can match many and is.
  // Without a lookup nothing shows that id is a key, so the same equality query gets a copy plan.
  EXPECT_FALSE(CopyPlanOf(PlanText("select * from t where id = 4242"), keyOfT));
  EXPECT_TRUE(CopyPlanOf(PlanText("select * from t where id > 4242"), keyOfT));
  EXPECT_TRUE(CopyPlanOf(PlanText("select * from t where id = 4242"), nullptr));
  auto p = CopyPlanOf(PlanText("/* é */ select x from t"), keyOfT);
  ASSERT_TRUE(p);
  // The line break before the closing bracket keeps a trailing -- comment in a query from
  // swallowing it. The é, two bytes in UTF-8, would expose a cut that mixes up bytes and
  // characters.
  EXPECT_EQ(p->copySql, "COPY (/* é */ select x from t\n) TO STDOUT");
}

TEST(PlanText, TheTableAQueryReadsOnce) {
  struct Case {
    std::string sql;
    std::string table;  // schema.name as written; empty: none
    bool once;
  };
  // table and once are separate answers: select lower(a) from t still names .t but is false, as
  // its cells are not the table's own. A join, a set operation or a function in FROM names no
  // table.
  const std::vector<Case> cases = {
      {"select * from t", ".t", true},
      {"select a, b from s.t where a = 1 order by b limit 5 offset 2", "s.t", true},
      {"select * from \"T\" where a > 0 and b < 1", ".T", true},
      {"select * from t where a in (select a from u)", ".t", false},
      {"select lower(a) from t", ".t", false},
      {"select distinct a from t", ".t", false},
      {"select a, count(*) from t group by a", ".t", false},
      {"select * from t for update", ".t", false},
      {"with x as (select 1) select * from t", ".t", false},
      {"select * from t union select * from t", "", false},
      {"select * from t, u", "", false},
      {"select * from t join u using (a)", "", false},
      {"select * from generate_series(1, 3)", "", false},
      {"select 1", "", false},
      {"insert into t values (1)", "", false},
  };
  for (const auto& c : cases) {
    Plan p = PlanText(c.sql);
    ASSERT_EQ(p.statements.size(), 1u) << c.sql;
    const Statement& st = p.statements[0];
    EXPECT_EQ(st.table ? st.table->first + "." + st.table->second : "", c.table) << c.sql;
    EXPECT_EQ(st.readsTableOnce, c.once) << c.sql;
    EXPECT_EQ(QueryTable(c.sql), st.table) << c.sql;
  }
  // Each statement of a script is judged on its own.
  Plan p = PlanText("select 1; select * from t; select * from t, u");
  ASSERT_EQ(p.statements.size(), 3u);
  EXPECT_FALSE(p.statements[0].readsTableOnce);
  EXPECT_TRUE(p.statements[1].readsTableOnce);
  EXPECT_FALSE(p.statements[2].readsTableOnce);
  // select 1 writes nothing in either line, so the difference comes from the option, which is on
  // by default.
  EXPECT_TRUE(PlanText("select 1").judgedReadOnly);
  EXPECT_FALSE(PlanText("select 1", PlanOptions{.readOnly = false}).judgedReadOnly);
}

// Names are matched exactly, case included. none gives no value, just as an unknown or empty name
// does, so the result does not tell them apart.
TEST(PlanText, WriteClassNames) {
  EXPECT_EQ(WriteClassFromName("write"), WriteClass::Write);
  EXPECT_EQ(WriteClassFromName("unscoped"), WriteClass::Unscoped);
  EXPECT_FALSE(WriteClassFromName("none"));
  EXPECT_FALSE(WriteClassFromName("Write"));
  EXPECT_FALSE(WriteClassFromName(""));
}

}  // namespace
}  // namespace quelt::db::sql
