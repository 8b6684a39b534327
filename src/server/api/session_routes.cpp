#include "server/api/session_routes.h"
#include "server/api/stream_records.h"
#include "server/api/views.h"

#include "base/strings.h"
#include "base/timefmt.h"
#include "db/exec/confirm.h"
#include "db/exec/stream.h"
#include "db/catalog/schema.h"
#include "db/session/session.h"
#include "db/spool/spool.h"
#include "db/exec/run.h"
#include "db/sql/plan.h"
#include "server/api/confirm_write.h"
#include "server/http/conn_response.h"
#include "server/http/respond.h"

namespace quelt::server {

namespace json = boost::json;

void SessionRoutes::Register(Router& router) {
  router.Handle("POST /api/sessions", [this](ResponseWriter& w, Request& r) { HandleCreateSession(w, r); });
  router.Handle("DELETE /api/sessions/{sid}", [this](ResponseWriter& w, Request& r) { HandleDeleteSession(w, r); });
  router.Handle("POST /api/sessions/keepalive", [this](ResponseWriter& w, Request& r) { HandleKeepalive(w, r); });
  router.Handle("POST /api/sessions/goodbye", [this](ResponseWriter& w, Request& r) { HandleGoodbye(w, r); });
  router.Handle("POST /api/sessions/{sid}/query", [this](ResponseWriter& w, Request& r) { HandleSessionQuery(w, r); });
  router.Handle("GET /api/sessions/{sid}/results/{rid}/rows",
                [this](ResponseWriter& w, Request& r) { HandleResultRows(w, r); });
  router.Handle("POST /api/sessions/{sid}/cancel", [this](ResponseWriter& w, Request& r) { HandleCancel(w, r); });
  router.Handle("POST /api/sessions/{sid}/mutate", [this](ResponseWriter& w, Request& r) { HandleMutate(w, r); });
  router.Handle("GET /api/sessions/{sid}/schema",
                [this](ResponseWriter& w, Request& r) { HandleSessionSchema(w, r); });
}

namespace {

// The session of a {sid} route, or the 410 answer.
std::shared_ptr<db::Session> SessionOr410(db::Engine& e, ResponseWriter& w, const std::string& sid) {
  auto s = e.Session(sid);
  if (!s || !*s) {
    WriteErrorCode(w, 410, "session expired", "session_expired");
    return nullptr;
  }
  return *s;
}

std::string LastElement(const std::string& path) {
  if (path.empty()) return "";
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}


// The NDJSON answer of a run. Records wait (up to a bound of bytes) and
// leave together when the run next waits for the server, so that a small
// run costs one write for its header, records and end together.
class RunStream {
 public:
  explicit RunStream(ResponseWriter& w) : w_(w) {}
  base::Status Held(std::string_view line) {
    Start();
    std::string buf;
    buf.reserve(line.size() + 1);
    buf.append(line);
    buf += '\n';
    if (auto st = w_.WriteLast(buf); !st) return st;
    held_ += buf.size();
    if (held_ >= kMaxHeldBytes) return Release();
    return {};
  }
  base::Status Now(std::string_view line) {
    if (auto st = Held(line); !st) return st;
    return Release();
  }
  base::Status Release() {
    if (held_ == 0) return {};
    held_ = 0;
    return w_.Flush();
  }
  // The closing record leaves with the end of the response.
  base::Status Last(std::string_view line) {
    Start();
    std::string buf(line);
    buf += '\n';
    return w_.WriteLast(buf);
  }
  bool Started() const { return started_; }

