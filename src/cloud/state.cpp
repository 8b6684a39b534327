/*
 * Holds the account, the team's shared connections and the deletion records behind mu_, and runs
 * two background loops that talk to the service. Methods copy what they need under mu_, release
 * it, then make the network, store or file call. New starts the upload loop at once, while the
 * sync loop waits for StartConnSync. Query records pass from EnqueueQuery through bounded queues
 * to UploadOnce, and deletions from QueueConnDeletion to the push in SyncConnectionsOnce, which
 * then pulls the account's connections. Both threads use the object by plain pointer, so the
 * destructor runs Stop first.
 */
#include "cloud/state.h"

#include <unistd.h>

#include "base/files.h"
#include "base/timefmt.h"
#include "cloud/records.h"

namespace quelt::cloud {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

std::string CloudState::PageURL(const std::string& path) { return CloudBaseURL() + path; }

std::string ClientUID() { return base::RandomHex(12); }

json::object HistoryRecord(const std::string& sql, const std::string& label, const std::string& identity,
                           int64_t durationMs, int64_t rows, const std::string& errorText,
                           const std::string& source, const std::string& at) {
  json::object h;
  h["client_uid"] = ClientUID();
  h["sql"] = sql;
  h["connection_label"] = label;
  h["connection_identity"] = identity;
  h["duration_ms"] = durationMs;
  h["rows"] = rows;
  h["source"] = source;
  h["executed_at"] = at;
  // The member is present only for a failed run; a run without error text has no "error" key at
  // all, not an empty one.
  if (!errorText.empty()) h["error"] = errorText;
  return h;
}

json::object UsageEvent(const std::string& at) {
  return json::object{{"type", "query_run"}, {"occurred_at", at}};
}

State::State(StateOptions o) : opts_(std::move(o)) {
  // The service client, and where the sign-in cache and the shared
  // connections are kept.
  std::string base = opts_.BaseURL.empty() ? CloudBaseURL() : opts_.BaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  client_ = std::make_shared<const Client>(base, opts_.HTTPTimeout);
  cachePath_ = opts_.GlobalDir + "/cloud.json";
  sharedVault_ = std::make_unique<secrets::Vault>(opts_.GlobalDir + "/cloudshared.json", opts_.Keyring);
}

std::shared_ptr<State> State::New(StateOptions o) {
  std::shared_ptr<State> s(new State(std::move(o)));
  // The upload queues exist with the object; the loop that empties them
  // starts now.
  s->uploadThread_ = std::thread([p = s.get()] { p->UploadLoop(); });
  // The team's shared connections and the tombstones of deleted ones.
  s->LoadShared();
  // The sign-in cache; any failure to read it leaves the user signed out.
  if (auto c = LoadCache(s->cachePath_, s->opts_.Keyring)) {
    // The upload thread is already running and reads apiTok_ through Token, so even this first
    // assignment needs the lock.
    std::unique_lock lk(s->mu_);
    s->email_ = c->Email;
    s->apiTok_ = c->APIToken;
  }
  return s;
}

State::~State() { Stop(); }

// The order matters: stopping_ is set first so that no new thread or task can start, then the
// waits and exchanges are broken off, and only then are the threads joined. Joining before Abort
// could wait out a whole HTTP timeout. A second caller blocks in call_once until the first has
// finished.
void State::Stop() {
  std::call_once(stopped_, [this] {
    {
      // Set under the mutex the loops wait with; otherwise a loop could check the flag, miss the
      // notify and sleep on until its next tick.
      std::lock_guard lk(loopMu_);
      stopping_ = true;
    }
    uploadCv_.notify_all();
    connCv_.notify_all();
    client_->Abort();
    auto join = [](std::thread& t) {
      if (!t.joinable()) return;
      // A thread cannot join itself, so a Stop that runs on one of these threads detaches it
      // instead.
      if (t.get_id() == std::this_thread::get_id()) t.detach();
      else t.join();
    };
    join(uploadThread_);
    join(connThread_);
    std::vector<Task> tasks;
    {
      // Moved out so that the joins below run without loopMu_. Logout checks stopping_ under the
      // same mutex, so nothing is added after the swap.
      std::lock_guard lk(loopMu_);
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) join(t.t);
  });
}

std::string State::Token() {
  std::shared_lock lk(mu_);
  return apiTok_;
}

// ---- sign-in state and files ----

void State::Persist(const std::string& token) {
  Cache c;
  c.APIToken = token;
  {
    std::shared_lock lk(mu_);
    c.Email = email_;
  }
  (void)c.Save(cachePath_, opts_.Keyring);
}

void State::PersistShared() {
  json::object doc;
  {
    std::shared_lock lk(mu_);
    doc["team"] = team_;
    doc["connections"] = CloudConnsToJSON(shared_);
    // Left out when empty; LoadShared reads an absent member as no tombstones.
    if (!tombstones_.empty()) {
      json::array t;
      for (const auto& id : tombstones_) t.emplace_back(id);
      doc["tombstones"] = std::move(t);
    }
  }
  (void)sharedVault_->Save(doc);
}

// Everything is parsed into locals and assigned only when the whole document is good, so a bad
// file never leaves half of its contents in memory. A file that cannot be loaded or has the wrong
// shape is deleted, and the state stays empty until the next pull.
void State::LoadShared() {
  json::value doc;
  auto st = sharedVault_->Load(doc);
  if (st && doc.is_null()) return;  // no file yet
  std::string team;
  std::vector<CloudConn> list;
  std::vector<std::string> tombs;
  bool ok = static_cast<bool>(st);
  if (ok) {
    Reader rd(doc, "cloudshared.json");
    ok = rd.Str("team", team) && rd.StrList("tombstones", tombs);
    if (ok) {
      const json::value* c = rd.Object()->if_contains("connections");
      // An absent "connections" member gives a default Result, which holds an empty list and
      // counts as success.
      auto l = c ? CloudConnsFromJSON(*c, "connections") : base::Result<std::vector<CloudConn>>{};
      ok = static_cast<bool>(l);
      if (ok) list = std::move(*l);
    }
  }
  if (!ok) {
    DropSharedCache();
    return;
  }
  std::unique_lock lk(mu_);
  shared_ = std::move(list);
  team_ = std::move(team);
  if (!tombs.empty()) tombstones_ = std::set<std::string>(tombs.begin(), tombs.end());
}

void State::DropSharedCache() { ::unlink(sharedVault_->Path().c_str()); }

json::object State::StatusJSON() {
  std::shared_lock lk(mu_);
  json::object o;
  o["email"] = email_;
  o["signedIn"] = !apiTok_.empty();
  if (!team_.empty()) o["team"] = team_;
  return o;
}

bool State::SignedIn() { return !Token().empty(); }

base::Status State::Login(const std::string& email, const std::string& password) {
  auto tok = client_->Login(email, password, kDevice);
  if (!tok) return std::unexpected(tok.error());
  // A reply without a token signs nobody in; say so rather than answer as
  // if the sign-in had worked.
  if (tok->empty()) return base::Fail("the cloud service returned no token");
  {
    std::unique_lock lk(mu_);
    email_ = email;
    apiTok_ = *tok;
  }
  Persist(*tok);
  // Asks for a sync now instead of at the next tick. If the sync loop has not started yet, the
  // pending kick makes its first pass run immediately.
  Kick();
  return {};
}

// Clears the account in memory first, so the user is signed out here whatever the service answers.
// Returns the IDs of the shared connections that went with the account.
std::vector<std::string> State::Logout() {
  std::string tok;
  std::vector<CloudConn> list;
  {
    std::unique_lock lk(mu_);
    tok = std::move(apiTok_);
    list = std::move(shared_);
    // A moved-from string or vector has an unspecified value, and SignedIn relies on the token
    // being empty, so each is cleared explicitly.
    apiTok_.clear();
    shared_.clear();
    email_.clear();
    team_.clear();
  }
  if (!tok.empty()) {
    // The service is told on a task of its own; the sign-out here does not
    // wait for it and does not depend on it.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::vector<Task> finished;
    std::lock_guard lk(loopMu_);
    // After Stop has begun nobody would join a new task, so none is started and the service is not
    // told.
    if (!stopping_) {
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        if (it->done->load()) {
          finished.push_back(std::move(*it));
          it = tasks_.erase(it);
        } else {
          ++it;
        }
      }
      // The task captures the client, the token and the flag but not this, so it touches no member
      // of State.
      tasks_.push_back(Task{std::thread([c = client_, tok, done] {
                              (void)c->Logout(tok);
                              done->store(true);
                            }),
                            done});
    }
    // Destroying a thread that is still joinable ends the program, so the erased tasks must be
    // joined before the vector goes.
    for (auto& t : finished) t.t.join();  // already past their last step
  }
  (void)Cache{}.Save(cachePath_, opts_.Keyring);
  DropSharedCache();
  std::vector<std::string> ids;
  for (const auto& c : list) ids.push_back(SharedID(c.ID));
  return ids;
}

