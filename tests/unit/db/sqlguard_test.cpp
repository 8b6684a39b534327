#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/exec/readonly/guard_functions.h"
#include "db/exec/readonly/plan_check_conn.h"
#include "db/exec/readonly/sqlguard.h"
#include "oneshot_fixture.h"

namespace quelt::db {
namespace {

using testing::MustExec;
using testing::Scalar;
using testing::TempDatabase;

// The extensions the cases below call, created where this machine has them.
std::vector<std::string> CreateExtensions(PGconn* c) {
  std::vector<std::string> have;
  for (const char* e : {"dblink", "tablefunc", "xml2", "pg_surgery", "adminpack", "pageinspect",
                        "pg_trgm", "pgstattuple", "pg_buffercache", "pg_freespacemap",
                        "pgrowlocks", "pg_stat_statements", "sslinfo", "uuid-ossp", "pgcrypto"}) {
    if (Scalar(c, std::string("select count(*) from pg_available_extensions where name = '") + e +
                      "'") != "1")
      continue;
    MustExec(c, std::string("create extension if not exists \"") + e + "\"");
    have.push_back(e);
  }
  return have;
}

struct Case {
  std::string sql;
  std::string refusal;       // empty: allowed
  std::string extension{};   // skipped when this extension is missing
};

// Runs a command to its end, COPY data included; false on an error.
bool RunToEnd(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  bool ok = true;
  while (r) {
    auto st = PQresultStatus(r);
    if (st == PGRES_COPY_OUT) {
      char* buf = nullptr;
      while (PQgetCopyData(c, &buf, 0) > 0) PQfreemem(buf);
    } else if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
      ok = false;
    }
    PQclear(r);
    r = PQgetResult(c);
  }
  return ok;
}

// The whole read-only judgement of a text, as a run makes it: the guard
// first, then inside `begin read only` each statement's plan right before
// the statement runs. A statement the server itself refuses (say, a
// function that does not exist) passes the judgement: it never ran.
base::Status JudgeReadOnly(pg::Conn& c, const std::string& sql, FunctionCatalog& functions) {
  auto g = GuardReadOnly(base::Context(), c, sql);
  if (!g) return base::Fail(g.error());
  PQclear(PQexec(c, "begin read only"));
  base::Status out;
  for (const auto& st : *g) {
    if (st.endsTransaction) break;
    auto v = JudgePlanned(base::Context(), c, st, functions);
    if (!v) {
      out = base::Failf("read-only: cannot check this statement: {}", v.error().Message());
      break;
    }
    if (v->refusal) {
      out = base::Fail(*v->refusal);
      break;
    }
    if (v->serverError || !RunToEnd(c, st.text)) break;
  }
  PQclear(PQexec(c, "rollback"));
  return out;
}

void Check(pg::Conn& c, const std::vector<Case>& cases, const std::vector<std::string>& have) {
  FunctionCatalog functions;
  for (const auto& k : cases) {
    if (!k.extension.empty() && std::find(have.begin(), have.end(), k.extension) == have.end())
      continue;
    auto g = JudgeReadOnly(c, k.sql, functions);
    if (k.refusal.empty()) {
      EXPECT_TRUE(g) << k.sql << ": " << g.error().Message();
    } else {
      EXPECT_FALSE(g) << "allowed: " << k.sql;
      if (!g) {
        EXPECT_EQ(g.error().Message(), k.refusal) << k.sql;
      }
    }
  }
}

class GuardReadOnlyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!quelt::testing::HavePg()) GTEST_SKIP() << "no test cluster (run ./scripts/test)";
    db_ = std::make_unique<TempDatabase>();
    have_ = CreateExtensions(db_->conn());
    MustExec(db_->conn(),
             "create table t (id int primary key, v text); create sequence s; "
             "create function mine_stable(int) returns int language sql stable return $1 + 1; "
             "create function mine_volatile(int) returns int language plpgsql as 'begin return $1 + 1; end'; "
             // Inlined by the planner: what runs is its body.
             "create function mine_inlined(int) returns int language sql return $1 + 1; "
             "create function mine_volatile_op(int, int) returns int language plpgsql as 'begin return $1 + $2; end'; "
             "create schema other; "
             "create function other.lower(text) returns text language plpgsql as 'begin return $1; end'; "
             "create operator #@# (function = mine_volatile_op, leftarg = int, rightarg = int); "
             "create view vw as select id from t");
  }
  std::unique_ptr<TempDatabase> db_;
  std::vector<std::string> have_;
};

