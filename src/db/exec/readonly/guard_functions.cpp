#include "db/exec/readonly/guard_functions.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "db/pg/io.h"
#include "db/exec/readonly/guard_types.h"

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
      "where d.classid = 'pg_proc'::regclass and d.objid = p.oid and d.deptype = 'e' limit 1), ''), "
      // An SQL function's stored body (language sql is OID 14 on every server).
      "case when p.prolang = 14 and not p.proretset then coalesce(p.prosqlbody::text, '') else '' end "
      "from pg_proc p join pg_namespace n on n.oid = p.pronamespace where p.oid in (select oid from allf) "
      "union all select 'o', oid::text, oprname::text, f::text, '', '', '' from opf "
      "union all select 'p', o::text, f::text, '', '', '', '' from opp "
      "union all select 'a', a::text, f::text, '', '', '', '' from agg "
      "union all select 't', t::text, k, x::text, '', '', '' from tf "
      "union all select 'd', t.oid::text, case when b.typtype = 'd' then b.oid::text else '0' end, "
      "coalesce(c.conbin::text, ''), '', '', '' from pg_type t join pg_type b on b.oid = t.typbasetype "
      "left join pg_constraint c on c.contypid = t.oid and c.contype = 'c' "
      "where t.typtype = 'd' and t.oid in (select oid from dom) "
      "union all select 'r', c.oid::text, c.oid::regclass::text, '', '', '', '' from pg_class c "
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

// OIDs by the kind of object.
struct Oids {
  std::set<unsigned> functions, operators, domains;
  bool Empty() const { return functions.empty() && operators.empty() && domains.empty(); }
};

// One statement's facts: the kept ones, and those asked for it.
struct Facts {
  std::unordered_map<unsigned, FunctionCatalog::Function> functions;
  std::unordered_map<unsigned, FunctionCatalog::Operator> operators;
  std::unordered_map<unsigned, FunctionCatalog::Domain> domains;
  std::unordered_map<unsigned, std::string> foreignTables;  // by name
};

// What is still to be learnt of one statement.
struct Wanted {
  Oids objects;
  std::set<unsigned> foreignTables;
  // The types whose values the statement has compared element by element
  // (asked once, when something compares so).
  std::set<unsigned> types{};
  bool typesAsked = false;

  void AskTypes(const std::set<unsigned>& valueTypes) {
    if (typesAsked) return;
    typesAsked = true;
    types = valueTypes;
  }
  bool Empty() const { return objects.Empty() && foreignTables.empty() && types.empty(); }
};

// Takes each object of want once: into mine from kept when the connection
// keeps it, else into ask. Gives those taken from kept; want is emptied.
template <typename Kept, typename Mine>
std::set<unsigned> TakeKept(std::set<unsigned>& want, const Kept& kept, Mine& mine,
                            std::set<unsigned>& ask) {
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
}

// Reads the rows of a lookup (LookupSQL) into facts; the support functions
// and operators of a compared type's classes are wanted next.
void ReadLookupRows(const PGresult* res, Facts& facts, Oids& want) {
  for (int i = 0; i < PQntuples(res); ++i) {
    const char kind = PQgetvalue(res, i, 0)[0];
    const unsigned oid = ToOid(PQgetvalue(res, i, 1));
    if (kind == 'f') {
      FunctionCatalog::Function& f = facts.functions[oid];
      f.oid = oid;
      f.name = PQgetvalue(res, i, 2);
      f.schema = PQgetvalue(res, i, 3);
      f.volatility = PQgetvalue(res, i, 4)[0];
      f.extension = PQgetvalue(res, i, 5);
      f.body = PQgetvalue(res, i, 6);
    } else if (kind == 'o') {
      FunctionCatalog::Operator& op = facts.operators[oid];
      op.name = PQgetvalue(res, i, 2);
      op.function = ToOid(PQgetvalue(res, i, 3));
    } else if (kind == 'p') {
      facts.operators[oid].support.push_back(ToOid(PQgetvalue(res, i, 2)));
    } else if (kind == 't') {
      const unsigned x = ToOid(PQgetvalue(res, i, 3));
      (PQgetvalue(res, i, 2)[0] == 'o' ? want.operators : want.functions).insert(x);
    } else if (kind == 'a') {
      facts.functions[oid].support.push_back(ToOid(PQgetvalue(res, i, 2)));
    } else if (kind == 'd') {
      FunctionCatalog::Domain& d = facts.domains[oid];
      d.base = ToOid(PQgetvalue(res, i, 2));
      if (*PQgetvalue(res, i, 3)) d.checks.emplace_back(PQgetvalue(res, i, 3));
    } else if (kind == 'r') {
      facts.foreignTables[oid] = PQgetvalue(res, i, 2);
    }
  }
}

