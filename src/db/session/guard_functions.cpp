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
// Besides the objects asked for, it gives what the plan implies but does
// not print: the support functions of the operator families an operator
// is in (the comparison, sort support and hash functions that sorting,
// grouping, set operations and joins call for it), and for the types
// asked (those whose values are compared element by element), the types
// they are made of and the support functions and operators of their
// default btree and hash classes, and of a range's subtype class.
std::string LookupSQL(const std::set<unsigned>& fns, const std::set<unsigned>& ops,
                      const std::set<unsigned>& doms, const std::set<unsigned>& rels,
                      const std::set<unsigned>& types) {
  std::string sql =
      "savepoint quelt_lookup; set local search_path = pg_catalog, pg_temp; "
      "with recursive fn(oid) as (select unnest(" + OidArrayLiteral(fns) + ")), "
      "op(oid) as (select unnest(" + OidArrayLiteral(ops) + ")), "
      "dom(oid) as (select unnest(" + OidArrayLiteral(doms) + ")), "
      "rel(oid) as (select unnest(" + OidArrayLiteral(rels) + ")), "
      "opf as (select o.oid, o.oprname, o.oprcode::oid as f from pg_operator o where o.oid in (select oid from op)), "
      "opp as (select distinct m.amopopr as o, p.amproc::oid as f from pg_amop m join pg_amproc p "
      "on p.amprocfamily = m.amopfamily and p.amproclefttype in (m.amoplefttype, m.amoprighttype) "
      "and p.amprocrighttype in (m.amoplefttype, m.amoprighttype) where m.amopopr in (select oid from op)), "
      "agg as (select a.aggfnoid::oid as a, s.f from pg_aggregate a cross join lateral unnest(array[a.aggtransfn, "
      "a.aggfinalfn, a.aggcombinefn, a.aggserialfn, a.aggdeserialfn, a.aggmtransfn, a.aggminvtransfn, "
      "a.aggmfinalfn]::oid[]) s(f) where a.aggfnoid::oid in (select oid from fn) and s.f <> 0), ";
  if (!types.empty()) {
    sql +=
        "comp(t) as (select unnest(" + OidArrayLiteral(types) + ") union select x.t from comp c cross join lateral ("
        "select y.typelem from pg_type y where y.oid = c.t and y.typelem <> 0 "
        "union all select y.typbasetype from pg_type y where y.oid = c.t and y.typbasetype <> 0 "
        "union all select a.atttypid from pg_type y join pg_attribute a on a.attrelid = y.typrelid "
        "where y.oid = c.t and a.attnum > 0 and not a.attisdropped "
        "union all select r.rngsubtype from pg_range r where r.rngtypid = c.t "
        "union all select r.rngtypid from pg_range r where r.rngmultitypid = c.t) x(t)), "
        "cls as (select c.t, o.opcfamily as fam from comp c join pg_opclass o on o.opcintype = c.t and o.opcdefault "
        "join pg_am m on m.oid = o.opcmethod and m.amname in ('btree', 'hash') "
        "union select r.rngsubtype, o.opcfamily from pg_range r join comp c on c.t = r.rngtypid "
        "join pg_opclass o on o.oid = r.rngsubopc), "
        "tf(t, k, x) as (select s.t, 'f', p.amproc::oid from cls s join pg_amproc p on p.amprocfamily = s.fam "
        "and p.amproclefttype = s.t and p.amprocrighttype = s.t "
        "union select s.t, 'o', a.amopopr from cls s join pg_amop a on a.amopfamily = s.fam "
        "and a.amoplefttype = s.t and a.amoprighttype = s.t "
        "union select r.rngtypid, 'f', x.f from pg_range r join comp c on c.t = r.rngtypid "
        "cross join lateral unnest(array[r.rngcanonical, r.rngsubdiff]::oid[]) x(f) where x.f <> 0), ";
  } else {
    sql += "tf(t, k, x) as (select 0::oid, '', 0::oid where false), ";
  }
  sql +=
      "allf(oid) as (select oid from fn union select f from opf union select f from agg union select f from opp) "
      "select 'f', p.oid::text, p.proname::text, n.nspname::text, p.provolatile::text, "
      "coalesce((select e.extname::text from pg_depend d join pg_extension e on e.oid = d.refobjid "
      "where d.classid = 'pg_proc'::regclass and d.objid = p.oid and d.deptype = 'e' limit 1), '') "
      "from pg_proc p join pg_namespace n on n.oid = p.pronamespace where p.oid in (select oid from allf) "
      "union all select 'o', oid::text, oprname::text, f::text, '', '' from opf "
      "union all select 'p', o::text, f::text, '', '', '' from opp "
      "union all select 'a', a::text, f::text, '', '', '' from agg "
      "union all select 't', t::text, k, x::text, '', '' from tf "
      "union all select 'd', t.oid::text, case when b.typtype = 'd' then b.oid::text else '0' end, "
      "coalesce(c.conbin::text, ''), '', '' from pg_type t join pg_type b on b.oid = t.typbasetype "
      "left join pg_constraint c on c.contypid = t.oid and c.contype = 'c' "
      "where t.typtype = 'd' and t.oid in (select oid from dom) "
      "union all select 'r', c.oid::text, c.oid::regclass::text, '', '', '' from pg_class c "
      "where c.oid in (select oid from rel); "
      "rollback to savepoint quelt_lookup; release savepoint quelt_lookup";
  return sql;
}

