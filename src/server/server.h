// The workbench HTTP server: one Server serves the embedded browser
// application and the JSON API behind the Host/Origin guard.
//
// It borrows the configuration store, the query engine, the application
// settings and the terminal manager from the entry point (which closes
// them after the server has stopped) and owns the ephemeral connections, the
// cloud-sync state and the schema snapshot manager.
//
// Locks: wsMu_ guards the workspace, the local directory and the three
// per-workspace paths (taken before the settings' own mutex); the
// MCP-over-HTTP flag is atomic; the ephemeral set, the store, the engine,
// the snapshot manager and the cloud state guard themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "ai/client.h"
#include "base/error.h"
#include "config/appsettings.h"
#include "config/connection.h"
#include "config/store.h"
#include "db/session/engine.h"
#include "schemasnap/manager.h"
#include "secrets/keyring.h"
#include "server/cloudslot.h"
#include "server/embedded.h"
#include "server/ephemeral.h"
#include "server/guard.h"
#include "server/http.h"
#include "server/http_server.h"
#include "server/peer.h"
#include "server/router.h"

namespace quelt::term {
class Manager;  // the terminal manager (package term)
}

namespace quelt::server {

struct ConfinedPath;

struct Options {
  std::string Host = "127.0.0.1";
  int Port = 7433;
  bool PortFallback = false;
  std::shared_ptr<config::Store> Store;    // borrowed
  std::shared_ptr<db::Engine> Engine;      // borrowed
  std::string Version;
  std::string Workspace;                   // absolute; empty when none
  std::string LocalDir;                    // Workspace/.quelt; empty when none
  std::shared_ptr<config::AppSettings> AppSettings;  // borrowed; may be absent
  std::string GlobalDir;
  std::string ExeDir;
  std::optional<config::Connection> EnvConnection;  // id "env"
  bool EnvFromCLI = false;
  std::shared_ptr<term::Manager> Term;     // borrowed; absent: no terminals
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
  // kernel's socket tables (base::TcpSocketOwner). Tests put in one that
  // fails, to see the fallback to the token.
  PeerOwnerFn PeerOwner;
};

class Server;

// Builds the server (never fails): ephemeral connections, per-workspace
// paths, the snapshot manager, cloud state, the MCP-over-HTTP flag from the
// settings record, the start-up sweeps, the route table behind the guard,
// and the workspace recorded among the recent directories.
std::shared_ptr<Server> New(Options opts);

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
  std::string workspace() const;
  std::string localDir() const;
  std::string sessionPath() const;
  std::string scriptsPath() const;
  std::string eventLogPath() const;
  base::Status SwitchWorkspace(const std::string& dir);

  // The lookup of every route that takes a connection id: ephemeral, then
  // shared, then saved (the store's errors unchanged).
  base::Result<config::Connection> getConnection(const std::string& id);

  bool mcpHTTPEnabled() const { return mcpHTTP_.load(); }
  const Options& options() const { return opts_; }
  ephemerals& eph() { return eph_; }
  // The schema snapshot manager (disabled without a global directory); the
  // file routes read snapshot trees through it.
  schemasnap::Manager& snapshots() { return *snap_; }

 private:
  friend std::shared_ptr<Server> New(Options opts);
  explicit Server(Options opts);
  void registerRoutes();

  // Routes, grouped by area (one file each).
  void registerWorkspaceRoutes();
  void registerStateRoutes();
  void registerSettingsRoutes();
  void registerConnectionRoutes();
  void registerSessionRoutes();
  void registerMonitorRoutes();
  void registerHistoryRoutes();
  void registerFileRoutes();
  void registerDesktopRoutes();
  void registerSchemaRoutes();
  void registerExportRoutes();
  void registerAIRoutes();
  void registerCloudRoutes();

  // Workspace (workspace.cpp).
  void handleMeta(ResponseWriter& w, Request& r);
  void handleRecentDirs(ResponseWriter& w, Request& r);
  void handleSwitchWorkspace(ResponseWriter& w, Request& r);

  // Per-workspace state (wsstate_routes.cpp).
  void migrateLocalSession();
  void migrateLegacyEventLog();
  void handleGetSession(ResponseWriter& w, Request& r);
  void handlePutSession(ResponseWriter& w, Request& r);
  void handleEventLogGet(ResponseWriter& w, Request& r);
  void handleEventLogAppend(ResponseWriter& w, Request& r);
  void handleEventLogClear(ResponseWriter& w, Request& r);

  // Workspace files (files_routes.cpp; path rules in fileroots.h).
  base::Result<std::string> rootDir(const std::string& root, const std::string& connID);
  base::Result<ConfinedPath> filePath(const std::string& root, const std::string& connID, const std::string& path);
  void handleFilesList(ResponseWriter& w, Request& r);
  void handleFilesRead(ResponseWriter& w, Request& r);
  void handleFilesWrite(ResponseWriter& w, Request& r);
  void handleFilesMkdir(ResponseWriter& w, Request& r);
  void handleFilesRename(ResponseWriter& w, Request& r);
  void handleFilesCopy(ResponseWriter& w, Request& r);
  void handleFilesDelete(ResponseWriter& w, Request& r);

  // Desktop integration (desktop_routes.cpp, desktop.h).
  std::vector<std::string> revealRoots() const;
  // The request's {"path"}, absolute and inside revealRoots; answers
  // 400/403 itself and gives nullopt.
  std::optional<std::string> confinedPath(ResponseWriter& w, Request& r);
  void handleDownload(ResponseWriter& w, Request& r);
  void handleReveal(ResponseWriter& w, Request& r);
  void handleOpenTerminal(ResponseWriter& w, Request& r);
  void handleClipboardFile(ResponseWriter& w, Request& r);

