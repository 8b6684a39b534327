// The thin routes over the application settings.
#include "server/api/settings_routes.h"

#include "server/http/respond.h"

namespace quelt::server {

namespace json = boost::json;

void SettingsRoutes::Register(Router& router) {
  router.Handle("GET /api/settings", [this](ResponseWriter& w, Request& r) { HandleGetSettings(w, r); });
  router.Handle("POST /api/settings", [this](ResponseWriter& w, Request& r) { HandleSetSetting(w, r); });
}

namespace {

// Both scopes and both paths are present in each answer, as empty objects and strings when there
// are no settings, so a client can read the four keys without checking for them.
json::object SettingsPayload(config::AppSettings* s) {
  json::object o;
  if (!s) {
    o["global"] = json::object{};
    o["local"] = json::object{};
    o["globalPath"] = "";
    o["localPath"] = "";
    return o;
  }
  auto scopes = s->Load();
  if (scopes) {
    o["global"] = std::move(scopes->global);
    o["local"] = std::move(scopes->local);
  } else {
    // A failed load still gives a full payload: empty scopes, the two paths, and the reason under
    // "error" below. The GET route therefore answers 200 even then.
    o["global"] = json::object{};
    o["local"] = json::object{};
  }
  o["globalPath"] = s->GlobalPath();
  o["localPath"] = s->LocalPath();
  if (!scopes) o["error"] = scopes.error().Message();
  return o;
}

}  // namespace

void SettingsRoutes::HandleGetSettings(ResponseWriter& w, Request& r) {
  WriteJSON(w, 200, SettingsPayload(settings_));
}

void SettingsRoutes::HandleSetSetting(ResponseWriter& w, Request& r) {
  std::string scope, key;
  json::value value;  // absent or null removes the key
  if (!DecodeBody(w, r, [&](const Fields& f) -> base::Status {
        if (auto st = f.Str("scope", scope); !st) return st;
        if (auto st = f.Str("key", key); !st) return st;
        if (const json::value* v = f.Raw("value")) value = *v;
        return {};
      }))
    return;
  if (scope != "global" && scope != "local") {
    WriteError(w, 400, "scope must be global or local");
    return;
  }
  if (key.empty()) {
    WriteError(w, 400, "key is required");
    return;
  }
  // Checked after the fields, so a bad scope or an empty key gives 400 even when there are no
  // settings to write to.
  if (!settings_) {
    WriteError(w, 500, "the application settings are unavailable");
    return;
  }
  if (auto st = settings_->Set(scope, key, value); !st) {
    // A local set that fails while there is no local path, or a set refused over a symlink, gives
    // 400; other failures give 500.
    bool noLocal = scope == "local" && settings_->LocalPath().empty();
    WriteError(w, noLocal || st.error().Is(base::kIsSymlink) ? 400 : 500, st.error());
    return;
  }
  // The payload is loaded again after the set, so the client gets both scopes as they now stand.
  WriteJSON(w, 200, SettingsPayload(settings_));
}

}  // namespace quelt::server
