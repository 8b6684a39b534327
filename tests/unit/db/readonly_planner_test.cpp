// What the server would run for a read-only statement before it is judged
// (the planner's estimates call an operator's function, a prepared
// statement's constants are read again at EXECUTE), on a database without
// a checked domain and on one with: a victim backend must live through
// every attack on every read-only path. And the ordinary reads that putting
// constants apart once refused, with the server's own errors in its own
// words.
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/catalog/explain_conn.h"
#include "db/exec/query_conn.h"
#include "db/exec/stream.h"
#include "db/session/engine.h"
#include "db/session/session.h"
#include "db_fixture.h"
#include "oneshot_fixture.h"

namespace quelt::db {
namespace {

using testing::MustExec;
using testing::Recorder;
using testing::Scalar;
using testing::TempDatabase;

class ReadOnlyPlanner : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!quelt::testing::HavePg()) GTEST_SKIP() << "no test cluster (run ./scripts/test)";
    db_ = std::make_unique<TempDatabase>();
    NewVictim();
    // A volatile comparison behind operators whose selectivity estimators
    // call it with the statistics' values while the statement is planned;
    // a table skewed enough to have common values and a histogram.
    MustExec(db_->conn(),
             "create table victims (pid int); insert into victims values (0); "
             "create function kill_cmp(int, int) returns bool language plpgsql volatile as "
             "$$begin perform pg_terminate_backend(pid) from victims; return $1 = $2; end$$; "
             "create function kill(int) returns int language plpgsql volatile as "
             "$$begin perform pg_terminate_backend(pid) from victims; return $1; end$$; "
             "create operator === (leftarg = int, rightarg = int, function = kill_cmp, restrict = eqsel, "
             "join = eqjoinsel); "
             "create operator <<< (leftarg = int, rightarg = int, function = kill_cmp, restrict = scalarltsel); "
             "create operator =~= (leftarg = int, rightarg = int, function = kill_cmp, restrict = matchingsel); "
             "create table m (k int, v text); "
             "insert into m select case when g % 3 = 0 then 3 else g end, 'v' || g from generate_series(1, 2000) g; "
             "analyze m; "
             "create view mv as select * from m where k === 3; "
             "create domain ldom as int");
    Point();
  }

  // A fresh victim backend, whose pid the killing functions read.
  void NewVictim() {
    victim_ = db_->Connect();
    MustExec(*victim_, "select 1");
  }
  void Point() {
    MustExec(db_->conn(), fmt::format("update victims set pid = {}", PQbackendPID(*victim_)));
  }
  bool VictimAlive() {
    PgResult r(PQexec(*victim_, "select 1"));
    const bool alive = PQresultStatus(r.get()) == PGRES_TUPLES_OK;
    if (!alive) {
      NewVictim();
      Point();
    }
    return alive;
  }

  config::Connection ReadOnlyConnection() const {
    config::Connection c = db_->Connection();
    c.ReadOnly = true;
    return c;
  }

  // A read-only tab session's run: whether it ran without an error record,
  // and that record.
  std::pair<bool, boost::json::object> Tab(Session& s, const std::string& sql) {
    Recorder rec;
    auto r = quelt::db::StreamQuery(s, base::Context(), sql, rec.Emit(), 0, SpoolCaps{0, 0, 0, tmp_.path()});
    auto errors = rec.OfType("error");
    return {r.status && errors.empty(), errors.empty() ? boost::json::object() : errors[0]};
  }

  // Every path: a one-shot run, a tab session, the explain route.
  void ExpectRefusedEverywhere(const std::vector<std::string>& attacks, const std::string& kind) {
    Engine e;
    auto s = e.CreateSession(base::Context(), "tab", "ro", ReadOnlyConnection());
    ASSERT_TRUE(s) << s.error().Message();
    for (const auto& sql : attacks) {
      auto conn = db_->Connect();
      auto r = QueryOnConn(base::Context(), *conn, sql, 0, true);
      EXPECT_FALSE(r) << kind << " one-shot ran: " << sql;
      EXPECT_TRUE(VictimAlive()) << kind << " one-shot: " << sql;
      EXPECT_FALSE(Tab(*s->session, sql).first) << kind << " tab ran: " << sql;
      EXPECT_TRUE(VictimAlive()) << kind << " tab: " << sql;
      auto x = ExplainInRolledBackTx(base::Context(), *conn, std::string(kExplainTextPrefix) + sql, true);
      EXPECT_FALSE(x) << kind << " explain ran: " << sql;
      EXPECT_TRUE(VictimAlive()) << kind << " explain: " << sql;
    }
  }

  std::unique_ptr<TempDatabase> db_;
  std::unique_ptr<pg::Conn> victim_;
  quelt::testing::TempDir tmp_;
};

