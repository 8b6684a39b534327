/*
 * Turns monitoring requests into calls on the database engine and their results into JSON. Each
 * handler first resolves the connection id through the shared lookup, which has already answered
 * when it returns nothing. The two changing routes then pass a read-only check that answers 403
 * before the database is asked. A failure of the database call itself becomes 502, which keeps it
 * apart from a bad request.
 */
#include "server/api/monitor_routes.h"

#include <limits>

#include "db/catalog/activity.h"
#include "db/exec/readonly/transaction_check.h"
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
  auto result = db::StatStatements(*engine_, r.ctx, order, 50, *c);
  if (!result) {
    WriteError(w, 502, result.error());
    return;
  }
  WriteJSON(w, 200, db::StatStatementsResultToJSON(*result));
}

void MonitorRoutes::HandleStatementsReset(ResponseWriter& w, Request& r) {
  auto c = conns_.Or404(w, r.PathValue("id"));
  if (!c) return;
  // Either mark is enough to refuse: the connection's own or the engine's.
  if (auto ro = db::RefuseWhenReadOnly(c->ReadOnly || engine_->ReadOnly(), "statistics reset"); !ro)
    return WriteError(w, 403, ro.error());
  base::Status st = db::ResetStatStatements(*engine_, r.ctx, *c);
  if (!st) {
    WriteError(w, 502, st.error());
    return;
  }
  WriteJSON(w, 200, json::object{{"ok", true}});
}

void MonitorRoutes::HandleActivity(ResponseWriter& w, Request& r) {
  auto c = conns_.Or404(w, r.PathValue("id"));
  if (!c) return;
  auto list = db::Activity(*engine_, r.ctx, *c);
  if (!list) {
    WriteError(w, 502, list.error());
    return;
  }
  WriteJSON(w, 200, db::BackendsToJSON(*list));
}

// The pid is parsed by hand so that the whole text must be a number: an optional sign, then digits
// only. Empty text, a lone "-" and "12x" all give 400.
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
      // Tested after each digit, so `pid` enters a step at no more than 2147483647 and the int64
      // product cannot overflow. It also makes the later cast to int32_t lossless; "-2147483648"
      // is refused, as the sign is applied afterwards.
      if (pid > std::numeric_limits<int32_t>::max()) ok = false;
    }
  }
  if (!ok) {
    WriteError(w, 400, "invalid pid");
    return;
  }
  if (neg) pid = -pid;
  // Only the exact text "true" terminates; other values fall back to the milder cancel.
  bool terminate = r.Query("terminate") == "true";
  if (auto ro = db::RefuseWhenReadOnly(c->ReadOnly || engine_->ReadOnly(), terminate ? "terminate" : "cancel");
      !ro)
    return WriteError(w, 403, ro.error());
  auto answer = db::CancelBackend(*engine_, r.ctx, static_cast<int32_t>(pid), terminate, *c);
  if (!answer) {
    WriteError(w, 502, answer.error());
    return;
  }
  // A 200 says that the call came back; `ok` carries what it answered, which may be false.
  WriteJSON(w, 200, json::object{{"ok", *answer}});
}

}  // namespace quelt::server
