// What the workbench server asks of the cloud-sync state: sign-in and its
// status, shared connections, the tombstones and deletions of saved ones,
// the sync wake-up, share and unshare, and the query records. State
// (state.h) is the real one; this base, with its defaults, is the state of
// a server built without cloud sync: it is signed out, knows no shared
// connections and drops every record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "base/error.h"
#include "config/connection.h"

namespace quelt::cloud {

// The failure of every operation that needs an account while none is
// signed in; routes answer it with 401.
inline const base::Sentinel kErrSignedOut{"sign in to your Quelt account first"};

// What a process without cloud sync answers a sign-in.
inline constexpr const char* kNoCloud = "cloud sync is not available in this process";

class CloudState {
 public:
  virtual ~CloudState() = default;

  struct Shared {
    config::Connection conn;  // id "shared:<n>", port 0 read as 5432
    std::string detail;       // the group, else the team's name
  };

  // The shared connection with exactly that id ("shared:" and its number).
  virtual std::optional<config::Connection> SharedConn(const std::string& id) {
    (void)id;
    return std::nullopt;
  }
  // Every shared connection, in the order of the last pull.
  virtual std::vector<Shared> SharedList() { return {}; }
  // A saved connection of that identity exists (again): it is no tombstone.
  virtual void ClearTombstone(const std::string& identity) { (void)identity; }
  // A saved connection was deleted: queue its identity for the next push and
  // keep it from coming back with a pull.
  virtual void QueueConnDeletion(const std::string& identity) { (void)identity; }
  // Wakes the connection sync without waiting.
  virtual void Kick() {}
  // Never blocks; a full queue drops the record.
  virtual void EnqueueQuery(const std::string& sql, const std::string& label,
                            const std::string& identity, int64_t durationMs, int64_t rows,
                            const std::string& errorText, const std::string& source) {
    (void)sql, (void)label, (void)identity, (void)durationMs, (void)rows, (void)errorText,
        (void)source;
  }
  // Starts the connection-sync loop on a thread of its own.
  virtual void StartConnSync() {}

  // {"email", "signedIn", "team" (only when known)}.
  virtual boost::json::object StatusJSON() {
    return boost::json::object{{"email", ""}, {"signedIn", false}};
  }
  virtual bool SignedIn() { return false; }
  // Signs in at the service; on failure nothing changes.
  virtual base::Status Login(const std::string& email, const std::string& password) {
    (void)email, (void)password;
    return base::Fail(kNoCloud);
  }
  // Signs out locally (the service is told in the background) and gives the
  // ids of the shared connections that were listed, whose database
  // sessions the caller closes.
  virtual std::vector<std::string> Logout() { return {}; }
  virtual base::Result<std::vector<std::string>> Groups() { return base::Fail(kErrSignedOut); }
  // Shares a connection with the account's team under the group ("" none).
  virtual base::Status Share(const config::Connection& c, const std::string& group) {
    (void)c, (void)group;
    return base::Fail(kErrSignedOut);
  }
  virtual base::Status Unshare(int64_t id) {
    (void)id;
    return base::Fail(kErrSignedOut);
  }
  // One push and pull now, on the caller's thread; failures stay silent.
  virtual void SyncConnectionsOnce() {}
  // The service's page at path ("/" first), for the desktop's browser.
  virtual std::string PageURL(const std::string& path);
};

}  // namespace quelt::cloud