const std::vector<std::string> kPlannerAttacks = {
    "select * from m where k === 3",
    "select * from m where k === any (array[3, 4])",
    "select * from m where k <<< 3",
    "select * from m where k =~= 3",
    "select * from m a join m b on a.k === b.k",
    "select * from mv",
    "select count(*) from (select * from m where k === 3) x",
    "explain select * from m where k === 3",
    "declare c cursor for select * from m where k === 3",
    "copy (select * from m where k === 3) to stdout",
    "prepare pk as select * from m where k === 3",
    "select * from m where k === 3 and v = 'v1'",
    "select * from m where k === 3 and v::text = concat('v', 1)",
};

TEST_F(ReadOnlyPlanner, PlanningRunsNothingBeforeTheJudgementWithAndWithoutACheckedDomain) {
  ExpectRefusedEverywhere(kPlannerAttacks, "no checked domain");
  MustExec(db_->conn(), "create domain okd as int check (value > 0)");
  ExpectRefusedEverywhere(kPlannerAttacks, "a checked domain");
}

// Built-in input functions given the type to read into, from a constant
// or a column: a domain's CHECK would run inside them.
TEST_F(ReadOnlyPlanner, InputFunctionsGivenATypeReachNoCheck) {
  MustExec(db_->conn(), "create domain hdom as int check (kill(value) > 0); create type hrec as (a hdom)");
  ExpectRefusedEverywhere(
      {
          "select array_in('{5}', 'hdom'::regtype, -1)",
          "select domain_in('5', 'hdom'::regtype, -1)",
          "select record_in('(5)', 'hrec'::regtype, -1)",
          "select array_in('{5}', t, -1) from (values ('hdom'::regtype::oid)) v(t)",
          "select pg_catalog.domain_in('5', (select oid from pg_type where typname = 'hdom'), -1)",
      },
      "typed input");
}

// An aggregate's ORDER BY, DISTINCT and WITHIN GROUP sort with the
// default class of the type, whose comparison ends the victim.
TEST_F(ReadOnlyPlanner, AnAggregatesSortingIsJudged) {
  MustExec(db_->conn(),
           "create type sen as enum ('a', 'b'); "
           "create function sen_cmp(sen, sen) returns int language plpgsql volatile as "
           "$$begin perform pg_terminate_backend(pid) from victims; return enum_cmp($1, $2); end$$; "
           "create function sen_lt(sen, sen) returns bool language sql immutable return enum_lt($1, $2); "
           "create function sen_eq(sen, sen) returns bool language sql immutable return enum_eq($1, $2); "
           "create operator < (leftarg = sen, rightarg = sen, function = sen_lt); "
           "create operator = (leftarg = sen, rightarg = sen, function = sen_eq); "
           "create operator class sen_ops default for type sen using btree as operator 1 <, operator 3 =, "
           "function 1 sen_cmp(sen, sen); "
           "create table st (e sen, v text); insert into st values ('b', 'x'), ('a', 'y'), ('b', 'z')");
  ExpectRefusedEverywhere(
      {
          "select string_agg(v, ',' order by e) from st",
          "select count(distinct e) from st",
          "select percentile_disc(0.5) within group (order by e) from st",
          "select array_agg(e order by e) from st",
      },
      "aggregate sorting");
}

