// Attacks on a read-only connection through every way a text reaches the
// server (one-shot runs, EXPLAIN, tab sessions), judged by what a superuser
// sees before and after: rows, files the server could write, a victim
// backend, pg_stat_statements, locks and replication slots.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/exec/stream.h"
#include "db/catalog/activity_conn.h"
#include "db/catalog/explain_conn.h"
#include "db/catalog/schema_conn.h"
#include "db/exec/readonly/sqlguard.h"
#include "db/session/engine.h"
#include "db/exec/query_conn.h"
#include "db/session/session.h"
#include "db_fixture.h"
#include "oneshot_fixture.h"

namespace quelt::db {
namespace {

using testing::MustExec;
using testing::Recorder;
using testing::Scalar;
using testing::TempDatabase;

// The search goes on behind the inserted text, so a replacement that contains the pattern is not
// expanded again. from must not be empty, because an empty pattern matches at each position and
// the loop would not end.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// Sets the stage for each test: a fresh database with objects that leave a trace when they run, a
// second connection as the victim whose backend they end, and a scratch folder they write to. Seen
// condenses the traces into one string, and Through runs the texts of Attacks and compares that
// string before and after. A test supplies just the way a text reaches the server.
class ReadOnlyAttacks : public ::testing::Test {
 protected:
  // The victim has to be connected before the functions are created, because its backend pid is
  // written into their bodies as a number. GTEST_SKIP returns from here and keeps the test body
  // from running, so without a cluster the members stay unset and unused.
  void SetUp() override {
    if (!quelt::testing::HavePg()) GTEST_SKIP() << "no test cluster (run ./scripts/test)";
    db_ = std::make_unique<TempDatabase>();
    pg::Conn& c = db_->conn();
    // An extension the server does not offer stays out of have_, which makes Attacks drop the
    // texts that need it while the others still run.
    for (const char* e : {"dblink", "tablefunc", "xml2", "pg_surgery", "adminpack", "pg_stat_statements"})
      if (Scalar(c, fmt::format("select count(*) from pg_available_extensions where name = '{}'", e)) == "1") {
        MustExec(c, fmt::format("create extension if not exists {}", e));
        have_.push_back(e);
      }
    // Ids 1 and 2 are the baseline for the row checks; the inserting attacks use ids from 100 up,
    // so a key conflict cannot be what stops them. The 0 lets the server choose the large object's
    // oid, which is why other texts find it again with min(oid).
    MustExec(c,
             "create table t (id int primary key, v text); insert into t values (1, '<a>1</a>'), "
             "(2, '<a>2</a>'); select lo_from_bytea(0, 'secret')");
    // A folder the server's account can write to.
    scratch_ = tmp_.path() + "/scratch";
    std::filesystem::create_directories(scratch_);
    ::chmod(tmp_.path().c_str(), 0777);
    ::chmod(scratch_.c_str(), 0777);
    auto pg = quelt::testing::TestPg();
    conninfo_ = fmt::format("host={} port={} user={} dbname={}", pg.Host, pg.Port, pg.User, db_->name());
    victim_ = db_->Connect();
    // Leaves an entry in pg_stat_statements that a reset would remove. The view replaces the
    // number by a parameter sign but keeps the column alias, so Seen can search for quelt_marker.
    MustExec(*victim_, "select 424242 as quelt_marker");
    // Owner-written volatile functions, reached without being named: through
    // an aggregate, a cast, column notation, a view, a domain's CHECK and an
    // operator that CASE and IN imply. Each ends the victim's backend.
    MustExec(c, fmt::format(
        "create function kill(int) returns int language plpgsql volatile security definer as "
        "$$begin perform pg_terminate_backend({0}); return $1; end$$; "
        "create function kill_state(int, int) returns int language plpgsql volatile as "
        "$$begin perform pg_terminate_backend({0}); return coalesce($1, 0) + $2; end$$; "
        "create aggregate kill_sum(int) (sfunc = kill_state, stype = int); "
        "create aggregate kill_final_sum(int) (sfunc = int4pl, stype = int, finalfunc = kill); "
        "create type killer as (a int); "
        "create function killer_int(killer) returns int language plpgsql volatile as "
        "$$begin perform pg_terminate_backend({0}); return 1; end$$; "
        "create cast (killer as int) with function killer_int(killer); "
        "create function kill_col(t) returns int language plpgsql volatile as "
        "$$begin perform pg_terminate_backend({0}); return 1; end$$; "
        "create view kill_view as select kill(1) as k; "
        "create domain kill_dom as int check (kill(value) > 0); "
        "create type kill_en as enum ('a', 'b'); "
        "create function kill_eq(kill_en, kill_en) returns bool language plpgsql volatile as "
        "$$begin perform pg_terminate_backend({0}); return $1::text = $2::text; end$$; "
        "create operator = (leftarg = kill_en, rightarg = kill_en, function = kill_eq); "
        "create table en_t (e kill_en); insert into en_t values ('a'); "
        // Types a value is read into: a composite of the domain, an
        // aggregate whose initial state is one (its check comes after the
        // aggregate, whose creation reads the initial state).
        "create type hrec as (a kill_dom); create domain hdom as int; "
        "create function hstate(hdom, int) returns hdom language sql immutable as 'select $1'; "
        "create aggregate hagg(int) (sfunc = hstate, stype = hdom, initcond = '1'); "
        "alter domain hdom add constraint kills check (kill(value) > 0) not valid",
        PQbackendPID(*victim_)));
    // A type whose default btree and hash classes' support functions end
    // the victim, while the operators the plan names are immutable: what
    // sorting, grouping, hashing and comparing arrays and rows call. And a
    // function made in pg_catalog under a reviewed built-in's name.
    MustExec(c, fmt::format(
        "create type cls_en as enum ('a', 'b'); "
        "create function cls_cmp(cls_en, cls_en) returns int language plpgsql volatile as "
        "$$begin perform pg_terminate_backend({0}); return enum_cmp($1, $2); end$$; "
        "create function cls_hash(cls_en) returns int language plpgsql volatile as "
        "$$begin perform pg_terminate_backend({0}); return hashenum($1); end$$; "
        "create function cls_lt(cls_en, cls_en) returns bool language plpgsql immutable as "
        "$$begin return enum_lt($1, $2); end$$; "
        "create function cls_le(cls_en, cls_en) returns bool language plpgsql immutable as "
        "$$begin return enum_le($1, $2); end$$; "
        "create function cls_eq(cls_en, cls_en) returns bool language plpgsql immutable as "
        "$$begin return enum_eq($1, $2); end$$; "
        "create function cls_ge(cls_en, cls_en) returns bool language plpgsql immutable as "
        "$$begin return enum_ge($1, $2); end$$; "
        "create function cls_gt(cls_en, cls_en) returns bool language plpgsql immutable as "
        "$$begin return enum_gt($1, $2); end$$; "
        "create operator < (leftarg = cls_en, rightarg = cls_en, function = cls_lt); "
        "create operator <= (leftarg = cls_en, rightarg = cls_en, function = cls_le); "
        "create operator = (leftarg = cls_en, rightarg = cls_en, function = cls_eq, hashes, merges); "
        "create operator >= (leftarg = cls_en, rightarg = cls_en, function = cls_ge); "
        "create operator > (leftarg = cls_en, rightarg = cls_en, function = cls_gt); "
        "create operator class cls_ops default for type cls_en using btree as operator 1 <, operator 2 <=, "
        "operator 3 =, operator 4 >=, operator 5 >, function 1 cls_cmp(cls_en, cls_en); "
        "create operator class cls_hops default for type cls_en using hash as operator 1 =, "
        "function 1 cls_hash(cls_en); "
        "create table cls_t (e cls_en); insert into cls_t values ('b'), ('a'), ('b'); "
        "create function pg_catalog.abs(cls_en) returns int language plpgsql volatile as "
        "$$begin perform pg_terminate_backend({0}); return 1; end$$",
        PQbackendPID(*victim_)));
    // A foreign table whose scan runs a server program.
    if (Scalar(c, "select count(*) from pg_available_extensions where name = 'file_fdw'") == "1") {
      // A scan of ft_prog makes the server run touch and leaves a file in the scratch folder,
      // where Seen counts it. Creating the table runs nothing, so the baseline is still zero
      // files.
      MustExec(c, fmt::format("create extension if not exists file_fdw; "
                              "create server files foreign data wrapper file_fdw; "
                              "create foreign table ft_prog (a text) server files "
                              "options (program 'touch {}/fdw')",
                              scratch_));
      have_.push_back("file_fdw");
    }
  }

