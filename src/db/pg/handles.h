// Owning handles over libpq's connection and result objects.
#pragma once

#include <memory>
#include <libpq-fe.h>

namespace quelt::db {

struct PgConnDeleter {
  void operator()(PGconn* c) const { if (c) PQfinish(c); }
};
struct PgResultDeleter {
  void operator()(PGresult* r) const { if (r) PQclear(r); }
};
using PgConn = std::unique_ptr<PGconn, PgConnDeleter>;
using PgResult = std::unique_ptr<PGresult, PgResultDeleter>;

}  // namespace quelt::db
