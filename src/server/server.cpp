#include "server/server.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/files.h"
#include "base/sockowner.h"
#include "cloud/state.h"
#include "db/spool/spool.h"
#include "server/mcp_route.h"
#include "server/respond.h"
#include "server/term_routes.h"
#include "server/ui.h"
#include "server/wsstate.h"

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
  // 1. The ephemeral set, with the environment connection.
  std::optional<ephemeralConn> env;
  if (opts.EnvConnection) {
    ephemeralConn e;
    e.conn = *opts.EnvConnection;
    e.origin = "env";
    e.detail = opts.EnvFromCLI ? "command line flags" : "PG* environment variables";
    env = std::move(e);
  }
  std::shared_ptr<Server> s(new Server(std::move(opts)));
  if (env) s->eph_.addEnv(std::move(*env));

  // 2. The per-workspace paths.
  s->sessionFile_ = sessionFilePath(s->opts_);
  s->scriptsDir_ = scriptsDirPath(s->opts_);
  s->eventLogFile_ = eventLogFilePath(s->opts_);

  // 3. The schema snapshot manager over the global directory.
  s->snap_ = schemasnap::New(s->opts_.GlobalDir);

  // 4-6. The cloud-sync state (sign-in cache, shared-connection vault,
  // upload loop) and its connection sync. Without a keyring to seal its
  // files the server does not sync.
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

  // 7. MCP over HTTP as the settings record says; off when it cannot be read.
  // The switch lives in settings.json: reading it must not open the vault,
  // whose key may cost a keyring round trip before the ready line.
  if (s->opts_.Store) {
    if (auto rec = s->opts_.Store->SettingsWithoutKey()) s->mcpHTTP_ = rec->MCPHTTPEnabled;
  }
  s->mcpHandler_ = newMCPHandler(s->opts_.Store, s->opts_.Engine, s->opts_.Version);

  // 8. Spill directories of processes that are gone, on a task of its own.
  {
    std::string tmp = TempDir();
    std::string configured = s->spoolDir();
    std::thread([tmp, configured] {
      db::SweepSpoolDir(tmp);
      if (!configured.empty() && configured != tmp) db::SweepSpoolDir(configured);
    }).detach();
  }

  // 9. Snapshot directories that earlier builds left behind, likewise.
  std::thread([snap = s->snap_] { snap->SweepStale(); }).detach();

  // 10-11. The route table; /mcp first, the application page last.
  s->ui_ = uiHandler(s->opts_.UIFiles.empty() ? EmbeddedFiles() : s->opts_.UIFiles);
  s->registerRoutes();

  // 12. The HTTP server around the guard; the workspace among the recent ones.
  // Every connection is checked for the account at its other end first.
  if (!s->opts_.PeerOwner) s->opts_.PeerOwner = base::TcpSocketOwner;
  std::weak_ptr<Server> weak = s;
  HttpServerOptions ho;
  ho.headerTimeout = s->opts_.ReadHeaderTimeout;
  ho.maxBodyBytes = kMaxJSONBody;
  ho.checkPeer = [owner = s->opts_.PeerOwner](int fd) { return CheckPeer(fd, owner); };
  s->http_ = std::make_unique<HttpServer>(
      [weak](ResponseWriter& w, Request& r) {
        if (auto srv = weak.lock()) srv->ServeHTTP(w, r);
      },
      ho);
  if (s->opts_.Store) (void)s->opts_.Store->RememberRecentDir(s->opts_.Workspace);
  return s;
}

void Server::registerRoutes() {
  router_.Handle("/mcp", [this](ResponseWriter& w, Request& r) { handleMCP(w, r); });
  registerWorkspaceRoutes();
  // POST /api/reveal, /api/open-terminal, /api/clipboard/file and
  // /api/download: desktop integration.
  registerDesktopRoutes();
  registerSettingsRoutes();
  registerFileRoutes();
  registerSchemaRoutes();
  registerStateRoutes();
  registerConnectionRoutes();
  registerSessionRoutes();
  registerMonitorRoutes();
  registerExportRoutes();
  registerAIRoutes();
  registerHistoryRoutes();
  registerCloudRoutes();
  registerTermRoutes(router_, *this);
  router_.Handle("/", [this](ResponseWriter& w, Request& r) { ui_(w, r); });
}

void Server::ServeHTTP(ResponseWriter& w, Request& r) { guard_.Serve(w, r); }

namespace {

bool IsStrictLoopback(const std::string& addr) {
  std::string host = hostOnly(addr);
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

std::string Server::workspace() const {
  std::shared_lock lk(wsMu_);
  return opts_.Workspace;
}
std::string Server::localDir() const {
  std::shared_lock lk(wsMu_);
  return opts_.LocalDir;
}
std::string Server::sessionPath() const {
  std::shared_lock lk(wsMu_);
  return sessionFile_;
}
std::string Server::scriptsPath() const {
  std::shared_lock lk(wsMu_);
  return scriptsDir_;
}
std::string Server::eventLogPath() const {
  std::shared_lock lk(wsMu_);
  return eventLogFile_;
}

void Server::handleMCP(ResponseWriter& w, Request& r) {
  if (!mcpHTTP_.load()) {
    writePlain(w, 404, "mcp over http is turned off; enable it in the MCP panel");
    return;
  }
  if (!mcpHandler_) {
    writePlain(w, 503, "mcp over http is not available in this build");
    return;
  }
  mcpHandler_(w, r);
}

}  // namespace quelt::server
