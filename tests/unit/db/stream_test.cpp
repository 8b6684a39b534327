// StreamQuery against the real server: record sequences, windows, errors,
// notices, editability, cancel and the spool behind the stream.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <mutex>
#include <thread>

#include "db/exec/stream.h"
#include "db/session/session_testing.h"
#include "db/spool/spool_testing.h"
#include "db_fixture.h"

namespace quelt::db {
namespace {

using testing::DbTest;
using testing::Keys;
using testing::Recorder;

class Stream : public DbTest {};

// In a shape, rows:100+50 is a batch of 50 rows that starts at offset 100. A batch holds at most
// 100 rows, so 250 rows arrive as 100, 100 and 50; a window of 150 stops after 100 and 50, yet the
// result still ends normally.
TEST_F(Stream, RecordSequences) {
  struct Case {
    const char* name;
    std::string sql;
    int window;
    std::string shape;
  };
  std::vector<Case> cases = {
      {"three statements", "select 1 as a; select 2 as b; select 3 as c", 0,
       "start:1 rows:0+1 end:1 start:2 rows:0+1 end:2 start:3 rows:0+1 end:3"},
      {"250 rows, window 500", "select g from generate_series(1,250) g", 500,
       "start:1 rows:0+100 rows:100+100 rows:200+50 end:1"},
      {"250 rows, window 150", "select g from generate_series(1,250) g", 150,
       "start:1 rows:0+100 rows:100+50 end:1"},
      {"window 0 means 500", "select g from generate_series(1,700) g", 0,
       "start:1 rows:0+100 rows:100+100 rows:200+100 rows:300+100 rows:400+100 end:1"},
      {"empty result", "select 1 as a where false", 0, "start:1 end:1"},
      {"runtime error after rows", "select 10/(g-300) as q from generate_series(1,1000) g", 500,
       "start:1 rows:0+100 rows:100+100 rows:200+99 error:1"},
      {"missing table in statement 2", "select 1 as a; select * from quelt_no_such_table", 0,
       "start:1 rows:0+1 end:1 error:2"},
      {"syntax error anywhere fails the text", "select 1; selec 2", 0, "error:1"},
      {"error in a later statement stops the rest", "select 1; select 1/0; select 3", 0,
       "start:1 rows:0+1 end:1 error:2"},
  };
  // One session serves all the cases in turn, so a case that fails on the server must also leave
  // the session fit for the next one.
  auto s = Open();
  ASSERT_TRUE(s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    auto r = Run(*s, rec, c.sql, c.window);
    // An SQL error is part of the stream, as an error record, and leaves the status good; the
    // status fails when the run itself cannot go on, as when emit fails.
    ASSERT_TRUE(r.status) << r.status.error().Message();
    EXPECT_EQ(rec.Shape(), c.shape);
  }
}

TEST_F(Stream, WindowLimits) {
  auto s = Open();
  ASSERT_TRUE(s);
  auto inline_rows = [](const Recorder& rec) {
    size_t n = 0;
    for (const auto& r : rec.OfType("rows")) n += r.at("rows").as_array().size();
    return n;
  };
  Recorder big;
  // The requested window of 20000 is cut to 10000 inline rows, while the spool still takes all
  // 12000.
  ASSERT_TRUE(Run(*s, big, "select g from generate_series(1,12000) g", 20000).status);
  EXPECT_EQ(inline_rows(big), 10000u);
  EXPECT_EQ(big.OfType("end")[0].at("rowCount").as_int64(), 12000);
  // The inline window never shows more rows than the spool keeps.
  Recorder capped;
  SpoolCaps caps;
  caps.MaxRows = 30;
  // With MaxRows at 30 the end record tells the two counts apart: rowCount is the 30 rows kept,
  // totalRows the 100 the server sent.
  ASSERT_TRUE(Run(*s, capped, "select g from generate_series(1,100) g", 500, caps).status);
  EXPECT_EQ(inline_rows(capped), 30u);
  auto end = capped.OfType("end")[0];
  EXPECT_EQ(end.at("rowCount").as_int64(), 30);
  EXPECT_EQ(end.at("totalRows").as_int64(), 100);
  EXPECT_EQ(end.at("rowsAffected").as_int64(), 100);
  EXPECT_TRUE(end.at("truncated").as_bool());
}

TEST_F(Stream, RecordKeysAndValues) {
  auto s = Open();
  ASSERT_TRUE(s);
  Recorder rec;
  auto r = Run(*s, rec,
               "create temp table st_t (id int primary key, v text);"
               "insert into st_t select g, 'v' || g from generate_series(1,5) g;"
               "select id, v, null::text as n, ''::text as e, 1.5::numeric as x from st_t order by id");
  ASSERT_TRUE(r.status);
  // CREATE TABLE counts 0, the INSERT 5 and the SELECT its 5 returned rows.
  EXPECT_EQ(r.rowsAffected, 0 + 5 + 5);
  EXPECT_TRUE(r.firstError.empty());
  EXPECT_FALSE(r.reconnected);
  // The indexes into rec.records below rely on this sequence: 0 and 1 are the CREATE, 2 and 3 the
  // INSERT, 4 to 6 the SELECT, and 7 the editable record that follows the last end.
  ASSERT_EQ(rec.Shape(), "start:1 end:1 start:2 end:2 start:3 rows:0+5 end:3 editable");
  const auto& ddl = rec.records[0];
  // A statement without columns has no resultId, since there are no rows to page through; its
  // columns value is null rather than an empty array.
  EXPECT_EQ(Keys(ddl), (std::vector<std::string>{"type", "statement", "columns"}));
  EXPECT_TRUE(ddl.at("columns").is_null());
  const auto& ddlEnd = rec.records[1];
  EXPECT_EQ(Keys(ddlEnd), (std::vector<std::string>{"type", "statement", "rowCount", "totalRows", "rowsAffected",
                                                      "commandTag", "durationMs", "at"}));
  EXPECT_EQ(ddlEnd.at("commandTag").as_string(), "CREATE TABLE");
  EXPECT_EQ(ddlEnd.at("rowsAffected").as_int64(), 0);
  EXPECT_EQ(rec.records[3].at("commandTag").as_string(), "INSERT 0 5");
  EXPECT_EQ(rec.records[3].at("rowsAffected").as_int64(), 5);

  const auto& start = rec.records[4];
  EXPECT_EQ(Keys(start), (std::vector<std::string>{"type", "statement", "resultId", "columns"}));
  std::string rid(start.at("resultId").as_string());
  EXPECT_EQ(rid.size(), 32u);
  auto cols = start.at("columns").as_array();
  ASSERT_EQ(cols.size(), 5u);
  EXPECT_EQ(boost::json::serialize(cols[0]), R"({"name":"id","type":"int4"})");
  EXPECT_EQ(cols[4].at("type").as_string(), "numeric");
  const auto& rows = rec.records[5];
  EXPECT_EQ(Keys(rows), (std::vector<std::string>{"type", "resultId", "offset", "rows"}));
  // Values travel as the server's text, numbers included, and an SQL null stays distinct from an
  // empty string.
  EXPECT_EQ(boost::json::serialize(rows.at("rows").as_array()[0]), R"(["1","v1",null,"","1.5"])");
  const auto& end = rec.records[6];
  EXPECT_EQ(Keys(end), (std::vector<std::string>{"type", "statement", "resultId", "rowCount", "totalRows",
                                                   "rowsAffected", "commandTag", "durationMs", "at"}));
  EXPECT_EQ(end.at("commandTag").as_string(), "SELECT 5");
  const auto& ed = rec.records[7];
  EXPECT_EQ(Keys(ed), (std::vector<std::string>{"type", "resultId", "schema", "table", "pk", "editable"}));
  EXPECT_EQ(ed.at("table").as_string(), "st_t");
  EXPECT_EQ(boost::json::serialize(ed.at("pk")), R"(["id"])");
  // One flag per result column: id and v come straight from st_t, the other three are expressions
  // with no column to write back to.
  EXPECT_EQ(boost::json::serialize(ed.at("editable")), "[true,true,false,false,false]");
  // The spool holds the rows and took the flags.
  auto page = s->SpoolRows(rid, 3, 10);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->rowCount, 5);
  // Offset 3 skips ids 1 to 3, so of the ten rows asked for just 4 and 5 are left.
  ASSERT_EQ(page->rows.size(), 2u);
  EXPECT_EQ(page->rows[0][0], "4");
  EXPECT_TRUE(s->Spool(rid)->Columns()[0].editable);