// Attacks, each in several spellings: the parser decodes names and strings
// the way the server does, so no spelling gets through.
TEST_F(GuardReadOnlyTest, RefusesAttacksHoweverWritten) {
  const std::string fn = "read-only: function ";
  const std::vector<Case> cases = {
      // Unicode escapes, with and without UESCAPE, comments between.
      {"select U&\"pg_\\0074erminate_backend\"(1)", fn + "pg_terminate_backend is not allowed"},
      {"select \"PG_TERMINATE_BACKEND\"(1)", ""},  // no such function: the server refuses it
      {"SELECT PG_TERMINATE_BACKEND(1)", fn + "pg_terminate_backend is not allowed"},
      {"select pg_catalog . pg_terminate_backend (1)", fn + "pg_terminate_backend is not allowed"},
      {"select \"pg_catalog\".\"pg_reload_conf\"()", fn + "pg_reload_conf is not allowed"},
      {"select 1 -- x\r, pg_reload_conf()", fn + "pg_reload_conf is not allowed"},
      // Functions that run SQL given as text, or reach other servers and files.
      {"select * from crosstab($$select 'a'::text, 'b'::text, 'c'::text$$) as ct(r text, c1 text)",
       fn + "crosstab is not allowed", "tablefunc"},
      {"select * from public.connectby('t', 'id', 'v', '1', 0) as c(a int, b int, l int)",
       fn + "connectby is not allowed", "tablefunc"},
      {"select * from xpath_table('id', 'v', 't', '/a', 'true') as x(id int, a text)",
       fn + "xpath_table is not allowed", "xml2"},
      {"select dblink_exec('dbname=x', 'insert into t values (1)')", fn + "dblink_exec is not allowed",
       "dblink"},
      {"select * from dblink('dbname=x', 'select 1') as d(a int)", fn + "dblink is not allowed",
       "dblink"},
      {"select lo_export(1, '/tmp/x')", fn + "lo_export is not allowed"},
      {"select pg_file_write('f', 'x', false)", fn + "pg_file_write is not allowed", "adminpack"},
      {"select heap_force_kill('t'::regclass, array['(0,1)'::tid])", fn + "heap_force_kill is not allowed",
       "pg_surgery"},
      {"select get_raw_page('t', 0)", fn + "get_raw_page is not allowed", "pageinspect"},
      {"select pg_stat_reset()", fn + "pg_stat_reset is not allowed"},
      {"select pg_create_physical_replication_slot('x')",
       fn + "pg_create_physical_replication_slot is not allowed"},
      {"select query_to_xml('select pg_reload_conf()', true, true, '')", fn + "query_to_xml is not allowed"},
      {"select ts_rewrite('a'::tsquery, 'select 1')", fn + "ts_rewrite is not allowed"},
      {"select pg_read_file('/etc/passwd')", fn + "pg_read_file is not allowed"},
      {"select pg_advisory_lock(1)", fn + "pg_advisory_lock is not allowed"},
      {"select nextval('s')", fn + "nextval is not allowed"},
      {"select mine_volatile(1)", fn + "mine_volatile is not allowed"},
      {"select other.lower('A')", fn + "lower is not allowed"},  // other.lower is volatile
      // Operators of other schemas are judged by their functions.
      {"select 1 #@# 2", "read-only: operator #@# is not allowed"},
      {"select 1 from t order by id using #@#", ""},  // not an ordering operator: the server refuses it
      {"select 1 where 1 #@# any (select 2)", ""},  // not boolean: the server refuses it
      {"select 1 where 1 = any (select 2 #@# 3)", "read-only: operator #@# is not allowed"},
      {"select set_config('transaction_read_only', 'off', true)", fn + "set_config is not allowed"},
      {"select set_config(current_user, 'off', true)", fn + "set_config is not allowed"},
      {"select 1 where exists (select 1 from pg_stat_activity where pg_cancel_backend(pid))",
       fn + "pg_cancel_backend is not allowed"},
      // EXISTS never computes its select list: nothing there runs.
      {"select 1 where exists (select pg_cancel_backend(pid) from pg_stat_activity)", ""},
      {"select count(*) filter (where pg_reload_conf()) from t", fn + "pg_reload_conf is not allowed"},
      {"with x as (select pg_switch_wal()) select * from x", fn + "pg_switch_wal is not allowed"},
      // Statement kinds that change something or cannot be seen through.
      {"lock table t in access exclusive mode", "read-only: LOCK is not allowed"},
      {"listen chan", "read-only: LISTEN is not allowed"},
      {"notify chan", "read-only: NOTIFY is not allowed"},
      {"reindex table t", "read-only: REINDEX is not allowed"},
      {"cluster t", "read-only: CLUSTER is not allowed"},
      {"analyze t", "read-only: ANALYZE is not allowed"},
      {"vacuum t", "read-only: VACUUM is not allowed"},
      {"checkpoint", "read-only: CHECKPOINT is not allowed"},
      {"load 'auto_explain'", "read-only: LOAD is not allowed"},
      {"do $$ begin perform 1; end $$", "read-only: DO is not allowed"},
      {"call p()", "read-only: CALL is not allowed"},
      {"insert into t values (1)", "read-only: INSERT is not allowed"},
      {"create function f() returns int language sql return 1", "read-only: CREATE FUNCTION is not allowed"},
      {"with x as (delete from t returning *) select * from x", "read-only: DELETE is not allowed"},
      {"select * from t for update", "read-only: SELECT ... FOR UPDATE/SHARE is not allowed"},
      {"select * from (select * from t for share) s", "read-only: SELECT ... FOR UPDATE/SHARE is not allowed"},
      {"select * into copy_of_t from t", "read-only: SELECT INTO is not allowed"},
      {"explain analyze insert into t values (1)", "read-only: INSERT is not allowed"},
      {"explain create table x as select 1", "read-only: CREATE TABLE AS is not allowed"},
      {"prepare p as delete from t", "read-only: DELETE is not allowed"},
      {"declare c cursor for select pg_reload_conf()", fn + "pg_reload_conf is not allowed"},
      {"copy t to program 'touch x'", "read-only: COPY ... TO PROGRAM is not allowed"},
      {"copy (select 1) to '/tmp/x'", "read-only: COPY ... TO a server file is not allowed"},
      {"copy t from stdin", "read-only: COPY ... FROM STDIN is not allowed"},
      {"copy (delete from t returning *) to stdout", "read-only: DELETE is not allowed"},
      {"set standard_conforming_strings = off", "read-only: SET standard_conforming_strings is not allowed"},
      {"set transaction read write", "read-only: SET TRANSACTION READ WRITE is not allowed"},
      {"begin read write", "read-only: BEGIN READ WRITE is not allowed"},
      // Settings that loosen the session itself, however their names are spelt.
      {"set default_transaction_read_only = off", "read-only: SET default_transaction_read_only is not allowed"},
      {"set \"DEFAULT_transaction_read_only\" to on", "read-only: SET default_transaction_read_only is not allowed"},
      {"reset default_transaction_read_only", "read-only: RESET default_transaction_read_only is not allowed"},
      {"set local transaction_read_only = off", "read-only: SET transaction_read_only is not allowed"},
      {"set session_replication_role = replica", "read-only: SET session_replication_role is not allowed"},
      {"set session characteristics as transaction read write",
       "read-only: SET SESSION CHARACTERISTICS ... READ WRITE is not allowed"},
      {"select set_config('Session_Replication_Role', 'replica', false)", fn + "set_config is not allowed"},
      {"discard all", "read-only: DISCARD is not allowed"},
      {"select * from t tablesample bogus(1)", "read-only: TABLESAMPLE bogus is not allowed"},
      // String continuation: the parser joins the pieces as the server does,
      // so the COPY below is seen for what it is.
      {"copy (select E''\n'\\' ) to stdout --'\n, '\\' ) to program 'touch x' --'",
       "read-only: COPY ... TO PROGRAM is not allowed"},
      {"merge into t using t s on true when matched then delete", "read-only: MERGE is not allowed"},
      // Kinds are judged for the whole text before anything runs; what a
      // statement reaches, right before it runs.
      {"select 1; select pg_reload_conf(); lock t", "read-only: LOCK is not allowed"},
      {"select 1; select pg_reload_conf(); select 2", fn + "pg_reload_conf is not allowed"},
  };
  Check(db_->conn(), cases, have_);
}

