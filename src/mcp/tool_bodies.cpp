// What each tool does: every tool but list_connections resolves its saved
// connection and works on a connection of its own, opened by the engine for
// this one call and closed before the answer goes out.
#include <algorithm>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/utf8.h"
#include "db/catalog/activity.h"
#include "db/catalog/explain.h"
#include "db/exec/readonly/plan_check.h"
#include "db/exec/query.h"
#include "db/session/engine.h"
#include "db/catalog/schema.h"
#include "mcp/jsonout.h"
#include "mcp/rowbound.h"
#include "mcp/server.h"

namespace quelt::mcp {
namespace json = boost::json;

namespace {

// The tools' answers: indented one blank per level, record keys in their
// record order.
std::string Indented(const json::value& v) { return EncodeJSON(v, Layout{1, false}); }

// The statements of one reply, their rows bounded in bytes together
// (mcp/rowbound.h), each saying what the bound cut.
json::array StatementsJSON(std::vector<db::Statement>& list) {
  const auto cuts = BoundRows(list);
  json::array a;
  for (size_t i = 0; i < list.size(); ++i) a.push_back(StatementReplyJSON(list[i], cuts[i]));
  return a;
}

// The statement of table_stats. Names are qualified with pg_catalog so that
// objects in the connection's search path cannot stand in for them.
constexpr const char* kTableStatsSQL =
    "select s.schemaname || '.' || s.relname as \"table\", "
    "pg_catalog.pg_size_pretty(pg_catalog.pg_total_relation_size(s.relid)) as total_size, "
    "s.n_live_tup as live_rows, s.n_dead_tup as dead_rows, s.seq_scan, s.idx_scan, "
    "coalesce(s.last_autovacuum::text, 'never') as last_autovacuum "
    "from pg_catalog.pg_stat_user_tables s "
    "order by pg_catalog.pg_total_relation_size(s.relid) desc limit 100";

// Read-only mode holds against SQL, not against a role that may act outside
// the database in ways no check here can see: the agent is told so.
constexpr const char* kStrongRoleWarning =
    "read-only mode is best-effort for this role: it is a superuser or holds "
    "pg_execute_server_program, pg_write_server_files or pg_signal_backend; a role with "
    "pg_read_all_data (and none of those) is the safe choice for read-only work";

}  // namespace

base::Result<std::string> Server::ListConnections() const {
  if (!store_) return base::Fail("the configuration store is not open");
  auto list = store_->Connections();
  if (!list) return std::unexpected(list.error());
  json::array items;
  for (const auto& c : *list) {
    // Only what an agent needs to pick a connection: never a secret.
    json::object o;
    o["name"] = c.Name;
    o["host"] = c.Host;
    o["port"] = c.Port;
    o["database"] = c.Database;
    o["user"] = c.User;
    if (c.SSHEnabled) o["sshTunnel"] = true;
    items.push_back(std::move(o));
  }
  return Indented(items);
}

base::Result<std::string> Server::GetSchema(const base::Context& ctx, std::string_view connection,
                                            std::string_view filter) const {
  auto c = Resolve(connection);
  if (!c) return std::unexpected(c.error());
  auto tree = db::SchemaTree(*engine_, ctx, *c);
  if (!tree) return std::unexpected(tree.error());

  const std::string want = base::LowerUnicode(filter);
  std::string out;
  for (const auto& s : *tree) {
    for (const auto& t : s.tables) {
      if (!want.empty() && base::LowerUnicode(s.name + "." + t.name).find(want) == std::string::npos)
        continue;
      out += fmt::format("{}.{} ({}, ~{} rows)\n", s.name, t.name, t.kind,
                         t.estRows < 0 ? 0 : t.estRows);
      for (const auto& col : t.columns) {
        std::string suffix;
        if (col.primary) suffix += " pk";
        if (!col.nullable) suffix += " not null";
        out += fmt::format("  {} {}{}\n", col.name, col.type, suffix);
      }
    }
  }
  if (out.empty()) {
    if (filter.empty()) return std::string("no user tables found");
    return fmt::format("no tables matching {}", base::Quote(filter));
  }
  return out;
}

base::Result<std::string> Server::RunQuery(const base::Context& ctx, std::string_view connection,
                                           const std::string& sql, int64_t maxRows) const {
  auto c = Resolve(connection);
  if (!c) return std::unexpected(c.error());
  // The row cap: 200 unless asked for; a larger ask than the most the
  // tool keeps (1000) gets that most, not the default.
  int cap = maxRows < 1 ? 200 : static_cast<int>(std::min<int64_t>(maxRows, 1000));
  // One history entry for every run, failed ones too, through the
  // engine's run observer.
  db::QueryOptions how;
  how.source = "mcp";
  how.askRole = true;
  auto res = db::Query(*engine_, ctx, sql, cap, *c, how);
  if (!res) return std::unexpected(res.error());
  json::object o;
  o["durationMs"] = res->durationMs;
  o["statements"] = StatementsJSON(res->statements);
  std::string warning = res->strongRole ? kStrongRoleWarning : "";
  if (res->planLogged) warning += (warning.empty() ? "" : "; ") + std::string(db::kPlanLoggedWarning);
  if (!warning.empty()) o["warning"] = warning;
  return Indented(o);
}

base::Result<std::string> Server::ExplainQuery(const base::Context& ctx,
                                               std::string_view connection,
                                               const std::string& sql) const {
  auto c = Resolve(connection);
  if (!c) return std::unexpected(c.error());
  return db::ExplainAnalyze(*engine_, ctx, sql, *c);
}

base::Result<std::string> Server::SampleRows(const base::Context& ctx, std::string_view connection,
                                             std::string_view table, int64_t limit) const {
  int n = limit >= 1 && limit <= 50 ? static_cast<int>(limit) : 10;
  auto c = Resolve(connection);
  if (!c) return std::unexpected(c.error());
  // The name is quoted, never pasted: whatever it holds stays one identifier.
  std::string sql = fmt::format("select * from {} limit {}", QuoteQualified(table), n);
  auto res = db::Query(*engine_, ctx, sql, n, *c);
  if (!res) return std::unexpected(res.error());
  return Indented(StatementsJSON(res->statements));
}

base::Result<std::string> Server::TableStats(const base::Context& ctx,
                                             std::string_view connection) const {
  auto c = Resolve(connection);
  if (!c) return std::unexpected(c.error());
  auto res = db::Query(*engine_, ctx, kTableStatsSQL, 500, *c);
  if (!res) return std::unexpected(res.error());
  return Indented(StatementsJSON(res->statements));
}

base::Result<std::string> Server::TopQueries(const base::Context& ctx, std::string_view connection,
                                             const std::string& order) const {
  auto c = Resolve(connection);
  if (!c) return std::unexpected(c.error());
  auto res = db::StatStatements(*engine_, ctx, order, 30, *c);
  if (!res) return std::unexpected(res.error());
  if (!res->available) return res->note;
  json::array list;
  if (res->statements)
    for (const auto& s : *res->statements) list.push_back(db::StatStatementToJSON(s));
  return Indented(list);
}

}  // namespace quelt::mcp