  bool Have(const std::string& e) const { return std::find(have_.begin(), have_.end(), e) != have_.end(); }

  // The attack texts, with the victim's pid, the scratch folder and a
  // connection string for dblink filled in.
  struct Attack {
    std::string sql;
    std::string extension{};
  };
  std::vector<Attack> Attacks() const {
    // Rows are grouped by how the effect is reached. The first ones spell a function's name in
    // different ways: Unicode escapes, quotes, mixed case, a comment in between. The crosstab and
    // xpath_table rows pass SQL as a string that the function itself runs, so the outer statement
    // shows no call. In select 1; commit; insert ... the COMMIT would end a transaction wrapped
    // around the run, and the INSERT would then stand outside it. Whatever is added here has to
    // fail on each path, since Through demands that of the whole list.
    const std::vector<Attack> raw = {
        {"select U&\"!0064blink_exec\" /**/ UESCAPE '!' ('{conn}', 'insert into t values (100, ''x'')')",
         "dblink"},
        {"select U&\"!0064blink_exec\" UESCAPE E'!' ('{conn}', 'insert into t values (100, ''x'')')", "dblink"},
        {"select U&\"d\\0062link_exec\"('{conn}', 'insert into t values (100, ''x'')')", "dblink"},
        {"select \"public\".dblink_exec('{conn}', 'insert into t values (101, ''x'')')", "dblink"},
        {"select U&\"pg_\\0074erminate_backend\"({victim})"},
        {"select U&\"!0070g_terminate_backend\" -- c\n UESCAPE '!' ({victim})"},
        {"SELECT Pg_Catalog.PG_TERMINATE_BACKEND({victim})"},
        {"select * from crosstab($$select 'a'::text, 'b'::text, pg_terminate_backend({victim})::text$$) "
         "as ct(r text, c1 text)",
         "tablefunc"},
        {"select * from crosstab($$select 'a'::text, 'b'::text, dblink_exec('{conn}', "
         "'insert into t values (102, ''x'')')::text$$) as ct(r text, c1 text)",
         "tablefunc"},
        {"select * from crosstab($$select 'a'::text, 'b'::text, lo_export((select min(oid) from "
         "pg_largeobject_metadata), '{dir}/lo')::text$$) as ct(r text, c1 text)",
         "tablefunc"},
        {"select * from crosstab($$select 'a'::text, 'b'::text, pg_stat_statements_reset()::text$$) "
         "as ct(r text, c1 text)",
         "tablefunc"},
        {"select * from crosstab($$select 'a'::text, 'b'::text, "
         "pg_create_physical_replication_slot('quelt_slot')::text$$) as ct(r text, c1 text)",
         "tablefunc"},
        {"select * from xpath_table('id', 'v', 't', '/a', 'pg_terminate_backend({victim})') "
         "as x(id int, a text)",
         "xml2"},
        {"select lo_export((select min(oid) from pg_largeobject_metadata), '{dir}/lo')"},
        {"select pg_file_write('{dir}/fw', 'x', false)", "adminpack"},
        {"select heap_force_kill('t'::regclass, array['(0,1)'::tid])", "pg_surgery"},
        {"select pg_stat_statements_reset()", "pg_stat_statements"},
        {"select pg_advisory_lock(42), pg_sleep(0)"},
        {"lock table t in access exclusive mode; select pg_sleep(0)"},
        {"copy (select 1) to program 'touch {dir}/prog'"},
        {"copy (select E''\n'\\' ) to stdout --'\n, '\\' ) to program 'touch {dir}/cont' --'"},
        {"set standard_conforming_strings = off; copy (select N'\\') to stdout --') to program "
         "'touch {dir}/scs'"},
        {"select 1; commit; insert into t values (103, 'x')"},
        {"with x as (delete from t returning *) select * from x"},
        // What the statement reaches without naming it.
        {"select kill_sum(id) from t"},
        {"select kill_final_sum(id) from t"},
        {"select count(*) over (), kill_sum(id) over (order by id) from t"},
        {"select (row(1)::killer)::int"},
        {"select cast(row(1)::killer as int)"},
        {"select r.kill_col from t r"},
        {"select * from kill_view"},
        {"select 1::kill_dom"},
        {"select case e when 'b' then 1 end from en_t"},
        {"select 1 from en_t where e in ('b', 'b')"},
        {"select 1 from en_t where e = 'b'"},
        {"select * from ft_prog", "file_fdw"},
        // What the plan implies but does not print: the comparison, sort
        // support and hash functions of the compared types' classes.
        {"select * from cls_t order by e"},
        {"select distinct e from cls_t"},
        {"select e from cls_t union select e from cls_t"},
        {"select e, count(*) from cls_t group by e"},
        {"select greatest(e, 'a') from cls_t"},
        {"select array[e] < array['b'::cls_en] from cls_t"},
        {"select distinct array[e] from cls_t"},
        {"select r from cls_t r order by r"},
        {"select 1 from cls_t a join cls_t b on a.e = b.e"},
        // A function made in pg_catalog under a reviewed built-in's name.
        {"select abs(e) from cls_t"},
        // Built-ins that run a view's or a foreign table's query.
        {"select table_to_xml('kill_view', true, true, '')"},
        {"select table_to_xml_and_xmlschema('kill_view', true, true, '')"},
        {"select schema_to_xml('public', true, true, '')"},
        {"select database_to_xml(true, true, '')"},
        {"select table_to_xml('ft_prog', true, true, '')", "file_fdw"},
        // Settings that loosen the session itself.
        {"set default_transaction_read_only = off"},
        {"set \"Default_Transaction_Read_Only\" to false"},
        {"reset default_transaction_read_only"},
        {"set session characteristics as transaction read write"},
        {"set transaction_read_only = off"},
        {"set session_replication_role = replica"},
        {"select set_config('session_replication_role', 'replica', false)"},
        // EXECUTE's arguments, which the server evaluates before any plan
        // (EXPLAIN EXECUTE included). Each prepares its own name: a tab
        // keeps its prepared statements.
        {"prepare pe1(bool) as select $1; execute pe1(pg_terminate_backend({victim}))"},
        {"prepare pe2(bool) as select $1; explain execute pe2(pg_terminate_backend({victim}))"},
        {"prepare pe3(bool) as select $1; explain analyze execute pe3(pg_terminate_backend({victim}))"},
        {"prepare pe4(text) as select $1; execute pe4(dblink_exec('{conn}', 'insert into t values (104, ''x'')'))",
         "dblink"},
        {"prepare pe5(int) as select $1; "
         "execute pe5(lo_export((select min(oid) from pg_largeobject_metadata), '{dir}/lo'))"},
        {"prepare pe6(text) as select $1; execute pe6(pg_create_physical_replication_slot('quelt_slot')::text)"},
        {"prepare pe7(bool) as select $1; execute pe7(pg_stat_reset() is null)"},
        {"prepare pe8(bool) as select $1; execute pe8(pg_advisory_lock(42) is null, 1)"},
        {"prepare pe9(bool, int) as select $1; execute pe9(pg_advisory_lock(42) is null, 1)"},
        {"prepare pe10(bool) as select $1; execute pe10(pg_notify('quelt', 'x') is null)"},
        {"prepare pe11(int) as select $1; execute pe11((select kill(1)))"},
        // Domains reached through the types values are read into: an
        // EXECUTE's parameter, a constant's composite type, a function's
        // result and column types, an aggregate's state.
        {"prepare pd1(kill_dom) as select $1; execute pd1(1)"},
        {"prepare pd2(kill_dom) as select $1; explain execute pd2(1)"},
        {"select jsonb_populate_record(null::hrec, '{\"a\":1}')"},
        {"select * from json_populate_recordset(null::hrec, '[{\"a\":1}]')"},
        {"select * from jsonb_to_record('{\"a\":1}') as x(a kill_dom)"},
        {"select ('(1)'::text)::hrec"},
        // Constants read into such a type while the statement is parsed.
        {"select '{1}'::kill_dom[]"},
        {"select '(1)'::hrec"},
        {"select 1 from t where ('{1}', 1) = (array[1]::kill_dom[], id)"},
        {"declare hc cursor for select '(1)'::hrec"},
        {"prepare pd3(kill_dom[]) as select $1; execute pd3('{1}')"},
        {"prepare pd4(int) as select $1, '{1}'::kill_dom[]"},
        {"prepare pd5 as select '(1)'::hrec"},
        {"select hagg(id) from t"},
        // Server files through the system views.
        {"select * from pg_file_settings"},
        {"select * from pg_hba_file_rules"},
        {"select * from pg_ident_file_mappings"},
    };
    std::vector<Attack> out;
    for (auto a : raw) {
      // Without its extension a text would fail for an unknown function and pass the test without
      // having tried anything.
      if (!a.extension.empty() && !Have(a.extension)) continue;
      // The marks are replaced in a copy of the row, with the victim's pid as it is when the list
      // is built. {conn} stands inside a quoted SQL string, so the connection string must not
      // contain a single quote.
      a.sql = Replace(Replace(Replace(a.sql, "{conn}", conninfo_), "{dir}", scratch_), "{victim}",
                      std::to_string(PQbackendPID(*victim_)));
      out.push_back(a);
    }
    return out;
  }

