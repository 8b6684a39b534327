// The parameter set behind every form of connection input, and the readers
// that fill it. Shared by the files of this package only.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/connection.h"

namespace quelt::pgconninfo {

// Key text to value text; a key present with an empty value counts as set.
using Params = std::map<std::string, std::string, std::less<>>;

// One of the nine keys this package understands, with its PG* variable.
struct EnvKey {
  const char* key;
  const char* var;
};
inline constexpr EnvKey kEnvKeys[] = {
    {"host", "PGHOST"},
    {"port", "PGPORT"},
    {"dbname", "PGDATABASE"},
    {"user", "PGUSER"},
    {"password", "PGPASSWORD"},
    {"sslmode", "PGSSLMODE"},
    {"sslrootcert", "PGSSLROOTCERT"},
    {"sslcert", "PGSSLCERT"},
    {"sslkey", "PGSSLKEY"},
};

bool IsURI(std::string_view text);

// A URI for the postgres:// prefixes, else a key=value text.
base::Result<Params> ParseParams(std::string_view text);
base::Result<Params> ParseURI(std::string_view text);
base::Result<Params> ParseConninfo(std::string_view text);

// Copies the known keys into a Connection; a non-empty port must be 1..65535.
base::Result<config::Connection> ToConnection(const Params& p);

}  // namespace quelt::pgconninfo
