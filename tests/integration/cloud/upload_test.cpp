// The upload of history and usage records against a fake service: batch
// sizes and the queue bound, failures and signed-out ticks, the loop on its
// own, and the records the query route hands over.
#include <gtest/gtest.h>

#include <re2/re2.h>

#include "cloud/state_testing.h"
#include "fakecloud.h"

namespace quelt::testing {
namespace {

namespace json = boost::json;

// The tests queue query records in a CloudEnv's state and then push them out one tick at a time
// with StateTesting::UploadOnce; one test shortens UploadEvery instead and waits for the loop to
// send. Each record travels in two posts, as an entry of the history sync and as an event of the
// usage report, and the fake service keeps the requests for checking. BatchSizes lists the length
// of the array under the given key for the requests to one route, in the order the fake returns
// them, and throws if a body lacks that key.
std::vector<size_t> BatchSizes(FakeCloud& f, const std::string& route, const char* key) {
  std::vector<size_t> out;
  for (const auto& s : f.Requests(route)) out.push_back(s.Body().at(key).as_array().size());
  return out;
}

TEST(Upload, BatchesOfTwoHundredFromBoundedQueues) {
  CloudEnv e;
  e.SignIn();
  // All 600 records go in before the first tick. Each queue holds 512, so records 0 to 511 stay
  // and 512 to 599 are turned away: 200 + 200 + 112.
  for (int i = 0; i < 600; ++i) e.state->EnqueueQuery("select " + std::to_string(i), "", "c", i, 1, "", "ui");
  // Three ticks empty the queues. The fourth must post nothing, or the size lists below would gain
  // another element.
  for (int tick = 0; tick < 4; ++tick) cloud::StateTesting::UploadOnce(*e.state);
  EXPECT_EQ(BatchSizes(e.fake, "POST /api/sync/history", "entries"), (std::vector<size_t>{200, 200, 112}));
  EXPECT_EQ(BatchSizes(e.fake, "POST /api/usage", "events"), (std::vector<size_t>{200, 200, 112}));
  auto first = e.fake.Requests("POST /api/sync/history")[0];
  EXPECT_EQ(first.auth, "Bearer tok-1");
  auto entries = first.Body().at("entries").as_array();
  EXPECT_EQ(entries[0].at("sql"), "select 0") << "queue order";
  EXPECT_EQ(entries[199].at("sql"), "select 199");
  auto last = e.fake.Requests("POST /api/sync/history")[2].Body().at("entries").as_array();
  EXPECT_EQ(last.back().at("sql"), "select 511") << "the newest 88 did not fit";
}

TEST(Upload, FailuresDropTheBatchAndSignedOutTicksSendNothing) {
  CloudEnv e;
  for (int i = 0; i < 10; ++i) e.state->EnqueueQuery("early", "", "c", 1, 1, "", "ui");
  cloud::StateTesting::UploadOnce(*e.state);
  EXPECT_EQ(e.fake.Count(), 0u);
  EXPECT_EQ(cloud::StateTesting::QueuedHistory(*e.state), 0u) << "taken and dropped while signed out";

  // The ten early records are already gone, so the usage batch below counts 3 and not 13.
  e.SignIn();
  e.fake.On("POST /api/sync/history", Canned{500, "{}"});
  for (int i = 0; i < 3; ++i) e.state->EnqueueQuery("later", "", "c", 1, 1, "", "ui");
  cloud::StateTesting::UploadOnce(*e.state);
  EXPECT_EQ(e.fake.Count("POST /api/sync/history"), 1u);
  ASSERT_EQ(e.fake.Count("POST /api/usage"), 1u) << "the usage post goes out all the same";
  EXPECT_EQ(BatchSizes(e.fake, "POST /api/usage", "events"), (std::vector<size_t>{3}));
  // The service accepts posts again, so a batch kept for another try would go out on this tick and
  // raise the count to 2.
  e.fake.On("POST /api/sync/history", Canned{200, "{}"});
  cloud::StateTesting::UploadOnce(*e.state);
  EXPECT_EQ(e.fake.Count("POST /api/sync/history"), 1u) << "a failed batch is not sent again";
}

TEST(Upload, TheLoopRunsOnItsOwn) {
  CloudEnv e([](cloud::StateOptions& o) { o.UploadEvery = std::chrono::milliseconds(100); });
  e.SignIn();
  e.state->EnqueueQuery("select 1", "", "c", 1, 1, "", "ui");
  ASSERT_TRUE(e.fake.WaitFor("POST /api/sync/history", 1, std::chrono::seconds(5)));
  ASSERT_TRUE(e.fake.WaitFor("POST /api/usage", 1, std::chrono::seconds(5)));
  // Stopping ends the loop; later records stay queued.
  e.state->Stop();
  e.state->EnqueueQuery("select 2", "", "c", 1, 1, "", "ui");
  // The wait spans about three intervals of 100 ms, enough for a loop that was still running to
  // send the second record.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(e.fake.Count("POST /api/sync/history"), 1u);
  // Stop must also return cleanly when the loop has already ended.
  e.state->Stop();
}

TEST(Upload, QueryRouteHandsOverEveryRun) {
  QUELT_REQUIRE_PG();
  CloudEnv e;
  e.SignIn();
  auto pg = TestPg();
  pg.Name = "upload test";
  auto saved = e.env->store->Save(pg);
  ASSERT_TRUE(saved) << saved.error().Message();
  auto res = e.Post("/api/sessions", json::object{{"connectionId", saved->ID}, {"owner", "tab"}});
  ASSERT_EQ(res.status, 200) << res.body;
  std::string sid(J(res.body).at("sessionId").as_string());
  auto q1 = e.Post("/api/sessions/" + sid + "/query", json::object{{"sql", "select 1 union all select 2"}});
  ASSERT_EQ(q1.status, 200) << q1.body;
  (void)e.Post("/api/sessions/" + sid + "/query", json::object{{"sql", "select no_such_column_xyz"}});
  // Of the three queries sent, this one is answered 400, while the failing select above still
  // counts as a run and leaves a record with its error.
  EXPECT_EQ(e.Post("/api/sessions/" + sid + "/query", json::object{{"sql", ""}}).status, 400);
  cloud::StateTesting::UploadOnce(*e.state);

  auto hist = e.fake.Requests("POST /api/sync/history");
  ASSERT_EQ(hist.size(), 1u);
  auto entries = hist[0].Body().at("entries").as_array();
  ASSERT_EQ(entries.size(), 2u) << "a request refused before the run queues nothing";
  auto ok = entries[0].as_object();
  EXPECT_EQ(ok.at("sql"), "select 1 union all select 2");
  // The connection was saved with a name, yet the label goes out empty; the saved ID is what ties
  // the record to it.
  EXPECT_EQ(ok.at("connection_label"), "");
  EXPECT_EQ(ok.at("connection_identity"), json::value(saved->ID));
  EXPECT_EQ(ok.at("source"), "ui");
  EXPECT_EQ(ok.at("rows"), 2);
  // A run that succeeded has no error key at all, not an empty or null one.
  EXPECT_FALSE(ok.contains("error"));
  EXPECT_TRUE(RE2::FullMatch(std::string(ok.at("executed_at").as_string()), R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"));
  auto bad = entries[1].as_object();
  EXPECT_NE(std::string(bad.at("error").as_string()).find("no_such_column_xyz"), std::string::npos);
  EXPECT_NE(ok.at("client_uid"), bad.at("client_uid"));

  auto usage = e.fake.Requests("POST /api/usage")[0].Body().at("events").as_array();
  ASSERT_EQ(usage.size(), 2u);
  EXPECT_EQ(usage[0].at("type"), "query_run");
  // Both posts must carry the same time for one run, so that the two records can be matched.
  EXPECT_EQ(usage[0].at("occurred_at"), ok.at("executed_at"));
}

}  // namespace
}  // namespace quelt::testing
