// The textual forms of a PostgreSQL connection that project files use, and
// the step that turns an accepted connection string into a candidate's
// connection with defaults and warnings.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/hostport.h"
#include "config/connection.h"

namespace quelt::discover {

// An accepted connection string and its form: "uri", "sqlalchemy", "jdbc"
// or "pdo" ("conninfo" for libpq key=value texts accepted by a reader).
struct ParsedURL {
  config::Connection conn;
  std::string flavor;
};

// A PostgreSQL URI, an SQLAlchemy dialect URL (postgresql+driver://), a JDBC
// URL or a PDO data-source name; nothing for any other text or any error.
std::optional<ParsedURL> ParseAnyURL(std::string_view text);
base::Result<config::Connection> ParseJDBC(std::string_view text);
base::Result<config::Connection> ParsePDO(std::string_view text);

// A port in 1..65535, else the error "invalid port %q" with the text as given.
base::Result<int> ParsePort(std::string_view text);

// A host value that carries its own port, as project files often write it
// ("db:5432", "[::1]:5433"): the host alone and the port's digits (the split
// is base::SplitHostPort's). A bracketed IPv6 address loses its brackets.
// Host lists, socket directories, bare IPv6 addresses and ports that are not
// digits come back unchanged with an empty port.
using HostPort = base::HostPort;
HostPort SplitHostValue(std::string_view value);

// Separately given settings of a framework; empty means not given.
struct URLKeys {
  std::string host, database, user, password, sslmode, port;
};
struct KeyedConn {
  config::Connection conn;
  std::vector<std::string> warnings;
};
// Starts from the URL when parseAnyURL accepts it, then lays the non-empty
// keys over it. Nothing when neither supplied a value. Defaults host,
// port and user without warnings; leaves an empty database empty.
std::optional<KeyedConn> ConnFromURLAndKeys(std::string_view url, const URLKeys& keys);

// Defaults of an accepted connection string (localhost, 5432, "postgres"
// with a warning, the user as database with a warning); returns the
// warnings, and sets eco from the flavour for pdo, jdbc and sqlalchemy.
std::vector<std::string> FinishURLCandidate(config::Connection& c, const std::string& flavor,
                                            std::string& eco);

}  // namespace quelt::discover