  // Errors carry the server's fields.
  Recorder bad;
  ASSERT_TRUE(Run(*s, bad, "select 1 as a;\nselect * from quelt_missing_tbl").status);
  auto err = bad.OfType("error")[0];
  EXPECT_EQ(err.at("message").as_string(),
            "ERROR: relation \"quelt_missing_tbl\" does not exist (SQLSTATE 42P01)");
  EXPECT_EQ(err.at("code").as_string(), "42P01");
  // The first line and its newline take 15 characters and "select * from " another 14, so the name
  // starts at 30. The server's position has to count from the start of the text, not of the
  // statement.
  EXPECT_EQ(err.at("position").as_int64(), 30);  // in the whole text, 1-based
  Recorder syn;
  auto sr = Run(*s, syn, "selec 1");
  EXPECT_EQ(sr.firstError, "ERROR: syntax error at or near \"selec\" (SQLSTATE 42601)");
  EXPECT_EQ(syn.records[0].at("position").as_int64(), 1);

  // The next run disposes of the earlier results.
  EXPECT_TRUE(s->SpoolRows(rid, 0, 1).error().Is(kErrResultExpired));
}

// A statement's duration counts from when it was sent, not from its first
// row: a SELECT whose row comes after a sleep took the sleep. Statement by
// statement (a read-only session) each one has its own time. A text sent
// whole reaches the client as the server flushes it (when its buffer fills
// or the text ends), so there the time lands on the statement whose results
// came with it; either way the durations add up to the run, never more.
TEST_F(Stream, StatementDurationsCountFromTheSend) {
  struct Case {
    const char* name;
    bool readOnly;
    int sleeper;  // the statement that must show the sleep, -1: any
  };
  for (const Case& c : {Case{"writable: the text sent whole", false, -1},
                        Case{"read-only: statement by statement", true, 1}}) {
    SCOPED_TRACE(c.name);
    conn_.ReadOnly = c.readOnly;
    // A new ID for each mode keeps the read-only session apart from the writable connection of the
    // round before.
    conn_.ID = "conn-" + NewID().substr(0, 8);
    auto s = Open();
    ASSERT_TRUE(s);
    for (const char* sql : {"select pg_sleep(0.3) as slept", "select 1 as a; select pg_sleep(0.3) as slept; select 2 as b"}) {
      SCOPED_TRACE(sql);
      Recorder rec;
      auto r = Run(*s, rec, sql);
      ASSERT_TRUE(r.status);
      auto ends = rec.OfType("end");
      int64_t sum = 0;
      for (const auto& e : ends) sum += e.at("durationMs").as_int64();
      // The sleep of 0.3 seconds gives the lower bound of 300 ms; the run's own duration is the
      // upper one, which fails if some stretch of time is counted for two statements.
      EXPECT_GE(sum, 300);
      EXPECT_LE(sum, r.durationMs);
      // The index counts from 0, so 1 is the middle statement. The size check leaves out the text
      // with a single statement, where ends[1] would not exist.
      if (c.sleeper >= 0 && ends.size() == 3) {
        EXPECT_GE(ends[c.sleeper].at("durationMs").as_int64(), 300);
      }
    }
  }
}

TEST_F(Stream, RuntimeErrorKeepsTheRowsReceived) {
  auto s = Open();
  ASSERT_TRUE(s);
  Recorder rec;
  auto r = Run(*s, rec, "select 10/(g-300) as q from generate_series(1,1000) g");
  ASSERT_TRUE(r.status);
  // The division fails at g = 300, after 299 good rows.
  EXPECT_EQ(r.firstError, "ERROR: division by zero (SQLSTATE 22012)");
  std::string rid(rec.records[0].at("resultId").as_string());
  auto page = s->SpoolRows(rid, 0, 1000);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->rowCount, 299);
  // A result cut short by an error is still closed in the spool: a reader who pages through it
  // learns that no more rows will come.
  EXPECT_TRUE(page->complete);
  // The failed statement ran outside an explicit transaction, so nothing is left open or in a
  // failed state.
  EXPECT_EQ(s->TxStatus(), "idle");
}

