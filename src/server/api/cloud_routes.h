// The cloud routes ("/api/cloud/..."): sign-in status, sign-in and
// sign-out, the team's groups, sharing and unsharing connections, and pages
// of the cloud service opened in the desktop's browser. The account, the
// token and the sync live in the cloud state; these handlers decode, ask
// it, and close the database sessions of shared connections that go away.
// The token never leaves the state: no answer carries it.
//
// Locks: none of its own; the cloud state and the engine guard themselves.
#pragma once

#include <string>
#include <vector>

#include "db/session/engine.h"
#include "server/api/connection_lookup.h"
#include "server/state/cloud_state.h"
#include "server/http/http.h"
#include "server/http/router.h"

namespace quelt::server {

class CloudRoutes {
 public:
  // The engine is borrowed.
  CloudRoutes(CloudState& cloud, db::Engine* engine, const ConnectionLookup& conns)
      : cloud_(cloud), engine_(engine), conns_(conns) {}

  void Register(Router& router);

 private:
  void HandleCloudStatus(ResponseWriter& w, Request& r);
  void HandleCloudLogin(ResponseWriter& w, Request& r);
  void HandleCloudLogout(ResponseWriter& w, Request& r);
  void HandleCloudGroups(ResponseWriter& w, Request& r);
  void HandleCloudShare(ResponseWriter& w, Request& r);
  void HandleCloudUnshare(ResponseWriter& w, Request& r);
  void HandleCloudOpen(ResponseWriter& w, Request& r);
  void CloseSharedSessions(const std::vector<std::string>& ids);

  CloudState& cloud_;
  db::Engine* engine_;
  const ConnectionLookup& conns_;
};

}  // namespace quelt::server
