// The environment settings the benchmarks read, with their defaults: the
// test cluster's address (QUELT_TEST_PGHOST, _PGPORT, _PGUSER, _PGDATABASE).
#pragma once

#include <cstdlib>
#include <string>

namespace quelt::bench {

inline std::string Env(const char* name, const char* dflt) {
  const char* v = std::getenv(name);
  return v && *v ? v : dflt;
}

inline std::string PgHost() { return Env("QUELT_TEST_PGHOST", "127.0.0.1"); }
inline std::string PgPort() { return Env("QUELT_TEST_PGPORT", "5432"); }
inline std::string PgUser() { return Env("QUELT_TEST_PGUSER", "postgres"); }
inline std::string PgDb() { return Env("QUELT_TEST_PGDATABASE", "postgres"); }

}  // namespace quelt::bench
