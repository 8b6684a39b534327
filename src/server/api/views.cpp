/*
 * Builds the JSON object that describes a connection to the browser, and a normalised copy for
 * comparing edits. View takes the identity from the parameter hash and looks statistics up under
 * the key KeyOf makes; EntryKey builds its key from config::Identity instead, so both find the
 * same entry only while that identity equals the hash's first 16 characters.
 */
#include "server/api/views.h"

namespace quelt::server {

namespace json = boost::json;

namespace {

// rfind with position 0 can match only at the start, so these are prefix tests: "disc:7" is not
// owned, "my-disc:7" is.
bool OwnedID(const std::string& id) {
  return !id.empty() && id != "env" && id.rfind("disc:", 0) != 0 && id.rfind("shared:", 0) != 0;
}

// With identity "ab12", the id "disc:7" gives "disc:7@ab12", while a saved or empty id gives plain
// "ab12".
std::string KeyOf(const std::string& id, const std::string& identity) {
  return id.empty() || OwnedID(id) ? identity : id + "@" + identity;
}

}  // namespace

std::string EntryKey(const config::Connection& c) { return KeyOf(c.ID, config::Identity(c)); }

json::object View(const config::Connection& c, const StatsMap* stats, bool connected, const ViewOrigin* origin,
                  const std::string* known) {
  std::string hash = known ? *known : config::ParamsHash(c);
  std::string identity = hash.substr(0, 16);
  const std::string key = KeyOf(c.ID, identity);
  json::object o;
  // An empty text leaves its member out, so a reader must take a missing key as empty. The
  // parameter hides the statistics key above.
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) o[key] = v;
  };
  auto flag = [&](const char* key, bool v) {
    if (v) o[key] = true;
  };
  o["id"] = c.ID;
  o["name"] = c.Name;
  o["identity"] = identity;
  text("description", c.Description);
  o["host"] = c.Host;
  o["port"] = c.Port;
  o["database"] = c.Database;
  o["user"] = c.User;
  text("sslMode", c.SSLMode);
  text("color", c.Color);
  text("sslRootCert", c.SSLRootCert);
  text("sslCert", c.SSLCert);
  text("sslKey", c.SSLKey);
  flag("sshEnabled", c.SSHEnabled);
  text("sshHost", c.SSHHost);
  if (c.SSHPort != 0) o["sshPort"] = c.SSHPort;
  text("sshUser", c.SSHUser);
  text("sshKeyFile", c.SSHKeyFile);
  flag("readOnly", c.ReadOnly);
  flag("confirmWrites", c.ConfirmWrites);
  o["hasPassword"] = !c.Password.empty();
  o["hasSshPassword"] = !c.SSHPassword.empty();
  o["hasSshKeyPassphrase"] = !c.SSHKeyPassphrase.empty();
  o["connected"] = connected;
  if (origin) {
    text("origin", origin->origin);
    text("originDetail", origin->detail);
    text("sourceFile", origin->sourceFile);
    text("ecosystem", origin->ecosystem);
    if (!origin->warnings.empty()) {
      json::array w;
      for (const auto& s : origin->warnings) w.push_back(json::string(s));
      o["warnings"] = std::move(w);
    }
  }
  if (stats) {
    if (auto it = stats->find(key); it != stats->end()) {
      const config::ConnStats& s = it->second;
      if (!s.LastConnected.IsZero()) o["lastConnected"] = s.LastConnected.UnixMilli();
      text("serverVersion", s.ServerVersion);
      if (s.ConnectCount) o["connectCount"] = s.ConnectCount;
      if (!s.LastFailed.IsZero()) o["lastFailed"] = s.LastFailed.UnixMilli();
      text("lastError", s.LastError);
      if (s.FailCount) o["failCount"] = s.FailCount;
    }
  }
  text("uid", c.Uid);
  o["paramsHash"] = hash;
  return o;
}

// Works on its own copy, so the caller's connection stays whole. ReadOnly and the passwords are
// kept and count as differences.
config::Connection ComparisonForm(config::Connection c) {
  c.ID.clear();
  c.Uid.clear();
  c.Name.clear();
  c.Description.clear();
  c.Color.clear();
  c.ConfirmWrites = false;
  // An unset mode and an explicit "prefer" must compare equal.
  if (c.SSLMode.empty()) c.SSLMode = "prefer";
  // Leftover tunnel settings have no say while the tunnel is off.
  if (!c.SSHEnabled) {
    c.SSHHost.clear();
    c.SSHPort = 0;
    c.SSHUser.clear();
    c.SSHPassword.clear();
    c.SSHKeyFile.clear();
    c.SSHKeyPassphrase.clear();
  } else if (c.SSHPort == 0) {
    c.SSHPort = 22;
  }
  return c;
}

}  // namespace quelt::server
