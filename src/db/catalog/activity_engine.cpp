// The monitor's operations, each on a one-off connection of its own so that
// the monitor never waits for a tab's query.
#include "db/catalog/activity_conn.h"
#include "db/session/conn.h"

namespace quelt::db {

// The callback can only return a status, so the rows leave it through `out`, which it captures by
// reference; `out` is given back only once WithConn reports success.
base::Result<std::vector<Backend>> Activity(Engine& e, const base::Context& ctx,
                                            const config::Connection& c) {
  std::vector<Backend> out;
  auto st = WithConn(e, ctx, c, [&](const base::Context& op, pg::Conn& conn) -> base::Status {
    auto r = ActivityOnConn(op, conn);
    if (!r) return base::Fail(r.error());
    out = std::move(*r);
    return {};
  });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<bool> CancelBackend(Engine& e, const base::Context& ctx, int32_t pid, bool terminate,
                                 const config::Connection& c) {
  // This starting value never reaches the caller as an answer: if the callback fails, the error is
  // returned instead.
  bool answer = false;
  auto st = WithConn(e, ctx, c, [&](const base::Context& op, pg::Conn& conn) -> base::Status {
    auto r = CancelBackendOnConn(op, conn, pid, terminate);
    if (!r) return base::Fail(r.error());
    // A false here is a successful result, so callers have to test the Result first and the bool
    // inside it second.
    answer = *r;
    return {};
  });
  if (!st) return base::Fail(st.error());
  return answer;
}

base::Result<StatStatementsResult> StatStatements(Engine& e, const base::Context& ctx,
                                                  const std::string& order, int limit,
                                                  const config::Connection& c) {
  StatStatementsResult out;
  auto st = WithConn(e, ctx, c, [&](const base::Context& op, pg::Conn& conn) -> base::Status {
    auto r = StatStatementsOnConn(op, conn, order, limit);
    if (!r) return base::Fail(r.error());
    // Moved, because `r` ends with the callback while `out` outlives it.
    out = std::move(*r);
    return {};
  });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Status ResetStatStatements(Engine& e, const base::Context& ctx, const config::Connection& c) {
  // There is no value to carry out, so the callback's status passes straight through without a
  // captured variable.
  return WithConn(e, ctx, c, [&](const base::Context& op, pg::Conn& conn) -> base::Status {
    return ResetStatStatementsOnConn(op, conn);
  });
}

}  // namespace quelt::db
