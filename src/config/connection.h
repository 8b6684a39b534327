// The connection record every subsystem passes around by value.
#pragma once

#include <string>

#include <boost/json.hpp>

#include "base/error.h"

namespace quelt::config {

struct Connection {
  std::string ID;           // "id" (always)
  std::string Uid;          // "uid"
  std::string Name;         // "name" (always)
  std::string Description;  // "description"
  std::string Host;         // "host" (always)
  int Port = 0;             // "port" (always)
  std::string Database;     // "database" (always)
  std::string User;         // "user" (always)
  std::string Password;     // "password"
  std::string SSLMode;      // "sslMode"; empty means "prefer"
  std::string Color;        // "color"
  bool ReadOnly = false;    // "readOnly"
  bool ConfirmWrites = false;  // "confirmWrites"
  std::string SSLRootCert;  // "sslRootCert"
  std::string SSLCert;      // "sslCert"
  std::string SSLKey;       // "sslKey"
  bool SSHEnabled = false;  // "sshEnabled"
  std::string SSHHost;      // "sshHost"
  int SSHPort = 0;          // "sshPort"
  std::string SSHUser;      // "sshUser"
  std::string SSHPassword;  // "sshPassword"
  std::string SSHKeyFile;   // "sshKeyFile"
  std::string SSHKeyPassphrase;  // "sshKeyPassphrase"
  int ConnectTimeout = 0;   // "connectTimeout": seconds a connect may take; 0 is the default (10)

  bool operator==(const Connection&) const = default;
};

// JSON in the record's field order; empty, false and 0 fields other than the
// "always" ones are left out.
boost::json::object ConnectionToJSON(const Connection& c);
// Reads a JSON object; unknown keys are ignored, a wrong type is an error.
base::Result<Connection> ConnectionFromJSON(const boost::json::value& v);

// A NUL byte in a text field would be cut off silently where the value
// reaches libpq, a path or a command line ("postgres\0x" would connect to
// "postgres"): such a record is refused whole, with the field's JSON name
// in the message: `field "database" contains a NUL character`.
base::Status CheckConnectionText(const Connection& c);

// Lower-case hex SHA-256 of the connection parameters; its first 16
// characters are the connection's identity.
std::string ParamsHash(const Connection& c);
// First 16 characters of ParamsHash.
std::string Identity(const Connection& c);

}  // namespace quelt::config
