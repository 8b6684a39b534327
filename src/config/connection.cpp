/*
 * Turns a Connection into JSON and back and checks its text, all from one table, kFields, that
 * pairs a JSON key with a member pointer. Walks over the table visit the pointer's type to choose
 * how a text, a number or a flag is handled, so reader and writer share the same keys.
 * ConnectionFromJSON does not look for NUL characters; a caller that needs this runs
 * CheckConnectionText on the result. ParamsHash stands outside the table and names its fields by
 * hand.
 */
#include "config/connection.h"

#include <variant>

#include <sodium.h>

#include "base/strings.h"

namespace quelt::config {
namespace json = boost::json;

namespace {

// Every field of the record with its JSON key, in the record's order. An
// "always" field is written even when empty or 0; a flag only when set.
using Member = std::variant<std::string Connection::*, int Connection::*, bool Connection::*>;
struct Field {
  const char* key;
  Member member;
  bool always = false;
};
// A member of Connection without a row here is neither written, read nor checked for NUL. The row
// order also decides which of several bad fields is reported.
const Field kFields[] = {
    {"id", &Connection::ID, true},
    {"uid", &Connection::Uid},
    {"name", &Connection::Name, true},
    {"description", &Connection::Description},
    {"host", &Connection::Host, true},
    {"port", &Connection::Port, true},
    {"database", &Connection::Database, true},
    {"user", &Connection::User, true},
    {"password", &Connection::Password},
    {"sslMode", &Connection::SSLMode},
    {"color", &Connection::Color},
    {"readOnly", &Connection::ReadOnly},
    {"confirmWrites", &Connection::ConfirmWrites},
    {"sslRootCert", &Connection::SSLRootCert},
    {"sslCert", &Connection::SSLCert},
    {"sslKey", &Connection::SSLKey},
    {"sshEnabled", &Connection::SSHEnabled},
    {"sshHost", &Connection::SSHHost},
    {"sshPort", &Connection::SSHPort},
    {"sshUser", &Connection::SSHUser},
    {"sshPassword", &Connection::SSHPassword},
    {"sshKeyFile", &Connection::SSHKeyFile},
    {"sshKeyPassphrase", &Connection::SSHKeyPassphrase},
    {"connectTimeout", &Connection::ConnectTimeout},
};

// Merges the lambdas' call operators into one overload set for std::visit; a type added to Member
// without a lambda for it does not compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

json::object ConnectionToJSON(const Connection& c) {
  json::object o;
  for (const Field& f : kFields) {
    std::visit(Overload{
                   [&](std::string Connection::*m) {
                     if (f.always || !(c.*m).empty()) o[f.key] = c.*m;
                   },
                   [&](int Connection::*m) {
                     if (f.always || c.*m != 0) o[f.key] = c.*m;
                   },
                   [&](bool Connection::*m) {
                     if (c.*m) o[f.key] = true;
                   },
               },
               f.member);
  }
  return o;
}

base::Status CheckConnectionText(const Connection& c) {
  for (const Field& f : kFields) {
    if (auto* m = std::get_if<std::string Connection::*>(&f.member))
      if (auto st = base::CheckNoNulField(f.key, c.**m); !st) return st;
  }
  return {};
}

base::Result<Connection> ConnectionFromJSON(const json::value& v) {
  if (!v.is_object()) return base::Fail("connection: expected a JSON object");
  const auto& o = v.get_object();
  Connection c;
  for (const Field& f : kFields) {
    const json::value* p = o.if_contains(f.key);
    if (!p) continue;
    bool ok = std::visit(Overload{
                             [&](std::string Connection::*m) {
                               if (p->is_string()) c.*m = std::string(p->get_string());
                               return p->is_string();
                             },
                             [&](int Connection::*m) {
                               // A number may arrive as a double: 5432.0 equals its int cast and
                               // is stored as 5432, 5432.5 is compared with 5432 and refused.
                               if (p->is_int64()) c.*m = static_cast<int>(p->get_int64());
                               else if (p->is_uint64()) c.*m = static_cast<int>(p->get_uint64());
                               else if (p->is_double() && p->get_double() == static_cast<int>(p->get_double()))
                                 c.*m = static_cast<int>(p->get_double());
                               else return false;
                               return true;
                             },
                             [&](bool Connection::*m) {
                               if (p->is_bool()) c.*m = p->get_bool();
                               return p->is_bool();
                             },
                         },
                         f.member);
    // A null also makes the visitor return false, but nothing was assigned then, so the field
    // keeps its default and reading goes on.
    if (!ok && !p->is_null()) return base::Failf("connection: field {} has the wrong type", f.key);
  }
  return c;
}

// Host db, port 5432, database app, user ann, no SSL mode and no SSH give the text
// "db|5432|app|ann|prefer|false||0|". Any change to this layout changes the identities under which
// stored names and statistics are found.
std::string ParamsHash(const Connection& c) {
  // With SSH off, leftover SSH details are replaced by blanks and 0, so editing them does not
  // change the hash.
  bool ssh = c.SSHEnabled;
  std::string text = fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}", c.Host, c.Port, c.Database, c.User,
                                 c.SSLMode.empty() ? "prefer" : c.SSLMode, ssh ? "true" : "false",
                                 ssh ? c.SSHHost : "", ssh ? c.SSHPort : 0, ssh ? c.SSHUser : "");
  unsigned char sum[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(sum, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  // Two digits for each of the 32 bytes, plus the terminating NUL that sodium_bin2hex writes and
  // the returned string's construction relies on.
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, sum, sizeof sum);
  return hex;
}

std::string Identity(const Connection& c) { return ParamsHash(c).substr(0, 16); }

}  // namespace quelt::config
