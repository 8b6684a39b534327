#include "db/session/guard_functions.h"

#include <algorithm>
#include <array>
#include <set>

#include "db/pg/io.h"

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

// A PostgreSQL text[] literal of names.
std::string TextArray(const std::vector<std::string>& names) {
  std::string out = "{";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (char ch : names[i]) {
      if (ch == '"' || ch == '\\') out += '\\';
      out += ch;
    }
    out += '"';
  }
  out += '}';
  return out;
}

constexpr const char* kLookupSQL =
    "select 'f', p.proname, n.nspname, p.proname, coalesce(e.extname, ''), p.provolatile "
    "from pg_catalog.pg_proc p join pg_catalog.pg_namespace n on n.oid = p.pronamespace "
    "left join pg_catalog.pg_depend d on d.classid = 'pg_catalog.pg_proc'::pg_catalog.regclass "
    "and d.objid = p.oid and d.deptype = 'e' "
    "left join pg_catalog.pg_extension e on e.oid = d.refobjid "
    "where p.proname = any($1::pg_catalog.text[]) "
    "union all "
    "select 'o', o.oprname, n.nspname, p.proname, coalesce(e.extname, ''), p.provolatile "
    "from pg_catalog.pg_operator o join pg_catalog.pg_proc p on p.oid = o.oprcode "
    "join pg_catalog.pg_namespace n on n.oid = p.pronamespace "
    "left join pg_catalog.pg_depend d on d.classid = 'pg_catalog.pg_proc'::pg_catalog.regclass "
    "and d.objid = p.oid and d.deptype = 'e' "
    "left join pg_catalog.pg_extension e on e.oid = d.refobjid "
    "where o.oprname = any($2::pg_catalog.text[])";

}  // namespace

bool DeniedExtension(std::string_view name) {
  return std::find(kDeniedExtensions.begin(), kDeniedExtensions.end(), name) !=
         kDeniedExtensions.end();
}

base::Status FunctionCatalog::Lookup(const base::Context& ctx, PGconn* c,
                                     const std::vector<CalledName>& names) {
  std::set<std::string> functions, operators;
  for (const auto& n : names) {
    auto& known = n.isOperator ? operators_ : functions_;
    if (!known.contains(n.name)) (n.isOperator ? operators : functions).insert(n.name);
  }
  if (functions.empty() && operators.empty()) return {};
  auto r = Exec(ctx, c, kLookupSQL,
                Params{TextArray({functions.begin(), functions.end()}),
                       TextArray({operators.begin(), operators.end()})});
  if (!r) return base::Wrap("function lookup", r.error());
  const PGresult* res = r->get();
  for (int i = 0; i < PQntuples(res); ++i) {
    Entry e;
    e.schema = PQgetvalue(res, i, 2);
    e.function = PQgetvalue(res, i, 3);
    e.extension = PQgetvalue(res, i, 4);
    e.volatility = PQgetvalue(res, i, 5)[0];
    auto& into = PQgetvalue(res, i, 0)[0] == 'o' ? operators_ : functions_;
    into[PQgetvalue(res, i, 1)].push_back(std::move(e));
  }
  return {};
}

bool FunctionCatalog::Allowed(const CalledName& n) const {
  const auto& known = n.isOperator ? operators_ : functions_;
  auto it = known.find(n.name);
  if (it == known.end()) return true;  // no such function: the server refuses the call
  for (const auto& e : it->second) {
    if (!n.isOperator && !n.schema.empty() && e.schema != n.schema) continue;
    bool ok = false;
    if (!e.extension.empty()) {
      ok = AllowedExtensionFunction(e.extension, e.function) ||
           (!DeniedExtension(e.extension) && e.volatility != 'v');
    } else if (e.schema == "pg_catalog") {
      ok = AllowedBuiltin(e.function);
    } else {
      ok = e.volatility != 'v';
    }
    if (!ok) return false;
  }
  return true;
}

void FunctionCatalog::Clear() {
  functions_.clear();
  operators_.clear();
}

}  // namespace quelt::db
