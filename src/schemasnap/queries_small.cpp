// The fingerprint and OID queries.
#include "schemasnap/queries.h"

namespace quelt::schemasnap {

// Any DDL, comment or extension change rewrites one of these catalogue rows
// and so moves its xmin; ANALYZE and autovacuum do too (pg_class), which
// costs a rebuild but never hides a change. Each catalogue contributes its
// row count and the sum of a 64-bit hash of every row's identity seeded
// with its xmin: order-independent, so nothing is sorted or concatenated,
// and a changed, added or removed row moves the sum. The snapshot's xmax
// and whether any transaction was in progress come from the same statement.
const char* const kFingerprintQuery = R"sql(
with h(k, n, s) as (
  select 'c', count(*), sum(hashint8extended(oid::int8, xmin::text::int8)) from pg_class
  union all select 'p', count(*), sum(hashint8extended(oid::int8, xmin::text::int8)) from pg_proc
  union all select 't', count(*), sum(hashint8extended(oid::int8, xmin::text::int8)) from pg_type
  union all select 'n', count(*), sum(hashint8extended(oid::int8, xmin::text::int8)) from pg_namespace
  union all select 'o', count(*), sum(hashint8extended(oid::int8, xmin::text::int8)) from pg_constraint
  union all select 'g', count(*), sum(hashint8extended(oid::int8, xmin::text::int8)) from pg_trigger
  union all select 'l', count(*), sum(hashint8extended(oid::int8, xmin::text::int8)) from pg_policy
  union all select 'r', count(*), sum(hashint8extended(oid::int8, xmin::text::int8)) from pg_rewrite
  union all select 'a', count(*), sum(hashint8extended((attrelid::int8 << 16) | (attnum::int8 & 65535),
                                                       xmin::text::int8)) from pg_attribute
  union all select 'd', count(*), sum(hashint8extended((objoid::int8 << 32) | (objsubid::int8 & 4294967295),
                                                       xmin::text::int8 # classoid::int8)) from pg_description
  union all select 'e', count(*), sum(hashint8extended(oid::int8, xmin::text::int8)) from pg_extension
)
select (select md5(string_agg(k || n || ':' || coalesce(s, 0), ',' order by k collate "C")) from h),
       pg_snapshot_xmax(cs.s)::text,
       not exists (select from pg_snapshot_xip(cs.s))
from pg_current_snapshot() as cs(s)
)sql";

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
