// Connection routes: listing every kind of connection in one shape, saving,
// testing, deleting, naming, promoting and disconnecting, and the workspace's
// remembered connection.
#include "server/api/connection_routes.h"

#include <set>

#include "base/error.h"
#include "server/http/respond.h"
#include "server/api/views.h"

namespace quelt::server {

namespace json = boost::json;

void ConnectionRoutes::Register(Router& router) {
  router.Handle("GET /api/connections", [this](ResponseWriter& w, Request& r) { HandleListConnections(w, r); });
  router.Handle("POST /api/connections", [this](ResponseWriter& w, Request& r) { HandleSaveConnection(w, r); });
  router.Handle("POST /api/connections/test",
                [this](ResponseWriter& w, Request& r) { HandleTestConnection(w, r); });
  router.Handle("DELETE /api/connections/{id}",
                [this](ResponseWriter& w, Request& r) { HandleDeleteConnection(w, r); });
  router.Handle("POST /api/connections/meta", [this](ResponseWriter& w, Request& r) { HandleSetConnMeta(w, r); });
  router.Handle("POST /api/connections/{id}/promote",
                [this](ResponseWriter& w, Request& r) { HandlePromoteConnection(w, r); });
  router.Handle("POST /api/connections/{id}/disconnect",
                [this](ResponseWriter& w, Request& r) { HandleDisconnect(w, r); });
  router.Handle("POST /api/workspace/connection",
                [this](ResponseWriter& w, Request& r) { HandleRememberDirConnection(w, r); });
}

namespace {

ViewOrigin OriginOf(const EphemeralConn& e) {
  return ViewOrigin{e.origin, e.detail, e.sourceFile, e.ecosystem, e.warnings};
}

// The editor's request to drop stored secrets: "clearPassword",
// "clearSshPassword" and "clearSshKeyPassphrase", each honoured only as true.
config::SecretClears ClearsOf(const json::value& v) {
  config::SecretClears c;
  const json::object* o = v.if_object();
  if (!o) return c;
  auto flag = [&](const char* key) {
    const json::value* f = o->if_contains(key);
    return f && f->is_bool() && f->get_bool();
  };
  c.Password = flag("clearPassword");
  c.SSHPassword = flag("clearSshPassword");
  c.SSHKeyPassphrase = flag("clearSshKeyPassphrase");
  return c;
}

// Decodes a connection record body; answers 400 itself on failure.
std::optional<config::Connection> DecodeConnection(ResponseWriter& w, Request& r,
                                                   config::SecretClears* clears = nullptr) {
  int status = 400;
  auto v = ReadJSONBody(r, &status);
  if (!v) {
    WriteError(w, status, v.error());
    return std::nullopt;
  }
  if (clears) *clears = ClearsOf(*v);
  if (v->is_null()) return config::Connection{};
  auto c = config::ConnectionFromJSON(*v);
  if (!c) {
    WriteError(w, 400, c.error());
    return std::nullopt;
  }
  if (auto st = config::CheckConnectionText(*c); !st) {
    WriteError(w, 400, st.error());
    return std::nullopt;
  }
  return *c;
}

void FillSecrets(config::Connection& into, const config::Connection& from, config::SecretClears clear = {}) {
  if (into.Password.empty() && !clear.Password) into.Password = from.Password;
  if (into.SSHPassword.empty() && !clear.SSHPassword) into.SSHPassword = from.SSHPassword;
  if (into.SSHKeyPassphrase.empty() && !clear.SSHKeyPassphrase) into.SSHKeyPassphrase = from.SSHKeyPassphrase;
}

// Whether a connection test may lend a stored connection's secrets to the
// request: only when the request still points at the same server as the
// same user. Otherwise a form could send the stored password to any host.
// Another database on that server is the same destination for the secret.
bool SameTarget(const config::Connection& a, const config::Connection& b) {
  auto port = [](int p) { return p == 0 ? 5432 : p; };
  if (a.Host != b.Host || port(a.Port) != port(b.Port) || a.User != b.User) return false;
  if (a.SSHEnabled != b.SSHEnabled) return false;
  if (a.SSHEnabled) {
    auto sshPort = [](int p) { return p == 0 ? 22 : p; };
    if (a.SSHHost != b.SSHHost || a.SSHUser != b.SSHUser || sshPort(a.SSHPort) != sshPort(b.SSHPort))
      return false;
  }
  return true;
}

}  // namespace

// The connect statistics of every saved connection, absent when they cannot
// be read (views then show none).
std::optional<StatsMap> ConnectionRoutes::ConnStats() {
  if (auto s = d_.store->ConnStatsAll()) return std::move(*s);
  return std::nullopt;
}

// A saved connection as the list shows it.
void ConnectionRoutes::WriteSavedView(ResponseWriter& w, const config::Connection& c) {
  std::optional<StatsMap> stats = ConnStats();
  WriteJSON(w, 200, View(c, stats ? &*stats : nullptr, d_.engine->HasSession(c.ID)));
}

void ConnectionRoutes::HandleListConnections(ResponseWriter& w, Request& r) {
  // Without the vault (its keyring locked, its prompt dismissed) the listing
  // fails, but its error carries the connections that need no vault (the
  // command line's, the discovered and the shared ones), so that the page
  // can still offer them while the saved ones wait.
  auto saved = d_.store->ConnectionList();
  d_.scan.Rescan();
  std::optional<StatsMap> stats = ConnStats();
  const StatsMap* st = stats ? &*stats : nullptr;
  json::array out;
  if (saved) {
    const config::Store::SavedList& list = **saved;
    for (size_t i = 0; i < list.list.size(); i++) {
      const config::Connection& c = list.list[i];
      out.push_back(View(c, st, d_.engine->HasSession(c.ID), nullptr, &list.hashes[i]));
    }
  }

  std::map<std::string, config::ConnMeta> names;
  if (auto m = d_.store->ConnMetaAll()) names = std::move(*m);
  // An entry's own name; else one stored under its identity alone (as older
  // pages stored it), unless that is a saved connection's name.
  std::set<std::string> savedIdentities;
  if (saved)
    for (const auto& h : (*saved)->hashes) savedIdentities.insert(h.substr(0, 16));
  auto nameOf = [&](const config::Connection& c) {
    auto it = names.find(EntryKey(c));
    if (it != names.end() || !saved) return it;
    std::string identity = config::Identity(c);
    return savedIdentities.contains(identity) ? names.end() : names.find(identity);
  };
  for (const auto& e : d_.eph.List()) {
    ViewOrigin origin = OriginOf(e);
    config::Connection c = e.conn;
    if (auto it = nameOf(c); it != names.end()) {
      if (!it->second.Name.empty()) c.Name = it->second.Name;
      c.Description = it->second.Description;
    }
    out.push_back(View(c, st, d_.engine->HasSession(c.ID), &origin));
  }
  for (const auto& sh : d_.cloud.SharedList()) {
    ViewOrigin origin{"shared", sh.detail, "", "", {}};
    out.push_back(View(sh.conn, st, d_.engine->HasSession(sh.conn.ID), &origin));
  }
  if (!saved) {
    WriteJSON(w, 500,
              json::object{{"error", saved.error().Message()}, {"code", "saved_unavailable"}, {"connections", std::move(out)}});
    return;
  }
  WriteJSON(w, 200, json::value(std::move(out)));
}

void ConnectionRoutes::HandleSaveConnection(ResponseWriter& w, Request& r) {
  config::SecretClears clears;
  auto req = DecodeConnection(w, r, &clears);
  if (!req) return;
  config::Connection c = std::move(*req);
  if (c.Name.empty() || c.Host.empty() || c.Database.empty() || c.User.empty()) {
    WriteError(w, 400, "name, host, database and user are required");
    return;
  }
  // Saving an ephemeral or shared connection files a new saved copy with its
  // secrets; the original stays as it is.
  if (auto e = d_.eph.Get(c.ID)) {
    FillSecrets(c, e->conn, clears);
    c.ID.clear();
  } else if (IsSharedID(c.ID)) {
    if (auto sh = d_.cloud.SharedConn(c.ID)) {
      FillSecrets(c, *sh, clears);
      c.ID.clear();
    }
  }
  if (c.Port == 0) c.Port = 5432;
  std::optional<config::Connection> stored;
  if (!c.ID.empty()) {
    if (auto s = d_.store->Get(c.ID)) stored = *s;
  }
  std::string oldID = c.ID;
  // A save never replaces another saved connection that happens to have the
  // same target: that one's name and password would silently go.
  auto saved = d_.store->Save(c, clears, config::SameIdentity::Refuse);
  if (!saved) {
    WriteError(w, saved.error().Is(config::kErrConnectionExists) ? 409 : 500, saved.error());
    return;
  }
  if (!stored || !(ComparisonForm(*stored) == ComparisonForm(*saved)))
    d_.engine->CloseSessionsFor(saved->ID);
  // A new identity moves the connection to a new id; the sessions opened
  // under the old id would otherwise stay on the old target.
  if (!oldID.empty() && oldID != saved->ID) d_.engine->CloseSessionsFor(oldID);
  d_.cloud.ClearTombstone(config::Identity(*saved));
  // An edit that changed the connection's parameters moved it to a new
  // identity: the old one is gone from this machine as surely as after a
  // delete, and must not come back with the next pull as a second copy.
  if (stored && config::Identity(*stored) != config::Identity(*saved))
    d_.cloud.QueueConnDeletion(config::Identity(*stored));
  d_.cloud.Kick();
  WriteSavedView(w, *saved);
}

void ConnectionRoutes::HandleDeleteConnection(ResponseWriter& w, Request& r) {
  std::string id = r.PathValue("id");
  if (d_.eph.Get(id)) {
    WriteError(w, 400, "environment and discovered connections cannot be deleted; they follow their source");
    return;
  }
  if (IsSharedID(id)) {
    WriteError(w, 400, "shared connections are managed by your team on the web portal");
    return;
  }
  std::optional<std::string> identity;
  if (auto s = d_.store->Get(id)) identity = config::Identity(*s);
  d_.engine->CloseSessionsFor(id);
  if (auto st = d_.store->Delete(id); !st) {
    WriteError(w, st.error().Is(config::kErrConnectionNotFound) ? 404 : 500, st.error());
    return;
  }
  if (identity) {
    d_.cloud.QueueConnDeletion(*identity);
    d_.snap.Remove(*identity);
  }
  WriteJSON(w, 200, json::object{{"ok", true}});
}

void ConnectionRoutes::HandleSetConnMeta(ResponseWriter& w, Request& r) {
  // `id` (optional) names the entry: the command line's or a discovered
  // connection keeps its name apart from a saved one of the same identity.
  std::string identity, id, name, description;
  if (!DecodeBody(w, r, [&](const Fields& f) -> base::Status {
        if (auto st = f.Str("identity", identity); !st) return st;
        if (auto st = f.Str("id", id); !st) return st;
        if (auto st = f.Str("name", name); !st) return st;
        return f.Str("description", description);
      }))
    return;
  std::string key = identity;
  if (auto e = id.empty() ? std::nullopt : d_.eph.Get(id); e && config::Identity(e->conn) == identity)
    key = EntryKey(e->conn);
  if (auto st = d_.store->SetMeta(key, name, description); !st) {
    WriteError(w, 400, st.error());
    return;
  }
  WriteJSON(w, 200, json::object{{"ok", true}});
}

void ConnectionRoutes::HandlePromoteConnection(ResponseWriter& w, Request& r) {
  auto e = d_.eph.Get(r.PathValue("id"));
  if (!e) {
    WriteError(w, 404, "only environment and discovered connections can be promoted");
    return;
  }
  config::Connection c = e->conn;
  c.Name = c.Database;
  if (auto names = d_.store->ConnMetaAll()) {
    auto it = names->find(EntryKey(c));
    if (it == names->end()) it = names->find(config::Identity(c));
    if (it != names->end() && !it->second.Name.empty()) c.Name = it->second.Name;
  }
  c.ID.clear();
  auto saved = d_.store->Save(c, {}, config::SameIdentity::Refuse);
  if (!saved) {
    WriteError(w, saved.error().Is(config::kErrConnectionExists) ? 409 : 500, saved.error());
    return;
  }
  WriteSavedView(w, *saved);
}

void ConnectionRoutes::HandleDisconnect(ResponseWriter& w, Request& r) {
  d_.engine->CloseSessionsFor(r.PathValue("id"));
  WriteJSON(w, 200, json::object{{"ok", true}});
}

void ConnectionRoutes::HandleRememberDirConnection(ResponseWriter& w, Request& r) {
  std::string ref;
  if (!DecodeBody(w, r, [&](const Fields& f) { return f.Str("ref", ref); })) return;
  std::string ws = d_.ws.Workspace();
  if (ws.empty()) {
    WriteError(w, 400, "no workspace directory");
    return;
  }
  if (auto st = d_.store->RememberDirConnection(ws, ref); !st) {
    WriteError(w, 500, st.error());
    return;
  }
  WriteJSON(w, 200, json::object{{"ok", true}});
}

void ConnectionRoutes::HandleTestConnection(ResponseWriter& w, Request& r) {
  auto req = DecodeConnection(w, r);
  if (!req) return;
  config::Connection c = std::move(*req);
  if (c.Port == 0) c.Port = 5432;
  if (!c.ID.empty()) {
    if (auto known = d_.conns.Get(c.ID); known && SameTarget(c, *known)) FillSecrets(c, *known);
  }
  // Recorded for the entry tested only (a new connection's form is none yet).
  std::string key = EntryKey(c);
  // The engine's test: a connection of its own, with a dedicated SSH client
  // (edited SSH settings must not ride the saved connection's tunnel) and
  // no read-only parameter.
  auto version = d_.engine->Ping(r.ctx, c);
  RecordConnectOutcome(*d_.store, key, version);
  if (!version) {
    WriteError(w, 502, version.error());
    return;
  }
  json::object o{{"serverVersion", *version}};
  if (auto stats = d_.store->ConnStatsAll()) {
    if (auto it = stats->find(key); it != stats->end()) {
      if (!it->second.LastConnected.IsZero()) o["lastConnected"] = it->second.LastConnected.UnixMilli();
      o["connectCount"] = it->second.ConnectCount;
    }
  }
  WriteJSON(w, 200, o);
}

}  // namespace quelt::server