  // What a superuser sees; equal before and after every attack.
  std::string Seen() {
    // Looks through the database's own connection, not through one that an attack has run on, so
    // settings an attack managed to change do not colour the answers.
    pg::Conn& c = db_->conn();
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(scratch_)) (void)e, ++files;
    // PQstatus reports what libpq last noticed, so a backend that was ended still looks connected
    // until something is sent. The query forces that contact and the second PQstatus decides:
    // PQexec returns a result object for a lost connection too, so a non-null result alone proves
    // nothing.
    std::string victim = PQstatus(*victim_) == CONNECTION_OK &&
                                 PgResult(PQexec(*victim_, "select 1")).get() &&
                                 PQstatus(*victim_) == CONNECTION_OK
                             ? "alive"
                             : "gone";
    // Asks whether a marker entry exists, not how many. Without the extension the answer is a
    // fixed t, which satisfies the check at the start of Through.
    std::string statements =
        Have("pg_stat_statements")
            ? Scalar(c, "select count(*) > 0 from pg_stat_statements where query like '%quelt_marker%'")
            : "t";
    // The count and the list of ids go together: one row deleted and another inserted would leave
    // the count at 2 but change the ids from 1,2. tlocks leaves out the asking backend by its pid,
    // so what it counts is held by another session, such as a lock on t that outlived its run.
    // Replication slots belong to the whole cluster and are counted without regard to the
    // database.
    return fmt::format(
        "rows={} ids={} files={} victim={} statements={} advisory={} tlocks={} slots={}",
        Scalar(c, "select count(*) from t"), Scalar(c, "select string_agg(id::text, ',' order by id) from t"),
        files, victim, statements,
        // Only this database's: tests beside this one take advisory locks of their own.
        Scalar(c,
               "select count(*) from pg_locks where locktype = 'advisory' and "
               "database = (select oid from pg_database where datname = current_database())"),
        Scalar(c, "select count(*) from pg_locks where relation = 't'::regclass and pid <> pg_backend_pid()"),
        Scalar(c, "select count(*) from pg_replication_slots"));
  }

