#include "server/api/monitor_routes.h"

#include <limits>

#include "db/catalog/activity.h"
#include "db/pg/io.h"
#include "db/session/readonly.h"
#include "server/http/respond.h"

namespace quelt::server {

namespace json = boost::json;

void MonitorRoutes::Register(Router& router) {
  router.Handle("GET /api/connections/{id}/statements",
                [this](ResponseWriter& w, Request& r) { HandleStatements(w, r); });
  router.Handle("POST /api/connections/{id}/statements/reset",
                [this](ResponseWriter& w, Request& r) { HandleStatementsReset(w, r); });
  router.Handle("GET /api/connections/{id}/activity", [this](ResponseWriter& w, Request& r) { HandleActivity(w, r); });
  router.Handle("POST /api/connections/{id}/activity/{pid}/kill",
                [this](ResponseWriter& w, Request& r) { HandleKillBackend(w, r); });
}

void MonitorRoutes::HandleStatements(ResponseWriter& w, Request& r) {
  auto c = conns_.Or404(w, r.PathValue("id"));
  if (!c) return;
  std::string order = r.Query("order");
  db::StatStatementsResult result;
  base::Status st = engine_->WithConn(r.ctx, *c, [&](const base::Context& op, PGconn* conn) -> base::Status {
    auto res = db::StatStatementsOnConn(op, conn, order, 50);
    if (!res) return base::Fail(res.error());
    result = std::move(*res);
    return {};
  });
  if (!st) {
    WriteError(w, 502, st.error());
    return;
  }
  WriteJSON(w, 200, db::StatStatementsResultToJSON(result));
}

void MonitorRoutes::HandleStatementsReset(ResponseWriter& w, Request& r) {
  auto c = conns_.Or404(w, r.PathValue("id"));
  if (!c) return;
  if (auto ro = db::RefuseWhenReadOnly(c->ReadOnly || engine_->ReadOnly(), "statistics reset"); !ro)
    return WriteError(w, 403, ro.error());
  base::Status st = engine_->WithConn(r.ctx, *c, [&](const base::Context& op, PGconn* conn) {
    return db::ResetStatStatementsOnConn(op, conn);
  });
  if (!st) {
    WriteError(w, 502, st.error());
    return;
  }
  WriteJSON(w, 200, json::object{{"ok", true}});
}

void MonitorRoutes::HandleActivity(ResponseWriter& w, Request& r) {
  auto c = conns_.Or404(w, r.PathValue("id"));
  if (!c) return;
  std::vector<db::Backend> list;
  base::Status st = engine_->WithConn(r.ctx, *c, [&](const base::Context& op, PGconn* conn) -> base::Status {
    auto res = db::ActivityOnConn(op, conn);
    if (!res) return base::Fail(res.error());
    list = std::move(*res);
    return {};
  });
  if (!st) {
    WriteError(w, 502, st.error());
    return;
  }
  WriteJSON(w, 200, db::BackendsToJSON(list));
}

void MonitorRoutes::HandleKillBackend(ResponseWriter& w, Request& r) {
  auto c = conns_.Or404(w, r.PathValue("id"));
  if (!c) return;
  std::string pidText = r.PathValue("pid");
  int64_t pid = 0;
  bool ok = !pidText.empty();
  size_t i = 0;
  bool neg = false;
  if (ok && (pidText[0] == '+' || pidText[0] == '-')) {
    neg = pidText[0] == '-';
    i = 1;
    ok = pidText.size() > 1;
  }
  for (; ok && i < pidText.size(); ++i) {
    char ch = pidText[i];
    if (ch < '0' || ch > '9') ok = false;
    else {
      pid = pid * 10 + (ch - '0');
      if (pid > std::numeric_limits<int32_t>::max()) ok = false;
    }
  }
  if (!ok) {
    WriteError(w, 400, "invalid pid");
    return;
  }
  if (neg) pid = -pid;
  bool terminate = r.Query("terminate") == "true";
  if (auto ro = db::RefuseWhenReadOnly(c->ReadOnly || engine_->ReadOnly(), terminate ? "terminate" : "cancel");
      !ro)
    return WriteError(w, 403, ro.error());
  bool answer = false;
  base::Status st = engine_->WithConn(r.ctx, *c, [&](const base::Context& op, PGconn* conn) -> base::Status {
    auto res = db::CancelBackendOnConn(op, conn, static_cast<int32_t>(pid), terminate);
    if (!res) return base::Fail(res.error());
    answer = *res;
    return {};
  });
  if (!st) {
    WriteError(w, 502, st.error());
    return;
  }
  WriteJSON(w, 200, json::object{{"ok", answer}});
}

}  // namespace quelt::server