// Texts the parser does not read (the UESCAPE spellings among them) are
// refused as texts that cannot be checked, never passed.
TEST_F(GuardReadOnlyTest, UnreadableTextIsRefused) {
  FunctionCatalog functions;
  for (const std::string& sql : std::vector<std::string>{
           "select U&\"!0064blink_exec\" /**/ UESCAPE '!' ('x', 'y')",
           "select U&\"!0064blink_exec\" UESCAPE E'!' ('x', 'y')",
           "select U&\"!0070g_terminate_backend\" --c\n UESCAPE '!' (1)",
           std::string("select 1\0; select pg_reload_conf()", 34),
           // Texts the parser rejects, and syntax of later releases.
           "select (",
           "select json_object('a': 1)",
           "select 1; select pg_reload_conf() from",
       }) {
    auto g = JudgeReadOnly(db_->conn(), sql, functions);
    ASSERT_FALSE(g) << sql;
    EXPECT_TRUE(g.error().Message().starts_with("read-only: ")) << g.error().Message();
  }
}

TEST_F(GuardReadOnlyTest, AllowsOrdinaryReadOnlyWork) {
  const std::vector<Case> cases = {
      {"select * from t join t u on u.id = t.id + 1 where t.v like 'a%' order by 1", ""},
      {"with x as (select * from t), y as materialized (select 1) select * from x, y", ""},
      {"with recursive r(n) as (select 1 union all select n + 1 from r where n < 3) select * from r", ""},
      {"select id, row_number() over (partition by v order by id), lag(id) over w from t "
       "window w as (order by id)",
       ""},
      {"select * from generate_series(1, 3) g, now(), random(), clock_timestamp()", ""},
      {"select jsonb_build_object('a', 1) ->> 'a', to_jsonb(t) from t", ""},
      {"select pg_get_viewdef('vw'::regclass), pg_total_relation_size('t'), current_setting('work_mem')", ""},
      {"select mine_stable(1), public.mine_stable(2), mine_inlined(3)", ""},
      // Another schema's volatile overload of a name refuses nothing else.
      {"select lower('A')", ""},
      {"select other.lower('x')", "read-only: function lower is not allowed"},
      {"select pg_catalog.lower('X'), upper('x'), length('x'), format('%s', 1)", ""},
      {"select similarity('a', 'b'), 'a' % 'b'", "", "pg_trgm"},
      {"explain analyze select * from t", ""},
      {"explain (analyze, buffers, format json) select count(*) from t", ""},
      {"declare c cursor for select * from t; fetch 2 from c; move c; close c", ""},
      {"prepare p(int) as select $1 + 1; execute p(1); explain execute p(2); deallocate p", ""},
      {"values (1), (2); table t", ""},
      {"show work_mem; set work_mem = '8MB'; reset work_mem; reset all", ""},
      {"set search_path = public; select set_config('search_path', 'public', false)", ""},
      {"copy t to stdout; copy (select 1) to stdout with (format csv)", ""},
      {"select 'pg_terminate_backend(1)', $$pg_reload_conf()$$ /* pg_reload_conf() */", ""},
      {"select * from t tablesample system(50)", ""},
      {"begin; savepoint a; select 1; rollback to savepoint a; release a", ""},
      {"select x from xmltable('/a' passing '<a><x>1</x></a>' columns x int path 'x')", ""},
      {"select 1 between 0 and 2, 1 = any(array[1]), 1 is distinct from 2", ""},
      {"-- only a comment", ""},
      // Nesting far deeper than a JSON reader's defaults.
      {"select " + std::string(40, '(') + "select 1" + std::string(40, ')'), ""},
      {"select 1 where 1 in (select 1 where 1 in (select 1 where 1 in (select 1 where 1 in "
       "(select 1 where 1 in (select 1 where exists (select coalesce(1, (select 1))))))))",
       ""},
  };
  Check(db_->conn(), cases, have_);
}

