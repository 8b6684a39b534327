/*
 * Answers the schema snapshot routes by turning a request into a connection, asking the snapshot
 * manager about it, and writing the result as JSON. The two POST routes name the connection in the
 * body and pass the engine to the manager; the two GET routes take it from the query and use only
 * what the manager holds. Refresh and status fill the same status record, so a client reads both
 * answers alike. The connection lookups write their own error answer, so a handler just returns
 * when it gets no connection.
 */
#include "server/api/snapshot_routes.h"

#include <chrono>

#include "config/connection.h"
#include "server/api/views.h"
#include "server/http/respond.h"

namespace quelt::server {

namespace json = boost::json;

void SnapshotRoutes::Register(Router& router) {
  router.Handle("POST /api/schema/refresh", [this](ResponseWriter& w, Request& r) { HandleSchemaRefresh(w, r); });
  router.Handle("GET /api/schema/status", [this](ResponseWriter& w, Request& r) { HandleSchemaStatus(w, r); });
  router.Handle("GET /api/schema/deps", [this](ResponseWriter& w, Request& r) { HandleSchemaDeps(w, r); });
  router.Handle("POST /api/schema/refresh-object",
                [this](ResponseWriter& w, Request& r) { HandleSchemaRefreshObject(w, r); });
}

namespace {

// The answer of the refresh and status routes: exists and changed always,
// the rest only when non-zero (or non-empty).
struct SnapStatus {
  bool Exists = false;
  bool Changed = false;
  int64_t GeneratedAt = 0;
  int64_t DurationMS = 0;
  int64_t CheckedAt = 0;
  int64_t CheckDurationMS = 0;
  int ObjectCount = 0;
  std::string ServerVersion;
  std::string Dir;

