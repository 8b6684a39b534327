// The cloud state without the service: the deletion queue and tombstones
// and their file, the shared list and its ids, the sign-in status and
// sign-out, and the bounded upload queues. The service URL points at a
// closed port, so nothing here ever reaches a network.
#include "cloud/state.h"
#include "cloud/state_testing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <re2/re2.h>

#include "base/timefmt.h"
#include "cloud/queue.h"
#include "config/store.h"
#include "secrets/keyring.h"
#include "secrets/vault.h"
#include "support/support.h"

namespace quelt::cloud {
namespace {

namespace json = boost::json;
using quelt::testing::ReadText;
using quelt::testing::TempDir;
using quelt::testing::WriteText;

// The folder, keyring and store outlive any single State. A test can therefore drop one State and
// call Make again to act out a restart over the same files and key.
struct Fixture {
  TempDir t;
  std::string global = t / "global";
  std::shared_ptr<secrets::Keyring> kr = secrets::NewFileKeyring(t / "vault.key");
  std::shared_ptr<config::Store> store;
  // ASSERT macros return from the function and cannot be used in a constructor, so a store that
  // fails to open is reported by throwing, which fails the test.
  Fixture() {
    auto st = config::NewStore(global, kr);
    if (!st) throw std::runtime_error(st.error().Message());
    store = std::move(*st);
  }
  // The one-hour intervals keep the periodic upload and sync from running within a test. Queue
  // sizes and shared lists then change only through the test's own calls; shorter intervals would
  // make the exact counts below depend on timing.
  std::shared_ptr<State> Make() {
    StateOptions o;
    o.GlobalDir = global;
    o.Keyring = kr;
    o.Store = store;
    o.BaseURL = "http://127.0.0.1:1";
    o.UploadEvery = std::chrono::hours(1);
    o.FirstSyncAfter = std::chrono::hours(1);
    o.SyncEvery = std::chrono::hours(1);
    return State::New(o);
  }
  // cloudshared.json's document, opened with the store's key.
  json::value SharedDoc() {
    // This is a second vault over the same path, so it shows what is on disk and not what State
    // holds in memory. A failed load is recorded by EXPECT, and the document is still returned
    // because the function needs a value.
    secrets::Vault v(global + "/cloudshared.json", kr);
    json::value doc;
    EXPECT_TRUE(v.Load(doc));
    return doc;
  }
};

// The port is left unset so that tests can see the default filled in on conversion. The identity
// follows from the id, for example "id7" for 7.
CloudConn Entry(int64_t id, std::string group, std::string name = "shared db") {
  CloudConn c;
  c.ID = id;
  c.Identity = "id" + std::to_string(id);
  c.Name = std::move(name);
  c.Host = "team.example.test";
  c.Database = "team";
  c.Username = "t";
  c.Password = "team-pw";
  c.Group = std::move(group);
  return c;
}

TEST(State, FreshStartIsSignedOutAndEmpty) {
  Fixture f;
  auto s = f.Make();
  EXPECT_EQ(json::serialize(s->StatusJSON()), R"({"email":"","signedIn":false})");
  EXPECT_FALSE(s->SignedIn());
  EXPECT_TRUE(s->SharedList().empty());
  // Starting up alone must not write the file; it appears once there is something to keep.
  EXPECT_FALSE(std::filesystem::exists(f.global + "/cloudshared.json"));
  auto g = s->Groups();
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().Is(kErrSignedOut));
  // The connection is blank and nothing was ever shared under id 1, yet both calls must answer
  // with the signed-out error and not complain about their arguments.
  EXPECT_TRUE(s->Share(config::Connection{}, "").error().Is(kErrSignedOut));
  EXPECT_TRUE(s->Unshare(1).error().Is(kErrSignedOut));
  s->Stop();
  s->Stop();  // idempotent
}

// QueueConnDeletion does two things: it appends to the queue of deletions to push and it records a
// tombstone. Taking the queue empties the first and leaves the second alone, which is why the two
// are checked separately throughout.
TEST(State, DeletionQueueAndTombstones) {
  Fixture f;
  auto s = f.Make();
  s->QueueConnDeletion("aaaa");
  s->QueueConnDeletion("bbbb");
  EXPECT_TRUE(StateTesting::IsTombstoned(*s, "aaaa"));
  EXPECT_TRUE(StateTesting::IsTombstoned(*s, "bbbb"));
  EXPECT_FALSE(StateTesting::IsTombstoned(*s, "cccc"));

  auto taken = StateTesting::TakeDeletions(*s);
  EXPECT_EQ(taken, (std::vector<std::string>{"aaaa", "bbbb"}));
  EXPECT_TRUE(StateTesting::TakeDeletions(*s).empty()) << "each deletion is taken once";
  // A failed push puts them back ahead of what was queued meanwhile.
  s->QueueConnDeletion("cccc");
  StateTesting::RequeueDeletions(*s, taken);
  EXPECT_EQ(StateTesting::TakeDeletions(*s), (std::vector<std::string>{"aaaa", "bbbb", "cccc"}));
  // Putting back an empty batch must add nothing to the queue.
  StateTesting::RequeueDeletions(*s, {});
  EXPECT_TRUE(StateTesting::TakeDeletions(*s).empty());

  // Tombstones are kept sealed in cloudshared.json and survive a restart;
  // the queue does not.
  s->ClearTombstone("bbbb");
  EXPECT_FALSE(StateTesting::IsTombstoned(*s, "bbbb"));
  // The file is read while s is still alive, so the tombstones must be written as they change and
  // not when the State is destroyed.
  auto doc = f.SharedDoc();
  EXPECT_EQ(json::serialize(doc.at("tombstones")), R"(["aaaa","cccc"])");
  EXPECT_EQ(ReadText(f.global + "/cloudshared.json").find("aaaa"), std::string::npos);
  s->QueueConnDeletion("dddd");
  // The old State is let go before the next one is made, so that the new one has only the files to
  // start from.
  s.reset();
  auto s2 = f.Make();
  EXPECT_TRUE(StateTesting::IsTombstoned(*s2, "aaaa"));
  EXPECT_TRUE(StateTesting::IsTombstoned(*s2, "dddd"));
  EXPECT_FALSE(StateTesting::IsTombstoned(*s2, "bbbb"));
  // "dddd" was queued but never taken before the restart, so its tombstone is back while its place
  // in the queue is gone.
  EXPECT_TRUE(StateTesting::TakeDeletions(*s2).empty());

  // Clearing the last tombstone leaves the key out of the file.
  for (const char* id : {"aaaa", "cccc", "dddd"}) s2->ClearTombstone(id);
  // The document itself must still be there as an object, or as_object would fail; only the key
  // disappears.
  EXPECT_FALSE(f.SharedDoc().as_object().contains("tombstones"));
}

TEST(State, SharedListIdsAndDetail) {
  Fixture f;
  auto s = f.Make();
  StateTesting::SetShared(*s, {Entry(7, ""), Entry(12, "analytics")}, "Acme");
  auto list = s->SharedList();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].conn.ID, "shared:7");
  EXPECT_EQ(list[0].detail, "Acme") << "no group: the team's name";
  EXPECT_EQ(list[1].conn.ID, "shared:12");
  EXPECT_EQ(list[1].detail, "analytics");
  // Entry leaves the port at zero, and the conversion to a Connection turns that into 5432.
  EXPECT_EQ(list[0].conn.Port, 5432);

  auto c = s->SharedConn("shared:7");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ID, "shared:7");
  EXPECT_EQ(c->Password, "team-pw");
  EXPECT_TRUE(c->Uid.empty());
  // An id matches only in its exact spelling. "shared:07" and "shared:+7" would both parse as the
  // number 7, but accepting them would give one connection several ids. "shared:8" is well formed
  // and simply not in the list.
  for (const char* miss : {"shared:07", "shared:+7", "7", "shared:8", "shared:"})
    EXPECT_FALSE(s->SharedConn(miss)) << miss;
  // The team name comes with the shared list, so the status shows it even while nobody is signed
  // in.
  EXPECT_EQ(json::serialize(s->StatusJSON()), R"({"email":"","signedIn":false,"team":"Acme"})");

  // Kept in the sealed file and read back at start.
  s.reset();
  auto s2 = f.Make();
  ASSERT_EQ(s2->SharedList().size(), 2u);
  EXPECT_EQ(StateTesting::SharedConns(*s2).second, "Acme");
  // SharedConns returns the list and the team name as a pair. Comparing the whole record covers
  // the password and group as well as the id.
  EXPECT_EQ(StateTesting::SharedConns(*s2).first[1], Entry(12, "analytics"));
}

