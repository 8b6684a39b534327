// The fingerprint and OID queries.
#include "schemasnap/queries.h"

#include <string>

namespace quelt::schemasnap {

namespace {

// One catalogue a snapshot's files draw from: its key in the digest, the
// expression naming one row, and which rows count (empty: all). Any DDL,
// comment or extension change rewrites one of these rows and so moves its
// xmin; ANALYZE and autovacuum do too (pg_class), which costs a rebuild but
// never hides a change.
struct Catalogue {
  const char* key;
  const char* table;
  const char* row;
  const char* where;
};

constexpr Catalogue kCatalogues[] = {
    {"a", "pg_attribute", "(attrelid::int8 << 16) | (attnum::int8 & 65535)", ""},
    {"b", "pg_attrdef", "oid::int8", ""},
    {"c", "pg_class", "oid::int8", ""},
    {"d", "pg_description", "((objoid::int8 << 32) | (objsubid::int8 & 4294967295)) # classoid::int8", ""},
    {"e", "pg_extension", "oid::int8", ""},
    {"f", "pg_enum", "oid::int8", ""},
    {"g", "pg_trigger", "oid::int8", ""},
    {"h", "pg_inherits", "((inhrelid::int8 << 32) | inhparent::int8) # inhseqno::int8", ""},
    {"i", "pg_index", "indexrelid::int8", ""},
    {"j", "pg_depend", "((objid::int8 << 32) | refobjid::int8) # refobjsubid::int8 # ascii(deptype::text)::int8",
     "classid = 'pg_class'::regclass and refclassid = 'pg_class'::regclass"},
    {"k", "pg_collation", "oid::int8", ""},
    {"l", "pg_policy", "oid::int8", ""},
    {"m", "pg_am", "oid::int8", ""},
    {"n", "pg_namespace", "oid::int8", ""},
    {"o", "pg_constraint", "oid::int8", ""},
    {"p", "pg_proc", "oid::int8", ""},
    {"q", "pg_sequence", "seqrelid::int8", ""},
    {"r", "pg_rewrite", "oid::int8", ""},
    {"s", "pg_range", "rngtypid::int8", ""},
    {"t", "pg_type", "oid::int8", ""},
    {"u", "pg_language", "oid::int8", ""},
    {"v", "pg_partitioned_table", "partrelid::int8", ""},
    {"w", "pg_aggregate", "aggfnoid::int8", ""},
    {"x", "pg_opclass", "oid::int8", ""},
    {"y", "pg_operator", "oid::int8", ""},
};

// Role names appear in policies, and only there. Roles live in a shared
// catalogue whose rows (and xmins) only superusers may read, so the names of
// the roles this database's policies name are hashed: a role created,
// renamed or dropped elsewhere on the server changes no file here.
constexpr const char* kRoles =
    "select 'z', count(*), sum(hashtext(rolname::text)::int8 # oid::int8), 0::int8 from pg_roles "
    "where oid in (select unnest(polroles) from pg_policy)";

std::string Where(const Catalogue& c) { return *c.where ? std::string(" where ") + c.where : std::string(); }

// The shape of the catalogues: each one's row count, and the role names.
constexpr const char* kShapeExpr =
    "md5(string_agg(k || n || case when k = 'z' then ':' || coalesce(s, 0) else '' end, ',' "
    "order by k collate \"C\"))";

std::string BuildFingerprintQuery() {
  std::string h;
  for (const auto& c : kCatalogues) {
    if (!h.empty()) h += "\n  union all ";
    h += std::string("select '") + c.key + "', count(*), sum(hashint8extended(" + c.row +
         ", xmin::text::int8)), 0::int8 from " + c.table + Where(c);
  }
  h += std::string("\n  union all ") + kRoles;
  return "with h(k, n, s, y) as (\n  " + h +
         "\n)\n"
         "select (select md5(string_agg(k || n || ':' || coalesce(s, 0), ',' order by k collate \"C\")) from h),\n"
         "       pg_snapshot_xmax(cs.s)::text,\n"
         "       not exists (select from pg_snapshot_xip(cs.s)),\n"
         "       (select " + kShapeExpr + " from h)\n"
         "from pg_current_snapshot() as cs(s)";
}

std::string BuildQuickCheckQuery() {
  std::string h;
  for (const auto& c : kCatalogues) {
    if (!h.empty()) h += "\n  union all ";
    h += std::string("select '") + c.key + "', count(*), null::numeric, count(*) filter (where age(xmin) <= (select lim from w)) from " +
         c.table + Where(c);
  }
  h += std::string("\n  union all ") + kRoles;
  return "with w(lim) as (select age(xid($1::text::xid8))),\n"
         "h(k, n, s, y) as (\n  " + h +
         "\n)\n"
         "select (select " + std::string(kShapeExpr) + " from h),\n"
         "       (select sum(y) from h)::text,\n"
         "       pg_snapshot_xmax(cs.s)::text,\n"
         "       not exists (select from pg_snapshot_xip(cs.s))\n"
         "from pg_current_snapshot() as cs(s)";
}

}  // namespace

// Each catalogue contributes its row count and the sum of a 64-bit hash of
// every row's identity seeded with its xmin: order-independent, so nothing
// is sorted or concatenated, and a changed, added or removed row moves the
// sum. The snapshot's xmax and whether any transaction was in progress come
// from the same statement, and so does the catalogues' shape (row counts).
const std::string& FingerprintQuery() {
  static const std::string kQuery = BuildFingerprintQuery();
  return kQuery;
}

// A row written since the horizon has an xmin at or after its xmax: age()
// of such an xid is at most the horizon's own age. Rows only removed change
// a count. Reads each catalogue once, hashing nothing.
const std::string& QuickCheckQuery() {
  static const std::string kQuery = BuildQuickCheckQuery();
  return kQuery;
}

// The statement snapshot's xmax and whether a transaction was in progress.
const char* const kHorizonQuery = R"sql(
select pg_snapshot_xmax(cs.s)::text, not exists (select from pg_snapshot_xip(cs.s))
from pg_current_snapshot() as cs(s)
)sql";

