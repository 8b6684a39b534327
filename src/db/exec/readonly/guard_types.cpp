#include "db/exec/readonly/guard_types.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "db/exec/readonly/guard_functions.h"
#include "db/pg/io.h"

namespace quelt::db {
namespace {

// Objects with OIDs below this were made by initdb: the server's own.
constexpr unsigned kFirstNormalObjectId = 16384;

// The types reading into the given ones reaches, each with its kind and
// input function (rows of kind "t", "d", ...), and the functions that
// reading and comparing them calls beyond their inputs (rows of kind "f",
// the function in the third column): a range's canonical and subtype_diff
// functions and its subtype's class support (range input compares the
// bounds), and the class support of the partition keys of the partitioned
// tables given and of their partitioned partitions (planning sorts their
// bounds and prunes with it), whose key columns' types are read into as
// well. It runs under a search path of pg_catalog alone, inside a
// savepoint that puts the run's own path back.
// Aggregates among the functions bring in their state types when they have
// an initial state (read into it when the statement is planned).
std::string TypeReachSQL(const std::set<unsigned>& types, const std::set<unsigned>& functions,
                         const std::set<unsigned>& partitioned) {
  const std::string oids = OidArrayLiteral(types), fns = OidArrayLiteral(functions),
                    parts = OidArrayLiteral(partitioned);
  return "savepoint quelt_types; set local search_path = pg_catalog, pg_temp; "
         "with recursive pt(oid) as (select unnest(" + parts + ") "
         "union select i.inhrelid from pt join pg_inherits i on i.inhparent = pt.oid "
         "join pg_class c on c.oid = i.inhrelid and c.relkind = 'p'), "
         "pk(rel, opc, att) as (select k.partrelid, c.opc, c.att from pt join pg_partitioned_table k "
         "on k.partrelid = pt.oid cross join lateral unnest(k.partclass::oid[], k.partattrs::int2[]) c(opc, att)), "
         "ty(oid) as (select unnest(" + oids + ") "
         "union select a.atttypid from pk join pg_attribute a on a.attrelid = pk.rel and a.attnum = pk.att "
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
         "from ty left join pg_type t on t.oid = ty.oid "
         "union all select '0', 'f', x.fn::text from ty join pg_range r on r.rngtypid = ty.oid "
         "cross join lateral (select r.rngcanonical::oid union all select r.rngsubdiff::oid "
         "union all select p.amproc::oid from pg_opclass o join pg_amproc p on p.amprocfamily = o.opcfamily "
         "and p.amproclefttype = o.opcintype and p.amprocrighttype = o.opcintype "
         "where o.oid = r.rngsubopc) x(fn) where x.fn <> 0 "
         "union all select '0', 'f', p.amproc::oid::text from pk join pg_opclass o on o.oid = pk.opc "
         "join pg_amproc p on p.amprocfamily = o.opcfamily; "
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

base::Result<std::optional<base::Error>> JudgeTypeModifiers(const base::Context& ctx, pg::Conn& c,
                                                            const std::vector<std::string>& names) {
  if (names.empty()) return std::optional<base::Error>();
  // Every operator named with its schema: the session's search path may put
  // one of the database's own first. pg_proc is relation 1255 on every
  // server. A type name without its modifier is resolved without calling
  // the modifier's function.
  std::string values;
  Params params;
  for (const auto& n : names) {
    values.append(values.empty() ? "" : ", ").append(fmt::format("(${}::pg_catalog.text)", params.size() + 1));
    params.emplace_back(n);
  }
  const std::string sql =
      "select p.oid::pg_catalog.text, p.proname::pg_catalog.text, n.nspname::pg_catalog.text, "
      "p.provolatile::pg_catalog.text, coalesce((select e.extname::pg_catalog.text from pg_catalog.pg_depend d "
      "join pg_catalog.pg_extension e on e.oid operator(pg_catalog.=) d.refobjid "
      "where d.classid operator(pg_catalog.=) 1255::pg_catalog.oid and d.objid operator(pg_catalog.=) p.oid "
      "and d.deptype operator(pg_catalog.=) 'e'::pg_catalog.\"char\" limit 1), '') "
      "from (values " + values + ") v(name) "
      "join pg_catalog.pg_type t on t.oid operator(pg_catalog.=) pg_catalog.to_regtype(v.name) "
      "join pg_catalog.pg_proc p on p.oid operator(pg_catalog.=) t.typmodin::pg_catalog.oid "
      "join pg_catalog.pg_namespace n on n.oid operator(pg_catalog.=) p.pronamespace "
      "where p.oid operator(pg_catalog.>=) 16384::pg_catalog.oid";
  auto r = Exec(ctx, c, sql, params);
  if (!r) return base::Wrap("type modifier lookup", r.error());
  const PGresult* res = r->get();
  for (int i = 0; i < PQntuples(res); ++i) {
    FunctionCatalog::Function f;
    f.oid = static_cast<unsigned>(std::strtoul(PQgetvalue(res, i, 0), nullptr, 10));
    f.name = PQgetvalue(res, i, 1);
    f.schema = PQgetvalue(res, i, 2);
    f.volatility = PQgetvalue(res, i, 3)[0];
    f.extension = PQgetvalue(res, i, 4);
    if (!AllowedFunction(f))
      return std::optional<base::Error>(base::Error(fmt::format("read-only: function {} is not allowed", f.name)));
  }
  return std::optional<base::Error>();
}

base::Status AddTypeReach(const base::Context& ctx, pg::Conn& c, pg::NodeReach& reach) {
  // The server's own types and aggregates reach only the server's own
  // types, whose inputs and checks read nothing but the value.
  std::set<unsigned> types, functions;
  for (unsigned t : reach.types)
    if (t >= kFirstNormalObjectId) types.insert(t);
  for (unsigned f : reach.functions)
    if (f >= kFirstNormalObjectId) functions.insert(f);
  if (types.empty() && functions.empty() && reach.partitioned.empty()) return {};
  std::optional<base::Error> err;
  auto rows = MessageRows(ctx, c, TypeReachSQL(types, functions, reach.partitioned), err);
  if (!rows) return std::unexpected(rows.error());
  if (err) return base::Wrap("type lookup", *err);
  if (!*rows) return base::Fail("type lookup: no answer");
  const PGresult* res = rows->get();
  for (int i = 0; i < PQntuples(res); ++i) {
    const unsigned oid = static_cast<unsigned>(std::strtoul(PQgetvalue(res, i, 0), nullptr, 10));
    const std::string_view kind = PQgetvalue(res, i, 1);
    if (kind.empty()) return base::Failf("type lookup: type {} not found", oid);
    if (kind == "d") reach.domains.insert(oid);
    // A type's input function, or (kind "f") a function its reading or
    // comparing calls.
    const unsigned fn = static_cast<unsigned>(std::strtoul(PQgetvalue(res, i, 2), nullptr, 10));
    if (fn >= kFirstNormalObjectId) reach.functions.insert(fn);
  }
  return {};
}

}  // namespace quelt::db