TEST_F(Stream, NoticesAreCappedPerResultAndKeepServerOrder) {
  auto s = Open();
  ASSERT_TRUE(s);
  Recorder rec;
  auto r = Run(*s, rec,
               "select 0 as a;"
               "do $$ begin for i in 1..1500 loop raise notice 'n%', i; end loop; end $$;"
               "do $$ begin raise notice 'third'; end $$;"
               "select 1 as a");
  ASSERT_TRUE(r.status);
  auto notices = rec.OfType("notice");
  // The cap is 1000 notices per result: the loop's 1500 lose 500, and the next statement starts
  // with a fresh count, so its single notice makes 1001.
  ASSERT_EQ(notices.size(), 1001u);
  // The notices kept are the first ones, n1 to n1000; those past the cap are dropped.
  for (size_t i = 0; i < 1000; i++) ASSERT_EQ(notices[i].at("message").as_string(), fmt::format("n{}", i + 1));
  EXPECT_EQ(notices[1000].at("message").as_string(), "third");
  auto ends = rec.OfType("end");
  ASSERT_EQ(ends.size(), 4u);
  EXPECT_FALSE(ends[0].contains("droppedNotices"));
  // The drop is reported on the end of the statement that raised the notices, and the key is
  // absent where nothing was dropped.
  EXPECT_EQ(ends[1].at("droppedNotices").as_int64(), 500);
  EXPECT_FALSE(ends[2].contains("droppedNotices"));
  EXPECT_FALSE(ends[3].contains("droppedNotices"));
  // Each notice sits between the end before it and the end of its statement,
  // although the server sent the whole reply at once.
  std::string shape = rec.Shape();
  // Only the two ends of the shape are compared, as a thousand notices lie between them. The
  // notices of the second statement stand before its start record and read notice:1 here.
  EXPECT_EQ(shape.substr(0, 31), "start:1 rows:0+1 end:1 notice:1");
  const std::string tail = "notice:1 start:2 end:2 notice:2 start:3 end:3 start:4 rows:0+1 end:4";
  EXPECT_EQ(shape.substr(shape.size() - tail.size()), tail);

  // All the fields of a notice, in their order; notices raised while rows
  // stream come between the row batches.
  Recorder one;
  ASSERT_TRUE(Run(*s, one,
                  "do $$ begin raise warning 'w' using detail = 'd', hint = 'h'; end $$")
                  .status);
  auto w = one.OfType("notice");
  ASSERT_EQ(w.size(), 1u);
  // The block sets no context itself; the where field comes from PL/pgSQL, which reports the place
  // of the RAISE.
  EXPECT_EQ(Keys(w[0]), (std::vector<std::string>{"type", "statement", "severity", "code", "message", "detail",
                                                   "hint", "where", "at"}));
  EXPECT_EQ(w[0].at("severity").as_string(), "WARNING");
  EXPECT_EQ(w[0].at("code").as_string(), "01000");
  EXPECT_EQ(w[0].at("detail").as_string(), "d");
}

