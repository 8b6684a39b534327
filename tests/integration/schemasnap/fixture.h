// A database of its own on the test cluster, filled with a few objects of
// every kind, and a snapshot manager over a temporary global directory.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "db/session/conn.h"
#include "db/pg/io.h"
#include "schemasnap/manager.h"
#include "support/support.h"

namespace quelt::schemasnap::testing {

// Objects of every kind the search query knows, with the awkward names
// the naming rules exist for.
inline const char* kFixtureSQL = R"sql(
create extension pg_trgm;
create extension hstore schema pg_catalog;
create schema sales;
create schema "Sales";
create schema "..";
create schema extensions;
create type public.mood as enum ('happy', 'sad', 'it''s ok');
create type public.pair as (a integer, b text);
create type public.floatrange as range (subtype = float8, subtype_diff = float8mi);
create domain public.posint as integer not null default 1 constraint posint_check check (value > 0);
create table public.customers (id serial primary key, name text not null, email text unique);
comment on table public.customers is 'People who buy';
comment on column public.customers.name is 'it''s a \ name';
create table public.orders (
  id bigint generated always as identity primary key,
  customer_id integer references public.customers(id),
  total numeric(10,2) default 0 check (total >= 0),
  note text collate "C",
  doubled numeric generated always as (total * 2) stored
);
alter table public.orders add constraint "Odd Name" check (id > 0);
create index orders_note_idx on public.orders (note);
create table public.empty_t ();
create table sales.orders (id int);
create table "Sales"."Orders" (id int);
create table ".."."evil" (id int);
create table extensions.t (id int);
create table public."a/b" (x int);
create table public."a:b" (x int);
create table public.con (x int);
create table sales."Orders" (x int);
create view public.order_totals as
  select o.id, c.name from public.orders o join public.customers c on c.id = o.customer_id;
create materialized view public.mv as select count(*) as n from public.orders;
create sequence public.counter as integer start 5 increment 2;
create function public.add_item(a integer, b text default 'x') returns integer
  language plpgsql stable as $$ begin return a + length(b); end $$;
create function public.weird() returns text language sql as $f$ select '$$ and $_$'::text $f$;
create function public.std(x int) returns int language sql immutable return x + 1;
create function public.tf(n int) returns table(a int, b text) language sql as $$ select n, 'x' $$;
create function public.outf(in n int, out a int, out b text) language sql as $$ select n, 'y' $$;
create procedure public.proc(inout x int) language plpgsql as $$ begin x := x + 1; end $$;
create function public.trg_fn() returns trigger language plpgsql security definer
  set search_path = public set work_mem = '64kB' as $$ begin return new; end $$;
create trigger audit before insert on public.orders for each row execute function public.trg_fn();
alter table public.orders disable trigger audit;
create table public.parted (id int, d date) partition by range (id);
create table public.parted_1 partition of public.parted for values from (0) to (100);
create trigger ptrg after insert on public.parted for each row execute function public.trg_fn();
create rule noins as on insert to public.customers where false do instead nothing;
alter table public.customers enable row level security;
create policy own on public.customers for select to public using (id > 0);
create aggregate public.mysum(integer) (sfunc = int4pl, stype = integer, initcond = '0');
create aggregate public.cnt(text) (sfunc = int8inc_any, stype = bigint, initcond = '0');
create function public.vsum(variadic xs integer[]) returns integer language sql as $$ select 0 $$;
create aggregate public.twice(integer) (sfunc = int4pl, stype = integer);
create aggregate public.twice(bigint) (sfunc = int8pl, stype = bigint);
)sql";