TEST(State, SharedFileUnderAnotherKeyIsDropped) {
  Fixture f;
  auto other = secrets::NewFileKeyring(f.t / "other.key");
  ASSERT_TRUE(other->Key());
  {
    secrets::Vault v(f.global + "/cloudshared.json", other);
    // The tombstone in this document is the probe: if anything from the unreadable file were taken
    // over, "aaaa" would show up in the new State.
    ASSERT_TRUE(v.Save(json::parse(R"({"team":"T","connections":[],"tombstones":["aaaa"]})")));
  }
  auto s = f.Make();
  EXPECT_FALSE(std::filesystem::exists(f.global + "/cloudshared.json"));
  EXPECT_FALSE(StateTesting::IsTombstoned(*s, "aaaa"));
  EXPECT_TRUE(s->SharedList().empty());

  // A document that opens but is not the record goes the same way.
  secrets::Vault v(f.global + "/cloudshared.json", f.kr);
  // The first start removed the file, so this writes a new one, now with the right key. It opens,
  // but a team that is a number makes it no valid record.
  ASSERT_TRUE(v.Save(json::parse(R"({"team": 5})")));
  s.reset();
  s = f.Make();
  EXPECT_FALSE(std::filesystem::exists(f.global + "/cloudshared.json"));
}