TEST_F(GuardReadOnlyTest, CutsAtTheParsersRangesAndMarksTransactionEnds) {
  FunctionCatalog functions;
  size_t refused = 99;
  auto g = GuardReadOnly(base::Context(), db_->conn(),
                         "select E'a;b' /* ; */;\nselect 'x'\n'y'; commit; rollback", &refused);
  ASSERT_TRUE(g) << g.error().Message();
  ASSERT_EQ(g->size(), 4u);
  EXPECT_EQ((*g)[0].text, "select E'a;b' /* ; */");
  // Constants reach nothing: no plan is asked for them.
  EXPECT_TRUE((*g)[0].PlanText().empty());
  auto planned = GuardReadOnly(base::Context(), db_->conn(), "select 1 + 1; explain analyze select * from t; copy t to stdout");
  ASSERT_TRUE(planned) << planned.error().Message();
  EXPECT_EQ((*planned)[0].PlanText(), "select 1 + 1");
  EXPECT_EQ((*planned)[1].PlanText(), "select * from t");
  EXPECT_EQ((*planned)[2].PlanText(), "select * from only \"t\"");
  EXPECT_EQ((*g)[1].text, "\nselect 'x'\n'y'");
  EXPECT_FALSE((*g)[1].endsTransaction);
  EXPECT_TRUE((*g)[2].endsTransaction);
  EXPECT_TRUE((*g)[3].endsTransaction);

  auto bad = GuardReadOnly(base::Context(), db_->conn(), "select 1; select 2; lock t", &refused);
  ASSERT_FALSE(bad);
  EXPECT_EQ(refused, 2u);
}

