#include "db/exec/readonly/guard_types.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "db/pg/io.h"

namespace quelt::db {
namespace {

// Objects with OIDs below this were made by initdb: the server's own.
constexpr unsigned kFirstNormalObjectId = 16384;

// The types reading into the given ones reaches, each with its kind and
// input function. It runs under a search path of pg_catalog alone, inside
// a savepoint that puts the run's own path back.
// Aggregates among the functions bring in their state types when they have
// an initial state (read into it when the statement is planned).
std::string TypeReachSQL(const std::set<unsigned>& types, const std::set<unsigned>& functions) {
  const std::string oids = OidArrayLiteral(types), fns = OidArrayLiteral(functions);
  return "savepoint quelt_types; set local search_path = pg_catalog, pg_temp; "
         "with recursive ty(oid) as (select unnest(" + oids + ") "
         "union select a.aggtranstype from pg_aggregate a where a.aggfnoid = any(" + fns + ") "
         "and a.agginitval is not null "
         "union select a.aggmtranstype from pg_aggregate a where a.aggfnoid = any(" + fns + ") "
         "and a.aggminitval is not null union "
         "select x.oid from ty join pg_type t on t.oid = ty.oid cross join lateral ("
         "select t.typelem where t.typelem <> 0 "
         "union all select t.typbasetype where t.typbasetype <> 0 "
         "union all select a.atttypid from pg_attribute a where t.typrelid <> 0 and a.attrelid = t.typrelid "
         "and a.attnum > 0 and not a.attisdropped "
         "union all select r.rngsubtype from pg_range r where r.rngtypid = t.oid "
         "union all select r.rngtypid from pg_range r where r.rngmultitypid = t.oid) x(oid)) "
         "select ty.oid::text, coalesce(t.typtype::text, ''), coalesce(t.typinput::oid::text, '0') "
         "from ty left join pg_type t on t.oid = ty.oid; "
         "rollback to savepoint quelt_types; release savepoint quelt_types";
}

}  // namespace

const char* const kTypeHazardSQL =
    "select exists (select from pg_catalog.pg_constraint k "
    "where k.contypid operator(pg_catalog.<>) 0::pg_catalog.oid "
    "and k.oid operator(pg_catalog.>=) 16384::pg_catalog.oid)";

base::Result<PgResult> MessageRows(const base::Context& ctx, pg::Conn& c, const std::string& sql,
                                   std::optional<base::Error>& serverError) {
  if (!PQsendQuery(c, sql.c_str())) return base::Fail(ConnErrorText(c));
  NoteQueued(c);
  PgResult rows;
  for (;;) {
    auto r = NextResult(ctx, c);
    if (!r) return base::Fail(r.error());
    if (!*r) break;
    auto status = PQresultStatus(r->get());
    if (status == PGRES_TUPLES_OK) rows = std::move(*r);
    else if (status != PGRES_COMMAND_OK && !serverError) serverError = ResultError(c, r->get());
  }
  return rows;
}

std::string OidArrayLiteral(const std::set<unsigned>& oids) {
  std::string out = "'{";
  bool first = true;
  for (unsigned o : oids) {
    if (!first) out += ',';
    first = false;
    out += std::to_string(o);
  }
  return out + "}'::pg_catalog.oid[]";
}

base::Status AddTypeReach(const base::Context& ctx, pg::Conn& c, pg::NodeReach& reach) {
  // The server's own types and aggregates reach only the server's own
  // types, whose inputs and checks read nothing but the value.
  std::set<unsigned> types, functions;
  for (unsigned t : reach.types)
    if (t >= kFirstNormalObjectId) types.insert(t);
  for (unsigned f : reach.functions)
    if (f >= kFirstNormalObjectId) functions.insert(f);
  if (types.empty() && functions.empty()) return {};
  std::optional<base::Error> err;
  auto rows = MessageRows(ctx, c, TypeReachSQL(types, functions), err);
  if (!rows) return std::unexpected(rows.error());
  if (err) return base::Wrap("type lookup", *err);
  if (!*rows) return base::Fail("type lookup: no answer");
  const PGresult* res = rows->get();
  for (int i = 0; i < PQntuples(res); ++i) {
    const unsigned oid = static_cast<unsigned>(std::strtoul(PQgetvalue(res, i, 0), nullptr, 10));
    const std::string_view kind = PQgetvalue(res, i, 1);
    if (kind.empty()) return base::Failf("type lookup: type {} not found", oid);
    if (kind == "d") reach.domains.insert(oid);
    const unsigned input = static_cast<unsigned>(std::strtoul(PQgetvalue(res, i, 2), nullptr, 10));
    if (input >= kFirstNormalObjectId) reach.functions.insert(input);
  }
  return {};
}

}  // namespace quelt::db