  json::object ToJSON() const {
    json::object o;
    o["exists"] = Exists;
    o["changed"] = Changed;
    if (GeneratedAt) o["generatedAt"] = GeneratedAt;
    // A zero is left out, so a client has to read a missing key as zero or unknown. A build
    // measured at 0 ms, for example, sends no durationMs.
    if (DurationMS) o["durationMs"] = DurationMS;
    if (CheckedAt) o["checkedAt"] = CheckedAt;
    if (CheckDurationMS) o["checkDurationMs"] = CheckDurationMS;
    if (ObjectCount) o["objectCount"] = ObjectCount;
    if (!ServerVersion.empty()) o["serverVersion"] = ServerVersion;
    if (!Dir.empty()) o["dir"] = Dir;
    return o;
  }
};

// A zero time maps to 0, which ToJSON then leaves out: a snapshot that has no check time sends no
// checkedAt key.
int64_t Millis(const base::Time& t) { return t.IsZero() ? 0 : t.UnixMilli(); }

// Reads the body into a record with fn(fields); any failure gives false.
template <class Fn>
bool DecodeQuiet(Request& r, Fn&& fn) {
  // ReadJSONBody wants a place for its status, but the value is dropped here: the callers answer
  // each failure with one 400 of their own.
  int status = 400;
  auto v = ReadJSONBody(r, &status);
  if (!v) return false;
  auto f = Fields::Of(*v);
  return f && fn(*f);
}

json::array PathList(const std::vector<std::string>& paths) {
  json::array a;
  for (const auto& p : paths) a.push_back(json::string(p));
  return a;
}

}  // namespace

void SnapshotRoutes::HandleSchemaRefresh(ResponseWriter& w, Request& r) {
  std::string connectionId;
  bool force = false;
  bool ok = DecodeQuiet(r, [&](const Fields& f) {
    return f.Str("connectionId", connectionId) && f.Bool("force", force);
  });
  if (!ok || connectionId.empty()) {
    WriteError(w, 400, "connectionId is required");
    return;
  }
  auto c = conns_.Or404(w, connectionId);
  if (!c) return;
  // The connect outcome is stored under the entry's key, not under the manager's snapshot key that
  // the status and deps routes use.
  const std::string key = EntryKey(*c);
  auto res = snap_.Build(r.ctx, *engine_, force, *c);
  if (!res) {
    // A failed build counts as a failed connect and is recorded before the 502 goes out; a build
    // that works records the server version instead.
    RecordConnectOutcome(*store_, key, std::unexpected(res.error()));
    WriteError(w, 502, res.error());
    return;
  }
  RecordConnectOutcome(*store_, key, "PostgreSQL " + res->ServerVersion);
  SnapStatus s;
  s.Exists = true;
  s.Changed = res->Changed;
  s.GeneratedAt = Millis(res->GeneratedAt);
  s.DurationMS = res->DurationMS;
  s.CheckedAt = Millis(res->CheckedAt);
  s.CheckDurationMS = res->CheckDurationMS;
  s.ObjectCount = res->ObjectCount;
  s.ServerVersion = res->ServerVersion;
  s.Dir = res->Dir;
  WriteJSON(w, 200, s.ToJSON());
}

void SnapshotRoutes::HandleSchemaStatus(ResponseWriter& w, Request& r) {
  auto c = conns_.QueryOr4xx(w, r);
  if (!c) return;
  const std::string key = schemasnap::Manager::Key(*c);
  // The summary, not the whole metadata: status stays quick on a big snapshot.
  auto sum = snap_.Summary(key);
  // Two levels to tell apart: a failed read gives 500, while a read that finds no snapshot leaves
  // the record at its defaults and answers 200 with exists false.
  if (!sum) {
    WriteError(w, 500, sum.error());
    return;
  }
  SnapStatus s;
  if (*sum) {
    const schemasnap::Summary& m = **sum;
    s.Exists = true;
    s.GeneratedAt = Millis(m.GeneratedAt);
    s.DurationMS = m.DurationMS;
    s.ObjectCount = m.ObjectCount;
    s.ServerVersion = m.ServerVersion;
    s.Dir = snap_.CurrentDir(key);
    // The last check is kept apart from the summary and may be absent; the check fields then stay
    // 0 and are left out. Changed is not set on this route, so it is false here.
    if (auto check = snap_.LastCheck(key)) {
      s.CheckedAt = Millis(check->at);
      s.CheckDurationMS = check->durMS;
    }
  }
  WriteJSON(w, 200, s.ToJSON());
}

void SnapshotRoutes::HandleSchemaDeps(ResponseWriter& w, Request& r) {
  auto c = conns_.QueryOr4xx(w, r);
  if (!c) return;
  auto ix = snap_.Index(schemasnap::Manager::Key(*c));
  if (!ix) {
    WriteError(w, 500, ix.error());
    return;
  }
  json::object deps, usedBy;
  // Without an index both maps go out empty, with status 200. Objects that depend on nothing get
  // no key in deps, so a missing path there means an empty list.
  if (*ix) {
    for (const auto& [path, obj] : (*ix)->ByPath)
      if (!obj.Deps.empty()) deps[path] = PathList(obj.Deps);
    for (const auto& [path, users] : (*ix)->Dependents) usedBy[path] = PathList(users);
  }
  WriteJSON(w, 200, json::object{{"deps", std::move(deps)}, {"usedBy", std::move(usedBy)}});
}

void SnapshotRoutes::HandleSchemaRefreshObject(ResponseWriter& w, Request& r) {
  std::string connectionId, path;
  bool ok = DecodeQuiet(r, [&](const Fields& f) {
    return f.Str("connectionId", connectionId) && f.Str("path", path);
  });
  if (!ok || connectionId.empty() || path.empty()) {
    WriteError(w, 400, "connectionId and path are required");
    return;
  }
  auto c = conns_.Or404(w, connectionId);
  if (!c) return;
  // The limit of 30 seconds sits on a context derived from the request's, and covers this one
  // refresh only. It is cancelled as soon as the call returns, before the result is looked at, so
  // each path below has already released it.
  auto [ctx, cancel] = base::Context::WithTimeout(r.ctx, std::chrono::seconds(30));
  auto res = snap_.RefreshObject(ctx, *engine_, path, *c);
  cancel();
  if (!res) {
    // A path the snapshot doesn't hold is the caller's to solve by a full refresh, hence 404;
    // other errors are passed on as 502.
    if (res.error().Is(schemasnap::kErrNotExist)) {
      WriteError(w, 404, "the object is not part of this snapshot; refresh the schema");
      return;
    }
    WriteError(w, 502, res.error());
    return;
  }
  WriteJSON(w, 200, json::object{{"content", res->Content}, {"changed", res->Changed}, {"missing", res->Missing}});
}

}  // namespace quelt::server
