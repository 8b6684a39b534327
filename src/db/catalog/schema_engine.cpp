// The schema tree on a one-off connection of the engine (the AI integrations
// read it so) or on a session's own connection, after any query of that
// session (through its Use).
#include "db/catalog/schema_conn.h"
#include "db/session/conn.h"
#include "db/session/session.h"

namespace quelt::db {

base::Result<std::vector<SchemaInfo>> SchemaTree(Engine& e, const base::Context& ctx,
                                                 const config::Connection& c) {
  std::vector<SchemaInfo> tree;
  auto st = WithConn(e, ctx, c, [&](const base::Context& op, pg::Conn& conn) -> base::Status {
    auto t = SchemaOnConn(op, conn);
    if (!t) return base::Fail(t.error());
    tree = std::move(*t);
    return {};
  });
  if (!st) return base::Fail(st.error());
  return tree;
}

base::Result<std::vector<SchemaInfo>> SchemaTree(Session& s, const base::Context& ctx) {
  std::vector<SchemaInfo> tree;
  auto r = Use(s, ctx, [&](const base::Context& op, pg::Conn& c) -> base::Status {
    auto t = SchemaOnConn(op, c);
    if (!t) return base::Fail(t.error());
    tree = std::move(*t);
    return {};
  });
  if (!r.status) return base::Fail(r.status.error());
  return tree;
}

}  // namespace quelt::db
