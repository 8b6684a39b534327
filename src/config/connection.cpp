#include "config/connection.h"

#include <sodium.h>

#include "base/strings.h"

namespace quelt::config {
namespace json = boost::json;

json::object ConnectionToJSON(const Connection& c) {
  json::object o;
  auto text = [&](const char* k, const std::string& v, bool always = false) {
    if (always || !v.empty()) o[k] = v;
  };
  auto flag = [&](const char* k, bool v) {
    if (v) o[k] = true;
  };
  text("id", c.ID, true);
  text("uid", c.Uid);
  text("name", c.Name, true);
  text("description", c.Description);
  text("host", c.Host, true);
  o["port"] = c.Port;
  text("database", c.Database, true);
  text("user", c.User, true);
  text("password", c.Password);
  text("sslMode", c.SSLMode);
  text("color", c.Color);
  flag("readOnly", c.ReadOnly);
  flag("confirmWrites", c.ConfirmWrites);
  text("sslRootCert", c.SSLRootCert);
  text("sslCert", c.SSLCert);
  text("sslKey", c.SSLKey);
  flag("sshEnabled", c.SSHEnabled);
  text("sshHost", c.SSHHost);
  if (c.SSHPort) o["sshPort"] = c.SSHPort;
  text("sshUser", c.SSHUser);
  text("sshPassword", c.SSHPassword);
  text("sshKeyFile", c.SSHKeyFile);
  text("sshKeyPassphrase", c.SSHKeyPassphrase);
  if (c.ConnectTimeout) o["connectTimeout"] = c.ConnectTimeout;
  return o;
}

base::Status CheckConnectionText(const Connection& c) {
  const std::pair<const char*, const std::string*> fields[] = {
      {"id", &c.ID},
      {"uid", &c.Uid},
      {"name", &c.Name},
      {"description", &c.Description},
      {"host", &c.Host},
      {"database", &c.Database},
      {"user", &c.User},
      {"password", &c.Password},
      {"sslMode", &c.SSLMode},
      {"color", &c.Color},
      {"sslRootCert", &c.SSLRootCert},
      {"sslCert", &c.SSLCert},
      {"sslKey", &c.SSLKey},
      {"sshHost", &c.SSHHost},
      {"sshUser", &c.SSHUser},
      {"sshPassword", &c.SSHPassword},
      {"sshKeyFile", &c.SSHKeyFile},
      {"sshKeyPassphrase", &c.SSHKeyPassphrase},
  };
  for (auto [name, value] : fields)
    if (auto st = base::CheckNoNulField(name, *value); !st) return st;
  return {};
}

base::Result<Connection> ConnectionFromJSON(const json::value& v) {
  if (!v.is_object()) return base::Fail("connection: expected a JSON object");
  const auto& o = v.get_object();
  Connection c;
  std::string bad;
  auto text = [&](const char* k, std::string& out) {
    if (auto* p = o.if_contains(k)) {
      if (p->is_string()) out = std::string(p->get_string());
      else if (!p->is_null() && bad.empty()) bad = k;
    }
  };
  auto num = [&](const char* k, int& out) {
    if (auto* p = o.if_contains(k)) {
      if (p->is_int64()) out = static_cast<int>(p->get_int64());
      else if (p->is_uint64()) out = static_cast<int>(p->get_uint64());
      else if (p->is_double() && p->get_double() == static_cast<int>(p->get_double()))
        out = static_cast<int>(p->get_double());
      else if (!p->is_null() && bad.empty()) bad = k;
    }
  };
  auto flag = [&](const char* k, bool& out) {
    if (auto* p = o.if_contains(k)) {
      if (p->is_bool()) out = p->get_bool();
      else if (!p->is_null() && bad.empty()) bad = k;
    }
  };
  text("id", c.ID);
  text("uid", c.Uid);
  text("name", c.Name);
  text("description", c.Description);
  text("host", c.Host);
  num("port", c.Port);
  text("database", c.Database);
  text("user", c.User);
  text("password", c.Password);
  text("sslMode", c.SSLMode);
  text("color", c.Color);
  flag("readOnly", c.ReadOnly);
  flag("confirmWrites", c.ConfirmWrites);
  text("sslRootCert", c.SSLRootCert);
  text("sslCert", c.SSLCert);
  text("sslKey", c.SSLKey);
  flag("sshEnabled", c.SSHEnabled);
  text("sshHost", c.SSHHost);
  num("sshPort", c.SSHPort);
  text("sshUser", c.SSHUser);
  text("sshPassword", c.SSHPassword);
  text("sshKeyFile", c.SSHKeyFile);
  text("sshKeyPassphrase", c.SSHKeyPassphrase);
  num("connectTimeout", c.ConnectTimeout);
  if (!bad.empty()) return base::Failf("connection: field {} has the wrong type", bad);
  return c;
}

std::string ParamsHash(const Connection& c) {
  bool ssh = c.SSHEnabled;
  std::string text = fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}", c.Host, c.Port, c.Database, c.User,
                                 c.SSLMode.empty() ? "prefer" : c.SSLMode, ssh ? "true" : "false",
                                 ssh ? c.SSHHost : "", ssh ? c.SSHPort : 0, ssh ? c.SSHUser : "");
  unsigned char sum[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(sum, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, sum, sizeof sum);
  return hex;
}

std::string Identity(const Connection& c) { return ParamsHash(c).substr(0, 16); }

}  // namespace quelt::config