  // Settings, history, MCP (settings_routes.cpp).
  void handleGetSettings(ResponseWriter& w, Request& r);
  void handleSetSetting(ResponseWriter& w, Request& r);
  void handleHistory(ResponseWriter& w, Request& r);
  void handleClearHistory(ResponseWriter& w, Request& r);
  void handleMCPStatus(ResponseWriter& w, Request& r);
  void handleMCPHTTPToggle(ResponseWriter& w, Request& r);
  void handleMCP(ResponseWriter& w, Request& r);

  // Connections (connections.cpp, ephemeral_scan.cpp).
  void handleListConnections(ResponseWriter& w, Request& r);
  void handleSaveConnection(ResponseWriter& w, Request& r);
  void handleTestConnection(ResponseWriter& w, Request& r);
  void handleDeleteConnection(ResponseWriter& w, Request& r);
  void handleSetConnMeta(ResponseWriter& w, Request& r);
  void handlePromoteConnection(ResponseWriter& w, Request& r);
  void handleDisconnect(ResponseWriter& w, Request& r);
  void handleRememberDirConnection(ResponseWriter& w, Request& r);
  std::vector<std::string> scanDirs();
  void rescanWorkspace();

  // Database sessions (sessions.cpp).
  void handleCreateSession(ResponseWriter& w, Request& r);
  void handleDeleteSession(ResponseWriter& w, Request& r);
  void handleKeepalive(ResponseWriter& w, Request& r);
  void handleGoodbye(ResponseWriter& w, Request& r);
  void handleSessionQuery(ResponseWriter& w, Request& r);
  void handleResultRows(ResponseWriter& w, Request& r);
  void handleCancel(ResponseWriter& w, Request& r);
  void handleMutate(ResponseWriter& w, Request& r);
  void handleSessionSchema(ResponseWriter& w, Request& r);
  std::string sessionAppName(const std::string& owner, const std::string& label);
  std::string spoolDir();

  // Cloud sync: sign-in, groups, share and unshare, service pages
  // (cloud_routes.cpp).
  void handleCloudStatus(ResponseWriter& w, Request& r);
  void handleCloudLogin(ResponseWriter& w, Request& r);
  void handleCloudLogout(ResponseWriter& w, Request& r);
  void handleCloudGroups(ResponseWriter& w, Request& r);
  void handleCloudShare(ResponseWriter& w, Request& r);
  void handleCloudUnshare(ResponseWriter& w, Request& r);
  void handleCloudOpen(ResponseWriter& w, Request& r);
  void closeSharedSessions(const std::vector<std::string>& ids);

  // Monitoring (monitor.cpp).
  void handleStatements(ResponseWriter& w, Request& r);
  void handleStatementsReset(ResponseWriter& w, Request& r);
  void handleActivity(ResponseWriter& w, Request& r);
  void handleKillBackend(ResponseWriter& w, Request& r);

  // Schema snapshots (snapshot_routes.cpp).
  void handleSchemaRefresh(ResponseWriter& w, Request& r);
  void handleSchemaStatus(ResponseWriter& w, Request& r);
  void handleSchemaDeps(ResponseWriter& w, Request& r);
  void handleSchemaRefreshObject(ResponseWriter& w, Request& r);

  // Client tools, export and import (export_routes.cpp).
  void handleTools(ResponseWriter& w, Request& r);
  void handleExport(ResponseWriter& w, Request& r);
  void handleImport(ResponseWriter& w, Request& r);

  // The SQL assistant (ai_routes.cpp).
  void handleAIStatus(ResponseWriter& w, Request& r);
  void handleAISettings(ResponseWriter& w, Request& r);
  void handleAIGenerate(ResponseWriter& w, Request& r);
  void handleAIFix(ResponseWriter& w, Request& r);
  void handleAIExplain(ResponseWriter& w, Request& r);
  // A client from the stored key and model, reaching the API at the global
  // setting ai.baseUrl (default the public endpoint).
  base::Result<ai::Client> aiClient();
  // The prompt's schema text for a saved connection; failures become text.
  std::string schemaContext(const base::Context& ctx, const config::Connection& c);

  // Terminals: the manager's workspace follows the server's (term_glue.cpp).
  void termSetWorkspace(const std::string& dir);

  // The lookup of a route's {id}; answers 404/500 itself and gives nullopt.
  std::optional<config::Connection> connectionOr404(ResponseWriter& w, const std::string& id);
  // The connection the request's `conn` query value names: 400 when it is
  // missing, else as connectionOr404.
  std::optional<config::Connection> queryConnectionOr4xx(ResponseWriter& w, Request& r);

  Options opts_;  // Workspace and LocalDir change under wsMu_
  Router router_;
  Guard guard_;
  std::unique_ptr<HttpServer> http_;
  std::atomic<bool> mcpHTTP_{false};
  // Held across each read-modify-write of the store's settings record by a
  // route (the AI settings, the MCP switch), so that one route's save cannot
  // bring back what another just changed (a cleared API key, the switch).
  std::mutex settingsRecordMu_;
  ephemerals eph_;
  std::shared_ptr<CloudState> cloud_;
  std::shared_ptr<schemasnap::Manager> snap_;
  std::once_flag migrateOnce_;
  std::string sessionFile_, scriptsDir_, eventLogFile_;
  std::once_flag logMigrateOnce_;
  mutable std::shared_mutex wsMu_;
  Handler ui_;
  Handler mcpHandler_;  // the MCP server's HTTP handler; empty until it is built
};

}  // namespace quelt::server
