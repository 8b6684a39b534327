#include "server/api/desktop_routes.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"
#include "server/state/desktop.h"
#include "server/http/respond.h"

namespace quelt::server {

namespace json = boost::json;

void DesktopRoutes::Register(Router& router) {
  router.Handle("POST /api/download", [this](ResponseWriter& w, Request& r) { HandleDownload(w, r); });
  router.Handle("POST /api/reveal", [this](ResponseWriter& w, Request& r) { HandleReveal(w, r); });
  router.Handle("POST /api/open-terminal", [this](ResponseWriter& w, Request& r) { HandleOpenTerminal(w, r); });
  router.Handle("POST /api/clipboard/file", [this](ResponseWriter& w, Request& r) { HandleClipboardFile(w, r); });
}

std::vector<std::string> DesktopRoutes::RevealRoots() const {
  std::vector<std::string> roots;
  for (const std::string& d : {ws_.Workspace(), globalDir_, exeDir_})
    if (!d.empty()) roots.push_back(base::CleanPath(d));
  return roots;
}

std::optional<std::string> DesktopRoutes::ConfinedRequestPath(ResponseWriter& w, Request& r) {
  std::string path;
  int status = 400;
  auto v = ReadJSONBody(r, &status);
  auto f = v ? Fields::Of(*v) : base::Result<Fields>(std::unexpected(v.error()));
  if (!f || !f->Str("path", path) || path.empty()) {
    WriteError(w, 400, "path is required");
    return std::nullopt;
  }
  auto abs = base::AbsPath(path);
  if (!abs) {
    WriteError(w, 400, abs.error());
    return std::nullopt;
  }
  if (abs->find('\0') != std::string::npos || !PathAllowed(*abs, RevealRoots())) {
    WriteError(w, 403, kOutsideQuelt);
    return std::nullopt;
  }
  return *abs;
}

void DesktopRoutes::HandleDownload(ResponseWriter& w, Request& r) {
  std::string filename, content;
  if (!DecodeBody(w, r, [&](const Fields& f) -> base::Status {
        if (auto st = f.Str("filename", filename); !st) return st;
        return f.Str("content", content);
      }))
    return;
  auto dir = DownloadsDir();
  if (!dir) return WriteError(w, 500, dir.error());
  auto path = SaveDownload(*dir, SanitizeName(filename), content);
  if (!path) return WriteError(w, 500, path.error());
  WriteJSON(w, 200, json::object{{"path", *path}, {"bytes", static_cast<int64_t>(content.size())}});
}

void DesktopRoutes::HandleReveal(ResponseWriter& w, Request& r) {
  auto path = ConfinedRequestPath(w, r);
  if (!path) return;
  if (auto st = RevealInOS(*path); !st) return WriteError(w, 500, st.error());
  WriteJSON(w, 200, json::object{{"ok", true}});
}

void DesktopRoutes::HandleOpenTerminal(ResponseWriter& w, Request& r) {
  auto path = ConfinedRequestPath(w, r);
  if (!path) return;
  if (auto st = OpenTerminalAt(*path); !st) return WriteError(w, 500, st.error());
  WriteJSON(w, 200, json::object{{"ok", true}});
}

void DesktopRoutes::HandleClipboardFile(ResponseWriter& w, Request& r) {
  auto path = ConfinedRequestPath(w, r);
  if (!path) return;
  struct stat st;
  if (::stat(path->c_str(), &st) != 0)
    return WriteError(w, 404, base::FailErrno("stat " + *path, errno).error());
  if (auto s = CopyFileToClipboard(*path); !s) return WriteError(w, 500, s.error());
  WriteJSON(w, 200, json::object{{"ok", true}});
}

}  // namespace quelt::server
