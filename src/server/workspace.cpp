// The workspace: switching it at run time, the recently opened directories
// and the meta route that tells the page where everything lies.
#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"
#include "server/respond.h"
#include "server/server.h"
#include "server/wsstate.h"

namespace quelt::server {

namespace json = boost::json;

void Server::registerWorkspaceRoutes() {
  router_.Handle("GET /api/meta", [this](ResponseWriter& w, Request& r) { handleMeta(w, r); });
  router_.Handle("GET /api/recent-dirs", [this](ResponseWriter& w, Request& r) { handleRecentDirs(w, r); });
  router_.Handle("POST /api/workspace", [this](ResponseWriter& w, Request& r) { handleSwitchWorkspace(w, r); });
}

// Every check comes before the lock, so a refused directory leaves the server as it was. The
// workspace fields then change together under wsMu_, and the terminals, temporaries, sessions and
// recent directories are handled after its release, so that work does not hold up handleMeta.
base::Status Server::SwitchWorkspace(const std::string& dir) {
  if (dir.empty()) return base::Fail("no directory given");
  auto abs = base::AbsPath(dir);
  if (!abs) return base::Fail(abs.error());
  std::string path = *abs;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::FailErrno("stat " + path, errno);
  if (!S_ISDIR(st.st_mode)) return base::Failf("{} is not a directory", path);

  {
    std::unique_lock lk(wsMu_);
    opts_.Workspace = path;
    opts_.LocalDir = path + "/.quelt";
    // The three helpers take opts_, so Workspace and LocalDir must be set before them; called
    // earlier they would derive the old workspace's paths.
    sessionFile_ = sessionFilePath(opts_);
    scriptsDir_ = scriptsDirPath(opts_);
    eventLogFile_ = eventLogFilePath(opts_);
    if (opts_.AppSettings) opts_.AppSettings->SetLocalDir(opts_.LocalDir);
    // A discovery scan that read the old workspace must not be installed.
    eph_.bumpGeneration();
  }
  termSetWorkspace(path);
  base::RemoveStaleTemps(path + "/.quelt");  // left by saves a crash cut short
  for (const auto& id : eph_.setDiscovered({}))
    if (opts_.Engine) opts_.Engine->CloseSessionsFor(id);
  eph_.resetScan();
  // The result is dropped: a failed write of the recent list does not undo the switch.
  if (opts_.Store) (void)opts_.Store->RememberRecentDir(path);
  return {};
}

void Server::handleSwitchWorkspace(ResponseWriter& w, Request& r) {
  std::string dir;
  if (!decodeBody(w, r, [&](const Fields& f) { return f.Str("dir", dir); })) return;
  if (auto st = SwitchWorkspace(dir); !st) {
    writeError(w, 400, st.error());
    return;
  }
  writeJSON(w, 200, json::object{{"ok", true}});
}

namespace {

// "/srv/data" gives "data"; the root is handled apart, since the text after its only slash is
// empty.
std::string BaseName(const std::string& p) {
  std::string c = base::CleanPath(p);
  if (c == "/") return "/";
  size_t slash = c.rfind('/');
  return slash == std::string::npos ? c : c.substr(slash + 1);
}

bool IsDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void Server::handleRecentDirs(ResponseWriter& w, Request& r) {
  if (!opts_.Store) {
    writeJSON(w, 200, json::array{});
    return;
  }
  auto dirs = opts_.Store->RecentDirs();
  if (!dirs) {
    writeError(w, 500, dirs.error());
    return;
  }
  std::string current = workspace();
  // Both sides are cleaned before comparing, so a different spelling of the current path, such as
  // a doubled slash, is still left out. An empty workspace stays empty here so that nothing is
  // left out.
  std::string currentClean = current.empty() ? "" : base::CleanPath(current);
  json::array out;
  for (const auto& d : *dirs) {
    if (!currentClean.empty() && base::CleanPath(d.Path) == currentClean) continue;
    // Directories that are gone now are left out of the reply; the stored list is not changed
    // here, so one that returns can show again.
    if (!IsDir(d.Path)) continue;
    out.push_back(json::object{
        {"path", d.Path}, {"name", BaseName(d.Path)}, {"lastOpenedAt", d.LastOpenedAt.UnixMilli()}});
  }
  writeJSON(w, 200, out);
}

void Server::handleMeta(ResponseWriter& w, Request& r) {
  std::string ws, local, scripts;
  {
    // Copies the three values in one locked step so they belong to the same workspace; the store
    // is then asked without the lock held.
    std::shared_lock lk(wsMu_);
    ws = opts_.Workspace;
    local = opts_.LocalDir;
    scripts = scriptsDir_;
  }
  std::string dirConn;
  if (opts_.Store && !ws.empty()) {
    // A lookup that fails or finds nothing leaves the text empty.
    if (auto c = opts_.Store->DirConnection(ws)) dirConn = *c;
  }
  json::object o;
  o["version"] = opts_.Version;
  o["workspace"] = ws;
  o["globalDir"] = opts_.GlobalDir;
  o["exeDir"] = opts_.ExeDir;
  o["os"] = "linux";
  o["localDir"] = local;
  o["scriptsDir"] = scripts;
  o["vaultPath"] = opts_.Store ? opts_.Store->VaultPath() : "";
  o["keySource"] = opts_.Store ? opts_.Store->KeySource() : "";
  o["envConnectionId"] = opts_.EnvConnection ? opts_.EnvConnection->ID : "";
  o["envFromCLI"] = opts_.EnvConnection ? opts_.EnvFromCLI : false;
  o["dirConnection"] = dirConn;
  o["termSupported"] = opts_.Term != nullptr;
  o["devInspect"] = false;
  writeJSON(w, 200, o);
}

}  // namespace quelt::server
