// The connection sync against a fake service: what a run pushes, what a
// pull saves and what it leaves alone, deletions and tombstones through the
// server's connection routes, failures, and the loop's wake-ups.
#include <gtest/gtest.h>

#include <algorithm>

#include "cloud/state_testing.h"
#include "fakecloud.h"

namespace quelt::testing {
namespace {

namespace json = boost::json;

config::Connection Conn(const std::string& name, const std::string& host, int port = 5432) {
  return Target(name, host, port);
}

// A failed listing gives an empty vector. The order is the store's own, not that of saving: the
// first test below gets "fresh" before "local", though "local" was saved first.
std::vector<std::string> Names(config::Store& st) {
  std::vector<std::string> out;
  if (auto l = st.Connections())
    for (const auto& c : *l) out.push_back(c.Name);
  return out;
}

TEST(ConnSync, FirstRunPushesEverythingAndSavesWhatIsMissing) {
  CloudEnv e;
  auto local = e.SaveLocal("local", "l.example.test", "local-pw");
  auto other = e.SaveLocal("other", "o.example.test");
  // This deletes in the store directly, past the server's routes, so the deletion has to be queued
  // by hand on the next line.
  ASSERT_TRUE(e.env->store->Delete(other.ID));
  e.state->QueueConnDeletion(config::Identity(other));  // deleted here before signing in

  auto renamed = Conn("renamed upstream", "l.example.test");  // same identity as local
  auto fresh = Conn("fresh", "f.example.test", 0);
  fresh.Password = "fresh-pw";
  auto blank = Conn("no identity", "b.example.test");
  auto deleted = Conn("other again", "o.example.test");
  {
    auto body = json::parse(R"({"personal":[],"shared":[],"team":""})").as_object();
    // One record for each case of a pull: 1 has the identity of a local connection, 2 is missing
    // locally, 3 gets a blank identity below, and 4 has the identity that was just deleted.
    json::array personal{CloudRecord(1, renamed), CloudRecord(2, fresh), CloudRecord(3, blank),
                         CloudRecord(4, deleted)};
    // CloudRecord ignores an empty identity argument, so the blank has to be written over the
    // finished record.
    personal[2].as_object()["identity"] = "";
    body["personal"] = personal;
    e.fake.On("GET /api/connections", Canned{200, json::serialize(body)});
  }
  e.SignIn();

  // A run pushes before it pulls, and SignIn returns after the pull was answered, so the push is
  // already recorded and needs no wait.
  auto pushes = e.fake.Requests("POST /api/connections/push");
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].auth, "Bearer tok-1");
  auto push = pushes[0].Body().as_object();
  ASSERT_EQ(push.at("connections").as_array().size(), 1u);
  auto p = push.at("connections").as_array()[0].as_object();
  EXPECT_EQ(p.at("identity"), json::value(config::Identity(local)));
  EXPECT_EQ(p.at("password"), "local-pw") << "secrets travel with the push";
  EXPECT_EQ(json::serialize(push.at("deleted")), "[\"" + config::Identity(other) + "\"]");

  ASSERT_TRUE(Eventually([&] { return Names(*e.env->store).size() == 2; }));
  auto conns = *e.env->store->Connections();
  EXPECT_EQ(Names(*e.env->store), (std::vector<std::string>{"fresh", "local"}))
      << "the local one keeps its name; blank and tombstoned identities are not saved";
  auto f = std::find_if(conns.begin(), conns.end(), [](auto& c) { return c.Name == "fresh"; });
  EXPECT_EQ(f->Port, 5432) << "port 0 arrives as 5432";
  EXPECT_EQ(f->Password, "fresh-pw");
  // The id of a pulled connection is the identity computed from its stored fields, with port 5432
  // already in place of 0.
  EXPECT_EQ(f->ID, config::Identity(*f));
  EXPECT_FALSE(f->Uid.empty());

