// A plain query over a table is read through COPY: its records, spool pages,
// types, errors and transaction state must be exactly those of the same
// query read row by row (which a text of two statements still is).
#include <thread>

#include "db_fixture.h"

namespace quelt::db {
namespace {

using testing::DbTest;
using testing::Recorder;

class StreamCopy : public DbTest {
 protected:
  void TearDown() override {
    if (!table_.empty()) Scalar("drop table if exists " + table_);
  }
  // A table of values whose text forms COPY escapes, or that look alike.
  void MakeTable() {
    table_ = "quelt_copy_" + NewID().substr(0, 8);
    Scalar(fmt::format(
        "create table {0} (id int primary key, t text, b bytea, a text[], j jsonb, f float8, n numeric, ts timestamptz,"
        " iv interval, u uuid)",
        table_));
    Scalar(fmt::format(
        "insert into {0} values"
        " (1, E'tab\\there\\nnew line\\\\ back\\rcr', '\\x00ff5c0a'::bytea, array['a\"b', 'c\\\\d', null, ''],"
        "  '{{\"k\": \"v\\\\\\\\\\\\n\"}}', 'NaN', 1.50, '2024-02-29 12:00+02', '1 day 2 hours', gen_random_uuid()),"
        " (2, '', '', '{{}}', 'null', '-Infinity', -0.0, 'infinity', '-1 mon', null),"
        " (3, null, null, null, null, null, null, null, null, null),"
        " (4, '\\N', '\\x5c4e'::bytea, array[E'\\t'], '[1, \"x\\ty\"]', 1e-300, 1e20, '1999-12-31 23:59:59.999999+00',"
        "  '0', '00000000-0000-0000-0000-000000000000'),"
        " (5, E'\\x01\\x1f ctrl é ü € 😀', '\\x', array['\\N'], '{{}}', 0.1, 0, '2000-01-01', '-00:00:01', null)",
        table_));
  }
  // The records of a run from the start of result `from` on, without their
  // times and durations, numbered as if that result were the first.
  static std::vector<boost::json::object> Stable(const Recorder& rec, int64_t from) {
    std::vector<boost::json::object> out;
    bool on = false;
    for (auto r : rec.records) {
      std::string type(r.at("type").as_string());
      on = on || (type == "start" && r.at("statement").as_int64() == from);
      if (!on || type == "progress") continue;
      r.erase("at");
      r.erase("durationMs");
      if (r.contains("statement")) r["statement"] = r.at("statement").as_int64() - from + 1;
      if (r.contains("resultId")) r["resultId"] = "rid";
      out.push_back(r);
    }
    return out;
  }
  std::string table_;
};

TEST_F(StreamCopy, SameRecordsPagesAndEditsAsRowByRow) {
  MakeTable();
  auto s = Open();
  ASSERT_TRUE(s);
  for (const std::string& sql : {fmt::format("select * from {} order by id", table_),
                                 fmt::format("select id, t, b, a from {} where id > 1 order by id desc", table_),
                                 fmt::format("select id, t from {0} union all select 9, 'x' from {0}", table_)}) {
    Recorder copied, plain;
    auto r1 = Run(*s, copied, sql, 3);
    ASSERT_TRUE(r1.status);
    auto pageCopied = s->SpoolRows(std::string(copied.OfType("start")[0].at("resultId").as_string()), 0, 100);
    // After a first statement of its own, the same query is read row by row.
    auto r2 = Run(*s, plain, "select 1 as first;\n" + sql, 3);
    ASSERT_TRUE(r2.status);
    ASSERT_TRUE(pageCopied);
    auto pagePlain = s->SpoolRows(std::string(plain.OfType("start")[1].at("resultId").as_string()), 0, 100);
    ASSERT_TRUE(pagePlain);
    EXPECT_EQ(Stable(copied, 1), Stable(plain, 2)) << sql;
    EXPECT_EQ(pageCopied->rows, pagePlain->rows) << sql;
    EXPECT_EQ(pageCopied->rowCount, pagePlain->rowCount);
    EXPECT_EQ(r1.rowsAffected + 1, r2.rowsAffected);
    EXPECT_EQ(r1.firstError, "");
  }
  // The end record carries the query's own tag, and the table's result is editable.
  Recorder rec;
  ASSERT_TRUE(Run(*s, rec, "select * from " + table_).status);
  EXPECT_EQ(rec.OfType("end")[0].at("commandTag").as_string(), "SELECT 5");
  ASSERT_EQ(rec.OfType("editable").size(), 1u);
  EXPECT_EQ(rec.OfType("editable")[0].at("table").as_string(), table_);
  auto cols = rec.OfType("start")[0].at("columns").as_array();
  EXPECT_EQ(cols[2].at("type").as_string(), "bytea");
  EXPECT_EQ(cols[3].at("type").as_string(), "_text");
}

TEST_F(StreamCopy, KeyLookupsRecordTheSameEitherWay) {
  MakeTable();
  auto s = Open();
  ASSERT_TRUE(s);
  // The first lookup goes through COPY and teaches the session the key; the
  // later ones are read row by row. The records are the same, editable ones
  // included, and so are the errors.
  for (const std::string& sql : {fmt::format("select * from {} where id = 1", table_),
                                 fmt::format("select id, t, b from {} x where 4 = x.id", table_),
                                 fmt::format("select * from {} where id = 99", table_),
                                 fmt::format("select nosuch from {} where id = 1", table_)}) {
    Recorder first, again;
    ASSERT_TRUE(Run(*s, first, sql).status);
    ASSERT_TRUE(Run(*s, again, sql).status);
    EXPECT_EQ(Stable(first, 1), Stable(again, 1)) << sql;
  }
  Recorder rec;
  ASSERT_TRUE(Run(*s, rec, fmt::format("select * from {} where id = 2", table_)).status);
  EXPECT_EQ(rec.Shape(), "start:1 rows:0+1 end:1 editable");
}

TEST_F(StreamCopy, EditableOnlyWhenTheTableIsStillAsRead) {
  MakeTable();
  auto s = Open();
  ASSERT_TRUE(s);
  Recorder setup;
  ASSERT_TRUE(Run(*s, setup,
                  fmt::format("create function pg_temp.quelt_rename() returns int language plpgsql as "
                              "$$ begin alter table {} rename column t to t2; return 1; end $$",
                              table_))
                  .status);
  struct Case {
    std::string sql;
    std::string shape;
  };
  const std::vector<Case> cases = {
      // A later statement of the text drops a column the query read, so the
      // query no longer plans: not editable.
      {fmt::format("select id, b from {0} where id = 1; alter table {0} drop column b", table_),
       "start:1 rows:0+1 end:1 start:2 end:2"},
      // A function of the query renames the column it read.
      {fmt::format("select id, t, pg_temp.quelt_rename() from {} where id = 1", table_), "start:1 rows:0+1 end:1"},
      {fmt::format("select id, t2 from {} where id = 1", table_), "start:1 rows:0+1 end:1 editable"},
  };
  for (const auto& c : cases) {
    Recorder rec;
    ASSERT_TRUE(Run(*s, rec, c.sql).status);
    EXPECT_EQ(rec.Shape(), c.shape) << c.sql;
  }
}

TEST_F(StreamCopy, ErrorsKeepTheirStatementPositionAndState) {
  auto s = Open();
  ASSERT_TRUE(s);
  struct Case {
    std::string sql;
    std::string shape;
    int64_t position;
    std::string code;
  };
  const std::vector<Case> cases = {
      // Refused when prepared: no start, the position in the user's text.
      {"/* é */ select nosuch from pg_class", "error:1", 16, "42703"},
      {"select * from quelt_no_such_table", "error:1", 15, "42P01"},
      // Failing while its rows arrive: start, rows, then the error.
      {"select 10/(g-300) from generate_series(1,1000) g", "start:1 rows:0+100 rows:100+100 rows:200+99 error:1", 0,
       "22012"},
  };
  for (const auto& c : cases) {
    Recorder rec;
    auto r = Run(*s, rec, c.sql, 500);
    ASSERT_TRUE(r.status);
    EXPECT_EQ(rec.Shape(), c.shape) << c.sql;
    auto err = rec.OfType("error");
    ASSERT_EQ(err.size(), 1u) << c.sql;
    EXPECT_EQ(err[0].contains("position") ? err[0].at("position").as_int64() : 0, c.position) << c.sql;
    EXPECT_EQ(err[0].at("code").as_string(), c.code) << c.sql;
    EXPECT_EQ(s->TxStatus(), "idle") << c.sql;
  }
  // Inside an open transaction: a failure aborts it as the query would.
  Recorder rec;
  ASSERT_TRUE(Run(*s, rec, "begin").status);
  ASSERT_TRUE(Run(*s, rec, "select count(*) from pg_class").status);
  EXPECT_EQ(s->TxStatus(), "tx");
  ASSERT_TRUE(Run(*s, rec, "select nosuch from pg_class").status);
  EXPECT_EQ(s->TxStatus(), "failed");
  Recorder after;
  ASSERT_TRUE(Run(*s, after, "select * from pg_class").status);
  ASSERT_EQ(after.OfType("error").size(), 1u);
  EXPECT_EQ(after.OfType("error")[0].at("code").as_string(), "25P02");
  ASSERT_TRUE(Run(*s, rec, "rollback").status);
  EXPECT_EQ(s->TxStatus(), "idle");
}

TEST_F(StreamCopy, ZeroColumnsAndNoticesAsBefore) {
  auto s = Open();
  ASSERT_TRUE(s);
  Recorder rec;
  ASSERT_TRUE(Run(*s, rec, "select from generate_series(1, 3)").status);
  EXPECT_EQ(rec.Shape(), "start:1 end:1");
  EXPECT_TRUE(rec.OfType("start")[0].at("columns").is_null());
  EXPECT_EQ(rec.OfType("end")[0].at("rowsAffected").as_int64(), 3);

  // Notices raised while rows are produced come before the row they were
  // raised for.
  Recorder setup;
  ASSERT_TRUE(Run(*s, setup,
                  "create function pg_temp.quelt_note(i int) returns int language plpgsql as "
                  "$$ begin raise notice 'row %', i; return i; end $$")
                  .status);
  const std::string sql = "select pg_temp.quelt_note(g) from generate_series(1, 3) g";
  Recorder copied, plain;
  ASSERT_TRUE(Run(*s, copied, sql).status);
  ASSERT_TRUE(Run(*s, plain, "select 1;" + sql).status);
  EXPECT_EQ(copied.Shape(), "start:1 notice:1 notice:1 notice:1 rows:0+3 end:1");
  // Read row by row, the first notice may come just before its result's
  // start record (as libpq happens to parse the reply); it counts towards
  // that result either way.
  auto notices = plain.OfType("notice");
  ASSERT_EQ(notices.size(), 3u);
  for (const auto& n : notices) EXPECT_EQ(n.at("statement").as_int64(), 2);
  EXPECT_EQ(copied.OfType("notice")[2].at("message").as_string(), "row 3");
}

}  // namespace
}  // namespace quelt::db