// EXECUTE of a statement prepared in an earlier run is judged by the text
// the server keeps for it.
TEST_F(GuardReadOnlyTest, JudgesStatementsPreparedEarlier) {
  MustExec(db_->conn(), "prepare harmless as select 1; prepare harmful as select pg_reload_conf()");
  FunctionCatalog functions;
  EXPECT_TRUE(JudgeReadOnly(db_->conn(), "execute harmless", functions));
  auto g = JudgeReadOnly(db_->conn(), "explain analyze execute harmful", functions);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Message(), "read-only: function pg_reload_conf is not allowed");
}

// A function created, or replaced, after the first look is seen on the
// next: what the database made is asked again for each statement.
TEST_F(GuardReadOnlyTest, LooksUpTheDatabasesObjectsAgain) {
  FunctionCatalog functions;
  EXPECT_TRUE(JudgeReadOnly(db_->conn(), "select later(1)", functions));
  MustExec(db_->conn(), "create function later(int) returns int language plpgsql stable as 'begin return 1; end'");
  EXPECT_TRUE(JudgeReadOnly(db_->conn(), "select later(1)", functions));
  MustExec(db_->conn(), "create or replace function later(int) returns int language plpgsql volatile as 'begin return 1; end'");
  auto g = JudgeReadOnly(db_->conn(), "select later(1)", functions);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Message(), "read-only: function later is not allowed");
}

// The extension functions a DBA reads with every day run whatever their
// declared volatility; a transaction id, and a cursor that outlives the
// transaction, do not.
TEST_F(GuardReadOnlyTest, ExtensionReadersTransactionIdsAndHeldCursors) {
  const std::string fn = "read-only: function ";
  MustExec(db_->conn(), "create index t_v on t using hash (v)");
  const std::vector<Case> cases = {
      {"select * from pgstattuple('t'), pgstattuple_approx('t'), pg_relpages('t')", "",
       "pgstattuple"},
      {"select * from pgstatindex('t_pkey'), pgstathashindex('t_v')", "", "pgstattuple"},
      {"select count(*) from pg_buffercache_pages() as b(bufferid int, relfilenode oid, "
       "reltablespace oid, reldatabase oid, relforknumber int2, relblocknumber int8, "
       "isdirty bool, usagecount int2, pinning_backends int4)",
       "", "pg_buffercache"},
      {"select * from pg_freespace('t')", "", "pg_freespacemap"},
      {"select * from pgrowlocks('t')", "", "pgrowlocks"},
      {"select count(*) from pg_stat_statements(true); select * from pg_stat_statements_info()",
       "", "pg_stat_statements"},
      {"select pg_stat_statements_reset()", fn + "pg_stat_statements_reset is not allowed",
       "pg_stat_statements"},
      {"select ssl_is_used(), ssl_version(), ssl_client_dn_field('CN'), ssl_issuer_dn()", "",
       "sslinfo"},
      {"select uuid_generate_v1(), uuid_generate_v1mc(), uuid_generate_v4(), "
       "uuid_generate_v5(uuid_ns_url(), 'x'), uuid_nil()",
       "", "uuid-ossp"},
      {"select gen_random_bytes(4), gen_salt('bf'), gen_salt('md5', 0), "
       "pgp_sym_encrypt('x', 'k'), crypt('x', gen_salt('md5'))",
       "", "pgcrypto"},
      {"select lo_get(0), lo_get(0, 0, 1)", ""},
      {"select txid_current_if_assigned(), pg_current_xact_id_if_assigned(), "
       "pg_current_snapshot(), txid_current_snapshot()",
       ""},
      {"select txid_current()", fn + "txid_current is not allowed"},
      {"select pg_catalog.pg_current_xact_id()", fn + "pg_current_xact_id is not allowed"},
      {"select 1 where pg_current_xact_id() is not null",
       fn + "pg_current_xact_id is not allowed"},
      {"declare c cursor with hold for select * from t", "read-only: DECLARE ... WITH HOLD is not allowed"},
      {"DECLARE c BINARY NO SCROLL CURSOR WITH HOLD FOR SELECT 1",
       "read-only: DECLARE ... WITH HOLD is not allowed"},
      {"select 1; declare c scroll cursor with hold for values (1)",
       "read-only: DECLARE ... WITH HOLD is not allowed"},
      {"declare c scroll cursor without hold for select * from t; fetch c; close c", ""},
  };
  Check(db_->conn(), cases, have_);
}

