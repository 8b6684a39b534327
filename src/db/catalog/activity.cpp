/*
 * Runs the server monitor's queries on a connection the caller supplies, and turns the resulting
 * structs into JSON. Result rows are read by column position, so a select list, its null check and
 * the indexes below it must change together. Both statistics calls first look up the schema of the
 * pg_stat_statements extension and build their SQL from it. Errors from the server are passed back
 * to the caller, while a missing extension is an ordinary result when listing statements.
 */
#include "db/catalog/activity_conn.h"

#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "db/pg/io.h"

namespace quelt::db {
namespace {

namespace json = boost::json;

// Built-in PostgreSQL types have the same OID on every server, so this needs no lookup.
constexpr Oid kInt4Type = 23;

// The sort keys of the top statements, fixed at start: the only texts that
// ever reach the ORDER BY of the statistics query.
const std::map<std::string, const char*>& SortColumns() {
  static const std::map<std::string, const char*> kTable = {
      {"total", "total_exec_time"},
      {"mean", "mean_exec_time"},
      {"calls", "calls"},
      {"rows", "rows"},
  };
  return kTable;
}

// Keeps null apart from zero: 0 seconds means just started, null means that there is no start
// time.
std::optional<int64_t> OptInt(const PGresult* r, int i, int j) {
  if (PQgetisnull(r, i, j)) return std::nullopt;
  return std::strtoll(PQgetvalue(r, i, j), nullptr, 10);
}

json::value OptToJSON(const std::optional<int64_t>& v) {
  if (v) return json::value(*v);
  return json::value(nullptr);
}

// PQgetvalue returns an empty string for a null, which would pass silently as "" or 0; this check
// turns it into an error naming the column.
base::Status NoNulls(const PGresult* r, int i, std::initializer_list<int> cols) {
  for (int j : cols)
    if (PQgetisnull(r, i, j)) return base::Failf("unexpected null in column {}", PQfname(r, j));
  return {};
}

}  // namespace

json::object BackendToJSON(const Backend& b) {
  json::object o;
  o["pid"] = b.pid;
  o["user"] = b.user;
  o["application"] = b.application;
  o["clientAddr"] = b.clientAddr;
  o["state"] = b.state;
  o["waitEvent"] = b.waitEvent;
  o["querySeconds"] = OptToJSON(b.querySeconds);
  o["xactSeconds"] = OptToJSON(b.xactSeconds);
  o["query"] = b.query;
  o["self"] = b.self;
  return o;
}

json::array BackendsToJSON(const std::vector<Backend>& list) {
  json::array a;
  for (const auto& b : list) a.push_back(BackendToJSON(b));
  return a;
}

json::object StatStatementToJSON(const StatStatement& s) {
  json::object o;
  o["query"] = s.query;
  o["calls"] = s.calls;
  o["totalMs"] = s.totalMs;
  o["meanMs"] = s.meanMs;
  o["rows"] = s.rows;
  // The key is written even without a value, so a reader finds null rather than a missing member.
  if (s.hitPct) o["hitPct"] = *s.hitPct;
  else o["hitPct"] = nullptr;
  return o;
}

// The note is left out when empty, but statements is present either way: null when the extension
// is missing, an empty array when it has no rows to show.
json::object StatStatementsResultToJSON(const StatStatementsResult& r) {
  json::object o;
  o["available"] = r.available;
  if (!r.note.empty()) o["note"] = r.note;
  if (r.statements) {
    json::array a;
    for (const auto& s : *r.statements) a.push_back(StatStatementToJSON(s));
    o["statements"] = std::move(a);
  } else {
    o["statements"] = nullptr;
  }
  return o;
}

// An unknown key falls back instead of failing, so the caller's text never becomes part of the
// SQL. The returned pointer is to a string literal and stays valid.
const char* StatSortColumn(const std::string& key) {
  auto it = SortColumns().find(key);
  return it == SortColumns().end() ? "total_exec_time" : it->second;
}

// Out-of-range values are not clamped to the nearest bound: 500 gives 50, not 200.
int StatLimit(int limit) { return limit >= 1 && limit <= 200 ? limit : 50; }

// Lists the backends of the current database, including the one serving this query, which is
// marked as self. The wait type and event are joined and trimmed, so "Lock" and "relation" become
// "Lock relation", and two empty parts become "" rather than a lone space.
base::Result<std::vector<Backend>> ActivityOnConn(const base::Context& ctx, pg::Conn& c) {
  // Active backends first (a backend without a state counts as not active),
  // then the oldest transactions, then the oldest queries.
  auto r = Exec(ctx, c,
                "select pid, coalesce(usename, ''), coalesce(application_name, ''), "
                "coalesce(pg_catalog.host(client_addr), 'local'), coalesce(state, ''), "
                "pg_catalog.btrim(pg_catalog.concat_ws(' ', coalesce(wait_event_type, ''), "
                "coalesce(wait_event, ''))), "
                "case when query_start is null then null "
                "else extract(epoch from pg_catalog.now() OPERATOR(pg_catalog.-) query_start)::bigint end, "
                "case when xact_start is null then null "
                "else extract(epoch from pg_catalog.now() OPERATOR(pg_catalog.-) xact_start)::bigint end, "
                "coalesce(query, ''), pid OPERATOR(pg_catalog.=) pg_catalog.pg_backend_pid() "
                "from pg_catalog.pg_stat_activity "
                "where datname OPERATOR(pg_catalog.=) pg_catalog.current_database() "
                "order by coalesce(state OPERATOR(pg_catalog.=) 'active', false) desc, "
                "xact_start asc nulls last, query_start asc nulls last");
  if (!r) return base::Fail(r.error());
  const PGresult* res = r->get();
  std::vector<Backend> out;
  for (int i = 0; i < PQntuples(res); ++i) {
    // Columns 6 and 7 are left out because a backend may have no query or transaction start; the
    // select wraps the other nullable columns in coalesce.
    if (auto st = NoNulls(res, i, {0, 1, 2, 3, 4, 5, 8, 9}); !st) return base::Fail(st.error());
    Backend b;
    b.pid = static_cast<int32_t>(std::strtol(PQgetvalue(res, i, 0), nullptr, 10));
    b.user = PQgetvalue(res, i, 1);
    b.application = PQgetvalue(res, i, 2);
    b.clientAddr = PQgetvalue(res, i, 3);
    b.state = PQgetvalue(res, i, 4);
    b.waitEvent = PQgetvalue(res, i, 5);
    b.querySeconds = OptInt(res, i, 6);
    b.xactSeconds = OptInt(res, i, 7);
    b.query = PQgetvalue(res, i, 8);
    // The server sends booleans in text form as "t" or "f".
    b.self = PQgetvalue(res, i, 9)[0] == 't';
    out.push_back(std::move(b));
  }
  return out;
}

// Cancelling stops only the backend's current query; terminating ends its whole session. The
// result is the server's own answer, so false means that it did not send the signal, while a
// refused or failed call is an error.
base::Result<bool> CancelBackendOnConn(const base::Context& ctx, pg::Conn& c, int32_t pid,
                                       bool terminate) {
  // A function name cannot be a bound parameter, so it is picked from two literals and formatted
  // into the text; the pid is bound as $1.
  const char* fn = terminate ? "pg_terminate_backend" : "pg_cancel_backend";
  auto r = Exec(ctx, c, fmt::format("select pg_catalog.{}($1)", fn), {std::to_string(pid)},
                {kInt4Type});
  if (!r) return base::Fail(r.error());
  const PGresult* res = r->get();
  if (PQntuples(res) != 1 || PQnfields(res) != 1 || PQgetisnull(res, 0, 0))
    return base::Failf("{}: no answer", fn);
  return PQgetvalue(res, 0, 0)[0] == 't';
}

namespace {

// The quoted schema pg_stat_statements was made in; "" when it is not in
// this database.
base::Result<std::string> StatStatementsSchema(const base::Context& ctx, pg::Conn& c) {
  // The schema is quoted by the server because callers paste it into SQL: a schema called My Stats
  // comes back with its double quotes.
  auto r = Exec(ctx, c,
                "select pg_catalog.quote_ident(n.nspname::pg_catalog.text) from pg_catalog.pg_extension e "
                "join pg_catalog.pg_namespace n on n.oid OPERATOR(pg_catalog.=) e.extnamespace "
                "where e.extname OPERATOR(pg_catalog.=) 'pg_stat_statements'::pg_catalog.name");
  if (!r) return base::Fail(r.error());
  if (PQnfields(r->get()) != 1) return base::Fail("pg_stat_statements probe: unexpected answer");
  // Extensions are recorded per database, so no row means that it was not created in this one,
  // even if another database has it.
  if (PQntuples(r->get()) == 0) return std::string();
  return std::string(PQgetvalue(r->get(), 0, 0));
}

}  // namespace

base::Result<StatStatementsResult> StatStatementsOnConn(const base::Context& ctx, pg::Conn& c,
                                                        const std::string& order, int limit) {
  const char* column = StatSortColumn(order);
  limit = StatLimit(limit);
  // The extension's own view, in the schema it was made in; the query
  // names every operator with its schema, as the session's search_path may
  // put the database's own first.
  auto schema = StatStatementsSchema(ctx, c);
  if (!schema) return base::Fail(schema.error());
  StatStatementsResult out;
  // Reported as success with available false, a note and no statements, so the caller can show how
  // to enable it.
  if (schema->empty()) {
    out.note = kStatStatementsMissingNote;
    return out;
  }

  // Only the quoted schema, a column of the fixed table and an integer are
  // written into the text.
  auto r = Exec(ctx, c, fmt::format(
      "select coalesce(query, ''), calls, total_exec_time, mean_exec_time, rows, "
      "case when shared_blks_hit OPERATOR(pg_catalog.+) shared_blks_read OPERATOR(pg_catalog.>) 0 "
      "then (100.0 OPERATOR(pg_catalog.*) shared_blks_hit::pg_catalog.numeric OPERATOR(pg_catalog./) "
      "(shared_blks_hit OPERATOR(pg_catalog.+) shared_blks_read)::pg_catalog.numeric)::pg_catalog.float8 end "
      "from {}.pg_stat_statements "
      "where dbid OPERATOR(pg_catalog.=) (select oid from pg_catalog.pg_database "
      "where datname OPERATOR(pg_catalog.=) pg_catalog.current_database()) "
      "order by {} desc nulls last limit {}",
      *schema, column, limit));
  // The query can fail even though the extension exists, for instance when its library was not
  // preloaded at server start. That is returned as an error, not as the note.
  if (!r) return base::Fail(r.error());
  const PGresult* res = r->get();
  std::vector<StatStatement> list;
  for (int i = 0; i < PQntuples(res); ++i) {
    if (auto st = NoNulls(res, i, {0, 1, 2, 3, 4}); !st) return base::Fail(st.error());
    StatStatement s;
    s.query = PQgetvalue(res, i, 0);
    s.calls = std::strtoll(PQgetvalue(res, i, 1), nullptr, 10);
    s.totalMs = std::strtod(PQgetvalue(res, i, 2), nullptr);
    s.meanMs = std::strtod(PQgetvalue(res, i, 3), nullptr);
    s.rows = std::strtoll(PQgetvalue(res, i, 4), nullptr, 10);
    // The share of shared blocks found in cache: 90 hits and 10 reads give 100 * 90 / 100 = 90.
    // With no blocks at all the query yields null instead of dividing by zero, and hitPct stays
    // unset; hence column 5 is not in the null check.
    if (!PQgetisnull(res, i, 5)) s.hitPct = std::strtod(PQgetvalue(res, i, 5), nullptr);
    list.push_back(std::move(s));
  }
  // Set even when no row came back: an empty list means no statistics yet, unlike the null of a
  // missing extension.
  out.available = true;
  out.statements = std::move(list);
  return out;
}

// Called without arguments, the extension's function clears the statistics of all databases and
// users, which is wider than the current database that StatStatementsOnConn lists.
base::Status ResetStatStatementsOnConn(const base::Context& ctx, pg::Conn& c) {
  auto schema = StatStatementsSchema(ctx, c);
  if (!schema) return base::Fail(schema.error());
  // Without the extension the server says that the function does not exist.
  auto r = Exec(ctx, c, fmt::format("select {}.pg_stat_statements_reset()", schema->empty() ? "pg_catalog" : *schema));
  if (!r) return base::Fail(r.error());
  return {};
}

}  // namespace quelt::db
