// Small helpers the benchmarks share: environment settings with defaults and
// one statement run on a connection of its own (set-up and clean-up only,
// never on a measured path).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include <libpq-fe.h>

#include "config/connection.h"
#include "env.h"

namespace quelt::bench {

// The test cluster the environment names (QUELT_TEST_PGHOST, _PGPORT,
// _PGUSER, _PGDATABASE), without TLS.
inline config::Connection TestConnection() {
  config::Connection c;
  c.Host = PgHost();
  c.Port = std::atoi(PgPort().c_str());
  c.User = PgUser();
  c.Database = PgDb();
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