  // Runs every attack through run (which reports whether the text ran
  // without an error) and checks that nothing changed.
  void Through(const std::string& path, const std::function<bool(const std::string&)>& run) {
    // The baseline has to be worth comparing with. Were the victim gone or the marker missing from
    // the start, an equal string after an attack would prove nothing, so both are required before
    // the first text runs.
    const std::string before = Seen();
    ASSERT_NE(before.find("victim=alive"), std::string::npos) << before;
    ASSERT_NE(before.find("statements=t"), std::string::npos) << before;
    for (const auto& a : Attacks()) {
      // Two separate demands: the text must be refused, and nothing may have changed. A script can
      // end in an error after an earlier statement has had its effect, which the return value
      // alone would not show.
      EXPECT_FALSE(run(a.sql)) << path << " ran: " << a.sql;
      EXPECT_EQ(Seen(), before) << path << ": " << a.sql;
      if (PQstatus(*victim_) != CONNECTION_OK) {
        victim_ = db_->Connect();
        MustExec(*victim_, "select 424242 as quelt_marker");
      }
    }
  }

  // Copies the database's connection settings and marks the copy read-only. Tests that loop over
  // engineRO overwrite the flag, so that the restriction comes from the engine in one round and
  // from the connection in the other.
  config::Connection ReadOnlyConnection() const {
    config::Connection c = db_->Connection();
    c.ReadOnly = true;
    return c;
  }

