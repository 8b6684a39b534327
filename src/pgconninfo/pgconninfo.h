// psql-compatible connection input: URIs, key=value texts, the -h -p -U -d
// flags, the PG* variables and the password file.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/connection.h"

namespace quelt::pgconninfo {

// Reads a postgres:// or postgresql:// URI, or else a key=value text. No
// defaults, no environment. Only host, port, database, user, password and
// the SSL fields are filled.
base::Result<config::Connection> Parse(const std::string& text);

struct CLIResult {
  config::Connection conn;
  bool fromCLI = false;  // any of the four flag texts was non-empty
  bool made = false;     // a connection was made
};
// Looks up an environment variable; empty text means unset.
using Getenv = std::function<std::string(const std::string&)>;
Getenv ProcessEnv();

// The account's user name (the part after a last backslash), else USER as
// getenv reports it, else "postgres": the default user of a connection.
std::string OSUser(const Getenv& getenv);

base::Result<CLIResult> FromCLIAndEnv(const std::string& host, const std::string& port,
                                      const std::string& user, const std::string& database,
                                      const Getenv& getenv);

// The text with every password it carries taken out: the password of a
// URI's user information (and its ":"), and the value of a password key in
// a URI's query or in a key=value text. Meant for what other accounts may
// read (a process's arguments); it errs on hiding too much. Text without a
// password comes back as it is.
std::string WithoutPassword(std::string_view text);

// The password of the first matching password-file line, or empty. An empty
// path means PGPASSFILE, else ~/.pgpass. Never fails.
std::string LookupPgpass(const std::string& path, const std::string& host, int port,
                         const std::string& database, const std::string& user);

}  // namespace quelt::pgconninfo
