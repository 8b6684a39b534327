// The session's side of a grid edit: the statement runs through the
// session's Use, then the spooled result is patched to match.
#include "db/session/edits.h"
#include "db/session/conn.h"
#include "db/spool/spool.h"

namespace quelt::db {

base::Result<int64_t> Session::Mutate(const base::Context& ctx, const std::string& schema,
                                      const std::string& table, const std::string& type,
                                      const std::vector<Cell>& set, const std::vector<Cell>& where,
                                      const std::string& resultId, std::optional<int64_t> row) {
  // A request that cannot become a statement is refused before the session
  // is touched (no reconnect, nothing sent); so is every edit of a read-only
  // session, whatever its SQL may have set.
  if (auto m = BuildMutation(nullptr, schema, table, type, set, where); !m)
    return base::Fail(m.error());
  if (ReadOnly()) return base::Fail("read-only: grid edits are not allowed");
  int64_t affected = 0;
  auto r = Use(*this, ctx, [&](const base::Context& op, pg::Conn& c) -> base::Status {
    auto n = MutateOnConn(op, c, schema, table, type, set, where);
    if (!n) return base::Fail(n.error());
    affected = *n;
    return {};
  });
  if (!r.status) return base::Fail(r.status.error());
  PatchSpool(schema, table, type, set, where, resultId, row);
  return affected;
}

void Session::PatchSpool(const std::string& schema, const std::string& table,
                         const std::string& type, const std::vector<Cell>& set,
                         const std::vector<Cell>& where, const std::string& resultId,
                         std::optional<int64_t> row) {
  if (resultId.empty()) return;
  std::shared_ptr<ResultSpool> spool = Spool(resultId);
  if (!spool) return;  // discarded by a later run, or expired
  RowValues values;
  for (const auto& cell : set) values[cell.column] = cell.value;  // the last one wins
  base::Status st;
  if (type == "delete") {
    if (!row) return;
    st = spool->ApplyDelete(*row);
  } else if (type == "insert") {
    st = spool->ApplyInsert(values);
  } else if (type == "update") {
    if (!row) return;
    st = spool->ApplyUpdate(*row, values);
  } else {
    return;
  }
  // A result the patch cannot follow would page wrong rows from now on; it
  // goes away, so the grid runs the query again. The edit itself stands.
  if (!st) DropSpool(resultId);
}

}  // namespace quelt::db