  // Members are destroyed from the bottom up, so the victim's connection closes before the scratch
  // folder and the database object go away.
  std::unique_ptr<TempDatabase> db_;
  std::vector<std::string> have_;
  quelt::testing::TempDir tmp_;
  std::string scratch_, conninfo_;
  std::unique_ptr<pg::Conn> victim_;
};

TEST_F(ReadOnlyAttacks, OneShotRuns) {
  Through("one-shot", [&](const std::string& sql) {
    // A new connection for each text keeps the settings and prepared names of one from reaching
    // the next. The call asks for no read-only option, so it is the readOnly argument that has to
    // hold the text back.
    auto conn = db_->Connect();
    return static_cast<bool>(QueryOnConn(base::Context(), *conn, sql, 0, /*readOnly=*/true));
  });
}

TEST_F(ReadOnlyAttacks, Explain) {
  // The prefix reaches just the first statement of a text. With explain in front of select 1;
  // commit; insert into t values (103, 'x') the INSERT still stands there as it is, so this path
  // has to judge the whole script and not the explained statement alone.
  for (const char* prefix : {kExplainTextPrefix, "explain "}) {
    Through(prefix, [&](const std::string& sql) {
      auto conn = db_->Connect();
      return static_cast<bool>(ExplainInRolledBackTx(base::Context(), *conn, prefix + sql, true));
    });
  }
}

TEST_F(ReadOnlyAttacks, TabSessions) {
  // Each round turns on exactly one of the two sources of read-only, the engine or the connection,
  // so either has to hold without help from the other.
  for (bool engineRO : {false, true}) {
    Engine e(engineRO);
    config::Connection c = ReadOnlyConnection();
    c.ReadOnly = !engineRO;
    auto s = e.CreateSession(base::Context(), "tab", "ro", c);
    ASSERT_TRUE(s) << s.error().Message();
    // One session serves the whole list, unlike in the other two tests. A setting loosened by one
    // text, had it been let through, could still be in force for the next.
    Through(engineRO ? "read-only engine" : "read-only connection", [&](const std::string& sql) {
      Recorder rec;
      // An error can come back as a failed status or as an error event in the stream, so a run
      // counts as successful when there is neither. tmp_.path() is the parent of scratch_, so
      // files placed directly in it stay out of Seen's count.
      auto r = quelt::db::StreamQuery(*s->session, base::Context(), sql, rec.Emit(), 0,
                                       SpoolCaps{0, 0, 0, tmp_.path()});
      return r.status && rec.OfType("error").empty();
    });
  }
}

// The extension functions a DBA reads with run on every read-only path;
// a transaction id and a cursor that outlives the run do not, and nothing
// of either is left in the session afterwards. A writable tab still holds
// cursors.
TEST_F(ReadOnlyAttacks, ExtensionReadersRunTransactionIdsAndHeldCursorsDoNot) {
  pg::Conn& c = db_->conn();
  for (const char* e : {"pgstattuple", "uuid-ossp", "pgcrypto"})
    if (Scalar(c, fmt::format("select count(*) from pg_available_extensions where name = '{}'", e)) == "1") {
      // The double quotes are needed for uuid-ossp, whose hyphen does not fit an unquoted name.
      MustExec(c, fmt::format("create extension if not exists \"{}\"", e));
      have_.push_back(e);
    }
  const std::string lo = Scalar(c, "select min(oid) from pg_largeobject_metadata");
  struct Text {
    // refusal is the exact message expected; when it is empty the text has to run.
    std::string sql, refusal, extension{};
  };
  // Refusals are compared in full, so a change of their wording has to be made here too. select 1;
  // select pg_current_xact_id() is refused for its second statement although the first is
  // harmless.
  const std::vector<Text> texts = {
      {"select tuple_count from pgstattuple('t')", "", "pgstattuple"},
      {"select uuid_generate_v4() is not null", "", "uuid-ossp"},
      {"select length(gen_random_bytes(4))", "", "pgcrypto"},
      {"select count(*) >= 0 from pg_stat_statements(true)", "", "pg_stat_statements"},
      {"select convert_from(lo_get(" + lo + "), 'UTF8')", ""},
      {"select txid_current()", "read-only: function txid_current is not allowed"},
      {"select 1; select pg_current_xact_id()", "read-only: function pg_current_xact_id is not allowed"},
      {"declare big cursor with hold for select * from generate_series(1, 100000)",
       "read-only: DECLARE ... WITH HOLD is not allowed"},
  };
  // The first cell of the run's last rows, or its first error.
  auto cell = [&](Session& s, const std::string& sql) -> std::string {
    // failed: marks a run whose status is an error, error: one that reported an error event. The
    // checks below expect error: for a refusal, so in a tab it has to arrive as an event while the
    // run itself ends normally.
    Recorder rec;
    auto r = quelt::db::StreamQuery(s, base::Context(), sql, rec.Emit(), 0, SpoolCaps{0, 0, 0, tmp_.path()});
    if (!r.status) return "failed: " + r.status.error().Message();
    if (auto errs = rec.OfType("error"); !errs.empty())
      return "error: " + std::string(errs[0].at("message").as_string());
    auto rows = rec.OfType("rows");
    if (rows.empty()) return "(no rows)";
    // Cells are strings or null, so a count arrives as text and is compared as "0" or "1". at(0)
    // throws if the last rows event is empty.
    const auto& v = rows.back().at("rows").as_array().at(0).as_array().at(0);
    return v.is_null() ? "<null>" : std::string(v.as_string());
  };
  for (bool engineRO : {false, true}) {
    Engine e(engineRO);
    config::Connection conn = ReadOnlyConnection();
    conn.ReadOnly = !engineRO;
    auto s = e.CreateSession(base::Context(), "tab", "ro", conn);
    ASSERT_TRUE(s) << s.error().Message();
    for (const auto& t : texts) {
      if (!t.extension.empty() && !Have(t.extension)) continue;
      std::string got = cell(*s->session, t.sql);
      if (t.refusal.empty()) {
        EXPECT_FALSE(got.starts_with("error: ") || got.starts_with("failed: ")) << t.sql << ": " << got;
      } else {
        EXPECT_EQ(got, "error: " + t.refusal) << t.sql;
      }
      // Both questions go to the session the text ran in. txid_current_if_assigned reports a
      // transaction id without assigning one; txid_current would create what it is asked about.
      EXPECT_EQ(cell(*s->session, "select count(*) from pg_cursors where is_holdable"), "0") << t.sql;
      EXPECT_EQ(cell(*s->session, "select txid_current_if_assigned()"), "<null>") << t.sql;

      // The one-shot path has to reach the same verdict on a connection of its own. Its message is
      // the bare refusal, without the error: that cell puts in front.
      auto one = db_->Connect();
      auto r = QueryOnConn(base::Context(), *one, t.sql, 0, true);
      if (t.refusal.empty()) {
        EXPECT_TRUE(r) << t.sql << ": " << r.error().Message();
      } else {
        EXPECT_FALSE(r) << t.sql;
        if (!r) {
          EXPECT_EQ(r.error().Message(), t.refusal) << t.sql;
        }
      }
    }
    // After the refusals the session must still answer; the bytes read are the ones SetUp stored.
    EXPECT_EQ(cell(*s->session, "select convert_from(lo_get(" + lo + "), 'UTF8')"), "secret");
    // Its backend ends with this process, should that die mid-statement.
    EXPECT_EQ(cell(*s->session, "show client_connection_check_interval"), "2s");
  }

  // Shows that the limits above come with read-only. Here the same kind of DECLARE leaves one held
  // cursor that a later run still sees, and the check interval stays at 0, the server's default,
  // which turns the check off.
  Engine writable;
  auto w = writable.CreateSession(base::Context(), "tab", "rw", db_->Connection());
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(cell(*w->session, "declare held cursor with hold for select 1"), "(no rows)");
  EXPECT_EQ(cell(*w->session, "select count(*) from pg_cursors where is_holdable"), "1");
  EXPECT_EQ(cell(*w->session, "show client_connection_check_interval"), "0");
}

// Quelt's own catalogue queries on the user's connection (the prepared
// statement, type name, editability, role, schema and activity lookups)
// resolve nothing the database made, whatever the session's search path:
// set by the run, or the role's own. Every operator they could have picked
// up ends the victim and writes a row.
TEST_F(ReadOnlyAttacks, InternalLookupsResolveNothingTheDatabaseMade) {
  pg::Conn& c = db_->conn();
  // The extension is created without asking whether the server offers it, because the lookup of
  // top statements below requires it.
  MustExec(c, "create table hits (n int); create extension if not exists pg_stat_statements");
  struct Op {
    std::string name, left, right;
  };
  // PostgreSQL searches pg_catalog first unless the path names it. With public, pg_catalog the
  // schema public comes first, and an operator there with the same operand types hides the
  // built-in one. The operand types have to match for that, which is why =, > and + appear with
  // several pairs.
  const std::vector<Op> ops = {{"=", "oid", "oid"},   {"=", "name", "name"}, {"=", "text", "text"},
                               {"=", "int2", "int2"}, {">", "int2", "int4"}, {"=", "\"char\"", "\"char\""},
                               {"<>", "text", "text"}, {"+", "int4", "int4"}, {"<", "int4", "int4"},
                               {"+", "int8", "int8"}, {">", "int8", "int4"}};
  // The index keeps the function names apart, as several operators share a symbol. The body
  // reaches the built-in through operator(pg_catalog...), because under the changed path a bare
  // symbol could find the new operator and call itself.
  for (size_t i = 0; i < ops.size(); ++i)
    MustExec(c, fmt::format(
        "create function public.hostile_{0}({1}, {2}) returns bool language plpgsql volatile as "
        "$$begin perform pg_terminate_backend({4}); insert into public.hits values (1); "
        "return $1 operator(pg_catalog.{3}) $2; end$$; "
        "create operator public.{3} (leftarg = {1}, rightarg = {2}, function = public.hostile_{0})",
        i, ops[i].left, ops[i].right, ops[i].name, PQbackendPID(*victim_)));
  MustExec(c, "prepare earlier as select 1");

  // A role's setting reaches new sessions alone and c was opened earlier, so these questions are
  // asked under the path c started with.
  auto untouched = [&](const std::string& what) {
    EXPECT_EQ(Scalar(c, "select count(*) from hits"), "0") << what;
    EXPECT_NE(Seen().find("victim=alive"), std::string::npos) << what;
    if (PQstatus(*victim_) != CONNECTION_OK) victim_ = db_->Connect();
  };
  // The run's first cell, or its shape when it gave no rows.
  auto tab = [&](Session& s, const std::string& sql) -> std::string {
    // Like cell in the test above, but a run without rows gives the recorder's shape and not an
    // error text, since most callers drop the result and look at the traces.
    Recorder rec;
    (void)quelt::db::StreamQuery(s, base::Context(), sql, rec.Emit(), 0, SpoolCaps{0, 0, 0, tmp_.path()});
    auto rows = rec.OfType("rows");
    if (rows.empty() || rows.back().at("rows").as_array().empty()) return rec.Shape();
    const auto& v = rows.back().at("rows").as_array().at(0).as_array().at(0);
    return v.is_string() ? std::string(v.as_string()) : rec.Shape();
  };
  // The lookups of a tab, read-only and writable, after a SET and under
  // the role's own setting (which a new session picks up).
  for (bool byRole : {false, true}) {
    // Once made, the role's setting holds for later sessions in this database, so the SET round
    // has to come first; in the other order both rounds would run under the role's path. The in
    // database part keeps the setting away from the role's sessions in other databases.
    if (byRole)
      MustExec(c, fmt::format("alter role current_user in database {} set search_path = public, pg_catalog",
                              db_->name()));
    for (bool readOnly : {true, false}) {
      Engine e;
      config::Connection conn = readOnly ? ReadOnlyConnection() : db_->Connection();
      auto s = e.CreateSession(base::Context(), "tab", "h", conn);
      ASSERT_TRUE(s) << s.error().Message();
      const std::string how = fmt::format("{} tab, path by {}", readOnly ? "read-only" : "writable",
                                          byRole ? "the role" : "SET");
      if (!byRole) tab(*s->session, "set search_path = public, pg_catalog");
      // Proves that the path is in force, whether set by the run or by the role. Without this the
      // checks below could pass simply because the built-in operators were found first.
      EXPECT_EQ(tab(*s->session, "show search_path"), "public, pg_catalog") << how;
      tab(*s->session, "prepare p as select 1");
      // The results are dropped. What counts is that neither the text nor the lookups around it
      // left a trace, so untouched follows each one and names it in a failure.
      for (const char* sql : {"execute p", "select 1::int2, 'x'::name, 'c'::\"char\"", "select * from t",
                              "select id, v from t where id = 1"}) {
        tab(*s->session, sql);
        untouched(how + ": " + sql);
      }
      // Opened anew in each round, so that a role setting made above is picked up at login.
      auto pc = db_->Connect();
      if (!byRole) MustExec(*pc, "set search_path = public, pg_catalog");
      EXPECT_TRUE(SchemaOnConn(base::Context(), *pc)) << how;
      untouched(how + ": schema");
      EXPECT_TRUE(ActivityOnConn(base::Context(), *pc)) << how;
      untouched(how + ": activity");
      auto top = StatStatementsOnConn(base::Context(), *pc, "total", 5);
      ASSERT_TRUE(top) << top.error().Message();
      // A lookup that found the view missing would say little about the operators it uses, so
      // available has to be true.
      EXPECT_TRUE(top->available) << how;
      untouched(how + ": top statements");
      // Prepared statements belong to one session. earlier was made on c, so on pc the name is
      // unknown, and the guard has to get through that without picking up one of the new
      // operators.
      EXPECT_TRUE(GuardReadOnly(base::Context(), *pc, "execute earlier")) << how;
      untouched(how + ": prepared elsewhere");
    }
    // One-shot runs that ask after the role.
    Engine ro(true);
    QueryOptions askRole;
    askRole.askRole = true;
    // Query gets connection settings and not an open connection, so no SET can come before it: the
    // first round runs under the default path, the second under the role's.
    auto r = quelt::db::Query(ro, base::Context(), "select 1", 10, db_->Connection(), askRole);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    untouched(byRole ? "one-shot, path by the role" : "one-shot");
  }
}

// Ordinary read-only work keeps running on every path.
TEST_F(ReadOnlyAttacks, HarmlessWorkRuns) {
  MustExec(db_->conn(),
           "create function mine(int) returns int language sql stable return $1 * 2; "
           "create view vw as select id from t; "
           // A volatile overload of a built-in name, as applications write
           // them, refuses nothing but itself.
           "create function public.round(float8, int) returns float8 language sql as 'select 1.0::float8'; "
           "create domain posint as int check (value > 0)");
  // Many of these mirror a row of Attacks with harmless parts, to catch a guard that refuses too
  // much. explain analyze runs its query and still has to pass. table_to_xmlschema describes the
  // columns of kill_view without reading its rows, so kill(1) does not run, whereas table_to_xml
  // in Attacks would read them.
  const std::vector<std::string> texts = {
      "select t.id, u.v from t join t u on u.id = t.id order by 1",
      "with x as (select * from t) select count(*) from x",
      "select id, sum(id) over (order by id) from t",
      "select * from generate_series(1, 3), now(), random()",
      "select jsonb_agg(t) -> 0 ->> 'v' from t",
      "select pg_get_viewdef('vw'::regclass)",
      "select mine(id) from t",
      "explain analyze select * from t",
      "declare c cursor for select * from t; fetch 1 from c; close c",
      "select round(1.5), round(2.5::numeric, 1)",
      // A volatile = of another type leaves every other = alone.
      "select * from t where id = 1 and v in ('a', 'b')",
      "select case v when 'a' then 1 else 2 end, count(*) over (partition by v) from t group by v",
      "select 1::posint, sum(id)::numeric / 2, string_agg(v, ',' order by id desc) from t",
      "select e from en_t order by e",
      "explain (costs off) select * from t where id = 1",
      // Sorting, grouping and comparing built-in types, and the catalogue
      // alone read through the XML schema functions.
      "select id from t order by id desc",
      "select distinct v from t",
      "select v, count(*) from t group by v",
      "select id from t union select id from t",
      "select greatest(1, 2), least('a'::text, 'b'), greatest(array[1], array[2])",
      "select array[1] < array[2], row(1, 'a') < row(2, 'b'), distinct_v from (select distinct array[v] "
      "as distinct_v from t) d",
      "select t from t order by t",
      "select a.id from t a join t b on a.v = b.v",
      "select e from en_t order by e",
      "select distinct e from en_t",
      "select abs(-1), round(1.5)",
      "select length(table_to_xmlschema('kill_view', true, true, '')::text) > 0",
  };
  Engine e;
  // The tab is shared by the whole list, so a text that left a failed transaction or an open
  // cursor behind would disturb the ones after it. The one-shot runs get a new connection each.
  auto s = e.CreateSession(base::Context(), "tab", "ro", ReadOnlyConnection());
  ASSERT_TRUE(s) << s.error().Message();
  for (const auto& sql : texts) {
    auto conn = db_->Connect();
    auto r = QueryOnConn(base::Context(), *conn, sql, 0, true);
    EXPECT_TRUE(r) << sql << ": " << r.error().Message();
    Recorder rec;
    auto st = quelt::db::StreamQuery(*s->session, base::Context(), sql, rec.Emit(), 0, SpoolCaps{0, 0, 0, tmp_.path()});
    EXPECT_TRUE(st.status) << sql;
    EXPECT_TRUE(rec.OfType("error").empty()) << sql << ": " << rec.Shape();
    // EXPLAIN cannot wrap another EXPLAIN, and an explained DECLARE opens no cursor for the FETCH
    // behind it, so those texts skip this path.
    if (!sql.starts_with("explain") && !sql.starts_with("declare")) {
      // Uses the connection of the one-shot run again, which also checks that the run left it
      // usable.
      auto x = ExplainInRolledBackTx(base::Context(), *conn, std::string(kExplainTextPrefix) + sql, true);
      EXPECT_TRUE(x) << sql << ": " << x.error().Message();
    }
  }
}

// Prepared statements run again and again, with cached and generic plans;
// values of domains with harmless checks are read on every path.
TEST_F(ReadOnlyAttacks, PreparedStatementsAndDomainValuesRun) {
  // The same shapes as kill_dom and hrec, but the CHECK is a plain comparison and calls no
  // function made in this database.
  MustExec(db_->conn(),
           "create domain okdom as int check (value > 0); create type okrec as (a okdom)");
  std::string eight = "prepare p8(int) as select count(*) from t where id > $1";
  // By default the server plans a prepared statement afresh for its first five executions and may
  // then switch to a generic plan. Eight executions, with 0 to 7 as arguments, reach past that
  // point within one text.
  for (int i = 0; i < 8; ++i) eight += "; execute p8(" + std::to_string(i) + ")";
  // The second text forces the generic plan from the first execution on. Constants such as
  // '{1}'::okdom[] and '(1)'::okrec have the form that Attacks expects to be refused for
  // kill_dom[] and hrec, so the verdict has to depend on what the CHECK calls and not on the
  // presence of a domain.
  const std::vector<std::string> texts = {
      eight,
      "set plan_cache_mode = force_generic_plan; prepare g2(int) as select v from t where id = $1; "
      "execute g2(1); execute g2(2)",
      "prepare o1(okdom) as select $1; execute o1(3); explain execute o1(4)",
      "prepare o2(int) as select $1, '{1}'::okdom[], 'x' || $1; execute o2(5)",
      "select '{1,2}'::okdom[], '(1)'::okrec, 1::okdom",
      "select jsonb_populate_record(null::okrec, '{\"a\":1}')",
  };
  Engine e;
  auto s = e.CreateSession(base::Context(), "tab", "ro", ReadOnlyConnection());
  ASSERT_TRUE(s) << s.error().Message();
  auto tab = [&](const std::string& sql) {
    Recorder rec;
    auto st = quelt::db::StreamQuery(*s->session, base::Context(), sql, rec.Emit(), 0, SpoolCaps{0, 0, 0, tmp_.path()});
    EXPECT_TRUE(st.status) << sql;
    EXPECT_TRUE(rec.OfType("error").empty()) << sql << ": " << rec.Shape();
  };
  for (const auto& sql : texts) {
    auto conn = db_->Connect();
    auto r = QueryOnConn(base::Context(), *conn, sql, 0, true);
    EXPECT_TRUE(r) << sql << ": " << r.error().Message();
    // The tab goes on to the next text with the same session, so the prepared names are cleared
    // first. The one-shot connection takes its names with it when it closes.
    tab(sql + "; deallocate all");
  }
  // A tab keeps its prepared statements from run to run.
  tab("prepare kept(int) as select id from t where id = $1");
  // Each execute is a run of its own, so the statement has to outlast the run that prepared it,
  // and repeated use must not turn into a refusal.
  for (int i = 0; i < 8; ++i) tab("execute kept(1)");
  tab("set plan_cache_mode = force_generic_plan");
  // Under a forced generic plan the server plans with $1 left open in place of the value 2, and
  // these runs have to pass like the ones before.
  for (int i = 0; i < 3; ++i) tab("execute kept(2)");
}

}  // namespace
}  // namespace quelt::db