TEST(State, SignedInFromCacheAndSignOut) {
  Fixture f;
  // The extra parentheses keep the comma between the braces from splitting the macro's argument.
  // The cache must be on disk before the first Make, since a State takes its sign-in from there at
  // start.
  ASSERT_TRUE((Cache{"tok-1", "me@example.test"}.Save(f.global + "/cloud.json", f.kr)));
  {
    auto s = f.Make();
    StateTesting::SetShared(*s, {Entry(3, "")}, "Acme");
  }
  auto s = f.Make();
  EXPECT_TRUE(s->SignedIn());
  EXPECT_EQ(json::serialize(s->StatusJSON()), R"({"email":"me@example.test","signedIn":true,"team":"Acme"})");
  EXPECT_EQ(json::serialize(s->StatusJSON()).find("tok-1"), std::string::npos);
  s->QueueConnDeletion("aaaa");

  // Logout returns the ids of the shared connections it dropped, in their "shared:" form.
  auto closed = s->Logout();
  EXPECT_EQ(closed, (std::vector<std::string>{"shared:3"}));
  EXPECT_EQ(json::serialize(s->StatusJSON()), R"({"email":"","signedIn":false})");
  EXPECT_TRUE(s->SharedList().empty());
  EXPECT_FALSE(std::filesystem::exists(f.global + "/cloudshared.json"));
  // The cache file is not deleted but replaced by an empty record. That is why this load succeeds,
  // where a missing file would be an error.
  auto cache = LoadCache(f.global + "/cloud.json", f.kr);
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->APIToken, "");
  EXPECT_EQ(cache->Email, "");
  // Deletions and tombstones outlive the sign-out.
  EXPECT_TRUE(StateTesting::IsTombstoned(*s, "aaaa"));
  EXPECT_EQ(StateTesting::TakeDeletions(*s), (std::vector<std::string>{"aaaa"}));

  // Signed out already: still answers, writes the empty record again.
  EXPECT_TRUE(s->Logout().empty());
}

