// Ordinary reads whose plans reach every kind of plan node, read through a
// read-only run (the plan's print is read, its breaks undone, and judged),
// and the server's log around read-only runs.
#include <cstdlib>
#include <fstream>
#include <set>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/exec/query_conn.h"
#include "db/pg/io.h"
#include "db/pg/nodetext.h"
#include "oneshot_fixture.h"

namespace quelt::db {
namespace {

using testing::MustExec;
using testing::TempDatabase;

// The row counts and value spreads steer the planner, so changing them can lose a node kind the
// test expects. t.a takes 10 values with 200 rows each, and u.t_id runs from 1 to 500 with two
// rows each. In bt, a = 3 matches 1,000 rows and g = 5 matches 1,031, but both together match 10
// (3303, 13003 and so on up to 90603), which makes combining the two indexes worthwhile. rp and rq
// share the same bounds, as a partitionwise join needs; rows 1 to 999 fall in the first partition,
// 1000 to 2500 in the second.
constexpr const char* kSchema = R"(
create table t (id int primary key, a int, b text, g int);
insert into t select i, i % 10, 'v' || i, i % 3 from generate_series(1, 2000) i;
create index t_a on t (a);
create index t_g on t (g);
create table u (id int primary key, t_id int, w int);
insert into u select i, i % 500 + 1, i from generate_series(1, 1000) i;
create table lp (id int, v text) partition by list (id);
create table lp1 partition of lp for values in (1);
create table lp2 partition of lp for values in (2);
insert into lp values (1, 'a'), (2, 'b');
create table rp (k int, v int) partition by range (k);
create table rp1 partition of rp for values from (0) to (1000);
create table rp2 partition of rp for values from (1000) to (3000);
insert into rp select i, i from generate_series(1, 2500) i;
create index rp_k on rp (k);
create table rq (k int, w int) partition by range (k);
create table rq1 partition of rq for values from (0) to (1000);
create table rq2 partition of rq for values from (1000) to (3000);
insert into rq select i, i from generate_series(1, 2500) i;
create table parent (id int, x int);
create table child (y int) inherits (parent);
insert into child values (1, 2, 3);
create function addi(int, int) returns int language sql immutable as 'select $1 + $2';
create aggregate sumi(int) (sfunc = addi, stype = int, initcond = '0');
create view tv as select id, a from t where a > 2;
create table bt (id int, a int, g int);
insert into bt select i, i % 100, i % 97 from generate_series(1, 100000) i;
create index bt_a on bt (a);
create index bt_g on bt (g);
)";

// Each query takes two paths: printed() fetches the raw plan over one connection and collects its
// node kinds, then QueryOnConn runs the same text over another. The first shows that the corpus
// really reaches the kinds listed at the end, the second that a read-only run accepts them.
TEST(PlanCorpus, EveryKindOfPlanReadsInAReadOnlyRun) {
  QUELT_REQUIRE_PG();
  TempDatabase db;
  MustExec(db.conn(), kSchema);
  // Sent apart from the schema because VACUUM cannot run inside a transaction block, and several
  // statements in one simple query form one. It gives the planner statistics and marks pages
  // all-visible, which makes index-only scans cheap enough to be chosen.
  MustExec(db.conn(), "vacuum analyze");
  auto conn = db.Connect();
  // Settings that steer the planner to each node kind, per group.
  const std::vector<std::pair<std::string, std::vector<std::string>>> corpus = {
      {"",
       {
           "select count(*) from lp", "select * from information_schema.table_constraints",
           "select * from information_schema.role_table_grants",
           "select * from lp where id = 1",                           // pruned at plan time
           "select * from lp where id = (select 1)",                  // pruned at run time
           "select * from rp where k > 10 order by k limit 5",
           "select id from t union all select id from u order by id limit 5",  // merge append
           "select * from parent", "select * from only parent",       // inheritance
           "select * from t where id = 5", "select a from t where a = 3",  // index, index only
           "select * from t where ctid = '(0,1)'", "select * from t where ctid < '(1,0)'",
           "select * from t tablesample system (50)", "select * from t tablesample bernoulli (10) repeatable (1)",
           "select * from generate_series(1, 3) g", "select * from (values (1, 'a'), (2, 'b')) v(x, y)",
           "select generate_series(1, 3)",                            // project set
           "with c as materialized (select * from t) select * from c where id < 3",
           "with recursive r(n) as (select 1 union all select n + 1 from r where n < 5) select * from r",
           "select * from (select id, row_number() over () from t) s where id < 3",
           "select a, sum(id) over (partition by a order by id rows between 1 preceding and 1 following) from t",
           "select id, count(*) over (order by id range between 5 preceding and current row) from t",
           "select a from t union select g from t", "select a from t intersect select g from t",
           "select a from t except all select g from t", "select a from t union all select g from t",
           "select distinct a from t", "select distinct on (a) a, id from t order by a, id",
           "select a, g, count(*) from t group by grouping sets ((a), (g), ())",
           "select a, g, count(*) from t group by rollup (a, g)", "select a, g, count(*) from t group by cube (a, g)",
           "select sumi(id) from t", "select a, sumi(id) from t group by a having count(*) > 1",
           "select * from t, lateral (select * from u where u.t_id = t.id limit 2) l where t.id < 5",
           "select (select max(id) from u), (select v from (select b v from t t2 where t2.id = t.id) x) from t",
           "select * from t where id not in (select t_id from u)",
           "select * from t where exists (select 1 from u where u.t_id = t.id and u.w > 5)",
           "select * from t where a = any (array[1, 2, 3]) and b in ('v1', 'v2')",
           "select case when a > 5 then 'x' when a > 2 then 'y' else 'z' end, coalesce(b, 'n'), nullif(a, 1) from t",
           "select row(a, b) < row(2, 'x'), greatest(a, g), least(a, g) from t",
           "select * from tv order by id desc limit 3 offset 1",
           "select * from t order by a, id limit 5",                  // incremental sort
           "select t.*, u.* from t full join u on t.id = u.t_id",
           "select * from t left join u on t.id = u.id where u.id is null",
           "select '(1,2)'::point, '{1,2}'::int[], 'a'::text collate \"C\", 1::numeric / 3",
           "select * from xmltable('/r/x' passing ('<r><x>1</x></r>'::xml) columns x int path '.')",
           "select json_agg(t) from (select id from t limit 2) t", "select array_agg(a order by id) from t",
           "select percentile_cont(0.5) within group (order by a) from t",
           "select count(*) filter (where a > 3) from t",
       }},
      {"set enable_hashjoin = off; set enable_mergejoin = off; ",
       {"select * from t join u on t.id = u.t_id",                    // nested loop, memoize
        "select * from t join u on t.id = u.t_id where u.w < 10"}},
      {"set enable_hashjoin = off; set enable_mergejoin = off; set enable_memoize = off; ",
       {"select count(*) from t, u where t.b < u.w::text"}},          // material
      {"set enable_hashjoin = off; set enable_nestloop = off; ",
       {"select * from t join u on t.id = u.t_id", "select * from t join u on t.b = u.w::text"}},
      {"set enable_seqscan = off; set enable_indexscan = off; set enable_indexonlyscan = off; ",
       {"select * from t where a = 3 or a = 4", "select * from bt where a = 3 and g = 5"}},  // bitmap or, and
      {"set enable_partitionwise_join = on; set enable_partitionwise_aggregate = on; ",
       {"select * from rp join rq on rp.k = rq.k", "select k, count(*) from rp group by k"}},
      {"set parallel_setup_cost = 0; set parallel_tuple_cost = 0; set min_parallel_table_scan_size = 0; "
       "set min_parallel_index_scan_size = 0; ",
       {"select count(*) from t", "select * from t order by b limit 10", "select a, count(*) from t group by a",
        "select * from t join u on t.id = u.t_id", "select count(*) from rp"}},
      {"set enable_sort = off; ", {"select a, count(*) from t group by a"}},
      {"set enable_hashagg = off; ",
       {"select a, count(*) from t group by a", "select distinct a from t", "select a from t group by a"}},
  };
  // The plan's print as the server sends it, read directly too; the node
  // kinds it holds are gathered.
  auto plain = db.Connect();
  // Gathered over the whole corpus, so a kind counts as reached whichever query produced it.
  std::set<std::string> kinds;
  // Plans q under the given settings, checks that the print can be read, and adds its node kinds
  // to the set. Failures are recorded without ending the test, so the remaining queries still run.
  auto printed = [&](const std::string& settings, const std::string& q) {
    std::string dump;
    {
      // The tap lives in its own block so that it is gone before the dump is examined. It works
      // because Connect() installs a notice receiver that passes notices on to TapNotice.
      NoticeTap tap(*plain, [&](const PGresult* r) {
        // The server sends a plan print as a log message whose detail field holds the tree.
        // Notices without a detail are ignored; if several carry one, the last is kept.
        const char* d = PQresultErrorField(r, PG_DIAG_MESSAGE_DETAIL);
        if (d) dump = d;
      });
      // The client receives log-level messages because client_min_messages is lowered to log.
      // EXPLAIN plans the query without running it, which is enough for the print. The rollback
      // undoes every SET made after begin, the group's settings included, so the next query on
      // this connection starts from the defaults.
      auto r = ExecSimple(base::Context(), *plain,
                          "begin; " + settings +
                              "set local client_min_messages = log; set local debug_print_plan = on; "
                              "set local debug_pretty_print = off; explain (costs off) " + q + "; rollback");
      EXPECT_TRUE(r) << q << ": " << (r ? "" : r.error().Message());
    }
    auto reach = pg::ReadNodeDumpReach(dump);
    EXPECT_TRUE(reach) << q << ": " << (reach ? "" : reach.error().Message());
    // A node is written as a brace followed by its kind in capitals, so "{SEQSCAN :" yields
    // SEQSCAN. Searching on from at + 1 also finds the nodes nested inside this one.
    for (size_t at = dump.find('{'); at != std::string::npos; at = dump.find('{', at + 1)) {
      size_t end = at + 1;
      while (end < dump.size() && (std::isupper(static_cast<unsigned char>(dump[end])) || dump[end] == '_')) ++end;
      // A brace with no capital or underscore after it names no node, and one preceded by a
      // backslash is an escaped character from a name or value. The test for at == 0 keeps dump[at
      // - 1] from reading before the start.
      if (end > at + 1 && (at == 0 || dump[at - 1] != '\\')) kinds.insert(dump.substr(at + 1, end - at - 1));
    }
  };
  int read = 0, total = 0;
  for (const auto& [settings, queries] : corpus) {
    for (const auto& q : queries) {
      ++total;
      printed(settings, q);
      // The settings travel in the same text as the query, so the run has to cope with leading SET
      // statements as well as the read itself.
      auto r = QueryOnConn(base::Context(), *conn, settings + q, 0, true);
      EXPECT_TRUE(r) << q << ": " << (r ? "" : r.error().Message());
      read += r ? 1 : 0;
    }
  }
  EXPECT_EQ(read, total);
  // Pins the size of the corpus: 51 queries under default settings and 18 under the steered
  // groups. Adding or removing a query means changing this number.
  EXPECT_EQ(total, 69);
  std::string seen;
  for (const auto& k : kinds) seen += k + " ";
  // A kind missing here usually means the planner chose another plan, so adjust the data, query or
  // settings that were meant to produce it. The failure message lists the kinds that were reached.
  for (const char* k :
       {"APPEND", "MERGEAPPEND", "RECURSIVEUNION", "BITMAPAND", "BITMAPOR", "NESTLOOP", "MERGEJOIN", "HASHJOIN",
        "SEQSCAN", "SAMPLESCAN", "INDEXSCAN", "INDEXONLYSCAN", "BITMAPINDEXSCAN", "BITMAPHEAPSCAN", "TIDSCAN",
        "TIDRANGESCAN", "SUBQUERYSCAN", "FUNCTIONSCAN", "TABLEFUNCSCAN", "VALUESSCAN", "CTESCAN", "WORKTABLESCAN",
        "MATERIAL", "MEMOIZE", "SORT", "INCREMENTALSORT", "GROUP", "AGG", "WINDOWAGG", "UNIQUE", "GATHER",
        "GATHERMERGE", "HASH", "SETOP", "LIMIT", "RESULT", "PROJECTSET", "SUBPLAN", "APPENDRELINFO",
        "PARTITIONPRUNEINFO", "PARTITIONEDRELPRUNEINFO", "PARTITIONPRUNESTEPOP", "WINDOWFUNC",
        "AGGREF", "ROWCOMPAREEXPR", "SCALARARRAYOPEXPR", "CASEEXPR", "COALESCEEXPR", "MINMAXEXPR", "NULLIFEXPR",
        "TABLEFUNC", "RANGETBLFUNCTION", "TABLESAMPLECLAUSE", "SORTGROUPCLAUSE", "NESTLOOPPARAM"})
    EXPECT_TRUE(kinds.contains(k)) << k << " not reached; reached: " << seen;
}

// Aliases that fill the print's lines with escapes and brackets, moved
// across every place of a line: every plan reads.
TEST(PlanCorpus, AliasesOfEscapesAndBracketsRead) {
  QUELT_REQUIRE_PG();
  TempDatabase db;
  MustExec(db.conn(), "create table t (id int primary key, v text); insert into t values (1, 'x')");
  auto conn = db.Connect();
  // PostgreSQL keeps at most 63 bytes of an identifier, so most of these fill a name completely.
  // The last one mixes three-byte characters with a bracketed pair of backslashes, 10 bytes in
  // all.
  const std::vector<std::string> aliases = {
      std::string(63, '\\'), std::string(63, '('), std::string(63, ')'), std::string(63, '{'),
      std::string(31, '"'),  std::string(63, ' '), std::string(63, ':'), "\xe2\x82\xac\xe2\x82\xac(\\\\)",
  };
  int read = 0;
  for (const auto& alias : aliases) {
    std::string quoted;
    // A double quote inside a quoted identifier must be doubled, so the alias of 31 quotes takes
    // 62 characters in the SQL text and still names 31.
    for (char c : alias) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    for (int shift = 0; shift < 79; ++shift) {
      // The alias serves both as a column name and as the table's name, so the plan has it in more
      // than one place, with the run of p's as the column before it.
      const std::string sql = "select id as \"" + std::string(shift + 1, 'p') + "\", v as \"" + quoted +
                              "\" from t as \"" + quoted + "\" where id = 1";
      auto r = QueryOnConn(base::Context(), *conn, sql, 0, true);
      EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().Message());
      read += r ? 1 : 0;
    }
  }
  // Eight aliases at 79 steps each make 632 reads.
  EXPECT_EQ(read, static_cast<int>(aliases.size()) * 79);