// Gives each test a private database, a temporary directory and a Manager that writes into it.
// SetUp creates the database through admin_, and conn_ is the same connection pointed at the new
// database; tests change the schema with Sql, build with MustBuild and read the results with File.
// Statements that concern the whole cluster, such as creating databases, go through admin_.
// TearDown also runs after a skipped SetUp, so it relies on dbName_ being empty when nothing was
// created.
class SnapDB : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once, leaving manager_ null and dbName_ empty; the test
    // body is then not run.
    if (!quelt::testing::HavePg()) GTEST_SKIP() << "no test cluster (run ./scripts/test)";
    admin_ = quelt::testing::TestPg();
    // Names are used unquoted in SQL. "snap_" plus 12 characters makes 17, well below PostgreSQL's
    // limit of 63 bytes. A derived class may cut the five-character prefix off again, so changing
    // it affects those tests too.
    dbName_ = "snap_" + db::NewID().substr(0, 12);
    ASSERT_TRUE(Run(admin_, "create database " + dbName_));
    conn_ = admin_;
    conn_.ID = "snap-test";
    // ID and Database must be set before Key is called below, so that key_ belongs to the same
    // connection that the builds use.
    conn_.Database = dbName_;
    manager_ = std::make_unique<Manager>(tmp_.path());
    key_ = Manager::Key(conn_);
  }
  void TearDown() override {
    // PostgreSQL will not drop a database that has sessions, and the manager can keep one open
    // after a build; force ends them. Running this through admin_ matters as well, because a
    // session cannot drop the database it is connected to.
    for (const auto& name : scratch_) (void)Run(admin_, "drop database if exists " + name + " with (force)");
    if (!dbName_.empty()) (void)Run(admin_, "drop database if exists " + dbName_ + " with (force)");
  }

  // A new empty database whose name starts with prefix, dropped at the end
  // of the test.
  config::Connection ScratchDB(const std::string& prefix) {
    config::Connection c = admin_;
    c.Database = prefix + db::NewID().substr(0, 10);
    EXPECT_TRUE(Run(admin_, "create database " + c.Database));
    // Recorded even when the creation failed, which is harmless because the drop says "if exists".
    scratch_.push_back(c.Database);
    return c;
  }

  // Returns the error instead of failing the test, so that TearDown can ignore it and Sql can
  // report it with the statement.
  base::Status Run(const config::Connection& c, const std::string& sql) {
    return WithConn(engine_, base::Context(), c, [&](const base::Context& ctx, quelt::db::pg::Conn& pg) -> base::Status {
      auto r = db::ExecSimple(ctx, pg, sql);
      if (!r) return std::unexpected(r.error());
      return {};
    });
  }
  // ASSERT_TRUE leaves only this function, not the test that called it. A caller that must not go
  // on after a failure wraps the call in ASSERT_NO_FATAL_FAILURE.
  void Sql(const std::string& sql) {
    auto st = Run(conn_, sql);
    ASSERT_TRUE(st) << st.error().Message() << "\n" << sql;
  }
  // Gives the first column of the first row as text. No rows, a null and a failed query all give
  // an empty string, though only the failure is reported; string_agg over no sessions, for
  // example, is null and so reads as "".
  std::string Scalar(const config::Connection& c, const std::string& sql) {
    std::string out;
    auto st = WithConn(engine_, base::Context(), c, [&](const base::Context& ctx, quelt::db::pg::Conn& pg) -> base::Status {
      auto r = db::Exec(ctx, pg, sql);
      if (!r) return std::unexpected(r.error());
      // PQgetvalue points into the result's own memory, so the text is copied into out before r
      // goes away.
      if (PQntuples(r->get()) > 0 && !PQgetisnull(r->get(), 0, 0)) out = PQgetvalue(r->get(), 0, 0);
      return {};
    });
    EXPECT_TRUE(st) << (st ? "" : st.error().Message());
    return out;
  }
  // Without force the manager may answer that nothing changed. A failed build is reported without
  // stopping the test and yields a default Result.
  schemasnap::Result MustBuild(bool force = false) {
    auto r = manager_->Build(base::Context(), engine_, force, conn_);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return r ? *r : schemasnap::Result{};
  }
  // Asked afresh on each call, so a path is not carried over from before a build.
  std::string Cur() const { return manager_->CurrentDir(key_); }
  std::string File(const std::string& rel) const { return quelt::testing::ReadText(Cur() + "/" + rel); }
  static ino_t Inode(const std::string& p) {
    // Zeroed first, so a path that cannot be read gives inode 0.
    struct stat sb {};
    ::stat(p.c_str(), &sb);
    return sb.st_ino;
  }
  // Every file below dir, relative, sorted.
  static std::vector<std::string> Walk(const std::string& dir) {
    std::vector<std::string> out;
    // Throws if dir does not exist. For a file dir/public/tables/t.sql the entry is
    // public/tables/t.sql.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
      if (!e.is_directory()) out.push_back(std::filesystem::relative(e.path(), dir).string());
    // Directory iteration has no fixed order; sorting lets two listings be compared directly.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Members are destroyed in reverse order, so manager_, declared last, goes first, while engine_
  // and this directory still exist. Keep that order when adding members.
  quelt::testing::TempDir tmp_;
  db::Engine engine_;
  config::Connection admin_, conn_;
  std::string dbName_, key_;
  // Names from ScratchDB that TearDown still has to drop.
  std::vector<std::string> scratch_;
  std::unique_ptr<Manager> manager_;
};

}  // namespace quelt::schemasnap::testing
