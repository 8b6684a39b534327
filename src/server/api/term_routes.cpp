/*
 * Serves the browser's terminals: create, list, stream output, send input, resize and close. Each
 * route is registered through a guard that checks the platform, the settings, a request header and
 * the origin before its handler runs. The handlers look the terminal up by the id in the path, and
 * all but the delete route answer 410 when it is gone. Output leaves as NDJSON records with base64
 * data, and input comes back as base64 in a JSON body. The terminals belong to the manager, so
 * they are shared by the requests.
 */
#include "server/api/term_routes.h"

#include <boost/json.hpp>
#include <climits>

#include "config/appsettings.h"
#include "server/http/guard.h"
#include "server/http/respond.h"
#include "term/encoding.h"
#include "term/term.h"

namespace quelt::server {

namespace json = boost::json;

namespace {

constexpr const char* kTermHeader = "X-Quelt-Terminal";

// The error envelope with its keys in ascending order.
void WriteTermError(ResponseWriter& w, int status, std::string_view code,
                    std::string_view message) {
  json::object o;
  o["code"] = code;
  o["error"] = message;
  WriteJSON(w, status, o);
}

// Used both for an id the manager doesn't know and for a terminal that refuses a write or a
// resize, so a client handles one case.
void WriteExpired(ResponseWriter& w) { WriteTermError(w, 410, "term_expired", "terminal expired"); }

void WriteOK(ResponseWriter& w) { WriteJSON(w, 200, json::object{{"ok", true}}); }

json::object TermView(const term::Term& t) {
  json::object o;
  o["id"] = t.ID;
  o["shell"] = t.Shell;
  return o;
}

// A field that is not an integer of int's range counts as 0.
int IntOrZero(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  // A fraction such as 80.0 is stored as a double and counts as 0, as does a number too big for
  // int64. 5000000000 passes here but fails the range check below, so it gives 0 too.
  if (!v || !v->is_int64()) return 0;
  int64_t x = v->get_int64();
  return x < INT_MIN || x > INT_MAX ? 0 : static_cast<int>(x);
}

// A setting counts only as a non-empty JSON string.
std::optional<std::string> NonEmptyText(const json::value* v) {
  if (!v || !v->is_string() || v->get_string().empty()) return std::nullopt;
  return std::string(v->get_string());
}

}  // namespace

void TermRoutes::HandleCreateTerm(ResponseWriter& w, Request& r) const {
  // A missing or unreadable body is no failure: the sizes default.
  int cols = 0, rows = 0;
  int status = 400;
  if (auto body = ReadJSONBody(r, &status); body && body->is_object()) {
    cols = IntOrZero(body->get_object(), "cols");
    rows = IntOrZero(body->get_object(), "rows");
  }
  // Zero stands for missing, malformed and out of range alike, so each size falls back on its own:
  // cols 120 with no rows gives 120 by 24.
  if (cols <= 0) cols = 80;
  if (rows <= 0) rows = 24;
  std::string shell = Setting("terminal.shell").value_or("");
  auto t = mgr_->Create(cols, rows, shell, config::WholeSetting(settings_, config::kMaxTerminalsSetting));
  if (!t) {
    WriteError(w, 500, t.error());
    return;
  }
  WriteJSON(w, 200, TermView(**t));
}

void TermRoutes::HandleListTerms(ResponseWriter& w, Request&) const {
  json::array list;
  for (const auto& t : mgr_->List()) list.push_back(TermView(*t));
  WriteJSON(w, 200, json::object{{"terminals", std::move(list)}});
}

void TermRoutes::HandleTermStream(ResponseWriter& w, Request& r) const {
  auto t = mgr_->Get(r.PathValue("tid"));
  if (!t) {
    WriteExpired(w);
    return;
  }
  NDJSONWriter nd(w);
  // Sent before attaching, so a client that has already gone leaves no attachment to undo.
  if (!nd.Emit(json::object{{"type", "ready"}})) return;
  uint64_t gen = t->BeginAttach();
  // Ends the attachment on each way out, exceptions included. It is declared after t and so
  // destroyed before it, while the terminal is still held.
  struct Detach {
    term::Term& t;
    ~Detach() { t.EndAttach(); }
  } detach{*t};
  auto res = t->Stream(r.ctx, gen, [&nd](std::string_view chunk) -> base::Status {
    json::object rec;
    // Terminal output is raw bytes, and a chunk may end inside a UTF-8 character, so it can't go
    // into a JSON string as it is. The chunk "hi" is sent as {"d":"aGk=","type":"data"}.
    rec["d"] = term::EncodeBase64(chunk);
    rec["type"] = "data";
    return nd.Emit(rec);
  });
  // The exit record is sent only when the shell has ended. A stream that stops for another reason
  // closes without it, so the client can tell the two apart.
  if (!res.err && res.status == term::StreamStatus::Exited) {
    json::object rec;
    rec["code"] = res.exitCode;
    rec["type"] = "exit";
    (void)nd.Emit(rec);
  }
}

void TermRoutes::HandleTermInput(ResponseWriter& w, Request& r) const {
  auto t = mgr_->Get(r.PathValue("tid"));
  if (!t) {
    WriteExpired(w);
    return;
  }
  std::string data;
  if (!DecodeBody(w, r, [&](const Fields& f) { return f.Str("data", data); })) return;
  auto bytes = term::DecodeBase64(data);
  if (!bytes) {
    WriteError(w, 400, bytes.error());
    return;
  }
  // The terminal may end between the lookup and this write, so a refused write is answered as
  // expired too.
  if (!t->Write(*bytes)) {
    WriteExpired(w);
    return;
  }
  WriteOK(w);
}

void TermRoutes::HandleTermResize(ResponseWriter& w, Request& r) const {
  auto t = mgr_->Get(r.PathValue("tid"));
  if (!t) {
    WriteExpired(w);
    return;
  }
  int cols = 0, rows = 0;
  if (!DecodeBody(w, r, [&](const Fields& f) -> base::Status {
        if (auto st = f.Int("cols", cols); !st) return st;
        return f.Int("rows", rows);
      }))
    return;
  // Sizes that are not both positive skip the resize and still answer ok, so Resize is never
  // called with zero or less.
  if (cols > 0 && rows > 0 && !t->Resize(cols, rows)) {
    WriteExpired(w);
    return;
  }
  WriteOK(w);
}

void TermRoutes::HandleTermDelete(ResponseWriter& w, Request& r) const {
  (void)mgr_->Close(r.PathValue("tid"));
  // The result of the close is dropped, so deleting a terminal twice, or one that is unknown,
  // answers ok as well.
  WriteOK(w);
}

std::optional<std::string> TermRoutes::Setting(std::string_view key) const {
  config::AppSettings* settings = settings_;
  if (!settings) return std::nullopt;
  // The shell is a program to run, so it is read from the global scope alone, and a workspace's
  // local settings can't choose it.
  if (key == "terminal.shell" || config::IsGlobalOnlyKey(key)) {
    auto v = settings->GlobalValue(key, config::SettingKind::String);
    return NonEmptyText(v ? &*v : nullptr);
  }
  auto scopes = settings->Load();
  if (!scopes) return std::nullopt;
  // The local scope wins if it holds a non-empty text; an empty or non-text local value falls
  // through to the global one.
  if (auto v = NonEmptyText(scopes->local.if_contains(key))) return v;
  return NonEmptyText(scopes->global.if_contains(key));
}

bool TermRoutes::Enabled() const {
  // Either scope may turn terminals off; only the global one counts for
  // "on", so a cloned repository's settings can never switch them on.
  config::AppSettings* settings = settings_;
  if (!settings) return true;
  auto scopes = settings->Load();
  if (!scopes) {
    // When the scopes can't be loaded, the global value alone is asked, and anything but the text
    // "off" leaves terminals on.
    auto g = settings->GlobalValue("terminal.enabled", config::SettingKind::String);
    return !(g && g->is_string() && g->as_string() == "off");
  }
  for (const auto* scope : {&scopes->global, &scopes->local}) {
    const auto* v = scope->if_contains("terminal.enabled");
    // One "off" is enough: global "on" with local "off" gives false, and so does the reverse.
    // Without an "off" the answer is true.
    if (v && v->is_string() && v->as_string() == "off") return false;
  }
  return true;
}

Handler TermRoutes::Guard(Handler h) const {
  // The checks run at the start of each request, so a changed setting applies from the next
  // request without a restart. The handler keeps this, so the routes object must outlive the
  // router.
  return [this, h = std::move(h)](ResponseWriter& w, Request& r) {
    if (!mgr_ || !term::Supported()) {
      WriteTermError(w, 501, "term_unsupported", "the terminal is not supported on this platform");
      return;
    }
    if (!Enabled()) {
      WriteTermError(w, 403, "term_disabled",
                     "the terminal is turned off; enable it with the terminal.enabled setting");
      return;
    }
    // Browsers let a page of another origin add a custom header only after a CORS preflight, so a
    // plain form or link can't reach the handlers.
    if (r.header.Get(kTermHeader) != "1") {
      WritePlain(w, 403, "forbidden");
      return;
    }
    std::string origin = r.header.Get("Origin");
    // A request without an Origin header passes, since browsers leave it out of many same-origin
    // GETs and other clients may not send it.
    if (!origin.empty() && !SameOrigin(origin, r.host)) {
      WritePlain(w, 403, "forbidden origin");
      return;
    }
    h(w, r);
  };
}

void TermRoutes::Register(Router& router) {
  // Adds the guard to each route in one place; a terminal route registered on the router directly
  // would run without these checks.
  auto add = [&](std::string_view pattern, void (TermRoutes::*fn)(ResponseWriter&, Request&) const) {
    router.Handle(pattern, Guard([this, fn](ResponseWriter& w, Request& r) { (this->*fn)(w, r); }));
  };
  add("POST /api/term", &TermRoutes::HandleCreateTerm);
  add("GET /api/term", &TermRoutes::HandleListTerms);
  add("GET /api/term/{tid}/stream", &TermRoutes::HandleTermStream);
  add("POST /api/term/{tid}/input", &TermRoutes::HandleTermInput);
  add("POST /api/term/{tid}/resize", &TermRoutes::HandleTermResize);
  add("DELETE /api/term/{tid}", &TermRoutes::HandleTermDelete);
}

}  // namespace quelt::server
