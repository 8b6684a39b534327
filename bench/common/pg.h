// Small helpers the benchmarks share: environment settings with defaults and
// one statement run on a connection of its own (set-up and clean-up only,
// never on a measured path).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include <libpq-fe.h>

#include "config/connection.h"

namespace quelt::bench {

inline std::string Env(const char* name, const char* dflt) {
  const char* v = std::getenv(name);
  return v && *v ? v : dflt;
}

// The test cluster the environment names (QUELT_TEST_PGHOST, _PGPORT,
// _PGUSER, _PGDATABASE), without TLS.
inline config::Connection TestConnection() {
  config::Connection c;
  c.Host = Env("QUELT_TEST_PGHOST", "127.0.0.1");
  c.Port = std::atoi(Env("QUELT_TEST_PGPORT", "5432").c_str());
  c.User = Env("QUELT_TEST_PGUSER", "postgres");
  c.Database = Env("QUELT_TEST_PGDATABASE", "postgres");
  c.SSLMode = "disable";
  return c;
}

// Runs sql on a fresh connection; failures are printed with the bench's name.
inline bool Exec(const char* bench, const config::Connection& c, const std::string& sql) {
  std::string port = std::to_string(c.Port);
  const char* kw[] = {"host", "port", "user", "dbname", "sslmode", nullptr};
  const char* val[] = {c.Host.c_str(), port.c_str(), c.User.c_str(), c.Database.c_str(), "disable", nullptr};
  PGconn* conn = PQconnectdbParams(kw, val, 0);
  bool ok = PQstatus(conn) == CONNECTION_OK;
  if (ok) {
    PGresult* r = PQexec(conn, sql.c_str());
    ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    if (!ok) std::fprintf(stderr, "%s: %s", bench, PQerrorMessage(conn));
    PQclear(r);
  } else {
    std::fprintf(stderr, "%s: %s", bench, PQerrorMessage(conn));
  }
  PQfinish(conn);
  return ok;
}

}  // namespace quelt::bench