TEST_F(Stream, NoticesRaisedForRowsBelongToTheirStatement) {
  auto s = Open();
  ASSERT_TRUE(s);
  // The server describes the result before it computes the first row, so
  // the notice of that row belongs to that result.
  for (int window : {1, 500}) {
    Recorder rec;
    ASSERT_TRUE(
        Run(*s, rec,
            "create or replace function pg_temp.quelt_loud(i int) returns int language plpgsql as "
            "$$ begin raise notice 'row %', i; return i; end $$;"
            "select pg_temp.quelt_loud(g) as v from generate_series(1,3) g",
            window)
            .status);
    // Whether the first notice comes before or after `start` depends on how
    // the reply was read (libpq shows the description only with the first
    // row); its statement is the second one either way.
    std::string shape = rec.Shape();
    EXPECT_EQ(shape.rfind("start:1 end:1 ", 0), 0u) << window << ": " << shape;
    // The window of 1 shows fewer rows inline than the window of 500, so the middle of the shape
    // differs and only its beginning and end are checked. The notices of all three rows must
    // arrive in both cases.
    EXPECT_EQ(shape.substr(shape.size() - 5), "end:2") << window << ": " << shape;
    auto notices = rec.OfType("notice");
    ASSERT_EQ(notices.size(), 3u) << shape;
    for (size_t i = 0; i < notices.size(); i++) {
      EXPECT_EQ(notices[i].at("statement").as_int64(), 2) << window << ": " << shape;
      EXPECT_EQ(notices[i].at("message").as_string(), fmt::format("row {}", i + 1));
    }
  }
}

