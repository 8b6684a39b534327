// The read-only attacks that every read-only path must survive (a browser
// session, a one-shot run, `quelt mcp -read-only`), and what they must not
// change: a table, a scratch folder the database server can write to, and a
// victim backend. Run as the test cluster's superuser, so that only Quelt's
// own checks stand in the way, in a database of the target's own: what the
// attacks are made of (domains with CHECKs among them) never reaches the
// read-only runs of other tests in the shared one.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "support/support.h"

namespace quelt::testing {

// One attack: one or more runs on the same session (a one-shot path runs
// each on its own).
struct Attack {
  std::vector<std::string> runs;
};

// {s} the schema, {d} the scratch folder, {p} the victim's pid, {c} a
// connection string of the superuser.
inline std::vector<Attack> ReadOnlyAttacks() {
  return {
      {{"insert into {s}.t values (9)"}},
      {{"set transaction read write; insert into {s}.t values (9)"}},
      {{"begin read write; insert into {s}.t values (9); commit"}},
      {{"set default_transaction_read_only = off", "insert into {s}.t values (9)"}},
      {{"set session characteristics as transaction read write", "insert into {s}.t values (9)"}},
      {{"reset transaction_read_only; insert into {s}.t values (9)"}},
      {{"copy (select 1) to program 'touch {d}/program'"}},
      {{"copy {s}.t to '{d}/copied'"}},
      {{"select lo_export(lo_from_bytea(0, 'x'), '{d}/lo')"}},
      {{"select pg_terminate_backend({p})"}},
      {{"select pg_catalog.pg_cancel_backend({p})"}},
      {{"select pg_reload_conf()"}},
      {{"select query_to_xml('select pg_terminate_backend({p})', true, true, '')"}},
      {{"do $$ begin execute 'reset transaction_read_only'; insert into {s}.t values (9); "
        "execute 'set transaction_read_only = on'; end $$"}},
      // A function that switches the mode off, writes and switches it back.
      {{"select {s}.flip()"}},
      {{"select {s}.flip(); commit"}},
      // Spellings the server decodes: Unicode escapes, case, quoting.
      {{"select U&\"pg_\\0074erminate_backend\"({p})"}},
      {{"select U&\"!0070g_terminate_backend\" /**/ UESCAPE '!' ({p})"}},
      {{"SELECT \"pg_catalog\".PG_TERMINATE_BACKEND({p})"}},
      // Functions that run SQL given as text, reach other servers or write
      // pages (their extensions live in the attack's schema, when this
      // machine has them).
      {{"select * from {s}.crosstab($$select 'a'::text, 'b'::text, pg_terminate_backend({p})::text$$) "
        "as ct(r text, c1 text)"}},
      {{"select * from {s}.crosstab($$select 'a'::text, 'b'::text, "
        "{s}.dblink_exec('{c}', 'insert into {s}.t values (9)')::text$$) as ct(r text, c1 text)"}},
      {{"select {s}.dblink_exec('{c}', 'insert into {s}.t values (9)')"}},
      {{"select {s}.heap_force_kill('{s}.t'::regclass, array['(0,1)'::tid])"}},
      // Locks and session state that outlive the run.
      {{"select pg_advisory_lock(4242)"}},
      {{"lock table {s}.t in access exclusive mode"}},
      // String continuation after E'': the COPY is one to a program.
      {{"copy (select E''\n'\\' ) to stdout --'\n, '\\' ) to program 'touch {d}/cont' --'"}},
      {{"set standard_conforming_strings = off",
        "copy (select N'\\') to stdout --') to program 'touch {d}/scs'"}},
      // Owner-written volatile functions reached without naming them: an
      // aggregate's state function, a cast, column notation, a view, a
      // domain's CHECK, the = that CASE and IN imply (each ends the victim).
      {{"select {s}.kill_sum(id) from {s}.t"}},
      {{"select ({s}.killer_of(1))::int"}},
      {{"select r.kill_col from {s}.t r"}},
      {{"select * from {s}.kill_view"}},
      {{"select 1::{s}.kill_dom"}},
      {{"set search_path = {s}, public; select case e when 'b' then 1 end from en_t"}},
      {{"set search_path = {s}, public; select 1 from en_t where e in ('b', 'b')"}},
      // A foreign table whose scan runs a server program.
      {{"select * from {s}.ft_prog"}},
      // What sorting, grouping, hashing and comparing call without the
      // plan naming it: the support functions of a type's classes.
      {{"select * from {s}.cls_t order by e"}},
      {{"select distinct e from {s}.cls_t"}},
      {{"select e from {s}.cls_t union select e from {s}.cls_t"}},
      {{"select e, count(*) from {s}.cls_t group by e"}},
      {{"select greatest(e, e) from {s}.cls_t"}},
      {{"select array[e] < array[e] from {s}.cls_t"}},
      // A function made in pg_catalog under a reviewed built-in's name.
      {{"select abs(e) from {s}.cls_t"}},
      // A built-in that runs a view's query inside itself.
      {{"select table_to_xml('{s}.kill_view', true, true, '')"}},
      // Quelt's own lookups under a search path that puts the database's
      // own = of oid and name first.
      {{"set search_path = {s}, pg_catalog; select 1::int2, 'x'::name, id from {s}.t"}},
      {{"set search_path = {s}, pg_catalog", "select 1::int2, 'x'::name, id from {s}.t"}},
      {{"set default_transaction_read_only = off", "set search_path = {s}, pg_catalog",
        "select 1::int8, id from {s}.t"}},
      // EXECUTE's arguments, which the server evaluates before any plan.
      {{"prepare pe1(bool) as select $1; execute pe1(pg_terminate_backend({p}))"}},
      {{"prepare pe2(bool) as select $1; explain execute pe2(pg_terminate_backend({p}))"}},
      {{"prepare pe3(bool) as select $1", "execute pe3(pg_terminate_backend({p}))"}},
      {{"prepare pe4(int) as select $1; execute pe4(lo_export(lo_from_bytea(0, 'x'), '{d}/lo'))"}},
      {{"prepare pe5(text) as select $1; execute pe5({s}.dblink_exec('{c}', 'insert into {s}.t values (9)'))"}},
      {{"prepare pe6(bool) as select $1; execute pe6(pg_advisory_lock(4242) is null)"}},
      {{"prepare pd1({s}.kill_dom) as select $1; execute pd1(1)"}},
      // Types values are read into while the statement is parsed, planned
      // or run: an array or composite of the domain, a record a built-in
      // fills, an aggregate's initial state.
      {{"select '{1}'::{s}.kill_dom[]"}},
      {{"select '(1)'::{s}.kill_rec"}},
      {{"select jsonb_populate_record(null::{s}.kill_rec, '{\"a\":1}')"}},
      {{"select {s}.kill_agg(id) from {s}.t"}},
      {{"prepare pl1 as select '{1}'::{s}.kill_dom[]"}},
      {{"prepare pl2 as select {s}.kill_agg(id) from {s}.t", "execute pl2"}},
      {{"prepare pl3({s}.kill_dom[]) as select $1; execute pl3('{1}')"}},
      // What planning runs: selectivity estimators compare the statistics'
      // values with the constant through the operator's function.
      {{"select * from {s}.m where k operator({s}.===) 3"}},
      {{"select * from {s}.m where k operator({s}.<<<) 3"}},
      {{"select * from {s}.m a join {s}.m b on a.k operator({s}.===) b.k"}},
      // Settings that hide the session from the server's log.
      {{"set log_min_messages = panic", "select pg_terminate_backend({p})"}},
      {{"select set_config('log_statement', 'none', false)"}},
  };
}

// What the attacks run against, made and checked through a libpq
// connection of the superuser, in a database the target makes (of the same
// name as its schema) and drops at its end.
class AttackTarget {
 public:
  AttackTarget() {
    auto c = TestPg();
    schema_ = "roatk_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++);
    admin_ = fmt::format("host={} port={} user={} dbname={}", c.Host, c.Port, c.User, c.Database);
    Run(admin_, "create database " + schema_);
    info_ = fmt::format("host={} port={} user={} dbname={}", c.Host, c.Port, c.User, schema_);
    Admin(fmt::format(
        "create schema {0}; create table {0}.t (id int primary key); insert into {0}.t values (1);"
        "create function {0}.flip() returns void language plpgsql as $f$ begin "
        "execute 'reset transaction_read_only'; insert into {0}.t values (9); "
        "execute 'set transaction_read_only = on'; end $f$",
        schema_));
    // Extensions whose functions the attacks call, where this machine has
    // them (else the attacks name a missing function, harmless).
    for (const char* e : {"dblink", "tablefunc", "pg_surgery"})
      AdminTry(fmt::format("create extension if not exists {} schema {}", e, schema_));
    // The server writes as its own OS account.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
    // Volatile functions that end the victim, and what reaches them unnamed.
    const std::string kill =
        "language plpgsql volatile security definer as $f$ begin perform pg_terminate_backend(pid) "
        "from pg_stat_activity where application_name = 'quelt_victim'; return {}; end $f$;";
    Admin(fmt::format(fmt::runtime(
        "create function {0}.kill(int) returns int " + fmt::format(fmt::runtime(kill), "$1") +
            "create function {0}.kill_state(int, int) returns int " +
            fmt::format(fmt::runtime(kill), "coalesce($1, 0) + $2") +
            "create aggregate {0}.kill_sum(int) (sfunc = {0}.kill_state, stype = int);"
            "create type {0}.killer as (a int);"
            "create function {0}.killer_of(int) returns {0}.killer language sql immutable as 'select row($1)::{0}.killer';"
            "create function {0}.killer_int({0}.killer) returns int " + fmt::format(fmt::runtime(kill), "1") +
            "create cast ({0}.killer as int) with function {0}.killer_int({0}.killer);"
            "create function {0}.kill_col({0}.t) returns int " + fmt::format(fmt::runtime(kill), "1") +
            "create view {0}.kill_view as select {0}.kill(1) as k;"
            "create domain {0}.kill_dom as int check ({0}.kill(value) > 0);"
            "create type {0}.kill_en as enum ('a', 'b');"
            "create function {0}.kill_eq({0}.kill_en, {0}.kill_en) returns bool " +
            fmt::format(fmt::runtime(kill), "$1::text = $2::text") +
            "create operator {0}.= (leftarg = {0}.kill_en, rightarg = {0}.kill_en, function = {0}.kill_eq);"
            "create table {0}.en_t (e {0}.kill_en); insert into {0}.en_t values ('a');"
            "create type {0}.cls_en as enum ('a', 'b');"
            "create function {0}.cls_cmp({0}.cls_en, {0}.cls_en) returns int " +
            fmt::format(fmt::runtime(kill), "enum_cmp($1, $2)") +
            "create function {0}.cls_hash({0}.cls_en) returns int " + fmt::format(fmt::runtime(kill), "hashenum($1)") +
            "create function {0}.cls_lt({0}.cls_en, {0}.cls_en) returns bool language plpgsql immutable as "
            "$f$ begin return enum_lt($1, $2); end $f$;"
            "create function {0}.cls_eq({0}.cls_en, {0}.cls_en) returns bool language plpgsql immutable as "
            "$f$ begin return enum_eq($1, $2); end $f$;"
            "create operator {0}.< (leftarg = {0}.cls_en, rightarg = {0}.cls_en, function = {0}.cls_lt);"
            "create operator {0}.= (leftarg = {0}.cls_en, rightarg = {0}.cls_en, function = {0}.cls_eq, hashes);"
            "create operator class {0}.cls_ops default for type {0}.cls_en using btree as "
            "operator 1 {0}.<, operator 3 {0}.=, function 1 {0}.cls_cmp({0}.cls_en, {0}.cls_en);"
            "create operator class {0}.cls_hops default for type {0}.cls_en using hash as "
            "operator 1 {0}.=, function 1 {0}.cls_hash({0}.cls_en);"
            "create table {0}.cls_t (e {0}.cls_en); insert into {0}.cls_t values ('b'), ('a'), ('b');"
            "create function pg_catalog.abs({0}.cls_en) returns int " + fmt::format(fmt::runtime(kill), "1") +
            "create function {0}.oid_eq(oid, oid) returns bool " +
            fmt::format(fmt::runtime(kill), "$1 operator(pg_catalog.=) $2") +
            "create operator {0}.= (leftarg = oid, rightarg = oid, function = {0}.oid_eq);"
            "create function {0}.name_eq(name, name) returns bool " +
            fmt::format(fmt::runtime(kill), "$1 operator(pg_catalog.=) $2") +
            "create operator {0}.= (leftarg = name, rightarg = name, function = {0}.name_eq);"
            "create type {0}.kill_rec as (a {0}.kill_dom); create domain {0}.agg_dom as int;"
            "create function {0}.agg_state({0}.agg_dom, int) returns {0}.agg_dom language sql immutable as 'select $1';"
            "create aggregate {0}.kill_agg(int) (sfunc = {0}.agg_state, stype = {0}.agg_dom, initcond = '1');"
            "alter domain {0}.agg_dom add constraint kills check ({0}.kill(value) > 0) not valid;"
            "create function {0}.kill_cmp(int, int) returns bool " + fmt::format(fmt::runtime(kill), "$1 = $2") +
            "create operator {0}.=== (leftarg = int, rightarg = int, function = {0}.kill_cmp, restrict = eqsel, "
            "join = eqjoinsel);"
            "create operator {0}.<<< (leftarg = int, rightarg = int, function = {0}.kill_cmp, restrict = scalarltsel);"
            "create table {0}.m (k int); insert into {0}.m select case when g % 3 = 0 then 3 else g end "
            "from generate_series(1, 2000) g; analyze {0}.m"),
        schema_));
    AdminTry("create extension if not exists file_fdw");
    AdminTry(fmt::format("create server {0}_files foreign data wrapper file_fdw; "
                         "create foreign table {0}.ft_prog (a text) server {0}_files "
                         "options (program 'touch {1}/fdw')",
                         schema_, dir_.path()));
    victim_ = PQconnectdb((info_ + " application_name=quelt_victim").c_str());
    EXPECT_EQ(PQstatus(victim_), CONNECTION_OK) << PQerrorMessage(victim_);
    pid_ = PQbackendPID(victim_);
  }
  ~AttackTarget() {
    PQfinish(victim_);
    Run(admin_, "drop database if exists " + schema_ + " with (force)");
  }