 private:
  // Held records beyond this leave at once: a first window of wide rows is
  // not kept whole in memory, and the browser sees it coming.
  static constexpr size_t kMaxHeldBytes = 64u << 10;
  void Start() {
    if (started_) return;
    started_ = true;
    w_.Header().Set("Content-Type", "application/x-ndjson");
    w_.Header().Set("Cache-Control", "no-store");
    w_.WriteHeader(200);
    // The server's own writer keeps even a stream that never flushed chunked.
    if (auto* conn = dynamic_cast<ConnResponse*>(&w_)) conn->MarkStream();
  }
  ResponseWriter& w_;
  bool started_ = false;
  size_t held_ = 0;
};

}  // namespace

std::string SessionRoutes::SessionAppName(const std::string& owner, const std::string& label) const {
  std::string tmpl;
  if (d_.settings) {
    if (auto v = d_.settings->Get("connection.applicationName", config::SettingKind::String))
      tmpl = std::string(v->as_string());
  }
  tmpl = base::Trim(tmpl);
  if (tmpl.empty()) return "quelt";
  std::string dir = LastElement(d_.ws.Workspace());
  std::string out;
  for (size_t i = 0; i < tmpl.size();) {
    if (tmpl.compare(i, 5, "{dir}") == 0) {
      out += dir;
      i += 5;
    } else if (tmpl.compare(i, 6, "{file}") == 0) {
      out += label;
      i += 6;
    } else if (tmpl.compare(i, 7, "{owner}") == 0) {
      out += owner;
      i += 7;
    } else {
      out += tmpl[i++];
    }
  }
  return out;
}

std::string SessionRoutes::SpoolDir() const {
  // The spill directory is chosen by the user's own (global) settings only:
  // a workspace's settings file must not decide where results are written.
  if (!d_.settings) return "";
  return d_.settings->GetString("results.spoolDir");
}

void SessionRoutes::HandleCreateSession(ResponseWriter& w, Request& r) {
  std::string connectionId, owner, label;
  if (!DecodeBody(w, r, [&](const Fields& f) -> base::Status {
        if (auto st = f.Str("connectionId", connectionId); !st) return st;
        if (auto st = f.Str("owner", owner); !st) return st;
        return f.Str("label", label);
      }))
    return;
  if (owner != "schema" && owner != "tab") {
    WriteError(w, 400, "owner must be schema or tab");
    return;
  }
  auto conn = d_.conns.Or404(w, connectionId);
  if (!conn) return;
  std::string appName = SessionAppName(owner, label);
  const std::string key = EntryKey(*conn);
  auto created = d_.engine->CreateSession(r.ctx, owner, appName, *conn);
  if (!created) {
    // A session refused under a bound (429) is no failed connect.
    if (!created.error().Is(base::kErrLimitReached))
      RecordConnectOutcome(*d_.store, key, std::unexpected(created.error()));
    WriteError(w, 502, created.error());
    return;
  }
  RecordConnectOutcome(*d_.store, key, created->serverVersion);
  json::object o;
  o["sessionId"] = created->session->ID;
  o["serverVersion"] = created->serverVersion;
  o["backendPid"] = created->session->BackendPID();
  WriteJSON(w, 200, o);
}

void SessionRoutes::HandleDeleteSession(ResponseWriter& w, Request& r) {
  WriteJSON(w, 200, json::object{{"ok", d_.engine->CloseSession(r.PathValue("sid"))}});
}

void SessionRoutes::HandleKeepalive(ResponseWriter& w, Request& r) {
  std::vector<std::string> ids;
  if (!DecodeBody(w, r, [&](const Fields& f) { return f.StrList("ids", ids); })) return;
  json::array dead;
  for (const auto& id : d_.engine->Touch(ids)) dead.push_back(json::string(id));
  WriteJSON(w, 200, json::object{{"dead", std::move(dead)}});
}

void SessionRoutes::HandleGoodbye(ResponseWriter& w, Request& r) {
  std::vector<std::string> ids;
  if (!DecodeBody(w, r, [&](const Fields& f) { return f.StrList("ids", ids); })) return;
  for (const auto& id : ids) d_.engine->CloseSession(id);
  WriteJSON(w, 200, json::object{{"ok", true}});
}

void SessionRoutes::HandleSessionQuery(ResponseWriter& w, Request& r) {
  auto sess = SessionOr410(*d_.engine, w, r.PathValue("sid"));
  if (!sess) return;
  std::string sql, confirmed;
  db::SpoolCaps caps;
  int firstWindow = 0;
  if (!DecodeBody(w, r, [&](const Fields& f) -> base::Status {
        if (auto st = f.Str("sql", sql); !st) return st;
        if (auto st = f.Str("confirmed", confirmed); !st) return st;
        const json::value* sp = f.Raw("spool");
        if (!sp || sp->is_null()) return {};
        auto sf = Fields::Of(*sp);
        if (!sf) return base::Fail("json: field spool must be an object");
        if (auto st = sf->Int("maxRows", caps.MaxRows); !st) return st;
        if (auto st = sf->Int("maxBytes", caps.MaxBytes); !st) return st;
        return sf->Int("firstWindow", firstWindow);
      }))
    return;
  if (sql.empty()) {
    WriteError(w, 400, "sql is required");
    return;
  }
  // The text would reach the server cut at the NUL: refuse it whole, and
  // leave no history entry for a run that never happened.
  if (auto st = db::CheckSQLText(sql); !st) {
    WriteError(w, 400, st.error());
    return;
  }
  auto level = ConfirmedLevelOr400(w, confirmed);
  if (!level) return;
  // The text's plan, made once for the whole run: what it writes (a
  // connection marked "confirm writes" runs nothing beyond what the request
  // confirmed), whether it changes the schema (the browser then reloads its
  // tree), and all the session decides on the text.
  std::shared_ptr<const db::sql::Plan> plan = sess->Plan(sql);
  if (sess->Conn.ConfirmWrites && RefusedUnconfirmed(w, *plan, sql, *level)) return;
  // A text that names no write may reach one through what the server
  // resolves for it: judged on the server's plan, before anything runs, and
  // then run read-only first, so that the server refuses what the plan did
  // not show.
  const bool unconfirmed = sess->Conn.ConfirmWrites && *level == db::sql::WriteClass::None;
  bool planLogged = false;
  if (unconfirmed &&
      RefusedUnconfirmed(w, db::ConfirmPlanned(*sess, r.ctx, sql, *plan, &planLogged), sql, *level))
    return;
  caps.MemThreshold = 0;
  // Read when a result spills, so that a run that does not costs no look at
  // the settings file.
  db::SpoolDirSource spoolDir = [this] { return SpoolDir(); };

  // A cancel or a close of the session ends the run even when the client
  // has stopped reading its stream.
  w.GiveUpWaitingWhen([sess] { return sess->CancelRequested(); });
  std::optional<db::UnconfirmedRun> held;
  // (A read-only session's run is held to reading already.)
  if (unconfirmed && !sess->ReadOnly() && db::RunsReadOnlyFirst(*plan, sql)) {
    held = db::StreamUnconfirmed(*sess, r.ctx, sql, *plan, firstWindow, caps, spoolDir);
    // It tried to write: nothing of it is left, and the statement that did
    // is the one to confirm.
    if (held->asked && RefusedUnconfirmed(w, *held->asked, sql, *level)) return;
  }

  // The run's records wait until it next waits for the server, and leave
  // then in one write; progress reports leave at once (the rows behind them
  // may keep the run from ever waiting).
  RunStream nd(w);
  db::EmitFn emit = [&nd](const db::Event& e) {
    if (std::holds_alternative<db::ProgressEvent>(e)) return nd.Now(EncodeRecord(e));
    return nd.Held(EncodeRecord(e));
  };
  // Said once per connection: what the check before the run leaves in the
  // server's log.
  if (planLogged) {
    db::NoticeEvent told;
    told.statement = 1;
    told.severity = "WARNING";
    told.code = "01000";
    told.message = std::string(db::kConfirmPlanLoggedWarning);
    told.at = base::NowMillis();
    (void)emit(told);
  }
  db::StreamResult res;
  if (held) {
    // The read-only run stands: its records go out as they came.
    for (const auto& e : held->records)
      if (!emit(e)) break;
    res = std::move(held->result);
  } else {
    // What is held goes out each time the run waits for the server.
    res = db::StreamQuery(*sess, r.ctx, sql, *plan, emit, firstWindow, caps, spoolDir,
                          [&nd] { (void)nd.Release(); });
  }

  // The run's history entry and cloud record were written by the engine's
  // run observer (server/state/run_log.h) before StreamQuery returned.
  std::string tx = sess->TxStatus();
  if (res.status || nd.Started()) {
    (void)nd.Last(EncodeDone(tx, res.reconnected, sess->BackendPID(), plan->ChangesSchema()));
    return;
  }
  json::object o;
  o["error"] = res.status.error().Message();
  o["txStatus"] = tx;
  o["sessionReset"] = res.reconnected;
  WriteJSON(w, 502, o);
}

void SessionRoutes::HandleResultRows(ResponseWriter& w, Request& r) {
  auto sess = SessionOr410(*d_.engine, w, r.PathValue("sid"));
  if (!sess) return;
  int64_t offset = ParseInt64Saturating(r.Query("offset"));
  int64_t limit = ParseInt64Saturating(r.Query("limit"));
  if (offset < 0) offset = 0;
  if (limit <= 0) limit = 500;
  if (limit > 1000) limit = 1000;
  auto page = sess->SpoolRows(r.PathValue("rid"), offset, limit);
  if (!page) {
    if (page.error().Is(db::kErrResultExpired))
      WriteErrorCode(w, 410, "result expired; run the query again", "result_expired");
    else
      WriteError(w, 500, page.error());
    return;
  }
  // The page is written straight as text: the same JSON as its value.
  std::string body = fmt::format(R"({{"offset":{},"rows":[)", offset);
  for (size_t i = 0; i < page->rows.size(); ++i) {
    if (i) body += ',';
    AppendRowJSON(body, page->rows[i]);
  }
  body += fmt::format(R"(],"rowCount":{},"complete":{}}})", page->rowCount, page->complete ? "true" : "false");
  body += '\n';
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(body);
}

void SessionRoutes::HandleCancel(ResponseWriter& w, Request& r) {
  auto sess = SessionOr410(*d_.engine, w, r.PathValue("sid"));
  if (!sess) return;
  WriteJSON(w, 200, json::object{{"canceled", sess->CancelQuery()}});
}

void SessionRoutes::HandleMutate(ResponseWriter& w, Request& r) {
  auto sess = SessionOr410(*d_.engine, w, r.PathValue("sid"));
  if (!sess) return;
  int status = 400;
  auto body = ReadJSONBody(r, &status);
  if (!body) {
    WriteError(w, status, body.error());
    return;
  }
  auto req = db::MutateRequestFromJSON(*body);
  if (!req) {
    WriteError(w, 400, req.error());
    return;
  }
  // An edit writes one row: on a connection marked "confirm writes" the
  // request says it was confirmed (`confirmed` "write" or "unscoped").
  std::string confirmed;
  if (auto f = Fields::Of(*body); f) {
    if (auto st = f->Str("confirmed", confirmed); !st) {
      WriteError(w, 400, st.error());
      return;
    }
  }
  auto level = ConfirmedLevelOr400(w, confirmed);
  if (!level) return;
  if (sess->Conn.ConfirmWrites && *level == db::sql::WriteClass::None) {
    WriteConfirmWrite(w, db::sql::WriteClass::Write);
    return;
  }
  auto n = sess->Mutate(r.ctx, req->schema, req->table, req->type, req->set, req->where, req->resultId, req->row);
  if (!n) {
    WriteJSON(w, 502, json::object{{"error", n.error().Message()}, {"txStatus", sess->TxStatus()}});
    return;
  }
  WriteJSON(w, 200, json::object{{"rowsAffected", *n}, {"txStatus", sess->TxStatus()}});
}

void SessionRoutes::HandleSessionSchema(ResponseWriter& w, Request& r) {
  auto sess = SessionOr410(*d_.engine, w, r.PathValue("sid"));
  if (!sess) return;
  auto tree = db::SchemaTree(*sess, r.ctx);
  if (!tree) {
    WriteError(w, 502, tree.error());
    return;
  }
  WriteJSON(w, 200, db::SchemaTreeToJSON(*tree));
}

}  // namespace quelt::server
