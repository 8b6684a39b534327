// The identifying values of a grid edit are the text the grid was shown,
// and some types' text depends on the session's settings: a float8 under
// extra_float_digits 0 shows 0.1 + 0.2 as 0.3, so `k = '0.3'` names another
// row. An edit is refused while any identifying column holds such a type in
// a form its text does not tell exactly, and a result whose key is shown so
// is not editable at all (the settings may change before the edit).
#include <cstdlib>
#include <map>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "db/pg/io.h"
#include "db/session/edits.h"

namespace quelt::db {
namespace {

// Follows the types of columns (a query giving num, col, typ) through
// domains, arrays, ranges and composites, and gives each column whose text
// is not exact now: its number, name, type and why.
// Every operator, function and type is named with its schema: the query
// runs on the user's session, whose search_path may put the database's own
// first.
constexpr const char* kLeafHead = "with recursive leaf(num, col, typ, own, depth) as (\n"
                                  "  select c.num, c.col, c.typ, c.typ, 0 from (";
constexpr const char* kLeafTail = R"() c(num, col, typ)
  union all
  select l.num, l.col, n.typ, l.own, l.depth OPERATOR(pg_catalog.+) 1 from leaf l
  join pg_catalog.pg_type t on t.oid OPERATOR(pg_catalog.=) l.typ
  cross join lateral (
    select t.typbasetype where t.typtype OPERATOR(pg_catalog.=) 'd'::pg_catalog.char
    union all select t.typelem where t.typelem OPERATOR(pg_catalog.<>) 0::pg_catalog.oid
      and t.typlen OPERATOR(pg_catalog.=) (-1)::pg_catalog.int2
    union all select r.rngsubtype from pg_catalog.pg_range r where r.rngtypid OPERATOR(pg_catalog.=) t.oid
    union all select ca.atttypid from pg_catalog.pg_attribute ca
      where t.typrelid OPERATOR(pg_catalog.<>) 0::pg_catalog.oid and ca.attrelid OPERATOR(pg_catalog.=) t.typrelid
        and ca.attnum OPERATOR(pg_catalog.>) 0::pg_catalog.int2 and not ca.attisdropped
  ) n(typ)
  where l.depth OPERATOR(pg_catalog.<) 16
)
select l.num, l.col, pg_catalog.format_type(l.own, null) as type, r.why from leaf l
cross join lateral (select case
  when l.typ OPERATOR(pg_catalog.=) any ('{700,701}'::pg_catalog.oid[])
      and pg_catalog.current_setting('extra_float_digits')::pg_catalog.int4 OPERATOR(pg_catalog.<) 1
    then 'extra_float_digits is below 1'::pg_catalog.text
  when l.typ OPERATOR(pg_catalog.=) any ('{1082,1114,1184}'::pg_catalog.oid[])
      and not pg_catalog.starts_with(pg_catalog.current_setting('DateStyle'), 'ISO')
    then 'DateStyle is not ISO'::pg_catalog.text
  when l.typ OPERATOR(pg_catalog.=) 1186::pg_catalog.oid
      and pg_catalog.current_setting('IntervalStyle') OPERATOR(pg_catalog.=) 'sql_standard'::pg_catalog.text
    then 'IntervalStyle is sql_standard'::pg_catalog.text
  when l.typ OPERATOR(pg_catalog.=) 790::pg_catalog.oid then 'its text follows lc_monetary'::pg_catalog.text
  when l.typ OPERATOR(pg_catalog.=) any ('{24,2202,2203,2204,2205,2206,3734,3769,4089,4096,4191}'::pg_catalog.oid[])
    then 'its text follows search_path'::pg_catalog.text
  end) r(why)
where r.why is not null)";

}  // namespace

std::string InexactColumnsSql(std::string_view columns) {
  return std::string(kLeafHead).append(columns).append(kLeafTail);
}

