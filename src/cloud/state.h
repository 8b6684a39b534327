// The cloud-sync state of a running server: whether and as whom the user is
// signed in (kept in cloud.json), the connections shared within the
// account's team and the tombstones of deleted saved connections (kept in
// cloudshared.json), the deletion queue, the two upload queues, and the two
// background loops: the upload of history and usage records every 5 s and
// the connection sync (3 s after start, then every 15 minutes or when
// kicked).
//
// Locks: mu_ guards the account, the shared list, the deletion queue and
// the tombstones; it is never held across a network call, a store call or a
// vault file operation (values are copied out first). loopMu_ guards the
// wake-ups of the two loops. The queues guard themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cloud/client.h"
#include "cloud/cloudstate.h"
#include "cloud/queue.h"
#include "config/store.h"
#include "secrets/keyring.h"
#include "secrets/vault.h"

namespace quelt::cloud {

inline constexpr size_t kQueueCapacity = 512;
inline constexpr size_t kBatchSize = 200;
inline constexpr const char* kDevice = "quelt-desktop";

struct StateOptions {
  std::string GlobalDir;                      // cloud.json and cloudshared.json live here
  std::shared_ptr<secrets::Keyring> Keyring;  // the store's keyring
  std::shared_ptr<config::Store> Store;       // the saved connections the sync pushes and fills
  // The service; empty takes CloudBaseURL().
  std::string BaseURL;
  std::chrono::milliseconds HTTPTimeout = kDefaultTimeout;
  std::chrono::milliseconds UploadEvery{5000};
  std::chrono::milliseconds FirstSyncAfter{3000};
  std::chrono::milliseconds SyncEvery{15 * 60 * 1000};
};

// A history record and its usage event as EnqueueQuery builds them (the
// time text is RFC 3339 in UTC with whole seconds).
boost::json::object HistoryRecord(const std::string& sql, const std::string& label,
                                  const std::string& identity, int64_t durationMs, int64_t rows,
                                  const std::string& errorText, const std::string& source,
                                  const std::string& at);
boost::json::object UsageEvent(const std::string& at);
// 24 lower-case hex characters from 12 random bytes.
std::string ClientUID();

class State final : public CloudState {
 public:
  // Reads cloudshared.json and cloud.json and starts the upload loop; never
  // fails (unreadable files leave the state empty and signed out).
  static std::shared_ptr<State> New(StateOptions o);
  ~State() override;
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Ends both loops and aborts exchanges in flight; safe to call more than
  // once and from any thread.
  void Stop();

  std::optional<config::Connection> SharedConn(const std::string& id) override;
  std::vector<Shared> SharedList() override;
  void ClearTombstone(const std::string& identity) override;
  void QueueConnDeletion(const std::string& identity) override;
  void Kick() override;
  void EnqueueQuery(const std::string& sql, const std::string& label, const std::string& identity,
                    int64_t durationMs, int64_t rows, const std::string& errorText,
                    const std::string& source) override;
  void StartConnSync() override;
  boost::json::object StatusJSON() override;
  bool SignedIn() override;
  base::Status Login(const std::string& email, const std::string& password) override;
  std::vector<std::string> Logout() override;
  base::Result<std::vector<std::string>> Groups() override;
  base::Status Share(const config::Connection& c, const std::string& group) override;
  base::Status Unshare(int64_t id) override;
  void SyncConnectionsOnce() override;
  std::string PageURL(const std::string& path) override;


 private:
  friend struct StateTesting;  // state_testing.h

  // The pieces the loops are made of.
  bool IsTombstoned(const std::string& identity);
  std::vector<std::string> TakeDeletions();
  // Puts identities back at the front of the queue, ahead of newer ones.
  void RequeueDeletions(std::vector<std::string> ids);
  std::pair<std::vector<CloudConn>, std::string> SharedConns();
  void SetShared(std::vector<CloudConn> list, std::string team);
  // One tick of the upload loop: take up to 200 of each queue and post them
  // when signed in (dropped otherwise, and when a post fails).
  void UploadOnce();

  explicit State(StateOptions o);
  std::string Token();
  void Persist(const std::string& token);
  void PersistShared();
  void LoadShared();
  void DropSharedCache();
  // SetShared for the pull of a run made with token: a sign-out or another
  // sign-in since then wins, and the pull is dropped.
  void SetSharedFor(const std::string& token, std::vector<CloudConn> list, std::string team);
  void UploadLoop();
  void ConnLoop();

  StateOptions opts_;
  std::shared_ptr<const Client> client_;
  std::string cachePath_;
  std::unique_ptr<secrets::Vault> sharedVault_;

  std::shared_mutex mu_;
  std::string email_;
  std::string apiTok_;
  std::vector<CloudConn> shared_;
  std::string team_;
  std::vector<std::string> deletedIDs_;
  std::set<std::string> tombstones_;

  BoundedQueue<boost::json::object> histQ_{kQueueCapacity};
  BoundedQueue<boost::json::object> usageQ_{kQueueCapacity};

  std::mutex loopMu_;
  std::condition_variable uploadCv_, connCv_;
  bool kickPending_ = false;
  bool stopping_ = false;
  std::thread uploadThread_, connThread_;
  // Short tasks (the service's sign-out call): joined by Stop, which first
  // aborts their exchange; finished ones are joined as new ones start.
  struct Task {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Task> tasks_;
  std::once_flag connStarted_, stopped_;
};

}  // namespace quelt::cloud
