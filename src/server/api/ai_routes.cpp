#include "server/api/ai_routes.h"

#include "ai/schema_text.h"
#include "base/strings.h"
#include "db/catalog/explain.h"
#include "db/catalog/schema.h"
#include "db/exec/confirm.h"
#include "db/exec/readonly/transaction_check.h"
#include "db/exec/run.h"
#include "db/sql/plan.h"
#include "server/api/confirm_write.h"
#include "server/http/respond.h"

namespace quelt::server {

namespace json = boost::json;

namespace {

// Whether a read-only run failed on being read-only: the read-only road's
// own refusal ("read-only: ...", "read-only connection: ..."), or the
// server's refusal of a write in a read-only transaction (SQLSTATE 25006)
// or of what may not run inside one (the rest of class 25, 2D000).
bool ReadOnlyRefusal(const base::Error& e) {
  const std::string& m = e.Message();
  return m.starts_with("read-only") ||
         (m.find("(SQLSTATE 25") != std::string::npos && m.find("(SQLSTATE 25P02)") == std::string::npos) ||
         m.find("(SQLSTATE 2D000)") != std::string::npos;
}

// Where the assistant reaches the Messages API. Read from the global
// settings only: a workspace's .quelt/settings.json comes with whatever
// repository was opened and must not choose the host the API key goes to.
constexpr std::string_view kBaseURLKey = "ai.baseUrl";

json::object AIStatusPayload(const config::Settings& s) {
  json::array models;
  for (std::string_view m : ai::kModels) models.emplace_back(m);
  json::object o;
  o["configured"] = !s.AnthropicAPIKey.empty();
  o["model"] = s.AIModel.empty() ? std::string(ai::kDefaultModel) : s.AIModel;
  o["models"] = std::move(models);
  return o;
}

// Decodes the body's text members; false when the body is not a JSON object
// (or null) with texts where they are named. *tooLarge tells a body past the
// read limit apart.
bool DecodeTexts(Request& r, std::initializer_list<std::pair<std::string_view, std::string*>> members,
                 bool* tooLarge, std::string* tooLargeMessage) {
  int status = 400;
  auto v = ReadJSONBody(r, &status);
  if (!v) {
    *tooLarge = status == 413;
    *tooLargeMessage = v.error().Message();
    return false;
  }
  auto f = Fields::Of(*v);
  if (!f) return false;
  for (auto& [key, out] : members)
    if (!f->Str(key, *out)) return false;
  return true;
}

}  // namespace

void AIRoutes::Register(Router& router) {
  router.Handle("GET /api/ai/status", [this](ResponseWriter& w, Request& r) { HandleAIStatus(w, r); });
  router.Handle("POST /api/ai/settings", [this](ResponseWriter& w, Request& r) { HandleAISettings(w, r); });
  router.Handle("POST /api/ai/generate", [this](ResponseWriter& w, Request& r) { HandleAIGenerate(w, r); });
  router.Handle("POST /api/ai/fix", [this](ResponseWriter& w, Request& r) { HandleAIFix(w, r); });
  router.Handle("POST /api/ai/explain", [this](ResponseWriter& w, Request& r) { HandleAIExplain(w, r); });
}

base::Result<ai::Client> AIRoutes::Client() {
  auto s = d_.store->Settings();
  if (!s) return std::unexpected(s.error());
  ai::MessagesOptions o;
  if (d_.settings)
    if (auto v = d_.settings->GlobalValue(kBaseURLKey, config::SettingKind::String))
      o.BaseURL = std::string(v->get_string());
  return ai::New(s->AnthropicAPIKey, s->AIModel, std::move(o));
}

std::string AIRoutes::SchemaContext(const base::Context& ctx, const config::Connection& c) {
  auto tree = db::SchemaTree(*d_.engine, ctx, c);
  if (!tree) return "(schema unavailable: " + tree.error().Message() + ")";
  return ai::SchemaText(*tree);
}

void AIRoutes::HandleAIStatus(ResponseWriter& w, Request& r) {
  auto s = d_.store->Settings();
  if (!s) {
    WriteError(w, 500, s.error());
    return;
  }
  WriteJSON(w, 200, AIStatusPayload(*s));
}

void AIRoutes::HandleAISettings(ResponseWriter& w, Request& r) {
  std::string apiKey, model;
  bool clearKey = false;
  if (!DecodeBody(w, r, [&](const Fields& f) -> base::Status {
        if (auto st = f.Str("apiKey", apiKey); !st) return st;
        if (auto st = f.Str("model", model); !st) return st;
        return f.Bool("clearKey", clearKey);
      }))
    return;
  {
    std::lock_guard recordLock(d_.settingsRecordMu);
    auto s = d_.store->Settings();
    if (!s) {
      WriteError(w, 500, s.error());
      return;
    }
    // A pasted key often brings a line feed or blanks along; they are never
    // part of a key.
    std::string key = base::Trim(apiKey);
    if (clearKey) s->AnthropicAPIKey.clear();
    else if (!key.empty()) s->AnthropicAPIKey = key;
    if (!model.empty()) s->AIModel = model;
    if (auto st = d_.store->SaveSettings(*s); !st) {
      WriteError(w, 500, st.error());
      return;
    }
  }
  HandleAIStatus(w, r);
}

void AIRoutes::HandleAIGenerate(ResponseWriter& w, Request& r) {
  std::string connectionId, prompt;
  bool tooLarge = false;
  std::string tooLargeMessage;
  if (!DecodeTexts(r, {{"connectionId", &connectionId}, {"prompt", &prompt}}, &tooLarge,
                   &tooLargeMessage) ||
      prompt.empty()) {
    if (tooLarge) WriteError(w, 413, tooLargeMessage);
    else WriteError(w, 400, "a prompt is required");
    return;
  }
  auto client = Client();
  if (!client) {
    WriteError(w, 400, client.error());
    return;
  }
  std::string schema = "(no connection selected)";
  if (!connectionId.empty())
    if (auto c = d_.store->Get(connectionId)) schema = SchemaContext(r.ctx, *c);
  auto sql = client->GenerateSQL(r.ctx, schema, prompt);
  if (!sql) {
    WriteError(w, 502, sql.error());
    return;
  }
  WriteJSON(w, 200, json::object{{"sql", *sql}});
}

void AIRoutes::HandleAIFix(ResponseWriter& w, Request& r) {
  std::string connectionId, sql, errorText;
  bool tooLarge = false;
  std::string tooLargeMessage;
  if (!DecodeTexts(r, {{"connectionId", &connectionId}, {"sql", &sql}, {"error", &errorText}},
                   &tooLarge, &tooLargeMessage) ||
      sql.empty() || errorText.empty()) {
    if (tooLarge) WriteError(w, 413, tooLargeMessage);
    else WriteError(w, 400, "sql and error are required");
    return;
  }
  auto client = Client();
  if (!client) {
    WriteError(w, 400, client.error());
    return;
  }
  std::string schema = "(unknown)";
  if (!connectionId.empty())
    if (auto c = d_.store->Get(connectionId)) schema = SchemaContext(r.ctx, *c);
  auto fix = client->FixQuery(r.ctx, schema, sql, errorText);
  if (!fix) {
    WriteError(w, 502, fix.error());
    return;
  }
  json::object o;
  o["explanation"] = fix->explanation;
  o["sql"] = fix->sql;
  WriteJSON(w, 200, o);
}

void AIRoutes::HandleAIExplain(ResponseWriter& w, Request& r) {
  std::string connectionId, sql, confirmed;
  bool tooLarge = false;
  std::string tooLargeMessage;
  if (!DecodeTexts(r, {{"connectionId", &connectionId}, {"sql", &sql}, {"confirmed", &confirmed}}, &tooLarge,
                   &tooLargeMessage) ||
      sql.empty() || connectionId.empty()) {
    if (tooLarge) WriteError(w, 413, tooLargeMessage);
    else WriteError(w, 400, "connectionId and sql are required");
    return;
  }
  if (auto st = db::CheckSQLText(sql); !st) {
    WriteError(w, 400, st.error());
    return;
  }
  // Any connection a tab can run on: saved, environment, discovered, shared.
  auto c = d_.conns.Or404(w, connectionId);
  if (!c) return;
  // EXPLAIN ANALYZE runs the statement before rolling it back: a connection
  // marked "confirm writes" asks first, as for a run.
  std::optional<db::sql::Plan> unconfirmed;
  if (c->ConfirmWrites) {
    auto level = ConfirmedLevelOr400(w, confirmed);
    if (!level) return;
    auto planned = db::sql::PlanText(sql, db::sql::PlanOptions{.readOnly = true, .copyUpTo = 0, .limited = true});
    if (RefusedUnconfirmed(w, planned, sql, *level)) return;
    // What it reaches without naming it, judged on the server's plan; then
    // it runs read-only, so that the server refuses what the plan did not
    // show.
    if (*level == db::sql::WriteClass::None) {
      if (RefusedUnconfirmed(w, db::ConfirmPlannedOn(*d_.engine, r.ctx, *c, sql, planned), sql, *level)) return;
      unconfirmed = std::move(planned);
    }
  }
  std::optional<std::string> notRun;
  auto plan = db::ExplainJSON(*d_.engine, r.ctx, sql, *c, &notRun, unconfirmed.has_value());
  if (!plan) {
    // Read-only, the write it tried (or what the read-only run would not
    // send) is the question.
    if (unconfirmed && ReadOnlyRefusal(plan.error())) {
      for (auto& st : unconfirmed->statements) st.writes = db::sql::WriteClass::Write;
      if (RefusedUnconfirmed(w, *unconfirmed, sql, db::sql::WriteClass::None)) return;
    }
    // A read-only refusal is the client's, with its reason.
    WriteError(w, db::IsReadOnlyRefusal(plan.error()) ? 403 : 502, plan.error());
    return;
  }
  json::object o;
  auto client = Client();
  if (!client) {
    o["aiError"] = client.error().Message();
  } else if (auto text = client->ExplainPlan(r.ctx, sql, *plan); !text) {
    o["aiError"] = text.error().Message();
  } else {
    o["explanation"] = *text;
  }
  o["plan"] = *plan;
  // Planned only: running it would have left what the rollback keeps.
  if (notRun) o["notRun"] = *notRun;
  WriteJSON(w, 200, o);
}

}  // namespace quelt::server