// With room for 3, the values 0, 1 and 2 go in and 3 and 4 are refused. Taking two leaves 2
// behind, and 9 lines up after it. Asking for more than is there returns what is there, without
// waiting.
TEST(BoundedQueue, DropsWhatDoesNotFit) {
  BoundedQueue<int> q(3);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(q.TryPush(i), i < 3);
  EXPECT_EQ(q.TakeUpTo(2), (std::vector<int>{0, 1}));
  EXPECT_TRUE(q.TryPush(9));
  EXPECT_EQ(q.TakeUpTo(10), (std::vector<int>{2, 9}));
  EXPECT_TRUE(q.TakeUpTo(10).empty());
}

TEST(Upload, QueueLimitsAndSignedOutTicks) {
  Fixture f;
  auto s = f.Make();
  // Each call offers one entry to the history queue and one to the usage queue. Of the 600 offers
  // 512 fit, and the last 88 are dropped from both.
  for (int i = 0; i < 600; ++i) s->EnqueueQuery("select " + std::to_string(i), "", "c", 1, 1, "", "ui");
  EXPECT_EQ(StateTesting::QueuedHistory(*s), 512u);
  EXPECT_EQ(StateTesting::QueuedUsage(*s), 512u);
  // Signed out, each tick throws away up to 200 of each.
  StateTesting::UploadOnce(*s);
  EXPECT_EQ(StateTesting::QueuedHistory(*s), 312u);
  EXPECT_EQ(StateTesting::QueuedUsage(*s), 312u);
  // The first tick left 512 - 200 = 312; these two leave 112 and then 0, the last one taking less
  // than its limit.
  StateTesting::UploadOnce(*s);
  StateTesting::UploadOnce(*s);
  EXPECT_EQ(StateTesting::QueuedHistory(*s), 0u);
  EXPECT_EQ(StateTesting::QueuedUsage(*s), 0u);

  // Offers from many threads never block and never exceed the bound.
  std::vector<std::thread> ts;
  // Eight threads make 1600 offers to a queue the ticks above have emptied. The count must end at
  // exactly 512, so no slot may be lost or used twice under contention.
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 200; ++i) s->EnqueueQuery("x", "", "c", 0, 0, "", "ui");
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(StateTesting::QueuedHistory(*s), 512u);
}

TEST(Upload, RecordShapes) {
  auto ok = HistoryRecord("select 1", "", "0123456789abcdef", 12, 3, "", "ui", "2026-05-04T09:08:07Z");
  std::vector<std::string> keys;
  for (const auto& kv : ok) keys.emplace_back(kv.key());
  // An empty error text leaves its key out of the record altogether; the failed query below is the
  // one that has it.
  EXPECT_EQ(keys, (std::vector<std::string>{"client_uid", "sql", "connection_label", "connection_identity",
                                            "duration_ms", "rows", "source", "executed_at"}));
  EXPECT_EQ(ok.at("duration_ms").as_int64(), 12);
  auto bad = HistoryRecord("select x", "", "c", 1, 0, "column \"x\" does not exist", "ui", "t");
  EXPECT_EQ(bad.at("error").as_string(), "column \"x\" does not exist");
  // The client_uid is made anew for each record, as 24 lowercase hex digits, so two records never
  // share one here.
  EXPECT_NE(ok.at("client_uid"), bad.at("client_uid"));
  EXPECT_TRUE(RE2::FullMatch(std::string(ok.at("client_uid").as_string()), "[0-9a-f]{24}"));
  // The time is passed in by the caller, which makes the exact text of the event testable.
  EXPECT_EQ(json::serialize(UsageEvent("2026-05-04T09:08:07Z")),
            R"({"type":"query_run","occurred_at":"2026-05-04T09:08:07Z"})");
  EXPECT_TRUE(RE2::FullMatch(base::NowUTCSeconds(), R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")) << base::NowUTCSeconds();
}

}  // namespace
}  // namespace quelt::cloud
