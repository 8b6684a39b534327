// The schema tree on a one-off connection (the AI integrations read it so).
#include "db/session/engine.h"
#include "db/catalog/schema.h"

namespace quelt::db {

base::Result<std::vector<SchemaInfo>> Engine::Schema(const base::Context& ctx,
                                                     const config::Connection& c) {
  std::vector<SchemaInfo> tree;
  auto st = WithConn(ctx, c, [&](const base::Context& op, PGconn* conn) -> base::Status {
    auto t = SchemaOnConn(op, conn);
    if (!t) return base::Fail(t.error());
    tree = std::move(*t);
    return {};
  });
  if (!st) return base::Fail(st.error());
  return tree;
}

}  // namespace quelt::db
