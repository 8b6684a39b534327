// The workbench HTTP server: one Server serves the embedded browser
// application and the JSON API behind the Host/Origin guard.
//
// It borrows the configuration store, the query engine, the application
// settings and the terminal manager from the entry point (which closes
// them after the server has stopped), owns the ephemeral connections, the
// cloud-sync state, the schema snapshot manager and the workspace state,
// and wires them into the route areas (api/), each of which registers its
// own routes. Server itself keeps only the HTTP layer: guard, router and
// HTTP server.
//
// Locks: the workspace state's lock guards the workspace and its paths
// (taken before the settings' own mutex and the ephemeral set's); the
// settings-record mutex is held across each read-modify-write of the
// store's settings record by a route (the AI settings, the MCP switch) and
// taken before the store's own; the MCP-over-HTTP switch is atomic; the
// ephemeral set, the store, the engine, the snapshot manager and the cloud
// state guard themselves.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "config/appsettings.h"
#include "config/connection.h"
#include "config/store.h"
#include "db/session/engine.h"
#include "schemasnap/manager.h"
#include "secrets/keyring.h"
#include "server/state/cloud_state.h"
#include "server/http/embedded.h"
#include "server/state/ephemerals.h"
#include "server/http/guard.h"
#include "server/http/http.h"
#include "server/http/http_server.h"
#include "server/http/peer.h"
#include "server/http/router.h"

namespace quelt::term {
class Manager;  // the terminal manager (package term)
}

namespace quelt::server {

struct Options {
  std::string Host = "127.0.0.1";
  int Port = 7433;
  bool PortFallback = false;
  std::shared_ptr<config::Store> Store;    // shared with the caller
  std::shared_ptr<db::Engine> Engine;      // shared with the caller
  std::string Version;
  std::string Workspace;                   // absolute; empty when none
  std::string LocalDir;                    // Workspace/.quelt; empty when none
  std::shared_ptr<config::AppSettings> AppSettings;  // shared; may be absent
  std::string GlobalDir;
  std::string ExeDir;
  std::optional<config::Connection> EnvConnection;  // id "env"
  bool EnvFromCLI = false;
  std::shared_ptr<term::Manager> Term;     // shared; absent: no terminals
  // The store's keyring, which also seals the cloud files cloud.json and
  // cloudshared.json; with it (and a store and global directory) the
  // server syncs with the cloud service.
  std::shared_ptr<secrets::Keyring> Keyring;

  // Not part of the command line: what tests and embedders tune.
  std::chrono::milliseconds ReadHeaderTimeout{10000};
  // The embedded application's files; empty means the ones built in.
  std::span<const EmbeddedFile> UIFiles;
  // Replaces the cloud state the server would build (tests).
  std::shared_ptr<CloudState> Cloud;
  // Finds the account at the other end of a connection; empty uses the
  // kernel's socket tables (base::TCPSocketOwner). Tests put in one that
  // fails, to see the fallback to the token.
  PeerOwnerFn PeerOwner;
};

class Server;

// Builds the server (never fails): ephemeral connections, per-workspace
// paths, the snapshot manager, cloud state, the MCP-over-HTTP flag from the
// settings record, the start-up sweeps, the route table behind the guard,
// and the workspace recorded among the recent directories.
std::shared_ptr<Server> New(Options opts);

class WorkspaceState;
class WorkspaceScan;
class ConnectionLookup;
class WorkspaceRoutes;
class StateRoutes;
class SettingsRoutes;
class HistoryRoutes;
class MCPRoutes;
class ConnectionRoutes;
class SessionRoutes;
class MonitorRoutes;
class FileRoutes;
class DesktopRoutes;
class SnapshotRoutes;
class ExportRoutes;
class AIRoutes;
class CloudRoutes;
class TermRoutes;

class Server : public std::enable_shared_from_this<Server> {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  struct Started {
    std::string url;                      // "http://" + the bound address
    std::shared_ptr<ServeChannel> errors; // at most one serving error, then closed
  };
  // Listens on Host:Port (or, with PortFallback and a port other than 0, on
  // a free port when that fails) and serves on a thread of its own. On a
  // network-reachable address the URL carries the access token.
  base::Result<Started> Start();
  // Stops serving: running requests get 3 s, then are cut.
  void Shutdown(std::chrono::milliseconds grace = std::chrono::seconds(3));
  // Waits for the request threads left after Shutdown.
  bool WaitRequests(std::chrono::milliseconds timeout);

  // The whole handler: guard, then routes (for tests that skip the socket).
  void ServeHTTP(ResponseWriter& w, Request& r);

  // Workspace state, read under the workspace lock.
  std::string Workspace() const;
  std::string LocalDir() const;
  std::string UIStatePath() const;
  std::string ScriptsPath() const;
  std::string EventLogPath() const;
  base::Status SwitchWorkspace(const std::string& dir);

  bool MCPHTTPEnabled() const;
  Ephemerals& Eph() { return eph_; }
  // The schema snapshot manager (disabled without a global directory); the
  // file routes read snapshot trees through it.
  schemasnap::Manager& Snapshots() { return *snap_; }

 private:
  friend std::shared_ptr<Server> New(Options opts);
  explicit Server(Options opts);
  // Builds the route areas over the owners and registers their routes.
  void BuildRoutes();

  Options opts_;
  Router router_;
  Guard guard_;
  std::unique_ptr<HTTPServer> http_;
  std::mutex settingsRecordMu_;
  Ephemerals eph_;
  std::shared_ptr<CloudState> cloud_;
  std::shared_ptr<schemasnap::Manager> snap_;
  std::unique_ptr<WorkspaceState> ws_;
  std::unique_ptr<WorkspaceScan> scan_;
  std::unique_ptr<ConnectionLookup> conns_;

  // The route areas, each over the owners it calls.
  std::unique_ptr<MCPRoutes> mcp_;
  std::unique_ptr<WorkspaceRoutes> workspaceRoutes_;
  std::unique_ptr<DesktopRoutes> desktopRoutes_;
  std::unique_ptr<SettingsRoutes> settingsRoutes_;
  std::unique_ptr<FileRoutes> fileRoutes_;
  std::unique_ptr<SnapshotRoutes> snapshotRoutes_;
  std::unique_ptr<StateRoutes> stateRoutes_;
  std::unique_ptr<ConnectionRoutes> connectionRoutes_;
  std::unique_ptr<SessionRoutes> sessionRoutes_;
  std::unique_ptr<MonitorRoutes> monitorRoutes_;
  std::unique_ptr<ExportRoutes> exportRoutes_;
  std::unique_ptr<AIRoutes> aiRoutes_;
  std::unique_ptr<HistoryRoutes> historyRoutes_;
  std::unique_ptr<CloudRoutes> cloudRoutes_;
  std::unique_ptr<TermRoutes> termRoutes_;
  Handler ui_;
};

}  // namespace quelt::server
