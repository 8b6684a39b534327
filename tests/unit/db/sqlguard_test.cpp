#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/session/sqlguard.h"

namespace quelt::db {
namespace {

TEST(GuardReadOnly, RefusesWhatReachesOutsideTheDatabase) {
  struct Case {
    std::string sql;
    std::string refusal;  // empty: allowed
  };
  const std::vector<Case> cases = {
      // Client-side COPY and plain reads stay allowed.
      {"select * from t", ""},
      {"copy t to stdout", ""},
      {"COPY (select 1 from t) TO STDOUT with (format csv)", ""},
      {"copy t (a, b) from stdin", ""},
      {"copy (select 'to program' from t) to stdout", ""},
      // COPY to or from the server's programs and files.
      {"copy t to program 'touch /tmp/x'", "read-only: COPY ... TO PROGRAM is not allowed"},
      {"COPY (select 1) TO PROGRAM 'id'", "read-only: COPY ... TO PROGRAM is not allowed"},
      {"copy t from program 'id'", "read-only: COPY ... FROM PROGRAM is not allowed"},
      {"copy t to '/tmp/out.csv'", "read-only: COPY ... TO a server file is not allowed"},
      {"copy binary t to '/tmp/out'", "read-only: COPY ... TO a server file is not allowed"},
      {"copy (select 1 from t) to E'/tmp/out'", "read-only: COPY ... TO a server file is not allowed"},
      {"copy t from '/etc/passwd'", "read-only: COPY ... FROM a server file is not allowed"},
      {"/* c */ copy t -- to stdout\n to '/tmp/x'", "read-only: COPY ... TO a server file is not allowed"},
      // Statements whose effect cannot be checked or is the server's.
      {"do $$ begin perform 1; end $$", "read-only: DO is not allowed"},
      {"DO language plpgsql 'begin null; end'", "read-only: DO is not allowed"},
      {"load 'auto_explain'", "read-only: LOAD is not allowed"},
      {"checkpoint", "read-only: CHECKPOINT is not allowed"},
      {"notify chan, 'x'", "read-only: NOTIFY is not allowed"},
      // Administrative and file functions, however they are written.
      {"select pg_terminate_backend(123)", "read-only: pg_terminate_backend is not allowed"},
      {"select pg_catalog.pg_cancel_backend (pid) from pg_stat_activity",
       "read-only: pg_cancel_backend is not allowed"},
      {"SELECT PG_RELOAD_CONF()", "read-only: pg_reload_conf is not allowed"},
      {"select \"pg_rotate_logfile\"()", "read-only: pg_rotate_logfile is not allowed"},
      {"select U&\"pg_\\0074erminate_backend\"(1)", "read-only: pg_terminate_backend is not allowed"},
      {"select U&\"lo!005fexport\" UESCAPE '!' (1, 'x')", "read-only: lo_export is not allowed"},
      {"select lo_import('/etc/passwd')", "read-only: lo_import is not allowed"},
      {"select pg_file_write('f', 'x', false)", "read-only: pg_file_write is not allowed"},
      {"select * from dblink('dbname=x', 'select 1') as t(a int)", "read-only: dblink is not allowed"},
      {"select dblink_exec('x', 'drop table t')", "read-only: dblink_exec is not allowed"},
      {"select pg_stat_reset_shared('bgwriter')", "read-only: pg_stat_reset_shared is not allowed"},
      {"select query_to_xml('select pg_reload_conf()', true, true, '')",
       "read-only: query_to_xml is not allowed"},
      {"select 1/*x*/;select pg_switch_wal()", "read-only: pg_switch_wal is not allowed"},
      // A comment ends at a carriage return, as the server reads it.
      {"select 1 -- note\r, pg_reload_conf()", "read-only: pg_reload_conf is not allowed"},
      // A name glued to a number is a name of its own.
      {"select 1pg_reload_conf()", "read-only: pg_reload_conf is not allowed"},
      // With standard_conforming_strings off the server would end the first
      // string later and read the call.
      {"select 'a\\' || x || ', pg_reload_conf() --'", "read-only: pg_reload_conf is not allowed"},
      // Names inside strings, bodies and comments are no calls.
      {"select 'pg_terminate_backend(1)'", ""},
      {"select $q$ pg_reload_conf() $q$", ""},
      {"select $$pg_reload_conf()$$", ""},
      {"select E'it\\'s pg_reload_conf()'", ""},
      {"select 1 /* pg_reload_conf() /* nested */ still */", ""},
      {"select 1 -- pg_reload_conf()", ""},
      {"select pg_stat_activity.pid from pg_stat_activity", ""},
      {"select pg_sleep(0), set_config('search_path', 'public', false)", ""},
      {"select dblinks from t", ""},
  };
  for (const auto& c : cases) {
    auto st = GuardReadOnly(c.sql);
    if (c.refusal.empty()) {
      EXPECT_TRUE(st) << c.sql << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.sql;
      EXPECT_EQ(st.error().Message(), c.refusal) << c.sql;
    }
  }
}

TEST(CommitsTransaction, CommitEndAndPrepareTransaction) {
  struct Case {
    std::string sql;
    bool commits;
  };
  const std::vector<Case> cases = {
      {"commit", true},
      {"COMMIT AND CHAIN", true},
      {"/* x */ end transaction", true},
      {"End", true},
      {"prepare transaction 'x'", true},
      {"commit prepared 'x'", true},
      {"rollback", false},
      {"begin", false},
      {"prepare p as select 1", false},
      {"select 'commit'", false},
      {"-- commit\nselect 1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CommitsTransaction(c.sql), c.commits) << c.sql;
}

}  // namespace
}  // namespace quelt::db