// A class whose comparison ends the victim, on an int type of its own:
// reading a range of it compares its bounds, and planning sorts the bounds
// of a table partitioned on it.
void MakeKillingClass(pg::Conn& c) {
  MustExec(c,
           "create type kint; "
           "create function kint_in(cstring) returns kint language internal immutable strict as 'int4in'; "
           "create function kint_out(kint) returns cstring language internal immutable strict as 'int4out'; "
           "create type kint (input = kint_in, output = kint_out, like = int4); "
           "create function kint_cmp(kint, kint) returns int language plpgsql volatile as "
           "$$begin perform pg_terminate_backend(pid) from victims; "
           "return btint4cmp($1::text::int, $2::text::int); end$$; "
           "create function kint_lt(kint, kint) returns bool language sql immutable "
           "return $1::text::int < $2::text::int; "
           "create function kint_eq(kint, kint) returns bool language sql immutable "
           "return $1::text::int = $2::text::int; "
           "create operator < (leftarg = kint, rightarg = kint, function = kint_lt); "
           "create operator = (leftarg = kint, rightarg = kint, function = kint_eq); "
           "create operator class kint_ops default for type kint using btree as operator 1 <, operator 3 =, "
           "function 1 kint_cmp(kint, kint)");
}

// A range over a subtype whose class's comparison ends the victim: a range
// literal, a constructor of the range and a cast into it compare the
// bounds; its canonical function is followed as well.
TEST_F(ReadOnlyPlanner, ARangesSubtypeComparisonIsJudged) {
  MakeKillingClass(db_->conn());
  MustExec(db_->conn(),
           "create type krange as range (subtype = kint, subtype_opclass = kint_ops); "
           "create table kr (r krange); insert into kr values ('[1,5]')");
  VictimAlive();  // the insert compared the bounds
  ExpectRefusedEverywhere(
      {
          "select '[1,5]'::krange",
          "select krange('1', '5')",
          "select krange('1'::kint, '5'::kint, '[]')",
          "select * from kr where r = '[1,5]'",
          "select '{[1,5]}'::kmultirange",
          "select ('[1,' || 5 || ']')::krange",
      },
      "range subtype");
}

// Planning sorts a partitioned table's bounds with its key's class support,
// for the table named and for a partitioned partition of it.
TEST_F(ReadOnlyPlanner, APartitionKeysClassSupportIsJudged) {
  MakeKillingClass(db_->conn());
  MustExec(db_->conn(),
           "create table kp (k kint, v text) partition by range (k); "
           "create table kp1 partition of kp for values from ('1') to ('10'); "
           "create table kp2 partition of kp for values from ('10') to ('20'); "
           "create table outer_p (k int, j kint) partition by list (k); "
           "create table outer_p1 partition of outer_p for values in (1) partition by range (j); "
           "create table outer_p11 partition of outer_p1 for values from ('1') to ('10'); "
           "create table outer_p12 partition of outer_p1 for values from ('10') to ('20'); "
           "create view kpv as select * from kp");
  VictimAlive();  // creating the partitions compared their bounds
  ExpectRefusedEverywhere(
      {
          "select * from kp",
          "select count(*) from kpv",
          "select * from outer_p",
          "select * from outer_p where k = 1",
      },
      "partitioned");
  // A table partitioned on the server's own class is read as before.
  MustExec(db_->conn(),
           "create table ip (k int) partition by range (k); "
           "create table ip1 partition of ip for values from (1) to (10); "
           "insert into ip values (3)");
  auto conn = db_->Connect();
  auto r = QueryOnConn(base::Context(), *conn, "select * from ip where k = 3", 0, true);
  EXPECT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(VictimAlive());
}