base::Result<std::vector<std::string>> State::Groups() {
  std::string tok = Token();
  if (tok.empty()) return base::Fail(kErrSignedOut);
  return client_->ConnectionGroups(tok);
}

base::Status State::Share(const config::Connection& c, const std::string& group) {
  std::string tok = Token();
  if (tok.empty()) return base::Fail(kErrSignedOut);
  json::object p = ConnPayload(c);
  p.erase("identity");
  if (!group.empty()) p["group"] = group;
  return client_->AuthedPost(tok, "/api/connections/share", p);
}

base::Status State::Unshare(int64_t id) {
  std::string tok = Token();
  if (tok.empty()) return base::Fail(kErrSignedOut);
  return client_->UnshareConnection(tok, id);
}

std::string State::PageURL(const std::string& path) {
  return (opts_.BaseURL.empty() ? CloudBaseURL() : client_->Base()) + path;
}

// ---- shared connections ----

std::pair<std::vector<CloudConn>, std::string> State::SharedConns() {
  std::shared_lock lk(mu_);
  return {shared_, team_};
}

void State::SetShared(std::vector<CloudConn> list, std::string team) {
  {
    std::unique_lock lk(mu_);
    shared_ = std::move(list);
    team_ = std::move(team);
  }
  PersistShared();
}