  // The next run: nothing queued is "deleted": null.
  e.state->SyncConnectionsOnce();
  // The call returns when the run is over, so the last push is its own. It now carries two
  // connections, because "fresh" has become a local one.
  auto second = e.fake.Requests("POST /api/connections/push").back().Body().as_object();
  EXPECT_TRUE(second.at("deleted").is_null());
  EXPECT_EQ(second.at("connections").as_array().size(), 2u);
  EXPECT_EQ(Names(*e.env->store).size(), 2u);
}

// Waits, generously, until n identities are back in the deletion queue.
bool DeletionsQueued(cloud::State& s, size_t n) {
  // Up to 2000 waits of 10 ms, about 20 seconds. A run takes the queue while it pushes and refills
  // it after a failure, so a single look could find it empty.
  for (int i = 0; i < 2000; i++) {
    if (cloud::StateTesting::QueuedDeletions(s) == n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(ConnSync, FailedPushKeepsDeletionsInOrder) {
  CloudEnv e;
  e.SignIn();
  // Set after SignIn, so the sign-in's own push succeeded and counts as the first one below.
  e.fake.On("POST /api/connections/push", Canned{503, R"({"message":"down"})"});
  size_t pulls = e.fake.Count("GET /api/connections");
  e.state->QueueConnDeletion("aaaaaaaaaaaaaaaa");
  ASSERT_TRUE(e.fake.WaitFor("POST /api/connections/push", 2)) << "the deletion kicks a sync";
  // The fake's reply comes before the deletion is put back. Without this wait the direct run below
  // could start with an empty queue.
  ASSERT_TRUE(DeletionsQueued(*e.state, 1)) << "the kicked run's failed push puts the deletion back";
  e.state->SyncConnectionsOnce();
  EXPECT_EQ(e.fake.Count("GET /api/connections"), pulls) << "no pull after a failed push";
  e.state->QueueConnDeletion("bbbbbbbbbbbbbbbb");
  // Four pushes: the sign-in, the first kick, the direct run and this second kick.
  ASSERT_TRUE(e.fake.WaitFor("POST /api/connections/push", 4));
  ASSERT_TRUE(DeletionsQueued(*e.state, 2)) << "the kicked run puts them back";
  EXPECT_TRUE(cloud::StateTesting::IsTombstoned(*e.state, "aaaaaaaaaaaaaaaa"));

  e.fake.On("POST /api/connections/push", Canned{200, ""});
  e.state->SyncConnectionsOnce();
  auto last = e.fake.Requests("POST /api/connections/push").back().Body();
  // The older deletion stays in front, even after several failed runs.
  EXPECT_EQ(json::serialize(last.at("deleted")), R"(["aaaaaaaaaaaaaaaa","bbbbbbbbbbbbbbbb"])");
  // Exactly one more pull, so none of the failed runs made one.
  EXPECT_EQ(e.fake.Count("GET /api/connections"), pulls + 1);
  e.state->SyncConnectionsOnce();
  EXPECT_TRUE(e.fake.Requests("POST /api/connections/push").back().Body().at("deleted").is_null());

  // A failed pull keeps the old shared list.
  e.fake.SetPull(json::array{}, json::array{CloudRecord(5, Conn("s", "s.example.test"))}, "Acme");
  e.state->SyncConnectionsOnce();
  ASSERT_EQ(e.state->SharedList().size(), 1u);
  // The push still succeeds and only the pull fails; the list and the team name from the last good
  // pull must both survive.
  e.fake.On("GET /api/connections", Canned{500, "x"});
  e.state->SyncConnectionsOnce();
  EXPECT_EQ(e.state->SharedList().size(), 1u);
  EXPECT_EQ(cloud::StateTesting::SharedConns(*e.state).second, "Acme");
}

// Nobody signs in during this test, so no push empties the queue and TakeDeletions can show what
// each route added.
TEST(ConnSync, RoutesQueueDeletionsAndClearTombstones) {
  CloudEnv e;
  auto save = [&](json::object c) {
    auto r = e.Post("/api/connections", c);
    EXPECT_EQ(r.status, 200) << r.body;
    return J(r.body).as_object();
  };
  json::object body{{"name", "app"}, {"host", "h1.example.test"}, {"database", "d"}, {"user", "u"}};
  auto saved = save(body);
  std::string id(saved.at("id").as_string());
  auto del = e.env->Delete("/api/connections/" + id);
  ASSERT_EQ(del.status, 200) << del.body;
  // The id in the route's answer is also the identity: the same string is looked up among the
  // tombstones.
  EXPECT_TRUE(cloud::StateTesting::IsTombstoned(*e.state, id));

  // Saving that identity again clears its tombstone.
  save(body);
  EXPECT_FALSE(cloud::StateTesting::IsTombstoned(*e.state, id));
  // Clearing the tombstone does not withdraw the queued deletion. Taking it here also empties the
  // queue for the next step.
  EXPECT_EQ(cloud::StateTesting::TakeDeletions(*e.state), (std::vector<std::string>{id}));

  // An edit that moves the connection to another identity retires the old
  // one, so a pull cannot bring the pre-edit copy back.
  json::object edit = body;
  edit["id"] = id;
  edit["host"] = "h2.example.test";
  auto moved = save(edit);
  EXPECT_NE(moved.at("id").as_string(), id);
  EXPECT_TRUE(cloud::StateTesting::IsTombstoned(*e.state, id));
  EXPECT_EQ(cloud::StateTesting::TakeDeletions(*e.state), (std::vector<std::string>{id}));
  // A plain edit of the name keeps its identity and queues nothing.
  json::object rename = edit;
  // The rename starts from the edited body, which still has the old id, so the new one must
  // replace it. The name is not part of the identity, so the id stays valid.
  rename["id"] = moved.at("id");
  rename["name"] = "renamed";
  save(rename);
  EXPECT_TRUE(cloud::StateTesting::TakeDeletions(*e.state).empty());
  EXPECT_EQ(e.fake.Count(), 0u) << "signed out: the kicks reach no service";
}

TEST(ConnSync, LoopWakeUps) {
  CloudEnv e([](cloud::StateOptions& o) { o.FirstSyncAfter = std::chrono::milliseconds(200); });
  // Signed out, the first run and kicks send nothing.
  e.state->Kick();
  // 500 ms outlasts the 200 ms before the first run, so both that run and the kick have had their
  // chance to send something.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(e.fake.Count(), 0u);

  e.SignIn();
  // Kicks during a run merge into one more run.
  e.fake.On("POST /api/connections/push", Canned{200, "{}", std::chrono::milliseconds(400)});
  size_t before = e.fake.Count("POST /api/connections/push");
  e.state->Kick();
  // Count looks at requests as they arrive, while WaitFor looks at answered ones. Polling Count
  // lets the five kicks land while this push is still held for its 400 ms.
  ASSERT_TRUE(Eventually([&] { return e.fake.Count("POST /api/connections/push") == before + 1; }));
  for (int i = 0; i < 5; ++i) e.state->Kick();
  ASSERT_TRUE(e.fake.WaitFor("POST /api/connections/push", before + 2));
  // Three times the push delay, enough for an extra run to show if the kicks had not been merged.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(e.fake.Count("POST /api/connections/push"), before + 2);
}

TEST(ConnSync, FirstRunComesByItselfWhenSignedInAtStart) {
  // A token from an earlier run, then a state that starts with it.
  CloudEnv e([&](cloud::StateOptions& o) {
    // CloudEnv calls this function before it creates the state, so the token is on disk when the
    // state starts. The extra parentheses keep the comma inside the braces from splitting the
    // macro's argument.
    ASSERT_TRUE((cloud::Cache{"tok-old", "me@example.test"}.Save(o.GlobalDir + "/cloud.json", o.Keyring)));
    o.FirstSyncAfter = std::chrono::milliseconds(100);
  });
  // The test neither signs in nor kicks, and the periodic sync is an hour away, so this push comes
  // from the first-run timer.
  ASSERT_TRUE(e.fake.WaitFor("POST /api/connections/push", 1));
  EXPECT_EQ(e.fake.Requests("POST /api/connections/push")[0].auth, "Bearer tok-old");
}

}  // namespace
}  // namespace quelt::testing