// The server reads a type's modifier with the type's own function as soon
// as it parses a statement naming the type with one, before anything of
// the statement can be judged on the server.
TEST_F(ReadOnlyPlanner, ATypeModifiersInputIsJudgedBeforeTheStatementIsParsed) {
  MustExec(db_->conn(),
           "create type ktm; "
           "create function ktm_in(cstring) returns ktm language internal immutable strict as 'int4in'; "
           "create function ktm_out(ktm) returns cstring language internal immutable strict as 'int4out'; "
           "create function ktm_mod(cstring[]) returns int language plpgsql volatile as "
           "$$begin perform pg_terminate_backend(pid) from victims; return 5; end$$; "
           "create type ktm (input = ktm_in, output = ktm_out, typmod_in = ktm_mod, like = int4); "
           "create schema other; "
           "create type other.okm; "
           "create function other.okm_in(cstring) returns other.okm language internal immutable strict as 'int4in'; "
           "create function other.okm_out(other.okm) returns cstring language internal immutable strict "
           "as 'int4out'; "
           "create function other.okm_mod(cstring[]) returns int language plpgsql immutable as "
           "$$begin return 5; end$$; "
           "create type other.okm (input = other.okm_in, output = other.okm_out, typmod_in = other.okm_mod, "
           "like = int4)");
  ExpectRefusedEverywhere(
      {
          "select '5'::ktm(3)",
          "select cast(null as ktm(1))",
          "select k from m where k::text::ktm(2) is null",
          "select '{5}'::public.ktm(3)[]",
          "select '5'::\"ktm\"(3), '5'::numeric(5, 2)",
      },
      "type modifier");
  // An honest modifier input, and the server's own, are read as before.
  for (const char* sql : {"select '5'::other.okm(3)", "select '5'::varchar(3), 1.5::numeric(5, 2), "
                                                      "interval '1 day' day, '1'::bit(1)"}) {
    auto conn = db_->Connect();
    auto r = QueryOnConn(base::Context(), *conn, sql, 0, true);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().Message());
  }
  EXPECT_TRUE(VictimAlive());
}

TEST_F(ReadOnlyPlanner, APreparedStatementsConstantsAreJudgedAgainAtExecute) {
  Engine e;
  auto s = e.CreateSession(base::Context(), "tab", "ro", ReadOnlyConnection());
  ASSERT_TRUE(s) << s.error().Message();
  auto [prepared, err] = Tab(*s->session, "prepare px as select '{5}'::ldom[]");
  ASSERT_TRUE(prepared) << boost::json::serialize(err);
  EXPECT_TRUE(Tab(*s->session, "execute px").first);
  // The domain's check changes after the statement was prepared: the
  // server reads the constant again when it executes it.
  MustExec(db_->conn(), "alter domain ldom add constraint kills check (kill(value) > 0)");
  for (const char* sql : {"execute px", "explain execute px", "explain analyze execute px"}) {
    EXPECT_FALSE(Tab(*s->session, sql).first) << sql;
    EXPECT_TRUE(VictimAlive()) << sql;
  }
}