void State::SetSharedFor(const std::string& token, std::vector<CloudConn> list, std::string team) {
  {
    std::unique_lock lk(mu_);
    // Compared under the same lock as the assignment, so no sign-out can slip between them. If a
    // pull began with token A and the user has since signed in with token B, A's list is dropped
    // and the file is not rewritten.
    if (apiTok_ != token) return;
    shared_ = std::move(list);
    team_ = std::move(team);
  }
  PersistShared();
}

std::optional<config::Connection> State::SharedConn(const std::string& id) {
  if (id.rfind("shared:", 0) != 0) return std::nullopt;
  auto [list, team] = SharedConns();
  for (const auto& e : list) {
    if (SharedID(e.ID) != id) continue;
    config::Connection c = ConnFromCloud(e);
    c.ID = id;
    return c;
  }
  return std::nullopt;
}

std::vector<CloudState::Shared> State::SharedList() {
  auto [list, team] = SharedConns();
  std::vector<Shared> out;
  for (const auto& e : list) {
    Shared s;
    s.conn = ConnFromCloud(e);
    s.conn.ID = SharedID(e.ID);
    // A connection shared without a group shows the team's name instead.
    s.detail = e.Group.empty() ? team : e.Group;
    out.push_back(std::move(s));
  }
  return out;
}

// ---- deletions and tombstones ----

void State::QueueConnDeletion(const std::string& identity) {
  {
    std::unique_lock lk(mu_);
    // The two records serve different ends: the queue tells the service at the next push, while
    // the tombstone keeps a later pull from saving the connection here again.
    deletedIDs_.push_back(identity);
    tombstones_.insert(identity);
  }
  PersistShared();
  Kick();
}

void State::ClearTombstone(const std::string& identity) {
  bool was = false;
  {
    std::unique_lock lk(mu_);
    was = tombstones_.erase(identity) > 0;
  }
  if (was) PersistShared();
}

bool State::IsTombstoned(const std::string& identity) {
  std::shared_lock lk(mu_);
  return tombstones_.contains(identity);
}

std::vector<std::string> State::TakeDeletions() {
  std::unique_lock lk(mu_);
  return std::exchange(deletedIDs_, {});
}

void State::RequeueDeletions(std::vector<std::string> ids) {
  if (ids.empty()) return;
  std::unique_lock lk(mu_);
  // With a and b taken for a failed push and c queued meanwhile, the queue becomes a, b, c.
  ids.insert(ids.end(), deletedIDs_.begin(), deletedIDs_.end());
  deletedIDs_ = std::move(ids);
}

// ---- the connection sync ----

void State::Kick() {
  {
    std::lock_guard lk(loopMu_);
    // A flag rather than a bare notify, so a kick during a run is kept for the next pass. Several
    // kicks before that pass merge into one run.
    kickPending_ = true;
  }
  connCv_.notify_all();
}

void State::StartConnSync() {
  std::call_once(connStarted_, [this] {
    std::lock_guard lk(loopMu_);
    // Checked under loopMu_, so once Stop has set the flag connThread_ no longer changes and can
    // be joined without the lock.
    if (stopping_) return;
    connThread_ = std::thread([this] { ConnLoop(); });
  });
}

void State::ConnLoop() {
  const auto start = Clock::now();
  auto timerAt = start + opts_.FirstSyncAfter;
  bool timerPending = true;
  auto nextTick = start + opts_.SyncEvery;
  std::unique_lock lk(loopMu_);
  for (;;) {
    // One wake-up: the kick, the ticker or the one-shot timer. A tick that
    // fell due during a run is delivered after it; those missed beyond it
    // are skipped.
    for (;;) {
      if (stopping_) return;
      auto now = Clock::now();
      if (kickPending_) {
        kickPending_ = false;
        break;
      }
      if (now >= nextTick) {
        // With a 15-minute interval, a tick due at minute 30 and a run that lasts until minute 47,
        // nextTick moves to 45 and then 60: one late run now, the next at minute 60.
        do nextTick += opts_.SyncEvery;
        while (nextTick <= now);
        break;
      }
      if (timerPending && now >= timerAt) {
        timerPending = false;
        break;
      }
      connCv_.wait_until(lk, timerPending ? std::min(timerAt, nextTick) : nextTick);
    }
    // Kick and Stop need loopMu_, so it is not held during the network calls of a run.
    lk.unlock();
    SyncConnectionsOnce();
    lk.lock();
  }
}

