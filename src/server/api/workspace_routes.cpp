// The workspace: switching it at run time, the recently opened directories
// the meta route that tells the page where everything lies, and whether
// the vault key waits for the desktop keyring's prompt.
#include "server/api/workspace_routes.h"

#include <sys/stat.h>

#include "base/strings.h"
#include "base/files.h"
#include "secrets/keyring.h"
#include "server/http/respond.h"

namespace quelt::server {

namespace json = boost::json;

void WorkspaceRoutes::Register(Router& router) {
  router.Handle("GET /api/meta", [this](ResponseWriter& w, Request& r) { HandleMeta(w, r); });
  // Asked by the page while a request of its own takes long; answers at
  // once, also while the keyring waits.
  router.Handle("GET /api/keyring", [](ResponseWriter& w, Request&) {
    WriteJSON(w, 200, json::object{{"waiting", secrets::WaitingForKeyring()}});
  });
  router.Handle("GET /api/recent-dirs", [this](ResponseWriter& w, Request& r) { HandleRecentDirs(w, r); });
  router.Handle("POST /api/workspace", [this](ResponseWriter& w, Request& r) { HandleSwitchWorkspace(w, r); });
}

void WorkspaceRoutes::HandleSwitchWorkspace(ResponseWriter& w, Request& r) {
  std::string dir;
  if (!DecodeBody(w, r, [&](const Fields& f) -> base::Status {
        if (auto st = f.Str("dir", dir); !st) return st;
        return base::CheckNoNulField("dir", dir);
      }))
    return;
  if (auto st = ws_.Switch(dir); !st) {
    WriteError(w, 400, st.error());
    return;
  }
  WriteJSON(w, 200, json::object{{"ok", true}});
}

namespace {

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

void WorkspaceRoutes::HandleRecentDirs(ResponseWriter& w, Request& r) {
  if (!store_) {
    WriteJSON(w, 200, json::array{});
    return;
  }
  auto dirs = store_->RecentDirs();
  if (!dirs) {
    WriteError(w, 500, dirs.error());
    return;
  }
  std::string current = ws_.Workspace();
  std::string currentClean = current.empty() ? "" : base::CleanPath(current);
  json::array out;
  for (const auto& d : *dirs) {
    if (!currentClean.empty() && base::CleanPath(d.Path) == currentClean) continue;
    if (!IsDir(d.Path)) continue;
    out.push_back(json::object{
        {"path", d.Path}, {"name", BaseName(d.Path)}, {"lastOpenedAt", d.LastOpenedAt.UnixMilli()}});
  }
  WriteJSON(w, 200, json::value(std::move(out)));
}

void WorkspaceRoutes::HandleMeta(ResponseWriter& w, Request& r) {
  WorkspaceState::Paths now = ws_.Current();
  const std::string& ws = now.workspace;
  std::string dirConn;
  if (store_ && !ws.empty()) {
    if (auto c = store_->DirConnection(ws)) dirConn = *c;
  }
  json::object o;
  o["version"] = facts_.version;
  o["workspace"] = ws;
  o["globalDir"] = facts_.globalDir;
  o["exeDir"] = facts_.exeDir;
  o["os"] = "linux";
  o["localDir"] = now.localDir;
  o["scriptsDir"] = now.scriptsDir;
  o["vaultPath"] = store_ ? store_->VaultPath() : "";
  // Neither waits for the desktop keyring: the page draws itself from
  // this answer while a prompt to unlock the keyring may still be open.
  o["keySource"] = store_ ? store_->KnownKeySource() : "";
  o["envConnectionId"] = facts_.envConnectionID;
  o["envFromCLI"] = facts_.envFromCLI;
  o["dirConnection"] = dirConn;
  o["termSupported"] = facts_.termSupported;
  o["devInspect"] = false;
  WriteJSON(w, 200, o);
}

}  // namespace quelt::server