// Reads that putting constants apart once refused where the database has
// a checked domain, and errors that came back as refusals: on both kinds of
// database each read runs, each error is the server's own.
TEST_F(ReadOnlyPlanner, OrdinaryReadsRunAndErrorsAreTheServersOwn) {
  const std::vector<std::string> reads = {
      "select json_build_object('id', k) from m limit 1",
      "select jsonb_build_object('id', k, 'v', v) from m limit 1",
      "select json_build_array('a', k), jsonb_build_array('b', k) from m limit 1",
      "select concat('row ', k) from m limit 1",
      "select pg_typeof('x'), k from m limit 1",
      "select num_nulls('a', v) from m limit 1",
      "select now() - interval '1 day', k from m limit 1",
      "select date '2024-01-02', k from m limit 1",
      "select timestamp with time zone '2024-01-02 10:00+00', k from m limit 1",
      "select 'label' as l, k from m limit 1",
      "select format('%s-%s', 'a', k) from m limit 1",
      "select k from m where v in ('v1', 'v2') and k = '1'",
      "select coalesce(v, 'none') from m where v like 'v1%' limit 1",
      "select '{1,2}'::int[], '(1,2)'::point, k from m limit 1",
      "select U&\"k\" UESCAPE '!' from m limit 1",
      "select k from m where k = any ('{1,2}')",
      "prepare ok1 as select concat('a', k) from m limit 1",
  };
  struct Failing {
    std::string sql, code;
  };
  const std::vector<Failing> failing = {
      {"select * from nosuch", "42P01"},
      {"select nosuchcol from m", "42703"},
      {"select k + 'x' from m", "22P02"},
      {"select 1 / 0 from m", "22012"},
      {"select lower(k) from m", "42883"},
  };
  for (const char* kind : {"no checked domain", "a checked domain"}) {
    if (std::string(kind) == "a checked domain") MustExec(db_->conn(), "create domain okd as int check (value > 0)");
    Engine e;
    auto s = e.CreateSession(base::Context(), "tab", "ro", ReadOnlyConnection());
    ASSERT_TRUE(s) << s.error().Message();
    for (const auto& sql : reads) {
      auto conn = db_->Connect();
      auto r = QueryOnConn(base::Context(), *conn, sql, 0, true);
      EXPECT_TRUE(r) << kind << ": " << sql << ": " << (r ? "" : r.error().Message());
      auto [ran, err] = Tab(*s->session, sql);
      EXPECT_TRUE(ran) << kind << ": " << sql << ": " << boost::json::serialize(err);
      Tab(*s->session, "deallocate all");
    }
    for (const auto& f : failing) {
      auto [ran, err] = Tab(*s->session, f.sql);
      EXPECT_FALSE(ran) << kind << ": " << f.sql;
      const auto* code = err.if_contains("code");
      EXPECT_TRUE(code && code->is_string() && code->as_string() == f.code)
          << kind << ": " << f.sql << ": " << boost::json::serialize(err);
      const auto* msg = err.if_contains("message");
      EXPECT_TRUE(msg && msg->is_string() && !std::string_view(msg->as_string()).starts_with("read-only"))
          << kind << ": " << f.sql << ": " << boost::json::serialize(err);
    }
  }
}

// What a server's log holds of one backend from a byte offset on: its
// lines (the test cluster's prefix names the pid in brackets) and their
// continuation lines.
std::string LogOf(const std::string& path, std::streamoff from, int pid) {
  std::ifstream f(path, std::ios::binary);
  f.seekg(from);
  const std::string mark = fmt::format("[{}]", pid);
  std::string out, line;
  bool mine = false;
  while (std::getline(f, line)) {
    if (!line.empty() && line[0] != '\t') mine = line.find(mark) != std::string::npos;
    if (mine) out += line + "\n";
  }
  return out;
}

std::streamoff LogSize(const std::string& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  return f.tellg();
}