// Fails naming the first object asked that the lookup did not give: an
// object gone meanwhile is not judged harmless.
base::Status CheckAllFound(const Oids& asked, const std::set<unsigned>& foreignTables,
                                const Facts& facts) {
  auto missing = [](const std::set<unsigned>& ask, const auto& got,
                    const char* what) -> base::Status {
    for (unsigned o : ask)
      if (!got.contains(o)) return base::Failf("{} {} not found", what, o);
    return {};
  };
  for (unsigned o : asked.functions)
    if (auto it = facts.functions.find(o); it == facts.functions.end() || it->second.name.empty())
      return base::Failf("function {} not found", o);
  if (auto st = missing(asked.operators, facts.operators, "operator"); !st) return st;
  if (auto st = missing(asked.domains, facts.domains, "domain"); !st) return st;
  return missing(foreignTables, facts.foreignTables, "relation");
}

// Asks the catalogue on c, in one message, about the objects asked, the
// foreign tables wanted and the types wanted, and reads the answer into
// facts. Fails when the catalogue cannot be asked or does not know one of
// them.
base::Status LookUp(const base::Context& ctx, pg::Conn& c, const Oids& asked, Wanted& want,
                    Facts& facts) {
  auto sql =
      LookupSQL(asked.functions, asked.operators, asked.domains, want.foreignTables, want.types);
  want.types.clear();
  std::optional<base::Error> err;
  auto got = MessageRows(ctx, c, sql, err);
  if (!got) return base::Fail(got.error());
  PgResult rows = std::move(*got);
  if (err) return base::Wrap("catalogue lookup", *err);
  if (!rows) return base::Fail("catalogue lookup: no answer");
  ReadLookupRows(rows.get(), facts, want.objects);
  if (auto st = CheckAllFound(asked, want.foreignTables, facts); !st) return st;
  want.foreignTables.clear();
  return {};
}

// Keeps the server's own among the objects asked for the connection's life.
template <typename Map>
void KeepServersOwn(const std::set<unsigned>& asked, Map& facts, Map& kept) {
  for (unsigned o : asked)
    if (o < kFirstNormalObjectId) kept[o] = facts[o];
}