// Every volatile function of the reviewed extensions is on their list but
// pg_stat_statements_reset, as this server's catalogue has them: a function
// that the review missed, or a name misspelt there, fails here.
TEST_F(GuardReadOnlyTest, ReviewedExtensionsAgreeWithTheCatalogue) {
  const std::set<std::string> reviewed = {"pgstattuple", "pg_buffercache", "pg_freespacemap",
                                          "pgrowlocks", "pg_stat_statements", "sslinfo",
                                          "uuid-ossp", "pgcrypto"};
  PGresult* r = PQexec(db_->conn(),
                       "select e.extname, p.proname, p.provolatile from pg_proc p "
                       "join pg_depend d on d.classid = 'pg_proc'::regclass and d.objid = p.oid "
                       "and d.deptype = 'e' join pg_extension e on e.oid = d.refobjid");
  ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK);
  size_t seen = 0;
  for (int i = 0; i < PQntuples(r); ++i) {
    std::string ext = PQgetvalue(r, i, 0), name = PQgetvalue(r, i, 1);
    if (!reviewed.contains(ext)) continue;
    ++seen;
    const bool volatile_ = PQgetvalue(r, i, 2)[0] == 'v';
    if (name == "pg_stat_statements_reset") {
      EXPECT_FALSE(AllowedExtensionFunction(ext, name));
    } else if (volatile_) {
      EXPECT_TRUE(AllowedExtensionFunction(ext, name)) << ext << "." << name;
    }
  }
  PQclear(r);
  EXPECT_GT(seen, 0u);
  // Names only count with their own extension.
  EXPECT_FALSE(AllowedExtensionFunction("dblink", "pgstattuple"));
  EXPECT_FALSE(AllowedExtensionFunction("pgcrypto", "pgstattuple"));
  EXPECT_FALSE(AllowedExtensionFunction("", "gen_random_bytes"));
}