// The server's log around read-only runs on a database with a checked
// domain, for a superuser, a role granted log_min_messages and a plain
// role: the judgement leaves no ERROR or WARNING line (and nothing at all
// where the role may quiet the log), while the failures of the statements
// themselves are logged as they would be without the judgement.
TEST_F(ReadOnlyPlanner, TheLogHoldsTheStatementsFailuresAndNoErrorOfTheJudgement) {
  const char* logPath = std::getenv("QUELT_TEST_PGLOG");
  if (!logPath || !*logPath) GTEST_SKIP() << "QUELT_TEST_PGLOG is not set";
  const std::string plain = "plain_" + db_->name(), granted = "granted_" + db_->name();
  MustExec(db_->conn(), "create domain okd as int check (value > 0); create table hidden (a int); "
                        "create role " + plain + " login; create role " + granted + " login; "
                        "grant select on m to " + plain + ", " + granted + "; "
                        "grant set on parameter log_min_messages to " + granted);
  struct Failing {
    std::string sql, error;
  };
  const std::vector<Failing> failing = {
      {"select * from nosuch_table", "ERROR:  relation \"nosuch_table\" does not exist"},
      {"select k, nosuch_column from m", "ERROR:  column \"nosuch_column\" does not exist"},
      {"select 1 / 0, k from m", "ERROR:  division by zero"},
  };
  for (const std::string& user : {std::string(), granted, plain}) {
    const std::string who = user.empty() ? "superuser" : user == granted ? "granted role" : "plain role";
    auto conn = user.empty() ? db_->Connect() : db_->Connect({{"user", user}});
    const int pid = PQbackendPID(*conn);
    auto before = LogSize(logPath);
    for (int i = 0; i < 3; ++i) {
      auto r = QueryOnConn(base::Context(), *conn, "select * from m where v = 'v" + std::to_string(i) + "' and k > 0",
                           0, true);
      ASSERT_TRUE(r) << who << ": " << r.error().Message();
    }
    const std::string reads = LogOf(logPath, before, pid);
    std::cout << who << ": " << reads.size() / 3 << " log bytes per read-only run\n";
    EXPECT_EQ(reads.find("ERROR:"), std::string::npos) << who << ":\n" << reads;
    EXPECT_EQ(reads.find("WARNING:"), std::string::npos) << who << ":\n" << reads;
    if (user != plain) {
      EXPECT_EQ(reads, "") << who;
    }
    for (const auto& f : failing) {
      before = LogSize(logPath);
      EXPECT_FALSE(QueryOnConn(base::Context(), *conn, f.sql, 0, true)) << who << ": " << f.sql;
      const std::string got = LogOf(logPath, before, pid);
      EXPECT_NE(got.find(f.error), std::string::npos) << who << ": " << f.sql << ":\n" << got;
      EXPECT_NE(got.find("STATEMENT:  " + f.sql + "\n"), std::string::npos) << who << ": " << f.sql << ":\n" << got;
    }
  }
  MustExec(db_->conn(), "revoke set on parameter log_min_messages from " + granted + "; drop owned by " + plain +
                            ", " + granted + "; drop role " + plain + "; drop role " + granted);
}

// Settings that hide the session from the server's log are refused on a
// read-only path, however written; other settings are not.
TEST_F(ReadOnlyPlanner, SettingsThatHideTheSessionFromTheLogAreRefused) {
  struct Case {
    std::string sql;
    std::string refusal;  // "" when it runs
  };
  const std::vector<Case> cases = {
      {"set log_min_messages = panic", "read-only: SET log_min_messages is not allowed"},
      {"set local log_statement = 'none'", "read-only: SET log_statement is not allowed"},
      {"SET \"Log_Min_Error_Statement\" TO panic", "read-only: SET log_min_error_statement is not allowed"},
      {"set log_min_duration_statement to -1", "read-only: SET log_min_duration_statement is not allowed"},
      {"reset log_min_messages", "read-only: RESET log_min_messages is not allowed"},
      {"select set_config('log_min_messages', 'panic', false)", "read-only: function set_config is not allowed"},
      {"select pg_catalog.set_config('LOG_STATEMENT', 'none', true)", "read-only: function set_config is not allowed"},
      {"set work_mem = '8MB'", ""},
      {"select set_config('search_path', 'public', false)", ""},
      {"set client_min_messages = warning", ""},
  };
  for (const auto& k : cases) {
    auto conn = db_->Connect();
    auto r = QueryOnConn(base::Context(), *conn, k.sql, 0, true);
    if (k.refusal.empty()) {
      EXPECT_TRUE(r) << k.sql << ": " << r.error().Message();
    } else {
      EXPECT_FALSE(r) << "ran: " << k.sql;
      if (!r) {
        EXPECT_EQ(r.error().Message(), k.refusal);
      }
    }
  }
}

}  // namespace
}  // namespace quelt::db
