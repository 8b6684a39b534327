#include "db/session/guard_functions.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "db/pg/io.h"
#include "db/session/guard_types.h"

namespace quelt::db {
namespace {

// Extensions shipped with PostgreSQL 15 (Debian's postgresql-contrib) whose
// functions run SQL given as text (tablefunc's crosstab and connectby,
// xml2's xpath_table), reach other servers (dblink, postgres_fdw), change or
// read pages, files and WAL behind the tables' backs (pg_surgery, adminpack,
// pageinspect, pg_visibility, pg_prewarm, pg_walinspect, file_fdw,
// old_snapshot), take locks that block writers (amcheck), or delete large
// objects (lo).
constexpr std::array kDeniedExtensions = {
    "adminpack",  "amcheck",     "dblink",      "file_fdw",      "lo",
    "old_snapshot", "pageinspect", "pg_prewarm", "pg_surgery",   "pg_visibility",
    "pg_walinspect", "postgres_fdw", "tablefunc", "xml2",
};

// Objects with OIDs below this were made by initdb: the server's own.
constexpr unsigned kFirstNormalObjectId = 16384;

// The catalogue query of one round. It runs under a search path of
// pg_catalog alone, inside a savepoint that puts the run's own path back.
std::string LookupSQL(const std::set<unsigned>& fns, const std::set<unsigned>& ops,
                      const std::set<unsigned>& doms, const std::set<unsigned>& rels) {
  return "savepoint quelt_lookup; set local search_path = pg_catalog, pg_temp; "
         "with fn(oid) as (select unnest(" + OidArrayLiteral(fns) + ")), "
         "op(oid) as (select unnest(" + OidArrayLiteral(ops) + ")), "
         "dom(oid) as (select unnest(" + OidArrayLiteral(doms) + ")), "
         "rel(oid) as (select unnest(" + OidArrayLiteral(rels) + ")), "
         "opf as (select o.oid, o.oprname, o.oprcode::oid as f from pg_operator o where o.oid in (select oid from op)), "
         "agg as (select a.aggfnoid::oid as a, s.f from pg_aggregate a cross join lateral unnest(array[a.aggtransfn, "
         "a.aggfinalfn, a.aggcombinefn, a.aggserialfn, a.aggdeserialfn, a.aggmtransfn, a.aggminvtransfn, "
         "a.aggmfinalfn]::oid[]) s(f) where a.aggfnoid::oid in (select oid from fn) and s.f <> 0), "
         "allf(oid) as (select oid from fn union select f from opf union select f from agg) "
         "select 'f', p.oid::text, p.proname::text, n.nspname::text, p.provolatile::text, "
         "coalesce((select e.extname::text from pg_depend d join pg_extension e on e.oid = d.refobjid "
         "where d.classid = 'pg_proc'::regclass and d.objid = p.oid and d.deptype = 'e' limit 1), '') "
         "from pg_proc p join pg_namespace n on n.oid = p.pronamespace where p.oid in (select oid from allf) "
         "union all select 'o', oid::text, oprname::text, f::text, '', '' from opf "
         "union all select 'a', a::text, f::text, '', '', '' from agg "
         "union all select 'd', t.oid::text, case when b.typtype = 'd' then b.oid::text else '0' end, "
         "coalesce(c.conbin::text, ''), '', '' from pg_type t join pg_type b on b.oid = t.typbasetype "
         "left join pg_constraint c on c.contypid = t.oid and c.contype = 'c' "
         "where t.typtype = 'd' and t.oid in (select oid from dom) "
         "union all select 'r', c.oid::text, c.oid::regclass::text, '', '', '' from pg_class c "
         "where c.oid in (select oid from rel); "
         "rollback to savepoint quelt_lookup; release savepoint quelt_lookup";
}

unsigned ToOid(const char* s) { return static_cast<unsigned>(std::strtoul(s, nullptr, 10)); }

}  // namespace

bool DeniedExtension(std::string_view name) {
  return std::find(kDeniedExtensions.begin(), kDeniedExtensions.end(), name) !=
         kDeniedExtensions.end();
}

bool AllowedFunction(const FunctionCatalog::Function& f) {
  if (!f.extension.empty())
    return AllowedExtensionFunction(f.extension, f.name) ||
           (!DeniedExtension(f.extension) && f.volatility != 'v');
  if (f.schema == "pg_catalog") return AllowedBuiltin(f.name);
  return f.volatility != 'v';
}

base::Result<std::optional<base::Error>> FunctionCatalog::Judge(const base::Context& ctx, PGconn* c,
                                                                const pg::NodeReach& reach) {
  // This statement's facts: the kept ones, and those asked for it.
  std::unordered_map<unsigned, Function> fns;
  std::unordered_map<unsigned, Operator> ops;
  std::unordered_map<unsigned, Domain> doms;
  std::unordered_map<unsigned, std::string> rels;
  std::set<unsigned> wantF = reach.functions, wantO = reach.operators, wantD = reach.domains;
  std::set<unsigned> wantR = reach.foreignTables;

  for (int round = 0; !wantF.empty() || !wantO.empty() || !wantD.empty() || !wantR.empty(); ++round) {
    if (round >= 16) return base::Fail("its domains nest too deeply");
    // Each object is taken once; the kept ones need no question.
    std::set<unsigned> askF, askO, askD, known;
    auto take = [](std::set<unsigned>& want, auto& kept, auto& mine, std::set<unsigned>& ask) {
      std::set<unsigned> fresh;
      for (unsigned o : want) {
        if (mine.contains(o)) continue;
        if (auto it = kept.find(o); it != kept.end()) {
          mine[o] = it->second;
          fresh.insert(o);
        } else {
          ask.insert(o);
        }
      }
      want.clear();
      return fresh;
    };
    std::set<unsigned> freshF = take(wantF, functions_, fns, askF);
    std::set<unsigned> freshO = take(wantO, operators_, ops, askO);
    std::set<unsigned> freshD = take(wantD, domains_, doms, askD);

    if (!askF.empty() || !askO.empty() || !askD.empty() || !wantR.empty()) {
      std::optional<base::Error> err;
      auto got = MessageRows(ctx, c, LookupSQL(askF, askO, askD, wantR), err);
      if (!got) return std::unexpected(got.error());
      PgResult rows = std::move(*got);
      if (err) return base::Wrap("catalogue lookup", *err);
      if (!rows) return base::Fail("catalogue lookup: no answer");
      const PGresult* res = rows.get();
      for (int i = 0; i < PQntuples(res); ++i) {
        const char kind = PQgetvalue(res, i, 0)[0];
        const unsigned oid = ToOid(PQgetvalue(res, i, 1));
        if (kind == 'f') {
          Function& f = fns[oid];
          f.name = PQgetvalue(res, i, 2);
          f.schema = PQgetvalue(res, i, 3);
          f.volatility = PQgetvalue(res, i, 4)[0];
          f.extension = PQgetvalue(res, i, 5);
        } else if (kind == 'o') {
          ops[oid] = {PQgetvalue(res, i, 2), ToOid(PQgetvalue(res, i, 3))};
        } else if (kind == 'a') {
          fns[oid].support.push_back(ToOid(PQgetvalue(res, i, 2)));
        } else if (kind == 'd') {
          Domain& d = doms[oid];
          d.base = ToOid(PQgetvalue(res, i, 2));
          if (*PQgetvalue(res, i, 3)) d.checks.emplace_back(PQgetvalue(res, i, 3));
        } else if (kind == 'r') {
          rels[oid] = PQgetvalue(res, i, 2);
        }
      }
      // Everything asked must be known: an object gone meanwhile is not
      // judged harmless.
      auto missing = [](const std::set<unsigned>& asked, const auto& got, const char* what) -> base::Status {
        for (unsigned o : asked)
          if (!got.contains(o)) return base::Failf("{} {} not found", what, o);
        return {};
      };
      for (unsigned o : askF)
        if (!fns.contains(o) || fns[o].name.empty())
          return base::Failf("function {} not found", o);
      if (auto st = missing(askO, ops, "operator"); !st) return std::unexpected(st.error());
      if (auto st = missing(askD, doms, "domain"); !st) return std::unexpected(st.error());
      if (auto st = missing(wantR, rels, "relation"); !st) return std::unexpected(st.error());
      wantR.clear();
      // The server's own are kept for the connection's life.
      for (unsigned o : askF)
        if (o < kFirstNormalObjectId) functions_[o] = fns[o];
      for (unsigned o : askO)
        if (o < kFirstNormalObjectId) operators_[o] = ops[o];
      for (unsigned o : askD)
        if (o < kFirstNormalObjectId) domains_[o] = doms[o];
      freshF.insert(askF.begin(), askF.end());
      freshO.insert(askO.begin(), askO.end());
      freshD.insert(askD.begin(), askD.end());
    }

    // What the facts name in turn: an operator's function, an aggregate's
    // support, a domain's base domain and what its checks reach.
    for (unsigned o : freshO) wantF.insert(ops[o].function);
    for (unsigned o : freshF)
      for (unsigned s : fns[o].support) wantF.insert(s);
    for (unsigned o : freshD) {
      const Domain& d = doms[o];
      if (d.base) wantD.insert(d.base);
      for (const auto& check : d.checks) {
        auto r = pg::ReadNodeReach(check);
        if (!r) return base::Failf("{}", r.error().Message());
        wantF.insert(r->functions.begin(), r->functions.end());
        wantO.insert(r->operators.begin(), r->operators.end());
        wantD.insert(r->domains.begin(), r->domains.end());
      }
    }
  }

  using Verdict = std::optional<base::Error>;
  for (const auto& [oid, name] : rels)
    return Verdict(base::Error(fmt::format("read-only: foreign table {} is not allowed", name)));
  for (const auto& [oid, op] : ops) {
    auto it = fns.find(op.function);
    if (it == fns.end() || !AllowedFunction(it->second))
      return Verdict(base::Error(fmt::format("read-only: operator {} is not allowed", op.name)));
  }
  for (const auto& [oid, fn] : fns)
    if (!AllowedFunction(fn))
      return Verdict(base::Error(fmt::format("read-only: function {} is not allowed", fn.name)));
  return Verdict();
}

void FunctionCatalog::Clear() {
  functions_.clear();
  operators_.clear();
  domains_.clear();
}

}  // namespace quelt::db