// Wants what the facts learnt in a round name in turn: an operator's
// function and its families' support, an aggregate's support, a domain's
// base domain and what its checks reach, and the compared types of what
// compares elements. Fails when a check cannot be read.
base::Status WantWhatTheyName(const Oids& fresh, Facts& facts, const std::set<unsigned>& valueTypes,
                              Wanted& want) {
  for (unsigned o : fresh.operators) {
    want.objects.functions.insert(facts.operators[o].function);
    for (unsigned s : facts.operators[o].support) want.objects.functions.insert(s);
  }
  for (unsigned o : fresh.functions) {
    FunctionCatalog::Function& f = facts.functions[o];
    for (unsigned s : f.support) want.objects.functions.insert(s);
    // An SQL function whose label alone would refuse it, with a body stored
    // as a tree (RETURN or BEGIN ATOMIC) of one query that only reads: what
    // it runs is that body, judged in its place (the planner inlines it).
    if (!f.body.empty() && !AllowedFunction(f)) {
      std::string_view body = f.body;
      while (body.size() >= 2 && body.front() == '(' && body.back() == ')') body = body.substr(1, body.size() - 2);
      auto r = pg::ReadNodeReach(body);
      if (!r || r->otherCommand || r->hasModifyingCTE || !r->foreignTables.empty()) continue;
      f.byBody = true;
      want.objects.functions.insert(r->functions.begin(), r->functions.end());
      want.objects.operators.insert(r->operators.begin(), r->operators.end());
      want.objects.domains.insert(r->domains.begin(), r->domains.end());
      want.objects.functions.erase(o);
    }
  }
  // (Functions come with the operators and aggregates that name them,
  // fresh or not.)
  for (const auto& [o, f] : facts.functions)
    if (ComparesElements(o, f)) want.AskTypes(valueTypes);
  for (unsigned o : fresh.domains) {
    const FunctionCatalog::Domain& d = facts.domains[o];
    if (d.base) want.objects.domains.insert(d.base);
    for (const auto& check : d.checks) {
      auto r = pg::ReadNodeReach(check);
      if (!r) return base::Failf("{}", r.error().Message());
      want.objects.functions.insert(r->functions.begin(), r->functions.end());
      want.objects.operators.insert(r->operators.begin(), r->operators.end());
      want.objects.domains.insert(r->domains.begin(), r->domains.end());
    }
  }
  return {};
}

// The first refusal the facts give: a foreign table, an operator whose
// function is not allowed, a function not allowed; none when all pass.
std::optional<base::Error> Refusal(const Facts& facts) {
  for (const auto& [oid, name] : facts.foreignTables)
    return base::Error(fmt::format("read-only: foreign table {} is not allowed", name));
  for (const auto& [oid, op] : facts.operators) {
    auto it = facts.functions.find(op.function);
    if (it == facts.functions.end() || !AllowedFunction(it->second))
      return base::Error(fmt::format("read-only: operator {} is not allowed", op.name));
  }
  for (const auto& [oid, fn] : facts.functions)
    if (!AllowedFunction(fn) && !fn.byBody)
      return base::Error(fmt::format("read-only: function {} is not allowed", fn.name));
  return std::nullopt;
}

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
  Facts facts;
  Wanted want{.objects = {reach.functions, reach.operators, reach.domains},
              .foreignTables = reach.foreignTables};
  if (reach.minMax) want.AskTypes(reach.valueTypes);
  for (int round = 0; !want.Empty(); ++round) {
    if (round >= 16) return base::Fail("its domains nest too deeply");
    Oids asked;
    Oids fresh{TakeKept(want.objects.functions, functions_, facts.functions, asked.functions),
               TakeKept(want.objects.operators, operators_, facts.operators, asked.operators),
               TakeKept(want.objects.domains, domains_, facts.domains, asked.domains)};
    if (!asked.Empty() || !want.foreignTables.empty() || !want.types.empty()) {
      if (auto st = LookUp(ctx, c, asked, want, facts); !st) return std::unexpected(st.error());
      KeepServersOwn(asked.functions, facts.functions, functions_);
      KeepServersOwn(asked.operators, facts.operators, operators_);
      KeepServersOwn(asked.domains, facts.domains, domains_);
      fresh.functions.insert(asked.functions.begin(), asked.functions.end());
      fresh.operators.insert(asked.operators.begin(), asked.operators.end());
      fresh.domains.insert(asked.domains.begin(), asked.domains.end());
    }
    if (auto st = WantWhatTheyName(fresh, facts, reach.valueTypes, want); !st)
      return std::unexpected(st.error());
  }
  return Refusal(facts);
}

void FunctionCatalog::Clear() {
  functions_.clear();
  operators_.clear();
  domains_.clear();
}

}  // namespace quelt::db
