// The thin routes over the query history.
#include "server/api/history_routes.h"

#include "server/http/respond.h"

namespace quelt::server {

namespace json = boost::json;

void HistoryRoutes::Register(Router& router) {
  router.Handle("GET /api/history", [this](ResponseWriter& w, Request& r) { HandleHistory(w, r); });
  router.Handle("DELETE /api/history", [this](ResponseWriter& w, Request& r) { HandleClearHistory(w, r); });
}

void HistoryRoutes::HandleHistory(ResponseWriter& w, Request& r) {
  // The connectionId from the query goes to the store as it stands. Only a store error gives a
  // 500; a list without entries leaves `out` empty and answers 200 with [].
  auto list = store_->History(r.Query("connectionId"));
  if (!list) {
    WriteError(w, 500, list.error());
    return;
  }
  json::array out;
  for (const auto& e : *list) out.push_back(config::HistoryEntryToJSON(e));
  WriteJSON(w, 200, json::value(std::move(out)));
}

void HistoryRoutes::HandleClearHistory(ResponseWriter& w, Request& r) {
  // The request is not consulted: unlike the listing, clearing takes no connectionId to narrow it.
  if (auto st = store_->ClearHistory(); !st) {
    WriteError(w, 500, st.error());
    return;
  }
  WriteJSON(w, 200, json::object{{"ok", true}});
}

}  // namespace quelt::server
