/*
 * Turns requests about the cloud account into calls on the cloud state, and the results into JSON
 * answers. The lambdas that Register hands to the router keep `this`, so the object must outlive
 * the router's use of them. A handler that meets a failure writes the error and returns at once,
 * so a request gets one answer. Share and unshare change the service first and pull the shared
 * list afterwards, so a refused change reaches neither the sync nor the ok answer.
 */
#include "server/api/cloud_routes.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/strings.h"
#include "base/process.h"
#include "server/http/respond.h"

namespace quelt::server {

namespace json = boost::json;

void CloudRoutes::Register(Router& router) {
  router.Handle("GET /api/cloud/status", [this](ResponseWriter& w, Request& r) { HandleCloudStatus(w, r); });
  router.Handle("POST /api/cloud/login", [this](ResponseWriter& w, Request& r) { HandleCloudLogin(w, r); });
  router.Handle("POST /api/cloud/logout", [this](ResponseWriter& w, Request& r) { HandleCloudLogout(w, r); });
  router.Handle("GET /api/cloud/groups", [this](ResponseWriter& w, Request& r) { HandleCloudGroups(w, r); });
  router.Handle("POST /api/cloud/share", [this](ResponseWriter& w, Request& r) { HandleCloudShare(w, r); });
  router.Handle("POST /api/cloud/unshare", [this](ResponseWriter& w, Request& r) { HandleCloudUnshare(w, r); });
  router.Handle("POST /api/cloud/open", [this](ResponseWriter& w, Request& r) { HandleCloudOpen(w, r); });
}

namespace {

// 401 for a signed-out user, 502 for a failure the service reported.
int CloudStatus(const base::Error& e) { return e.Is(cloud::kErrSignedOut) ? 401 : 502; }

// The number of a shared connection id: "shared:" (optional) and a decimal
// integer with an optional sign.
std::optional<int64_t> SharedNumber(std::string id) {
  if (id.rfind("shared:", 0) == 0) id = id.substr(7);
  if (id.empty()) return std::nullopt;
  // The digits start after a sign, so "shared:-12" is checked from index 1 and gives -12, while a
  // lone "-" has no digits and is refused.
  size_t i = (id[0] == '+' || id[0] == '-') ? 1 : 0;
  if (i == id.size()) return std::nullopt;
  // strtoll by itself would skip leading white space and stop quietly at the first other
  // character; this check refuses " 5" and "5x" beforehand.
  for (size_t k = i; k < id.size(); ++k)
    if (id[k] < '0' || id[k] > '9') return std::nullopt;
  // strtoll sets errno on overflow but does not clear it on success, so an older ERANGE would
  // otherwise refuse a good number.
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(id.c_str(), &end, 10);
  // 9223372036854775808 is one past the largest 64-bit value: strtoll clamps it and sets ERANGE,
  // and the id is refused instead of naming another number.
  if (errno == ERANGE || *end != '\0') return std::nullopt;
  return static_cast<int64_t>(n);
}

}  // namespace

void CloudRoutes::CloseSharedSessions(const std::vector<std::string>& ids) {
  for (const auto& id : ids) engine_->CloseSessionsFor(id);
}

void CloudRoutes::HandleCloudStatus(ResponseWriter& w, Request& r) { WriteJSON(w, 200, cloud_.StatusJSON()); }

void CloudRoutes::HandleCloudLogin(ResponseWriter& w, Request& r) {
  std::string email, password;
  if (!DecodeBody(w, r, [&](const Fields& f) -> base::Status {
        if (auto st = f.Str("email", email); !st) return st;
        return f.Str("password", password);
      }))
    return;
  // A failed login is answered 401 whatever its cause; CloudStatus is not consulted here.
  if (auto st = cloud_.Login(email, password); !st) {
    WriteError(w, 401, st.error());
    return;
  }
  WriteJSON(w, 200, cloud_.StatusJSON());
}

void CloudRoutes::HandleCloudLogout(ResponseWriter& w, Request& r) {
  // The shared list is gone before its sessions close, so none of those ids
  // can open a new session in between.
  CloseSharedSessions(cloud_.Logout());
  WriteJSON(w, 200, cloud_.StatusJSON());
}

void CloudRoutes::HandleCloudGroups(ResponseWriter& w, Request& r) {
  if (!cloud_.SignedIn()) {
    WriteError(w, 401, cloud::kErrSignedOut.text);
    return;
  }
  auto groups = cloud_.Groups();
  // The sign-in can end between the check above and this call; CloudStatus then still gives 401,
  // not 502.
  if (!groups) {
    WriteError(w, CloudStatus(groups.error()), groups.error());
    return;
  }
  json::array a;
  for (const auto& g : *groups) a.emplace_back(g);
  WriteJSON(w, 200, json::object{{"groups", std::move(a)}});
}

void CloudRoutes::HandleCloudShare(ResponseWriter& w, Request& r) {
  std::string connectionId, group;
  if (!DecodeBody(w, r, [&](const Fields& f) -> base::Status {
        if (auto st = f.Str("connectionId", connectionId); !st) return st;
        return f.Str("group", group);
      }))
    return;
  if (!cloud_.SignedIn()) {
    WriteError(w, 401, cloud::kErrSignedOut.text);
    return;
  }
  auto c = conns_.Or404(w, connectionId);
  // Or404 has already written the answer when it gives nothing, so a second one must not follow.
  if (!c) return;
  if (auto st = cloud_.Share(*c, group); !st) {
    WriteError(w, CloudStatus(st.error()), st.error());
    return;
  }
  // The answer comes after the shared list has been pulled again.
  cloud_.SyncConnectionsOnce();
  WriteJSON(w, 200, json::object{{"ok", true}});
}

void CloudRoutes::HandleCloudUnshare(ResponseWriter& w, Request& r) {
  std::string id;
  if (!DecodeBody(w, r, [&](const Fields& f) { return f.Str("id", id); })) return;
  auto n = SharedNumber(id);
  if (!n) {
    WriteError(w, 400, "not a shared connection");
    return;
  }
  if (!cloud_.SignedIn()) {
    WriteError(w, 401, cloud::kErrSignedOut.text);
    return;
  }
  // On failure the handler returns before it closes a session or syncs.
  if (auto st = cloud_.Unshare(*n); !st) {
    WriteError(w, CloudStatus(st.error()), st.error());
    return;
  }
  engine_->CloseSessionsFor(id);
  cloud_.SyncConnectionsOnce();
  WriteJSON(w, 200, json::object{{"ok", true}});
}

void CloudRoutes::HandleCloudOpen(ResponseWriter& w, Request& r) {
  std::string path;
  int status = 400;
  bool ok = false;
  // An unreadable body, one that Fields::Of does not take and a path that Str refuses all leave
  // `ok` false, and end in the same 400 below.
  if (auto v = ReadJSONBody(r, &status)) {
    if (auto f = Fields::Of(*v)) ok = static_cast<bool>(f->Str("path", path));
  }
  // Tested before the leading slash, so a path with a NUL inside gets the field's own error even
  // when it starts with "/".
  if (ok && path.find('\0') != std::string::npos) {
    WriteError(w, 400, base::CheckNoNulField("path", path).error());
    return;
  }
  if (!ok || path.empty() || path[0] != '/') {
    WriteError(w, 400, "path must start with /");
    return;
  }
  base::SpawnOptions o;
  o.program = "xdg-open";
  // The request supplies only the path; the address given to the program is the one PageURL builds
  // from it.
  o.args = {cloud_.PageURL(path)};
  // The ok answer reports that the spawn succeeded, not that a page was shown.
  if (auto st = base::SpawnDetached(o); !st) {
    WriteError(w, 500, st.error());
    return;
  }
  WriteJSON(w, 200, json::object{{"ok", true}});
}

}  // namespace quelt::server