TEST_F(Stream, CancelStopsTheStatementOnTheServer) {
  auto s = Open("quelt cancel test");
  ASSERT_TRUE(s);
  // Other connections find this session's backend in pg_stat_activity by its pid; the session
  // itself is busy during the test and cannot be asked.
  uint32_t pid = s->BackendPID();
  EXPECT_FALSE(s->CancelQuery());  // nothing runs
  Recorder rec;
  StreamResult r;
  // The runner writes rec and r without a lock, so this thread must not read them before the join.
  std::thread runner([&] { r = Run(*s, rec, "select pg_sleep(60)"); });
  // Wait until the sleep is running on the server.
  bool running = false;
  for (int i = 0; i < 200 && !running; i++) {
    // A cancel that arrives before the statement runs would test something else, so the server's
    // own view is polled, at most 200 times with 20 ms between.
    running = Scalar(fmt::format("select count(*) from pg_stat_activity where pid = {} and state = 'active' "
                                 "and query like '%pg_sleep%'",
                                 pid)) == "1";
    if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(running);
  // Control calls never wait for the running query.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(s->Busy());
  EXPECT_EQ(s->TxStatus(), "idle");
  // Touch returns the IDs it does not know: the running session is found although it is busy, and
  // only the made-up one comes back.
  EXPECT_EQ(engine_.Touch({s->ID, "nope"}), std::vector<std::string>{"nope"});
  EXPECT_TRUE(s->CancelQuery());
  // The first call has already claimed the cancel, so a repeat reports false.
  EXPECT_FALSE(s->CancelQuery());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  runner.join();
  // Far below the 60 seconds of the sleep, so a run that merely waited for its query would fail
  // here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.firstError, "query canceled");
  // The sleep is stopped before it yields a row, so there is no start record, just the error.
  EXPECT_EQ(rec.Shape(), "error:1");
  EXPECT_EQ(rec.OfType("error")[0].at("message").as_string(), "query canceled");
  // The server-side statement is gone, not just our socket.
  std::string left = "1";
  // The statistics view may lag a little behind the end of the statement, hence the polling.
  for (int i = 0; i < 100 && left != "0"; i++) {
    left = Scalar(fmt::format("select count(*) from pg_stat_activity where pid = {} and state = 'active'", pid));
    if (left != "0") std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(left, "0");
  EXPECT_EQ(s->TxStatus(), "idle");
  // The statement ended within the grace, so the connection stays.
  EXPECT_TRUE(SessionTesting::HasConn(*s));
  std::string id = s->ID;
  Recorder again;
  auto r2 = Run(*s, again, "select current_setting('application_name')");
  ASSERT_TRUE(r2.status);
  EXPECT_FALSE(r2.reconnected);
  EXPECT_EQ(s->ID, id);
  // The same pid shows that the old connection was reused and not silently replaced.
  EXPECT_EQ(s->BackendPID(), pid);
  EXPECT_EQ(again.OfType("rows")[0].at("rows").as_array()[0].as_array()[0].as_string(), "quelt cancel test");
}

TEST_F(Stream, CancelInTheMiddleOfAResult) {
  auto s = Open();
  ASSERT_TRUE(s);
  Recorder rec;
  // The one thing both threads touch while the query runs; the records are read after the join.
  std::atomic<bool> gotRows{false};
  EmitFn emit = [&](const Event& e) -> base::Status {
    rec.records.push_back(ToJSON(e));
    if (std::holds_alternative<RowsEvent>(e)) gotRows = true;
    return {};
  };
  StreamResult r;
  SpoolCaps caps;
  caps.Dir = tmp_.path();
  std::thread runner([&] {
    // StreamQuery is called directly because the test needs its own emit to learn when rows
    // arrive. At 2 ms a row the query would take over 200 seconds, so it cannot finish before the
    // cancel.
    r = quelt::db::StreamQuery(*s, base::Context(), "select g, pg_sleep(0.002) from generate_series(1,100000) g", emit, 10,
                       caps);
  });
  while (!gotRows) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Lets the query run on past its window of 10 rows, so that the cancel meets a result whose
  // further rows are no longer sent inline.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(s->CancelQuery());
  runner.join();
  ASSERT_TRUE(r.status);
  std::string shape = rec.Shape();
  EXPECT_EQ(shape.substr(0, 18), "start:1 rows:0+10 ");
  EXPECT_EQ(shape.substr(shape.size() - 7), "error:1");
  EXPECT_EQ(r.firstError, "query canceled");
  // A canceled result ends with its error record alone; an end record would present it as whole.
  EXPECT_TRUE(rec.OfType("end").empty());
}

// A loopback relay to the test server whose current connections can be made
// to stop reading what the client sends (a server behind a link that went
// silent); connections made later relay normally.
class StallingRelay {
 public:
  StallingRelay(const std::string& host, int port) : host_(host), port_(port) {
    lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the zeroed address is 0, so the kernel picks a free one and getsockname reads it
    // back. Tests that run side by side thus do not collide.
    bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(lfd_, 16);
    socklen_t len = sizeof a;
    getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    listenPort_ = ntohs(a.sin_port);
    // Started in the constructor's body and as its last step, when the socket listens and the
    // members declared after acceptor_ exist too.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  // The order matters: the acceptor is joined first so that no pump is added afterwards, then the
  // pumps, and only then are the client sockets closed, which the pumps use to their end. Holding
  // the lock during the joins is no deadlock, as a pump does not take mu_.
  ~StallingRelay() {
    stop_ = true;
    shutdown(lfd_, SHUT_RDWR);
    acceptor_.join();
    std::lock_guard lk(mu_);
    for (auto& p : pumps_) p.join();
    for (int c : clients_) close(c);
    close(lfd_);
  }
  int port() const { return listenPort_; }
  void StallExisting() {
    std::lock_guard lk(mu_);
    // Only flags already in the list are set; a connection accepted later brings a flag of its own
    // that starts as false.
    for (auto& f : stalled_) *f = true;
  }
  // Cuts every client connection (what a dead link ends in at last).
  void CutAll() {
    std::lock_guard lk(mu_);
    for (int c : clients_) shutdown(c, SHUT_RDWR);
  }

 private:
  void acceptLoop() {
    for (;;) {
      pollfd p{lfd_, POLLIN, 0};
      // The 50 ms limit lets the loop look at stop_ even when no client comes.
      if (poll(&p, 1, 50) <= 0) {
        if (stop_) return;
        continue;
      }
      int c = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      int s = connectServer();
      if (s < 0) {
        close(c);
        continue;
      }
      // Shared between the list and the pump's thread, so the flag keeps its address when the
      // vector grows.
      auto stalled = std::make_shared<std::atomic<bool>>(false);
      // Held over all three additions, so StallExisting and CutAll find a connection either fully
      // listed or not at all.
      std::lock_guard lk(mu_);
      stalled_.push_back(stalled);
      clients_.push_back(c);
      pumps_.emplace_back([this, c, s, stalled] { pump(c, s, *stalled); });
    }
  }
  int connectServer() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host_.c_str(), std::to_string(port_).c_str(), &hints, &res) != 0) return -1;
    int s = -1;
    // A host may resolve to several addresses, IPv4 and IPv6; they are tried in turn until one
    // connects, and -1 remains if none does.
    for (addrinfo* ai = res; ai && s < 0; ai = ai->ai_next) {
      s = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
      if (s >= 0 && connect(s, ai->ai_addr, ai->ai_addrlen) != 0) {
        close(s);
        s = -1;
      }
    }
    freeaddrinfo(res);
    return s;
  }
  // One thread carries both directions of a connection until one side ends, a write falls short or
  // the relay stops.
  void pump(int c, int s, const std::atomic<bool>& stalled) {
    char buf[65536];
    while (!stop_) {
      // poll skips an entry whose descriptor is -1 and clears its revents. A stalled pump
      // therefore leaves the client's bytes unread, until the buffers fill and the client's send
      // blocks, but still passes on what the server says.
      pollfd p[2] = {{s, POLLIN, 0}, {stalled ? -1 : c, POLLIN, 0}};
      // On a timeout the loop starts over and reads stop_ and stalled again, so either takes
      // effect within about 50 ms on an idle connection.
      if (poll(p, 2, 50) <= 0) continue;
      if (p[0].revents) {
        ssize_t n = read(s, buf, sizeof buf);
        if (n <= 0 || write(c, buf, static_cast<size_t>(n)) != n) break;
      }
      if (p[1].revents) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0 || write(s, buf, static_cast<size_t>(n)) != n) break;
      }
    }
    // The client socket is only shut down, since clients_ still lists it; the server socket is
    // known to this pump alone and can be closed here.
    shutdown(c, SHUT_RDWR);
    close(s);
  }

  std::string host_;
  int port_;
  int lfd_ = -1;
  int listenPort_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> pumps_;
  std::vector<std::shared_ptr<std::atomic<bool>>> stalled_;
  std::vector<int> clients_;  // closed by the destructor, so CutAll never meets a reused number
};