// Built-in functions that compare values element by element through the
// element type's own default comparison (the type cache): arrays', rows'
// and ranges' comparisons, hashes and searches. What they reach is the
// support of the compared types' classes, which the plan does not print.
constexpr std::string_view kElementComparers[] = {
    "array_eq",        "array_ne",         "array_lt",        "array_gt",       "array_le",
    "array_ge",        "btarraycmp",       "array_larger",    "array_smaller",  "hash_array",
    "hash_array_extended", "arraycontains", "arraycontained", "arrayoverlap",   "array_position",
    "array_positions", "array_remove",     "array_replace",   "width_bucket",   "record_eq",
    "record_ne",       "record_lt",        "record_gt",       "record_le",      "record_ge",
    "btrecordcmp",     "hash_record",      "hash_record_extended",
};

bool ComparesElements(unsigned oid, const FunctionCatalog::Function& f) {
  if (oid >= kFirstNormalObjectId || f.schema != "pg_catalog") return false;
  std::string_view n = f.name;
  return std::find(std::begin(kElementComparers), std::end(kElementComparers), n) != std::end(kElementComparers) ||
         n.starts_with("range_") || n.starts_with("multirange_") || n.starts_with("hash_range") ||
         n.starts_with("hash_multirange");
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
  // The reviewed list names the server's own functions: one made in
  // pg_catalog since is judged as any other.
  if (f.oid < kFirstNormalObjectId && f.schema == "pg_catalog") return AllowedBuiltin(f.name);
  return f.volatility != 'v';
}

base::Result<std::optional<base::Error>> FunctionCatalog::Judge(const base::Context& ctx, pg::Conn& c,
                                                                const pg::NodeReach& reach) {
  // This statement's facts: the kept ones, and those asked for it.
  std::unordered_map<unsigned, Function> fns;
  std::unordered_map<unsigned, Operator> ops;
  std::unordered_map<unsigned, Domain> doms;
  std::unordered_map<unsigned, std::string> rels;
  std::set<unsigned> wantF = reach.functions, wantO = reach.operators, wantD = reach.domains;
  std::set<unsigned> wantR = reach.foreignTables;
  // The types whose values the statement has compared element by element
  // (asked once, when something compares so).
  std::set<unsigned> wantT;
  bool typesAsked = false;
  auto askTypes = [&] {
    if (typesAsked) return;
    typesAsked = true;
    wantT = reach.valueTypes;
  };
  if (reach.minMax) askTypes();

  for (int round = 0; !wantF.empty() || !wantO.empty() || !wantD.empty() || !wantR.empty() || !wantT.empty();
       ++round) {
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

    if (!askF.empty() || !askO.empty() || !askD.empty() || !wantR.empty() || !wantT.empty()) {
      auto sql = LookupSQL(askF, askO, askD, wantR, wantT);
      wantT.clear();
      std::optional<base::Error> err;
      auto got = MessageRows(ctx, c, sql, err);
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
          f.oid = oid;
          f.name = PQgetvalue(res, i, 2);
          f.schema = PQgetvalue(res, i, 3);
          f.volatility = PQgetvalue(res, i, 4)[0];
          f.extension = PQgetvalue(res, i, 5);
        } else if (kind == 'o') {
          Operator& op = ops[oid];
          op.name = PQgetvalue(res, i, 2);
          op.function = ToOid(PQgetvalue(res, i, 3));
        } else if (kind == 'p') {
          ops[oid].support.push_back(ToOid(PQgetvalue(res, i, 2)));
        } else if (kind == 't') {
          const unsigned x = ToOid(PQgetvalue(res, i, 3));
          (PQgetvalue(res, i, 2)[0] == 'o' ? wantO : wantF).insert(x);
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

    // What the facts name in turn: an operator's function and its families'
    // support, an aggregate's support, a domain's base domain and what its
    // checks reach, and the compared types of what compares elements.
    for (unsigned o : freshO) {
      wantF.insert(ops[o].function);
      for (unsigned s : ops[o].support) wantF.insert(s);
    }
    for (unsigned o : freshF)
      for (unsigned s : fns[o].support) wantF.insert(s);
    // (Functions come with the operators and aggregates that name them,
    // fresh or not.)
    for (const auto& [o, f] : fns)
      if (ComparesElements(o, f)) askTypes();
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