// The built-in list, checked against the server's own catalogue: a name on
// it either has no volatile overload (it computes or reads, by the
// catalogue's word), or is one of the volatile ones below, each reviewed as
// only reading or waiting. A volatile name added to the list without that
// review fails here, and so does any of the names that must never run.
TEST_F(GuardReadOnlyTest, AllowedBuiltinsAreNonVolatileOrReviewed) {
  static const std::set<std::string> kReviewedVolatile = {
      "clock_timestamp", "current_query", "currval", "gen_random_uuid", "lastval", "lo_get",
      "pg_blocking_pids", "pg_collation_actual_version", "pg_control_checkpoint",
      "pg_control_init", "pg_control_recovery", "pg_control_system", "pg_current_logfile",
      "pg_current_wal_flush_lsn", "pg_current_wal_insert_lsn", "pg_current_wal_lsn",
      "pg_database_collation_actual_version", "pg_database_size", "pg_get_backend_memory_contexts",
      "pg_get_multixact_members", "pg_get_shmem_allocations", "pg_get_wal_replay_pause_state",
      "pg_get_wal_resource_managers", "pg_indexes_size", "pg_is_in_recovery",
      "pg_is_wal_replay_paused", "pg_isolation_test_session_is_blocked", "pg_jit_available",
      "pg_last_committed_xact", "pg_last_wal_receive_lsn", "pg_last_wal_replay_lsn",
      "pg_last_xact_replay_timestamp", "pg_lock_status", "pg_notification_queue_usage",
      "pg_partition_ancestors", "pg_partition_tree", "pg_prepared_xact", "pg_relation_size",
      "pg_replication_origin_progress", "pg_replication_origin_session_is_setup",
      "pg_replication_origin_session_progress", "pg_safe_snapshot_blocking_pids",
      "pg_sequence_last_value", "pg_show_replication_origin_status", "pg_sleep", "pg_sleep_for",
      "pg_sleep_until", "pg_stat_clear_snapshot", "pg_stat_get_recovery_prefetch",
      "pg_stat_get_xact_blocks_fetched", "pg_stat_get_xact_blocks_hit",
      "pg_stat_get_xact_function_calls", "pg_stat_get_xact_function_self_time",
      "pg_stat_get_xact_function_total_time", "pg_stat_get_xact_numscans",
      "pg_stat_get_xact_tuples_deleted", "pg_stat_get_xact_tuples_fetched",
      "pg_stat_get_xact_tuples_hot_updated", "pg_stat_get_xact_tuples_inserted",
      "pg_stat_get_xact_tuples_returned", "pg_stat_get_xact_tuples_updated", "pg_stat_have_stats",
      "pg_table_size", "pg_tablespace_size", "pg_total_relation_size", "pg_xact_commit_timestamp",
      "pg_xact_commit_timestamp_origin", "pg_xact_status", "random", "set_config", "setseed",
      "timeofday", "txid_status",
  };
  PGresult* r = PQexec(db_->conn(),
                       "select distinct proname from pg_proc "
                       "where pronamespace = 'pg_catalog'::regnamespace and provolatile = 'v'");
  ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK);
  ASSERT_GT(PQntuples(r), 100);
  for (int i = 0; i < PQntuples(r); ++i) {
    std::string name = PQgetvalue(r, i, 0);
    if (AllowedBuiltin(name)) {
      EXPECT_TRUE(kReviewedVolatile.contains(name)) << "volatile and allowed unreviewed: " << name;
    }
  }
  PQclear(r);
  for (const char* never :
       {"pg_terminate_backend", "pg_cancel_backend", "pg_reload_conf", "pg_rotate_logfile",
        "pg_log_backend_memory_contexts", "pg_promote", "pg_switch_wal", "pg_backup_start",
        "pg_create_restore_point", "pg_create_physical_replication_slot",
        "pg_drop_replication_slot", "pg_replication_origin_create", "pg_stat_reset",
        "pg_stat_reset_shared", "pg_stat_reset_single_table_counters", "lo_export", "lo_import",
        "lo_unlink", "lo_from_bytea", "pg_read_file", "pg_read_binary_file", "pg_ls_dir",
        "pg_stat_file", "pg_advisory_lock", "pg_advisory_xact_lock", "pg_try_advisory_lock",
        "nextval", "setval", "query_to_xml", "query_to_xmlschema", "cursor_to_xml", "table_to_xml",
        "table_to_xml_and_xmlschema", "schema_to_xml", "schema_to_xml_and_xmlschema", "database_to_xml",
        "database_to_xml_and_xmlschema", "ts_stat",
        "ts_rewrite", "pg_notify", "pg_export_snapshot", "pg_import_system_collations",
        "brin_summarize_new_values", "gin_clean_pending_list", "txid_current",
        "pg_current_xact_id"})
    EXPECT_FALSE(AllowedBuiltin(never)) << never;
}

// What sorting, grouping, hashing and comparing call for the server's own
// types (the support functions of its operator families and ranges) is on
// the reviewed list, so that no ordinary read is refused for it.
TEST_F(GuardReadOnlyTest, ServerSupportFunctionsAreReviewed) {
  PGresult* r = PQexec(db_->conn(),
                       "select distinct p.proname from pg_proc p where p.oid < 16384 and "
                       "(p.oid in (select amproc from pg_amproc) or p.oid in (select rngcanonical from pg_range) "
                       "or p.oid in (select rngsubdiff from pg_range))");
  ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK);
  ASSERT_GT(PQntuples(r), 100);
  for (int i = 0; i < PQntuples(r); ++i) EXPECT_TRUE(AllowedBuiltin(PQgetvalue(r, i, 0))) << PQgetvalue(r, i, 0);
  PQclear(r);
}

}  // namespace
}  // namespace quelt::db