// Names must come out exactly as the search query prints them (routines
// with their input argument types), with schemas unquoted.
const char* const kOIDQuery = R"sql(
with ns as (
  select n.oid, n.nspname::text as nspname
  from pg_namespace n
  where left(n.nspname, 3) <> 'pg_' and n.nspname <> 'information_schema'
)
select c.oid,
       case c.relkind when 'r' then 'tables' when 'p' then 'tables' when 'v' then 'views'
                      when 'm' then 'materialized_views' when 'S' then 'sequences' else 'indexes' end,
       n.nspname, c.relname::text, null::text
from pg_class c join ns n on n.oid = c.relnamespace
where c.relkind in ('r', 'p', 'v', 'm', 'S', 'i', 'I')
union all
select p.oid, case p.prokind when 'p' then 'procedures' when 'a' then 'aggregates' else 'functions' end,
       n.nspname,
       quote_ident(p.proname) || '(' ||
         coalesce((select string_agg(format_type(u.t, null), ', ' order by u.o)
                   from unnest(p.proargtypes) with ordinality u(t, o)), '') || ')',
       null
from pg_proc p join ns n on n.oid = p.pronamespace
where p.prokind in ('f', 'p', 'a')
union all
select t.oid, case t.typtype when 'c' then 'types' when 'e' then 'enums' when 'r' then 'ranges' else 'domains' end,
       n.nspname, t.typname::text, null
from pg_type t join ns n on n.oid = t.typnamespace
where t.typtype in ('e', 'r', 'd')
   or (t.typtype = 'c' and exists (select 1 from pg_class c where c.oid = t.typrelid and c.relkind = 'c'))
union all
select k.oid, 'constraints', n.nspname, k.conname::text, c.relname::text
from pg_constraint k join pg_class c on c.oid = k.conrelid join ns n on n.oid = c.relnamespace
union all
select g.oid, 'triggers', n.nspname, g.tgname::text, c.relname::text
from pg_trigger g join pg_class c on c.oid = g.tgrelid join ns n on n.oid = c.relnamespace
where not g.tgisinternal
union all
select l.oid, 'policies', n.nspname, l.polname::text, c.relname::text
from pg_policy l join pg_class c on c.oid = l.polrelid join ns n on n.oid = c.relnamespace
union all
select r.oid, 'rules', n.nspname, r.rulename::text, c.relname::text
from pg_rewrite r join pg_class c on c.oid = r.ev_class join ns n on n.oid = c.relnamespace
where r.rulename <> '_RETURN'
union all
select e.oid, 'extensions', null, e.extname::text, null
from pg_extension e
)sql";


// The literal is spelt the way the search query spells comments.
const char* const kSchemaCommentQuery = R"sql(
select n.nspname::text,
       'COMMENT ON SCHEMA ' || quote_ident(n.nspname) || ' IS ' ||
       case when strpos(d.description, '''') = 0 then '''' || d.description || ''''
            else 'E''' || replace(replace(d.description, chr(92), chr(92) || chr(92)), '''', chr(92) || '''') || ''''
       end || ';'
from pg_namespace n
join pg_description d on d.objoid = n.oid and d.classoid = 'pg_namespace'::regclass and d.objsubid = 0
where left(n.nspname, 3) <> 'pg_' and n.nspname <> 'information_schema'
)sql";

}  // namespace quelt::schemasnap
