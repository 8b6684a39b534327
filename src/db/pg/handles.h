// Owning handles over libpq's connections and result objects, and the libpq
// types they hold named without libpq itself (the same declarations as
// <libpq-fe.h>'s): a header that only names a connection or a result, such as
// the facades the layers above db include, needs no more.
#pragma once

#include <memory>

#include <postgres_ext.h>  // Oid

extern "C" {
typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;
}

namespace quelt::db {

namespace pg {
class Conn;  // conn.h: the handle with the state its operations keep
}

struct PgConnDeleter {
  void operator()(PGconn* c) const;  // PQfinish
};
struct PgResultDeleter {
  void operator()(PGresult* r) const;  // PQclear
};
// A bare libpq handle (a test's or a tool's own connection); the engine's
// connections are pg::Conn, which carry their state with them.
using PgConn = std::unique_ptr<PGconn, PgConnDeleter>;
using PgResult = std::unique_ptr<PGresult, PgResultDeleter>;

}  // namespace quelt::db
