// The schema tree read on a session's own connection, after any query of
// that session (through its Use).
#include "db/catalog/schema.h"
#include "db/session/session.h"

namespace quelt::db {

base::Result<std::vector<SchemaInfo>> Session::Schema(const base::Context& ctx) {
  std::vector<SchemaInfo> tree;
  auto r = Use(ctx, [&](const base::Context& op, PGconn* c) -> base::Status {
    auto t = SchemaOnConn(op, c);
    if (!t) return base::Fail(t.error());
    tree = std::move(*t);
    return {};
  });
  if (!r.status) return base::Fail(r.status.error());
  return tree;
}

}  // namespace quelt::db
