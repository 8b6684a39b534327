// The SQL assistant's routes ("/api/ai/..."): its state and settings (API
// key and model), and its three tasks (generate, fix, explain). The key and
// the model are read from the store on every request and a fresh client is
// built each time; the key itself never leaves the server (the answers
// carry only `configured`).
//
// Locks: a change of the settings holds the settings-record mutex (shared
// with the MCP switch) across its read-modify-write of the store's settings
// record; it is taken before the store's own.
#pragma once

#include <mutex>
#include <string>

#include "ai/client.h"
#include "base/error.h"
#include "config/appsettings.h"
#include "config/connection.h"
#include "config/store.h"
#include "db/session/engine.h"
#include "server/api/connection_lookup.h"
#include "server/http/http.h"
#include "server/http/router.h"

namespace quelt::server {

class AIRoutes {
 public:
  struct Deps {
    config::Store* store;           // borrowed
    config::AppSettings* settings;  // borrowed; may be null
    db::Engine* engine;             // borrowed
    std::mutex& settingsRecordMu;
    const ConnectionLookup& conns;
  };
  explicit AIRoutes(Deps d) : d_(d) {}

  void Register(Router& router);

 private:
  void HandleAIStatus(ResponseWriter& w, Request& r);
  void HandleAISettings(ResponseWriter& w, Request& r);
  void HandleAIGenerate(ResponseWriter& w, Request& r);
  void HandleAIFix(ResponseWriter& w, Request& r);
  void HandleAIExplain(ResponseWriter& w, Request& r);
  // A client from the stored key and model, reaching the API at the global
  // setting ai.baseUrl (default the public endpoint).
  base::Result<ai::Client> Client();
  // The prompt's schema text for a saved connection; failures become text.
  std::string SchemaContext(const base::Context& ctx, const config::Connection& c);

  Deps d_;
};

}  // namespace quelt::server
