// The identifying values of a grid edit are the text the grid was shown,
// and some types' text depends on the session's settings: a float8 under
// extra_float_digits 0 shows 0.1 + 0.2 as 0.3, so `k = '0.3'` names another
// row. An edit is refused while any identifying column holds such a type in
// a form its text does not tell exactly, and a result whose key is shown so
// is not editable at all (the settings may change before the edit).
#include <boost/json.hpp>

#include "db/pg/io.h"
#include "db/session/edits.h"

namespace quelt::db {
namespace {

// Follows the types of columns (a query giving num, col, typ) through
// domains, arrays, ranges and composites, and gives each column whose text
// is not exact now: its number, name, type and why.
constexpr const char* kLeafHead = "with recursive leaf(num, col, typ, own, depth) as (\n"
                                  "  select c.num, c.col, c.typ, c.typ, 0 from (";
constexpr const char* kLeafTail = R"() c(num, col, typ)
  union all
  select l.num, l.col, n.typ, l.own, l.depth + 1 from leaf l
  join pg_catalog.pg_type t on t.oid = l.typ
  cross join lateral (
    select t.typbasetype where t.typtype = 'd'
    union all select t.typelem where t.typelem <> 0 and t.typlen = -1
    union all select r.rngsubtype from pg_catalog.pg_range r where r.rngtypid = t.oid
    union all select ca.atttypid from pg_catalog.pg_attribute ca
      where t.typrelid <> 0 and ca.attrelid = t.typrelid and ca.attnum > 0 and not ca.attisdropped
  ) n(typ)
  where l.depth < 16
)
select l.num, l.col, pg_catalog.format_type(l.own, null) as type, r.why from leaf l
cross join lateral (select case
  when l.typ in (700, 701) and pg_catalog.current_setting('extra_float_digits')::int < 1
    then 'extra_float_digits is below 1'
  when l.typ in (1082, 1114, 1184) and pg_catalog.current_setting('DateStyle') not like 'ISO%'
    then 'DateStyle is not ISO'
  when l.typ = 1186 and pg_catalog.current_setting('IntervalStyle') = 'sql_standard'
    then 'IntervalStyle is sql_standard'
  when l.typ = 790 then 'its text follows lc_monetary'
  when l.typ in (24, 2202, 2203, 2204, 2205, 2206, 3734, 3769, 4089, 4096, 4191)
    then 'its text follows search_path'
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
      InexactColumnsSql("select a.attnum, a.attname::text, a.atttypid from pg_catalog.pg_attribute a "
                        "where a.attrelid = pg_catalog.to_regclass($1) and a.attnum > 0 and not a.attisdropped "
                        "and a.attname::text in (select pg_catalog.jsonb_array_elements_text($2::jsonb))") +
      ") x order by x.col limit 1";
  return kSql;
}

}  // namespace

base::Status CheckKeysExact(const base::Context& ctx, PGconn* c, std::string_view schema,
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