namespace {

// $1 the quoted relation, $2 a JSON array of the column names.
const std::string& LossyKeySql() {
  static const std::string kSql =
      "select x.col, x.type, x.why from (" +
      InexactColumnsSql("select a.attnum, a.attname::pg_catalog.text, a.atttypid from pg_catalog.pg_attribute a "
                        "where a.attrelid OPERATOR(pg_catalog.=) pg_catalog.to_regclass($1) "
                        "and a.attnum OPERATOR(pg_catalog.>) 0::pg_catalog.int2 and not a.attisdropped "
                        "and a.attname::pg_catalog.text OPERATOR(pg_catalog.=) any (select "
                        "pg_catalog.jsonb_array_elements_text($2::pg_catalog.jsonb))") +
      ") x order by x.col limit 1";
  return kSql;
}

// $1 the quoted relation, $2 a JSON array of the column names: per column
// its type and, for a column of the primary key, the equality operator of
// its key's operator class (the key's own notion of the same value), with
// its schema.
constexpr const char* kKeyComparisonsSql = R"(select a.attname::pg_catalog.text, a.atttypid::pg_catalog.text,
  k.nsp, k.opr
from pg_catalog.pg_attribute a
left join lateral (
  select pg_catalog.quote_ident(n.nspname::pg_catalog.text) as nsp, o.oprname::pg_catalog.text as opr
  from pg_catalog.pg_index i
  join pg_catalog.pg_opclass oc on oc.oid OPERATOR(pg_catalog.=)
    (i.indclass::pg_catalog.oid[])[pg_catalog.array_position(i.indkey::pg_catalog.int2[], a.attnum)]
  join pg_catalog.pg_amop ao on ao.amopfamily OPERATOR(pg_catalog.=) oc.opcfamily
    and ao.amopstrategy OPERATOR(pg_catalog.=) 3::pg_catalog.int2
    and ao.amoplefttype OPERATOR(pg_catalog.=) oc.opcintype
    and ao.amoprighttype OPERATOR(pg_catalog.=) oc.opcintype
  join pg_catalog.pg_operator o on o.oid OPERATOR(pg_catalog.=) ao.amopopr
  join pg_catalog.pg_namespace n on n.oid OPERATOR(pg_catalog.=) o.oprnamespace
  where i.indrelid OPERATOR(pg_catalog.=) a.attrelid and i.indisprimary limit 1) k on true
where a.attrelid OPERATOR(pg_catalog.=) pg_catalog.to_regclass($1)
  and a.attnum OPERATOR(pg_catalog.>) 0::pg_catalog.int2 and not a.attisdropped
  and a.attname::pg_catalog.text OPERATOR(pg_catalog.=) any (select
    pg_catalog.jsonb_array_elements_text($2::pg_catalog.jsonb)))";

// Whether the text is an operator's name: only the characters PostgreSQL
// builds operators of, so that it can stand inside OPERATOR() as it is.
bool IsOperatorName(std::string_view s) {
  if (s.empty() || s.size() > 63) return false;
  for (char ch : s)
    if (std::string_view("+-*/<>=~!@#%^&|`?").find(ch) == std::string_view::npos) return false;
  return true;
}

}  // namespace

base::Result<std::vector<KeyCompare>> KeyComparisons(const base::Context& ctx, pg::Conn& c,
                                                     std::string_view schema, std::string_view table,
                                                     const std::vector<Cell>& where) {
  std::vector<KeyCompare> out(where.size());
  boost::json::array columns;
  for (const auto& cell : where)
    if (cell.value) columns.emplace_back(cell.column);
  if (columns.empty()) return out;
  auto qs = QuoteIdent(c, schema);
  if (!qs) return base::Fail(qs.error());
  auto qt = QuoteIdent(c, table);
  if (!qt) return base::Fail(qt.error());
  auto r = Exec(ctx, c, kKeyComparisonsSql, Params{*qs + "." + *qt, boost::json::serialize(columns)});
  if (!r) return base::Fail(r.error());
  std::map<std::string, KeyCompare, std::less<>> byName;
  const PGresult* res = r->get();
  for (int i = 0; i < PQntuples(res); ++i) {
    KeyCompare how;
    how.type = static_cast<Oid>(std::strtoul(PQgetvalue(res, i, 1), nullptr, 10));
    if (!PQgetisnull(res, i, 2) && !PQgetisnull(res, i, 3) && IsOperatorName(PQgetvalue(res, i, 3)))
      how.op = fmt::format("OPERATOR({}.{})", PQgetvalue(res, i, 2), PQgetvalue(res, i, 3));
    byName[PQgetvalue(res, i, 0)] = std::move(how);
  }
  for (size_t i = 0; i < where.size(); ++i)
    if (auto it = byName.find(where[i].column); it != byName.end()) out[i] = it->second;
  return out;
}

base::Status CheckKeysExact(const base::Context& ctx, pg::Conn& c, std::string_view schema,
                            std::string_view table, const std::vector<Cell>& where) {
  boost::json::array columns;
  for (const auto& cell : where)
    if (cell.value) columns.emplace_back(cell.column);
  if (columns.empty()) return {};
  auto qs = QuoteIdent(c, schema);
  if (!qs) return base::Fail(qs.error());
  auto qt = QuoteIdent(c, table);
  if (!qt) return base::Fail(qt.error());
  auto r = Exec(ctx, c, LossyKeySql(), Params{*qs + "." + *qt, boost::json::serialize(columns)});
  if (!r) return base::Fail(r.error());
  if (PQntuples(r->get()) == 0) return {};
  return base::Failf(
      "refusing this edit: the row's key column \"{}\" ({}) is not shown exactly while {}, so "
      "another row could match it; change that setting and run the query again",
      PQgetvalue(r->get(), 0, 0), PQgetvalue(r->get(), 0, 1), PQgetvalue(r->get(), 0, 2));
}

}  // namespace quelt::db
