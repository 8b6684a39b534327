#include "server/server.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/files.h"
#include "base/sockowner.h"
#include "cloud/state.h"
#include "db/spool/spool.h"
#include "server/api/ai_routes.h"
#include "server/api/cloud_routes.h"
#include "server/api/connection_lookup.h"
#include "server/api/connection_routes.h"
#include "server/api/desktop_routes.h"
#include "server/api/export_routes.h"
#include "server/api/file_routes.h"
#include "server/api/history_routes.h"
#include "server/api/mcp_routes.h"
#include "server/api/monitor_routes.h"
#include "server/api/session_routes.h"
#include "server/api/settings_routes.h"
#include "server/api/snapshot_routes.h"
#include "server/api/state_routes.h"
#include "server/api/workspace_routes.h"
#include "server/http/respond.h"
#include "server/state/run_log.h"
#include "server/state/workspace_scan.h"
#include "server/state/workspace_state.h"
#include "server/api/term_routes.h"
#include "server/http/ui.h"

namespace quelt::server {

Server::Server(Options opts) : opts_(std::move(opts)), guard_([this](ResponseWriter& w, Request& r) {
                                 router_.Serve(w, r);
                               }) {}

Server::~Server() = default;

namespace {

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

}  // namespace

std::shared_ptr<Server> New(Options opts) {
  // The ephemeral connections, starting with the one from the command line
  // or the PG* variables.
  std::optional<EphemeralConn> env;
  if (opts.EnvConnection) {
    EphemeralConn e;
    e.conn = *opts.EnvConnection;
    e.origin = "env";
    e.detail = opts.EnvFromCLI ? "command line flags" : "PG* environment variables";
    env = std::move(e);
  }
  std::shared_ptr<Server> s(new Server(std::move(opts)));
  if (env) s->eph_.AddEnv(std::move(*env));

  // The workspace state with its per-workspace paths.
  WorkspaceState::Deps wd;
  wd.settings = s->opts_.AppSettings;
  wd.eph = &s->eph_;
  wd.engine = s->opts_.Engine;
  wd.store = s->opts_.Store;
  wd.term = s->opts_.Term;
  s->ws_ = std::make_unique<WorkspaceState>(s->opts_.Workspace, s->opts_.LocalDir, s->opts_.GlobalDir, std::move(wd));

  // The schema snapshot manager over the global directory.
  s->snap_ = schemasnap::New(s->opts_.GlobalDir);

  // The cloud-sync state (sign-in cache, shared-connection vault, upload
  // loop) and its connection sync. Without a keyring to seal its files the
  // server does not sync.
  if (s->opts_.Cloud) {
    s->cloud_ = s->opts_.Cloud;
  } else if (s->opts_.Keyring && s->opts_.Store && !s->opts_.GlobalDir.empty()) {
    cloud::StateOptions co;
    co.GlobalDir = s->opts_.GlobalDir;
    co.Keyring = s->opts_.Keyring;
    co.Store = s->opts_.Store;
    s->cloud_ = cloud::State::New(std::move(co));
  } else {
    s->cloud_ = std::make_shared<CloudState>();
  }
  s->cloud_->StartConnSync();

  // Every run of SQL on the engine, a tab's or an agent's over /mcp, leaves
  // its history entry (and a tab's its cloud record) through one observer.
  if (s->opts_.Engine && s->opts_.Store) s->opts_.Engine->SetRunObserver(RunLog(s->opts_.Store, s->cloud_));
  // The engine's bounds on the database connections it holds, from the
  // global settings, read anew at each connect.
  if (s->opts_.Engine && s->opts_.AppSettings)
    s->opts_.Engine->SetLimitSource([settings = s->opts_.AppSettings] {
      db::ConnectionLimits lim;
      lim.perConnection = config::WholeSetting(settings.get(), config::kMaxSessionsSetting);
      lim.total = config::WholeSetting(settings.get(), config::kMaxConnectionsSetting);
      return lim;
    });

  // MCP over HTTP as the settings record says; off when it cannot be read.
  // The switch lives in settings.json: reading it must not open the vault,
  // whose key may cost a keyring round trip before the ready line.
  bool mcpHTTP = false;
  if (s->opts_.Store) {
    if (auto rec = s->opts_.Store->SettingsWithoutKey()) mcpHTTP = rec->MCPHTTPEnabled;
  }
  s->mcp_ = std::make_unique<MCPRoutes>(s->opts_.Store.get(), s->opts_.AppSettings.get(), s->settingsRecordMu_,
                                        NewMCPHandler(s->opts_.Store, s->opts_.Engine, s->opts_.Version), mcpHTTP);

  // The route areas and their table; /mcp first, the application page
  // last. They are built before the sweeps below, which ask the session
  // routes for the spill directory.
  s->ui_ = UIHandler(s->opts_.UIFiles.empty() ? EmbeddedFiles() : s->opts_.UIFiles);
  s->BuildRoutes();

  // Spill directories of processes that are gone are removed on a thread of
  // its own.
  {
    std::string tmp = TempDir();
    std::string configured = s->sessionRoutes_->SpoolDir();
    std::thread([tmp, configured] {
      db::SweepSpoolDir(tmp);
      if (!configured.empty() && configured != tmp) db::SweepSpoolDir(configured);
    }).detach();
  }

  // Snapshot directories that earlier builds left behind, likewise.
  std::thread([snap = s->snap_] { snap->SweepStale(); }).detach();

  // The HTTP server around the guard; every connection is checked for the
  // account at its other end first. Then the workspace is recorded among
  // the recent directories.
  if (!s->opts_.PeerOwner) s->opts_.PeerOwner = base::TCPSocketOwner;
  std::weak_ptr<Server> weak = s;
  HTTPServerOptions ho;
  ho.headerTimeout = s->opts_.ReadHeaderTimeout;
  ho.maxBodyBytes = kMaxJSONBody;
  // Clients that have not passed the guard (no token, a foreign Host) hold
  // a small budget of their own, never the room of those that have.
  ho.maxPending = 256;
  ho.bodyLimit = [](const Request& r) {
    return r.method == "POST" && r.path == "/api/download" ? kMaxDownloadBody : kMaxJSONBody;
  };
  ho.checkPeer = [owner = s->opts_.PeerOwner](int fd) { return CheckPeer(fd, owner); };
  s->http_ = std::make_unique<HTTPServer>(
      [weak](ResponseWriter& w, Request& r) {
        if (auto srv = weak.lock()) srv->ServeHTTP(w, r);
      },
      ho);
  if (s->opts_.Store) (void)s->opts_.Store->RememberRecentDir(s->opts_.Workspace);
  return s;
}

void Server::BuildRoutes() {
  config::Store* store = opts_.Store.get();
  db::Engine* engine = opts_.Engine.get();
  config::AppSettings* settings = opts_.AppSettings.get();
  scan_ = std::make_unique<WorkspaceScan>(eph_, *ws_, settings, engine);
  conns_ = std::make_unique<ConnectionLookup>(eph_, *cloud_, store);

  WorkspaceRoutes::Facts facts;
  facts.version = opts_.Version;
  facts.globalDir = opts_.GlobalDir;
  facts.exeDir = opts_.ExeDir;
  facts.envConnectionID = opts_.EnvConnection ? opts_.EnvConnection->ID : "";
  facts.envFromCLI = opts_.EnvConnection ? opts_.EnvFromCLI : false;
  facts.termSupported = opts_.Term != nullptr;
  workspaceRoutes_ = std::make_unique<WorkspaceRoutes>(*ws_, store, std::move(facts));
  desktopRoutes_ = std::make_unique<DesktopRoutes>(*ws_, opts_.GlobalDir, opts_.ExeDir);
  settingsRoutes_ = std::make_unique<SettingsRoutes>(settings);
  fileRoutes_ = std::make_unique<FileRoutes>(*ws_, settings, *snap_, *conns_);
  snapshotRoutes_ = std::make_unique<SnapshotRoutes>(*snap_, engine, store, *conns_);
  stateRoutes_ = std::make_unique<StateRoutes>(*ws_);
  connectionRoutes_ = std::make_unique<ConnectionRoutes>(
      ConnectionRoutes::Deps{store, engine, eph_, *cloud_, *snap_, *ws_, *conns_, *scan_});
  sessionRoutes_ = std::make_unique<SessionRoutes>(SessionRoutes::Deps{store, engine, settings, *ws_, *conns_});
  monitorRoutes_ = std::make_unique<MonitorRoutes>(engine, *conns_);
  exportRoutes_ = std::make_unique<ExportRoutes>(engine, *conns_);
  aiRoutes_ = std::make_unique<AIRoutes>(AIRoutes::Deps{store, settings, engine, settingsRecordMu_, *conns_});
  historyRoutes_ = std::make_unique<HistoryRoutes>(store);
  cloudRoutes_ = std::make_unique<CloudRoutes>(*cloud_, engine, *conns_);
  termRoutes_ = std::make_unique<TermRoutes>(opts_.Term.get(), settings);

  // /mcp first, the application page last.
  mcp_->RegisterEndpoint(router_);
  workspaceRoutes_->Register(router_);
  desktopRoutes_->Register(router_);
  settingsRoutes_->Register(router_);
  fileRoutes_->Register(router_);
  snapshotRoutes_->Register(router_);
  stateRoutes_->Register(router_);
  connectionRoutes_->Register(router_);
  sessionRoutes_->Register(router_);
  monitorRoutes_->Register(router_);
  exportRoutes_->Register(router_);
  aiRoutes_->Register(router_);
  mcp_->RegisterPanel(router_);
  historyRoutes_->Register(router_);
  cloudRoutes_->Register(router_);
  termRoutes_->Register(router_);
  router_.Handle("/", [this](ResponseWriter& w, Request& r) { ui_(w, r); });
}

void Server::ServeHTTP(ResponseWriter& w, Request& r) { guard_.Serve(w, r); }

namespace {

bool IsStrictLoopback(const std::string& addr) {
  std::string host = HostOnly(addr);
  if (host == "::1") return true;
  return host.rfind("127.", 0) == 0;
}

}  // namespace

base::Result<Server::Started> Server::Start() {
  auto l = ListenTCP(opts_.Host, opts_.Port);
  if (!l && opts_.PortFallback && opts_.Port != 0) l = ListenTCP(opts_.Host, 0);
  if (!l) return base::Fail(l.error());
  Started st;
  st.url = "http://" + l->addr;
  std::string token = base::RandomHex(16);
  if (!IsStrictLoopback(l->addr)) {
    // Reachable from the network: nothing but a secret in the URL tells the
    // user's browser from anyone else's.
    guard_.RequireToken(token);
    st.url += "/?token=" + token;
    std::fprintf(stderr,
                 "quelt: warning: listening on %s, which other machines can reach; "
                 "requests need the token in the printed address\n",
                 l->addr.c_str());
  } else if (!PeerLookupWorks(opts_.PeerOwner)) {
    // Other accounts on this machine reach the port too, and here the
    // owner of a connection cannot be found: the token tells them apart.
    guard_.RequireToken(token);
    st.url += "/?token=" + token;
    std::fprintf(stderr,
                 "quelt: warning: cannot tell which account a local connection comes from; "
                 "requests need the token in the printed address\n");
  } else {
    // Connections of this account pass without it; one whose owner cannot
    // be found (a lookup that failed for it alone) must show it.
    guard_.SetFallbackToken(token);
  }
  st.errors = std::make_shared<ServeChannel>();
  http_->Serve(*l, st.errors);
  return st;
}

void Server::Shutdown(std::chrono::milliseconds grace) { http_->Shutdown(grace); }

bool Server::WaitRequests(std::chrono::milliseconds timeout) { return http_->WaitConnections(timeout); }

std::string Server::Workspace() const { return ws_->Workspace(); }
std::string Server::LocalDir() const { return ws_->LocalDir(); }
std::string Server::UIStatePath() const { return ws_->UIStatePath(); }
std::string Server::ScriptsPath() const { return ws_->ScriptsPath(); }
std::string Server::EventLogPath() const { return ws_->EventLogPath(); }
base::Status Server::SwitchWorkspace(const std::string& dir) { return ws_->Switch(dir); }
bool Server::MCPHTTPEnabled() const { return mcp_->Enabled(); }

}  // namespace quelt::server