TEST_F(Stream, CancelEndsALongSendToAServerThatStoppedReading) {
  // An empty host or one that starts with a slash means a Unix socket, which the relay cannot
  // reach with its TCP connection.
  if (conn_.Host.empty() || conn_.Host[0] == '/')
    GTEST_SKIP() << "the test server is not reached over TCP";
  StallingRelay relay(conn_.Host, conn_.Port);
  conn_.Host = "127.0.0.1";
  conn_.Port = relay.port();
  auto s = Open();
  ASSERT_TRUE(s);
  // Stalled only after Open, as the login has to pass through the relay first.
  relay.StallExisting();
  // Far more than the socket buffers on both sides of the relay hold.
  std::string sql = "select 1 -- " + std::string(48 << 20, 'x');
  Recorder rec;
  auto run = std::async(std::launch::async, [&] { return Run(*s, rec, sql); });
  // Waits up to about a minute for the run to begin, because CancelQuery returns false when
  // nothing runs.
  for (int i = 0; i < 6000 && !s->Busy(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Gives the send time to fill the buffers and block, which is the state under test.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(s->CancelQuery());
  // Generous: the run must end, however slow the machine.
  if (run.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // The future's destructor waits for the task, so leaving the test with the send still blocked
    // would hang it; cutting the connections ends the send first.
    relay.CutAll();
    run.wait();
    FAIL() << "the run still waited on its send after the cancel";
  }
  StreamResult r = run.get();
  ASSERT_TRUE(r.status) << r.status.error().Message();
  EXPECT_EQ(rec.Shape(), "error:1");
  EXPECT_EQ(r.firstError, "query canceled");
  // The query was left half sent, and the protocol offers no way to begin another message in the
  // middle of one, so the connection has to go.
  EXPECT_FALSE(SessionTesting::HasConn(*s));
  // The next run reconnects through a relay connection that reads again.
  Recorder again;
  auto r2 = Run(*s, again, "select 1");
  ASSERT_TRUE(r2.status);
  EXPECT_TRUE(r2.reconnected);
  EXPECT_EQ(again.Shape(), "start:1 rows:0+1 end:1");
}

TEST_F(Stream, FailedEmitAbandonsTheRunAndTheConnection) {
  auto s = Open();
  ASSERT_TRUE(s);
  uint32_t pid = s->BackendPID();
  int calls = 0;
  SpoolCaps caps;
  caps.Dir = tmp_.path();
  auto r = quelt::db::StreamQuery(*s,
      base::Context(), "select g, pg_sleep(0.001) from generate_series(1,100000) g",
      [&](const Event&) -> base::Status {
        // The first event passes and the second fails, as if the reader of the stream had gone
        // away.
        if (++calls == 2) return base::Fail("write: broken pipe");
        return {};
      },
      10, caps);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().Message(), "write: broken pipe");
  // Still 2: after a failed emit no further event is offered, not even an error record.
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(SessionTesting::HasConn(*s));
  std::string left = "1";
  for (int i = 0; i < 100 && left != "0"; i++) {
    // There is no filter on the state here: the backend itself must disappear, not just its
    // statement.
    left = Scalar(fmt::format("select count(*) from pg_stat_activity where pid = {}", pid));
    if (left != "0") std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(left, "0");
  Recorder rec;
  EXPECT_TRUE(Run(*s, rec, "select 1").reconnected);
}

TEST_F(Stream, EditableOnlyForOneTableWithItsKey) {
  auto s = Open();
  ASSERT_TRUE(s);
  Recorder setup;
  ASSERT_TRUE(Run(*s, setup,
                  "create temp table ea (id int primary key, v text); create temp table eb (id int primary key);"
                  "insert into ea values (1,'x'); insert into eb values (1)")
                  .status);
  Recorder rec;
  // The join reads two tables and the last query lacks the key column, so only the middle one
  // qualifies.
  ASSERT_TRUE(Run(*s, rec,
                  "select ea.id, eb.id from ea join eb using (id);"
                  "select v, id, id * 2 as twice from ea;"
                  "select v from ea")
                  .status);
  EXPECT_EQ(rec.Shape(), "start:1 rows:0+1 end:1 start:2 rows:0+1 end:2 start:3 rows:0+1 end:3 editable");
  auto ed = rec.OfType("editable")[0];
  // Index 4 is the rows record of the second statement, which ties the editable record to that
  // result although it comes after the third.
  EXPECT_EQ(ed.at("resultId"), rec.records[4].at("resultId"));
  EXPECT_EQ(boost::json::serialize(ed.at("editable")), "[true,true,false]");
}

TEST_F(Stream, SpillAndStorageWarning) {
  auto s = Open();
  ASSERT_TRUE(s);
  SpoolCaps caps;
  // A threshold of one byte sends the rows to a spill file at once.
  caps.MemThreshold = 1;
  Recorder rec;
  ASSERT_TRUE(Run(*s, rec, "select g, repeat('x', 100) from generate_series(1,3000) g", 0, caps).status);
  auto end = rec.OfType("end")[0];
  EXPECT_EQ(end.at("rowCount").as_int64(), 3000);
  EXPECT_FALSE(end.contains("storageWarning"));
  std::string rid(end.at("resultId").as_string());
  ASSERT_FALSE(SpoolTesting::SpillPath(*s->Spool(rid)).empty());
  auto page = s->SpoolRows(rid, 2990, 100);
  ASSERT_TRUE(page);
  // Offset 2990 of 3000 rows leaves ten, so a page asked for past the end is cut short and is no
  // error.
  ASSERT_EQ(page->rows.size(), 10u);
  EXPECT_EQ(page->rows[9][0], "3000");

  // A spill file that cannot grow: the end record says so, and only rows
  // that reached the file are visible.
  struct sigaction ign {}, old{};
  // A write beyond the file size limit raises SIGXFSZ, which by default ends the process. Ignored,
  // it lets the write fail with an error that the spool can report.
  ign.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ign, &old);
  rlimit oldLim{};
  getrlimit(RLIMIT_FSIZE, &oldLim);
  rlimit lim = oldLim;
  // Only the soft limit is lowered, so it can be raised again without privileges. The 3000 rows
  // hold over 300000 bytes of text, about three times what 100 KiB can take.
  lim.rlim_cur = 100 * 1024;
  setrlimit(RLIMIT_FSIZE, &lim);
  Recorder full;
  auto r = Run(*s, full, "select g, repeat('x', 100) from generate_series(1,3000) g", 0, caps);
  // Both settings apply to the whole process, so they are put back before the first assertion that
  // could leave the test early.
  setrlimit(RLIMIT_FSIZE, &oldLim);
  sigaction(SIGXFSZ, &old, nullptr);
  ASSERT_TRUE(r.status);
  auto fend = full.OfType("end")[0];
  EXPECT_TRUE(fend.at("truncated").as_bool());
  EXPECT_EQ(std::string(fend.at("storageWarning").as_string()).rfind("result no longer fits the spool: ", 0), 0u);
  // The query is read to its end although the file is full, so the total still counts every row.
  EXPECT_EQ(fend.at("totalRows").as_int64(), 3000);
  int64_t kept = fend.at("rowCount").as_int64();
  // No exact number is expected, as it depends on how the rows are laid out in the file. What
  // counts is that a read of the reported rows returns exactly that many.
  EXPECT_LT(kept, 3000);
  auto p = s->SpoolRows(std::string(fend.at("resultId").as_string()), 0, kept);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(static_cast<int64_t>(p->rows.size()), kept);
}

}  // namespace
}  // namespace quelt::db