void State::SyncConnectionsOnce() {
  // Signed out: nothing is taken from the deletion queue.
  std::string tok = Token();
  if (tok.empty() || !opts_.Store) return;
  // Every saved connection, with its secrets.
  auto conns = opts_.Store->Connections();
  // Leaving here is harmless to the deletions, which are taken from the queue only after the store
  // has been read.
  if (!conns) return;
  std::set<std::string> local;
  json::array payloads;
  for (const auto& c : *conns) {
    local.insert(config::Identity(c));
    payloads.push_back(ConnPayload(c));
  }
  // Push them with the deletions; a failure puts the deletions back in front
  // of the queue.
  std::vector<std::string> deleted = TakeDeletions();
  json::object body;
  body["connections"] = std::move(payloads);
  if (deleted.empty()) {
    body["deleted"] = nullptr;
  } else {
    json::array d;
    for (const auto& id : deleted) d.emplace_back(id);
    body["deleted"] = std::move(d);
  }
  if (!client_->AuthedPost(tok, "/api/connections/push", body)) {
    RequeueDeletions(std::move(deleted));
    return;
  }
  // Pull; the shared list and the team are replaced whole.
  auto pulled = client_->PullConnections(tok);
  if (!pulled) return;
  SetSharedFor(tok, std::move(pulled->Shared), std::move(pulled->Team));
  // Save the personal connections this machine lacks and did not delete. A
  // local connection is never changed or removed here.
  for (const auto& p : pulled->Personal) {
    // The tombstone is looked up for each item, after the pull, so a connection deleted while the
    // exchange was under way is not brought back.
    if (p.Identity.empty() || local.contains(p.Identity) || IsTombstoned(p.Identity)) continue;
    (void)opts_.Store->Save(ConnFromCloud(p));
  }
}

// ---- the upload of history and usage records ----

void State::EnqueueQuery(const std::string& sql, const std::string& label, const std::string& identity,
                         int64_t durationMs, int64_t rows, const std::string& errorText,
                         const std::string& source) {
  // Every run comes here, and the queues stay full while runs come faster
  // than uploads drain them (or while signed out): a record that would be
  // dropped is not built.
  bool hist = !histQ_.Full(), usage = !usageQ_.Full();
  if (!hist && !usage) return;
  // One time text for both records, so the history entry and usage event of a run carry the same
  // second.
  std::string at = base::NowUTCSeconds();
  if (hist)
    (void)histQ_.TryPush(HistoryRecord(sql, label, identity, durationMs, rows, errorText, source, at));
  if (usage) (void)usageQ_.TryPush(UsageEvent(at));
}

void State::UploadOnce() {
  std::string tok = Token();
  // Both queues are drained before the token is checked, so records met while signed out are
  // discarded, not kept for a later account. With 450 waiting and a batch of 200, three ticks take
  // 200, 200 and 50.
  auto hist = histQ_.TakeUpTo(kBatchSize);
  auto usage = usageQ_.TakeUpTo(kBatchSize);
  if (tok.empty()) return;
  if (!hist.empty()) {
    json::array a;
    for (auto& h : hist) a.emplace_back(std::move(h));
    (void)client_->AuthedPost(tok, "/api/sync/history", json::object{{"entries", std::move(a)}});
  }
  if (!usage.empty()) {
    json::array a;
    for (auto& u : usage) a.emplace_back(std::move(u));
    (void)client_->AuthedPost(tok, "/api/usage", json::object{{"events", std::move(a)}});
  }
}

// The first upload comes one full interval after the start. The wait sits in a loop because a
// condition variable may wake early, and ticks missed during a slow upload are skipped, not made
// up.
void State::UploadLoop() {
  auto nextTick = Clock::now() + opts_.UploadEvery;
  std::unique_lock lk(loopMu_);
  for (;;) {
    while (!stopping_ && Clock::now() < nextTick) uploadCv_.wait_until(lk, nextTick);
    if (stopping_) return;
    auto now = Clock::now();
    do nextTick += opts_.UploadEvery;
    while (nextTick <= now);
    lk.unlock();
    UploadOnce();
    lk.lock();
  }
}

}  // namespace quelt::cloud