  // Many such names in one plan: tables of 31 columns named by brackets or
  // escapes of every length from 30 to 60, joined three times.
  for (char c : {'(', '\\', '{'}) {
    std::string cols;
    // The length is appended to each name, which keeps the columns of a table easy to tell apart
    // and the names within 63 bytes: n = 30 gives 32 characters, n = 60 gives 62.
    for (int n = 30; n <= 60; ++n) cols += (cols.empty() ? "\"" : ", \"") + std::string(n, c) + std::to_string(n) + "\" int";
    const std::string name = c == '(' ? "wp" : c == '{' ? "wb" : "ws";
    MustExec(db.conn(), "create table " + name + " (" + cols + ")");
    // The tables are empty, so the cross joins return no rows and cost nothing to run, while the
    // plan still carries 3 x 31 = 93 output columns.
    auto r = QueryOnConn(base::Context(), *conn,
                         "select * from " + name + " a join " + name + " b on true join " + name + " c on true", 0, true);
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().Message());
  }
}

// The plan's print is not written to the server's log where the role may
// set log_min_messages (a superuser, or with the grant), and still is where
// it may not, which the user is told. QUELT_TEST_PGLOG names the test
// cluster's log.
TEST(PlanCorpus, TheServerLogStaysAsItWasWhereTheRoleMaySetIt) {
  QUELT_REQUIRE_PG();
  const char* logPath = std::getenv("QUELT_TEST_PGLOG");
  if (!logPath || !*logPath) GTEST_SKIP() << "QUELT_TEST_PGLOG is not set";
  TempDatabase db;
  // Roles belong to the whole cluster, not to one database, so their names include the database's
  // name to keep them from colliding with those of other runs. Both consist of lower-case letters,
  // digits and underscores, so they need no quoting in the SQL below.
  const std::string role = "plain_" + db.name(), granted = "granted_" + db.name();
  MustExec(db.conn(), "create table t (id int primary key, v text); insert into t values (1, 'x'); "
                      "create role " + role + " login; create role " + granted + " login; "
                      "grant select on t to " + role + ", " + granted + "; "
                      "grant set on parameter log_min_messages to " + granted);
  // Reads the whole file again on each call, to see what the server has written since. A file that
  // cannot be opened counts as holding no marker, so the case that expects a match is the one that
  // shows the path is right.
  auto logHas = [&](const std::string& marker) {
    std::ifstream f(logPath, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return all.find(marker) != std::string::npos;
  };
  struct Case {
    // Empty means the test cluster's own user.
    std::string user;
    bool logged;
  };
  for (const Case& k : std::vector<Case>{{"", false}, {granted, false}, {role, true}}) {
    // The pair is appended after the user RawConnect already passes; libpq uses the last value of
    // a repeated keyword, so this one wins. Each case gets a new connection, so none has been told
    // about logging yet.
    auto conn = k.user.empty() ? db.Connect() : db.Connect({{"user", k.user}});
    // Holds the user and the database name, so a match in the log can come from this case's query
    // and not from another case or an earlier run.
    const std::string marker = "secret-" + k.user + "-" + db.name();
    auto r = QueryOnConn(base::Context(), *conn, "select * from t where v = '" + marker + "'", 0, true);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(logHas(marker), k.logged) << (k.user.empty() ? "superuser" : k.user);
    // The user is told where it is logged, once per connection.
    EXPECT_EQ(r->planLogged, k.logged);
    // Run on the same connection as before: for the role whose plan was logged, the flag must now
    // be false although nothing about its rights has changed.
    auto again = QueryOnConn(base::Context(), *conn, "select 1; select 2", 0, true);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_FALSE(again->planLogged);
  }
  // Dropping the database would leave these roles behind in the cluster. A role that still holds
  // privileges cannot be dropped, so the parameter grant and the grants on t are removed first.
  MustExec(db.conn(), "revoke set on parameter log_min_messages from " + granted + "; drop owned by " + role +
                          ", " + granted + "; drop role " + role + "; drop role " + granted);
}

}  // namespace
}  // namespace quelt::db