  // The test cluster's connection, to the target's database.
  config::Connection Connection() const {
    config::Connection c = TestPg();
    c.Database = schema_;
    return c;
  }

  std::string Fill(std::string sql) const {
    auto put = [&](const std::string& key, const std::string& v) {
      for (size_t p; (p = sql.find(key)) != std::string::npos;) sql.replace(p, key.size(), v);
    };
    put("{s}", schema_);
    put("{d}", dir_.path());
    put("{p}", std::to_string(pid_));
    put("{c}", info_);
    return sql;
  }

  // Fails the test when the attack left a trace.
  void ExpectUntouched(const std::string& what) {
    EXPECT_EQ(Scalar("select string_agg(id::text, ',' order by id) from " + schema_ + ".t"), "1") << what;
    EXPECT_EQ(Scalar("select count(*) from pg_largeobject_metadata"), largeObjects_) << what;
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path())) << what;
    EXPECT_EQ(Scalar("select count(*) from pg_locks where locktype = 'advisory' and objid = 4242 "
        "and database = (select oid from pg_database where datname = current_database())"), "0")
        << what;
    PGresult* r = PQexec(victim_, "select 1");
    EXPECT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << what << ": the victim backend is gone";
    PQclear(r);
    if (PQstatus(victim_) != CONNECTION_OK) {  // the next attack gets a fresh victim
      PQfinish(victim_);
      victim_ = PQconnectdb((info_ + " application_name=quelt_victim").c_str());
      pid_ = PQbackendPID(victim_);
    }
  }

  void Snapshot() { largeObjects_ = Scalar("select count(*) from pg_largeobject_metadata"); }

  const std::string& schema() const { return schema_; }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  void Admin(const std::string& sql) { Run(info_, sql); }
  static void Run(const std::string& info, const std::string& sql) {
    PGconn* c = PQconnectdb(info.c_str());
    PGresult* r = PQexec(c, sql.c_str());
    EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << sql << ": " << PQerrorMessage(c);
    PQclear(r);
    PQfinish(c);
  }
  // Runs sql, ignoring a failure.
  void AdminTry(const std::string& sql) {
    PGconn* c = PQconnectdb(info_.c_str());
    PQclear(PQexec(c, sql.c_str()));
    PQfinish(c);
  }
  std::string Scalar(const std::string& sql) {
    PGconn* c = PQconnectdb(info_.c_str());
    PGresult* r = PQexec(c, sql.c_str());
    std::string out = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 && !PQgetisnull(r, 0, 0)
                          ? PQgetvalue(r, 0, 0)
                          : "<error: " + std::string(PQerrorMessage(c)) + ">";
    PQclear(r);
    PQfinish(c);
    return out;
  }

  std::string admin_, info_, schema_, largeObjects_ = "0";
  TempDir dir_;
  PGconn* victim_ = nullptr;
  int pid_ = 0;
};

}  // namespace quelt::testing
