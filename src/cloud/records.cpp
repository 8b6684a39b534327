// The service's connection record, its mapping to and from Connection, and
// the sign-in cache file.
#include "cloud/records.h"

#include <cerrno>
#include <climits>
#include <cmath>

#include "base/files.h"
#include "cloud/client.h"
#include "secrets/vault.h"

namespace quelt::cloud {

namespace json = boost::json;

// Keeps a pointer into v instead of a copy, so v must outlive the reader and stay unmodified. A
// value that is not an object is not rejected here: the getters report it, and callers that need
// the object itself test Ok first.
Reader::Reader(const json::value& v, std::string where) : where_(std::move(where)) {
  if (v.is_object()) obj_ = &v.get_object();
}

base::Error Reader::Error() const {
  return base::Error(fmt::format("decode {}: not a JSON object", where_));
}

// Gives texts such as "decode connection: port must be an integer"; the value itself is left out,
// so a password of the wrong type does not end up in an error message.
base::Error Reader::TypeError(std::string_view key, const char* want) const {
  return base::Error(fmt::format("decode {}: {} must be {}", where_, key, want));
}

// An absent or null member succeeds and leaves out untouched, so whatever the caller put there
// beforehand acts as the default. A wrong type is an error and leaves out untouched as well.
base::Status Reader::Str(std::string_view key, std::string& out) const {
  if (!obj_) return std::unexpected(Error());
  const json::value* v = obj_->if_contains(key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return std::unexpected(TypeError(key, "a string"));
  out = std::string(v->get_string());
  return {};
}

// Accepts integers only; 5432.0 is held as a double and is refused.
base::Status Reader::Int(std::string_view key, int64_t& out) const {
  if (!obj_) return std::unexpected(Error());
  const json::value* v = obj_->if_contains(key);
  if (!v || v->is_null()) return {};
  if (v->is_int64()) {
    out = v->get_int64();
    return {};
  }
  // The JSON library can hold a number as unsigned; it is taken when it fits in int64_t, and a
  // larger one falls through to the type error instead of wrapping to a negative.
  if (v->is_uint64() && v->get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v->get_uint64());
    return {};
  }
  return std::unexpected(TypeError(key, "an integer"));
}

base::Status Reader::Int(std::string_view key, int& out) const {
  // Seeding n with the current value keeps the rule for absent members: the wide overload leaves n
  // alone and the same number is written back.
  int64_t n = out;
  if (auto st = Int(key, n); !st) return st;
  // A value such as 3000000000 fits int64_t but not int, and is reported rather than cut.
  if (n < INT_MIN || n > INT_MAX) return std::unexpected(TypeError(key, "an integer in range"));
  out = static_cast<int>(n);
  return {};
}

base::Status Reader::StrList(std::string_view key, std::vector<std::string>& out) const {
  if (!obj_) return std::unexpected(Error());
  const json::value* v = obj_->if_contains(key);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return std::unexpected(TypeError(key, "an array of strings"));
  // Elements are gathered in a local list, so a bad one halfway through leaves out as it was.
  std::vector<std::string> list;
  for (const auto& e : v->get_array()) {
    // A null element becomes an empty string and keeps its place, just as a null member reads as
    // empty elsewhere.
    if (e.is_null()) {
      list.emplace_back();
      continue;
    }
    if (!e.is_string()) return std::unexpected(TypeError(key, "an array of strings"));
    list.emplace_back(e.get_string());
  }
  out = std::move(list);
  return {};
}

namespace {

// Options are read leniently: a member counts only with the expected type.
CloudOptions OptionsFrom(const json::object& o) {
  CloudOptions op;
  // Both helpers skip an absent member or one of another type without an error, so one odd option
  // cannot make the whole connection unreadable.
  auto str = [&](const char* k, std::string& out) {
    if (const auto* v = o.if_contains(k); v && v->is_string()) out = std::string(v->get_string());
  };
  auto flag = [&](const char* k, bool& out) {
    if (const auto* v = o.if_contains(k); v && v->is_bool()) out = v->get_bool();
  };
  str("color", op.Color);
  str("ssl_root_cert", op.SSLRootCert);
  str("ssl_cert", op.SSLCert);
  str("ssl_key", op.SSLKey);
  flag("read_only", op.ReadOnly);
  flag("confirm_writes", op.ConfirmWrites);
  flag("ssh_enabled", op.SSHEnabled);
  str("ssh_host", op.SSHHost);
  if (const auto* v = o.if_contains("ssh_port")) {
    // All three number kinds go through double so that one truncation and one range test serve
    // them all: 22.9 gives 22, while a string leaves d at 0.
    double d = 0;
    if (v->is_int64()) d = static_cast<double>(v->get_int64());
    else if (v->is_uint64()) d = static_cast<double>(v->get_uint64());
    else if (v->is_double()) d = v->get_double();
    d = std::trunc(d);
    // Converting a double outside int's range is undefined behaviour, so a value such as 1e12 is
    // passed over and the port stays 0.
    if (d >= INT_MIN && d <= INT_MAX) op.SSHPort = static_cast<int>(d);
  }
  str("ssh_user", op.SSHUser);
  str("ssh_key_file", op.SSHKeyFile);
  return op;
}

// Leaves out empty, false and zero members. OptionsFrom reads a missing member as that same value,
// so nothing is lost, and an empty result tells the callers to omit "options" altogether.
json::object OptionsJSON(const CloudOptions& op) {
  json::object o;
  auto str = [&](const char* k, const std::string& v) {
    if (!v.empty()) o[k] = v;
  };
  str("color", op.Color);
  str("ssl_root_cert", op.SSLRootCert);
  str("ssl_cert", op.SSLCert);
  str("ssl_key", op.SSLKey);
  if (op.ReadOnly) o["read_only"] = true;
  if (op.ConfirmWrites) o["confirm_writes"] = true;
  if (op.SSHEnabled) o["ssh_enabled"] = true;
  str("ssh_host", op.SSHHost);
  if (op.SSHPort != 0) o["ssh_port"] = op.SSHPort;
  str("ssh_user", op.SSHUser);
  str("ssh_key_file", op.SSHKeyFile);
  return o;
}

}  // namespace

// Stops at the first member of the wrong type, so the caller gets either a complete record or an
// error naming the key. Absent members keep the zero values of a fresh CloudConn.
base::Result<CloudConn> CloudConnFromJSON(const json::value& v) {
  CloudConn c;
  Reader rd(v, "connection");
  if (!rd.Ok()) return std::unexpected(rd.Error());
  base::Status st;
  if (st = rd.Int("id", c.ID); !st) return std::unexpected(st.error());
  if (st = rd.Str("identity", c.Identity); !st) return std::unexpected(st.error());
  if (st = rd.Str("name", c.Name); !st) return std::unexpected(st.error());
  if (st = rd.Str("description", c.Description); !st) return std::unexpected(st.error());
  if (st = rd.Str("host", c.Host); !st) return std::unexpected(st.error());
  if (st = rd.Int("port", c.Port); !st) return std::unexpected(st.error());
  if (st = rd.Str("database", c.Database); !st) return std::unexpected(st.error());
  if (st = rd.Str("username", c.Username); !st) return std::unexpected(st.error());
  if (st = rd.Str("ssl_mode", c.SSLMode); !st) return std::unexpected(st.error());
  if (st = rd.Str("password", c.Password); !st) return std::unexpected(st.error());
  if (st = rd.Str("ssh_password", c.SSHPassword); !st) return std::unexpected(st.error());
  if (st = rd.Str("ssh_key_passphrase", c.SSHKeyPassphrase); !st) return std::unexpected(st.error());
  if (st = rd.Str("group", c.Group); !st) return std::unexpected(st.error());
  // The options value itself must be an object or null, although the members inside it are read
  // leniently. The Ok test above is what allows Object() to be dereferenced.
  if (const auto* o = rd.Object()->if_contains("options"); o && !o->is_null()) {
    if (!o->is_object()) return base::Fail("decode connection: options must be an object");
    c.Options = OptionsFrom(o->get_object());
  }
  return c;
}

// Writes top-level keys even when they are empty, unlike ConnPayload, so that CloudConnFromJSON
// gives back an equal record. A new member of CloudConn has to be added to both functions to keep
// that true.
json::object CloudConnToJSON(const CloudConn& c) {
  json::object o;
  o["id"] = c.ID;
  o["identity"] = c.Identity;
  o["name"] = c.Name;
  o["description"] = c.Description;
  o["host"] = c.Host;
  o["port"] = c.Port;
  o["database"] = c.Database;
  o["username"] = c.Username;
  o["ssl_mode"] = c.SSLMode;
  if (auto op = OptionsJSON(c.Options); !op.empty()) o["options"] = std::move(op);
  o["password"] = c.Password;
  o["ssh_password"] = c.SSHPassword;
  o["ssh_key_passphrase"] = c.SSHKeyPassphrase;
  o["group"] = c.Group;
  return o;
}

base::Result<std::vector<CloudConn>> CloudConnsFromJSON(const json::value& v, std::string_view what) {
  std::vector<CloudConn> out;
  // Null stands for an empty list, as an absent member does in PullConnections.
  if (v.is_null()) return out;
  if (!v.is_array()) return base::Failf("decode {}: not an array", what);
  size_t i = 0;
  for (const auto& e : v.get_array()) {
    auto c = CloudConnFromJSON(e);
    // The index is zero-based; a bad third record in "shared" reads "shared[2]: decode connection:
    // host must be a string".
    if (!c) return base::Failf("{}[{}]: {}", what, i, c.error().Message());
    out.push_back(std::move(*c));
    ++i;
  }
  return out;
}

json::array CloudConnsToJSON(const std::vector<CloudConn>& list) {
  json::array a;
  for (const auto& c : list) a.push_back(CloudConnToJSON(c));
  return a;
}

json::object ConnPayload(const config::Connection& c) {
  json::object o;
  // The identity is computed from the connection at each call, so it follows the connection's
  // current settings.
  o["identity"] = config::Identity(c);
  o["name"] = c.Name;
  o["host"] = c.Host;
  o["port"] = c.Port;
  o["database"] = c.Database;
  o["username"] = c.User;
  if (!c.Description.empty()) o["description"] = c.Description;
  if (!c.SSLMode.empty()) o["ssl_mode"] = c.SSLMode;
  // Going through CloudOptions lets OptionsJSON supply the key names and the omission of unset
  // members, so pushed options use the same keys that OptionsFrom reads.
  CloudOptions op;
  op.Color = c.Color;
  op.SSLRootCert = c.SSLRootCert;
  op.SSLCert = c.SSLCert;
  op.SSLKey = c.SSLKey;
  op.ReadOnly = c.ReadOnly;
  op.ConfirmWrites = c.ConfirmWrites;
  // With SSH switched off, the host, port, user and key file still stored in the connection are
  // held back; otherwise they would appear in "options" beside an absent "ssh_enabled".
  if (c.SSHEnabled) {
    op.SSHEnabled = true;
    op.SSHHost = c.SSHHost;
    op.SSHPort = c.SSHPort;
    op.SSHUser = c.SSHUser;
    op.SSHKeyFile = c.SSHKeyFile;
  }
  if (auto oj = OptionsJSON(op); !oj.empty()) o["options"] = std::move(oj);
  if (!c.Password.empty()) o["password"] = c.Password;
  if (!c.SSHPassword.empty()) o["ssh_password"] = c.SSHPassword;
  if (!c.SSHKeyPassphrase.empty()) o["ssh_key_passphrase"] = c.SSHKeyPassphrase;
  return o;
}

config::Connection ConnFromCloud(const CloudConn& cc) {
  config::Connection c;
  c.Name = cc.Name;
  c.Description = cc.Description;
  c.Host = cc.Host;
  // A record without a port reads as 0, which becomes PostgreSQL's standard port so that the
  // connection can be dialled.
  c.Port = cc.Port == 0 ? 5432 : cc.Port;
  c.Database = cc.Database;
  c.User = cc.Username;
  c.Password = cc.Password;
  c.SSLMode = cc.SSLMode;
  c.Color = cc.Options.Color;
  c.SSLRootCert = cc.Options.SSLRootCert;
  c.SSLCert = cc.Options.SSLCert;
  c.SSLKey = cc.Options.SSLKey;
  c.ReadOnly = cc.Options.ReadOnly;
  c.ConfirmWrites = cc.Options.ConfirmWrites;
  // The SSH fields are copied whether or not SSH is enabled, so details present in a disabled
  // record survive here, unlike in ConnPayload.
  c.SSHEnabled = cc.Options.SSHEnabled;
  c.SSHHost = cc.Options.SSHHost;
  c.SSHPort = cc.Options.SSHPort;
  c.SSHUser = cc.Options.SSHUser;
  c.SSHKeyFile = cc.Options.SSHKeyFile;
  c.SSHPassword = cc.SSHPassword;
  c.SSHKeyPassphrase = cc.SSHKeyPassphrase;
  return c;
}

std::string SharedID(int64_t id) { return "shared:" + std::to_string(id); }

namespace {

// Used for both forms of the file, the opened vault document and the plain record, so they follow
// the same rules. A missing token leaves APIToken empty, which means signed out.
base::Result<Cache> CacheFrom(const json::value& v) {
  Cache c;
  Reader rd(v, "sign-in cache");
  if (!rd.Ok()) return std::unexpected(rd.Error());
  if (auto st = rd.Str("api_token", c.APIToken); !st) return std::unexpected(st.error());
  if (auto st = rd.Str("email", c.Email); !st) return std::unexpected(st.error());
  return c;
}

}  // namespace

namespace {

// A plain cloud.json of an older installation is replaced by a sealed one.
// The vault seals over an existing file only with a key that is already
// stored, so make sure there is one: the plain file was never sealed with
// any key, so none can be lost by making it.
void EnsureKeyForPlainFile(const std::string& path, secrets::Keyring& kr) {
  auto text = base::ReadFile(path);
  // Without a readable file there is nothing plain to replace, so the choice of key is left to the
  // vault.
  if (!text) return;
  boost::system::error_code ec;
  json::value doc = json::parse(*text, ec);
  // A top-level "cipher" marks a sealed document. It belongs to the key it was sealed with, so no
  // key is requested on its behalf here.
  if (!ec && doc.is_object() && doc.get_object().contains("cipher")) return;
  (void)kr.Key();
}

}  // namespace

base::Status Cache::Save(const std::string& path, std::shared_ptr<secrets::Keyring> kr) const {
  // Has to come before the vault saves, since a plain file at path needs a stored key first. It
  // also has to come before the next line moves kr away. The keyring is dereferenced, so kr must
  // not be null.
  EnsureKeyForPlainFile(path, *kr);
  secrets::Vault v(path, std::move(kr));
  return v.Save(json::object{{"api_token", APIToken}, {"email", Email}});
}

// Reads the file once and decides its form by the same "cipher" test as EnsureKeyForPlainFile; the
// two tests must agree, or a sealed file would be treated as a plain one.
base::Result<Cache> LoadCache(const std::string& path, std::shared_ptr<secrets::Keyring> kr) {
  auto text = base::ReadFile(path);
  if (!text) return std::unexpected(text.error());
  boost::system::error_code ec;
  json::value doc = json::parse(*text, ec);
  // Text that is not JSON is an error and the file is left as it is, neither replaced nor taken
  // for signed out.
  if (ec) return base::Failf("read {}: {}", path, ec.message());
  if (doc.is_object() && doc.get_object().contains("cipher")) {
    secrets::Vault v(path, kr);
    json::value inner;
    // A vault that cannot be opened is reported to the caller and does not fall back to the plain
    // reading.
    if (auto st = v.Load(inner); !st) return std::unexpected(st.error());
    return CacheFrom(inner);
  }
  auto c = CacheFrom(doc);
  // A plain record with members of the wrong type returns here, before the rewrite, so its file is
  // not overwritten.
  if (!c) return c;
  // A plain file of an older installation: seal it now.
  if (!c->APIToken.empty()) (void)c->Save(path, kr);
  return c;
}

}  // namespace quelt::cloud
