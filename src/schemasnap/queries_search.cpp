// The catalogue search query: every user object of a database (PostgreSQL
// 13 and later) with the DDL text of its snapshot file. Version-specific
// catalogue columns are read through to_jsonb so that one text serves every
// supported server.
//
// Notes on the texts it builds:
// - comments become COMMENT ON statements with an SQL literal: plain quotes
//   when the text has no single quote, else E'' with \' and \\ (backslashes
//   spelt chr(92), so that standard_conforming_strings cannot change them);
// - every name written into a statement is quoted the way the server quotes
//   identifiers, constraint and role names included, so that a crafted name
//   cannot turn a file into other statements;
// - a routine with OUT parameters keeps them in its argument list unless it
//   is a set-returning function that TABLE describes exactly; VARIADIC is
//   kept; an aggregate is declared with its argument types;
// - a table's own constraint list leaves out constraint triggers (their
//   CREATE CONSTRAINT TRIGGER is among the table's triggers), and the file
//   of such a constraint holds that CREATE CONSTRAINT TRIGGER statement:
//   the constraint's own definition is no clause ADD CONSTRAINT takes;
// - rows are sorted in byte order ("C"), with the table as the last key, so
//   that the file names a build allocates do not depend on the server's
//   collation or on the plan.
#include "schemasnap/queries.h"

#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "schemasnap/kinds.h"

namespace quelt::schemasnap {

// Turns the database's catalogues into one row of DDL per object, through a query served whole or
// cut down to one type directory. Small CTEs choose the filters, schemas and relations and
// aggregate each table's pieces, the branches of objs make the rows, and the last select filters
// and sorts them. The functions below treat that same text as data: SearchQueryFor has Narrowed
// cut it for each directory on the first call and keeps the results. The query's line breaks,
// indentation and opening branch comments therefore matter as much as its SQL.
const char* const kSearchQuery = R"sql(
with
flt as (
  select nullif(lower(btrim($1::text)), '') as sf,
         nullif(lower(btrim($2::text)), '') as tf,
         nullif(lower(btrim($3::text)), '') as qf,
         nullif(lower(btrim($6::text)), '') as nf
),
ns as (
  select n.oid, n.nspname::text as nspname
  from pg_namespace n
  where left(n.nspname, 3) <> 'pg_' and n.nspname <> 'information_schema'
),
-- The relation a refresh is scoped to ($4 schema, $5 name, unquoted), or
-- the relations ($8 schemas, $9 names: text arrays, pairwise), with the
-- relations they own (indexes, sequences) and the ones that own them (an
-- index's or an owned sequence's table); not used without a scope.
scope as (
  select c.oid
  from pg_class c
  where c.relname = $5::text::name
    and c.relnamespace = (select n.oid from pg_namespace n where n.nspname = $4::text::name)
  union
  select c.oid
  from unnest($8::text::text[], $9::text::text[]) as w(nsp, rel)
  join pg_namespace n on n.nspname = w.nsp::name
  join pg_class c on c.relnamespace = n.oid and c.relname = w.rel::name
),
scoped as (
  select s.oid from scope s
  union
  select i.indexrelid from pg_index i where i.indrelid in (select s.oid from scope s)
  union
  select i.indrelid from pg_index i where i.indexrelid in (select s.oid from scope s)
  union
  select d.objid from pg_depend d
  where d.classid = 'pg_class'::regclass and d.refclassid = 'pg_class'::regclass
    and d.deptype in ('a', 'i') and d.refobjid in (select s.oid from scope s)
  union
  select d.refobjid from pg_depend d
  where d.classid = 'pg_class'::regclass and d.refclassid = 'pg_class'::regclass
    and d.deptype in ('a', 'i') and d.objid in (select s.oid from scope s)
),
-- With $7 ("k/n") only the relations of part k of n: a relation goes with
-- the table it belongs to (an index with its table, an owned sequence with
-- its owner), so that every row drawn from relations is made from one
-- part's relations alone; composite types go with part 0, which alone also
-- reads the objects that belong to no relation. int8eq, called as a
-- function, makes the planner expect a third of the rows rather than the
-- few an equality on an expression would give, which turns every join
-- over rel into a loop.
rel as (
  select c.oid, c.relname::text as relname, c.relkind, c.relpersistence, c.relispartition,
         c.reloptions, c.relrowsecurity, c.relforcerowsecurity, c.relreplident, c.relpartbound,
         n.nspname, quote_ident(n.nspname) || '.' || quote_ident(c.relname) as qname
  from pg_class c
  join ns n on n.oid = c.relnamespace
  left join pg_index pi on pi.indexrelid = c.oid
  where (($4::text is null and $8::text is null) or c.oid = any (array(select s.oid from scoped s)))
    and ($7::text is null or
         int8eq(case when c.relkind = 'c' then 0
                     else (hashoid(case
                                     when c.relkind in ('i', 'I') then pi.indrelid
                                     when c.relkind = 'S' then
                                       coalesce((select min(d.refobjid) from pg_depend d
                                                 where d.classid = 'pg_class'::regclass and d.objid = c.oid
                                                   and d.refclassid = 'pg_class'::regclass and d.deptype in ('a', 'i')), c.oid)
                                     else c.oid end)::int8 & 2147483647) % split_part($7::text, '/', 2)::int8 end,
                split_part($7::text, '/', 1)::int8))
),
trg as (
  select t.oid, t.tgrelid, t.tgname::text as tgname, r.nspname, r.relname,
         quote_ident(t.tgname) || ' ON ' || r.qname as target,
         pg_get_triggerdef(t.oid) || ';' ||
         case t.tgenabled
           when 'D' then E'\nALTER TABLE ' || r.qname || ' DISABLE TRIGGER ' || quote_ident(t.tgname) || ';'
           when 'R' then E'\nALTER TABLE ' || r.qname || ' ENABLE REPLICA TRIGGER ' || quote_ident(t.tgname) || ';'
           when 'A' then E'\nALTER TABLE ' || r.qname || ' ENABLE ALWAYS TRIGGER ' || quote_ident(t.tgname) || ';'
           else '' end as def
  from pg_trigger t
  join rel r on r.oid = t.tgrelid
  where not t.tgisinternal and t.tgparentid = 0
    and (($4::text is null and $8::text is null) or t.tgrelid = any (array(select r.oid from rel r)))
),
pol as (
  select p.oid, p.polrelid, p.polname::text as polname, r.nspname, r.relname,
         quote_ident(p.polname) || ' ON ' || r.qname as target,
         'CREATE POLICY ' || quote_ident(p.polname) || ' ON ' || r.qname ||
         E'\n    AS ' || case when p.polpermissive then 'PERMISSIVE' else 'RESTRICTIVE' end ||
         E'\n    FOR ' || case p.polcmd when 'r' then 'SELECT' when 'a' then 'INSERT'
                                   when 'w' then 'UPDATE' when 'd' then 'DELETE' else 'ALL' end ||
         E'\n    TO ' || coalesce((select string_agg(quote_ident(a.rolname), ', ' order by a.rolname collate "C")
                                    from pg_roles a where a.oid = any (p.polroles)), 'public') ||
         coalesce(E'\n    USING (' || pg_get_expr(p.polqual, p.polrelid) || ')', '') ||
         coalesce(E'\n    WITH CHECK (' || pg_get_expr(p.polwithcheck, p.polrelid) || ')', '') || ';' as def
  from pg_policy p
  join rel r on r.oid = p.polrelid
  where ($4::text is null and $8::text is null) or p.polrelid = any (array(select r.oid from rel r))
),
idx as (
  select i.indexrelid as oid, i.indrelid, ir.relname, ir.nspname, ir.qname, tr.relname as table_name,
         tr.relkind as table_kind, ir.relispartition, i.indisreplident,
         case when tr.relkind = 'p' then replace(pg_get_indexdef(i.indexrelid), ' ON ONLY ', ' ON ')
              else pg_get_indexdef(i.indexrelid) end || ';' as def,
         am.amname::text as amname,
         bk.conindid is not null as backs_constraint
  from pg_index i
  join rel ir on ir.oid = i.indexrelid
  join rel tr on tr.oid = i.indrelid
  left join (select distinct k.conindid, k.conrelid from pg_constraint k
             where k.contype in ('p', 'u', 'x')
               and (($4::text is null and $8::text is null) or k.conrelid = any (array(select r.oid from rel r)))) bk
         on bk.conindid = i.indexrelid and bk.conrelid = i.indrelid
  join pg_am am on am.oid = (select c.relam from pg_class c where c.oid = i.indexrelid)
  where ($4::text is null and $8::text is null) or i.indrelid = any (array(select r.oid from rel r))
),
seqown as (
  select d.objid as seqoid, sr.qname as seq_qname, tr.oid as table_oid, tr.nspname as table_schema,
         tr.relname as table_name,
         'ALTER SEQUENCE ' || sr.qname || ' OWNED BY ' || tr.qname || '.' || quote_ident(a.attname) || ';' as line,
         exists (select 1
                 from pg_attrdef ad
                 join pg_depend d2 on d2.classid = 'pg_attrdef'::regclass and d2.objid = ad.oid
                                  and d2.refclassid = 'pg_class'::regclass and d2.refobjid = d.objid
                 where ad.adrelid = d.refobjid and ad.adnum = d.refobjsubid) as in_default
  from pg_depend d
  join rel sr on sr.oid = d.objid and sr.relkind = 'S'
  join rel tr on tr.oid = d.refobjid
  join pg_attribute a on a.attrelid = d.refobjid and a.attnum = d.refobjsubid
  where d.classid = 'pg_class'::regclass and d.refclassid = 'pg_class'::regclass
    and d.deptype in ('a', 'i') and d.refobjsubid > 0
),
coldef as (
  select a.attrelid, a.attnum, a.attislocal, a.attname::text as attname,
         quote_ident(a.attname) || ' ' || format_type(a.atttypid, a.atttypmod) ||
         case when a.attcollation <> 0 and a.attcollation <> ty.typcollation
              then ' COLLATE ' || quote_ident(cn.nspname) || '.' || quote_ident(co.collname) else '' end ||
         case when a.attnotnull then ' NOT NULL' else '' end ||
         case
           when a.attidentity in ('a', 'd') then
             ' GENERATED ' || case a.attidentity when 'a' then 'ALWAYS' else 'BY DEFAULT' end || ' AS IDENTITY' ||
             coalesce((select ' (SEQUENCE NAME ' || quote_ident(sn.nspname) || '.' || quote_ident(sc.relname) ||
                              ' INCREMENT ' || s.seqincrement || ' START ' || s.seqstart ||
                              ' MINVALUE ' || s.seqmin || ' MAXVALUE ' || s.seqmax ||
                              case when s.seqcache <> 1 then ' CACHE ' || s.seqcache else '' end ||
                              case when s.seqcycle then ' CYCLE' else '' end || ')'
                       from pg_depend d
                       join pg_sequence s on s.seqrelid = d.objid
                       join pg_class sc on sc.oid = d.objid
                       join pg_namespace sn on sn.oid = sc.relnamespace
                       where d.classid = 'pg_class'::regclass and d.refclassid = 'pg_class'::regclass
                         and d.refobjid = a.attrelid and d.refobjsubid = a.attnum and d.deptype = 'i'
                       limit 1), '')
           when a.attgenerated in ('s', 'v') then
             ' GENERATED ALWAYS AS (' || pg_get_expr(ad.adbin, ad.adrelid) || ') ' ||
             case a.attgenerated when 'v' then 'VIRTUAL' else 'STORED' end
           when ad.adbin is not null then ' DEFAULT ' || pg_get_expr(ad.adbin, ad.adrelid)
           else '' end as def
  from pg_attribute a
  join rel r on r.oid = a.attrelid and r.relkind in ('r', 'p')
  join pg_type ty on ty.oid = a.atttypid
  left join pg_collation co on co.oid = a.attcollation
  left join pg_namespace cn on cn.oid = co.collnamespace
  left join pg_attrdef ad on ad.adrelid = a.attrelid and ad.adnum = a.attnum
  where a.attnum > 0 and not a.attisdropped
),
-- Per-table pieces of the table definitions, aggregated once and joined by
-- oid (correlated subqueries over these would cost tables x rows).
tbl_cols as (
  select c.attrelid, string_agg('    ' || c.def, E',\n' order by c.attnum) as list
  from coldef c
  where c.attislocal
  group by c.attrelid
),
tbl_cons as (
  select k.conrelid,
         string_agg('    CONSTRAINT ' || quote_ident(k.conname) || ' ' || pg_get_constraintdef(k.oid), E',\n'
                    order by position(k.contype::text in 'puxcf'), k.conname collate "C") as list
  from pg_constraint k
  where k.conrelid <> 0 and k.conislocal and k.contype in ('p', 'u', 'x', 'c', 'f') and k.convalidated
    and ((($4::text is null and $8::text is null) and $7::text is null) or k.conrelid = any (array(select r.oid from rel r)))
  group by k.conrelid
),
-- A NOT VALID constraint written inside CREATE TABLE would be checked and
-- come back valid: it follows the table as its own ALTER TABLE.
tbl_nv as (
  select k.conrelid,
         string_agg('ALTER TABLE ' || case when r.relkind = 'p' then '' else 'ONLY ' end || r.qname ||
                    ' ADD CONSTRAINT ' || quote_ident(k.conname) || ' ' || pg_get_constraintdef(k.oid) || ';', E'\n'
                    order by position(k.contype::text in 'puxcf'), k.conname collate "C") as list
  from pg_constraint k
  join rel r on r.oid = k.conrelid
  where k.conislocal and k.contype in ('c', 'f') and not k.convalidated
  group by k.conrelid
),
tbl_colcmt as (
  select a.attrelid,
         string_agg('COMMENT ON COLUMN ' || r.qname || '.' || quote_ident(a.attname) || ' IS ' ||
                    case when strpos(d.description, '''') = 0 then '''' || d.description || ''''
                         else 'E''' || replace(replace(d.description, chr(92), chr(92) || chr(92)), '''', chr(92) || '''') || ''''
                    end || ';', E'\n' order by a.attnum) as list
  from pg_description d
  join pg_attribute a on a.attrelid = d.objoid and a.attnum = d.objsubid
  join rel r on r.oid = a.attrelid and r.relkind in ('r', 'p', 'v', 'm', 'c')
  where d.classoid = 'pg_class'::regclass and d.objsubid > 0 and not a.attisdropped
  group by a.attrelid
),
tbl_idx as (
  select x.indrelid, string_agg(x.def, E'\n' order by x.relname collate "C") as list
  from idx x
  where not x.backs_constraint and not x.relispartition
  group by x.indrelid
),
tbl_trg as (
  select x.tgrelid, string_agg(x.def, E'\n' order by x.tgname collate "C") as list
  from trg x
  group by x.tgrelid
),
tbl_pol as (
  select x.polrelid, string_agg(x.def, E'\n' order by x.polname collate "C") as list
  from pol x
  group by x.polrelid
),
tbl_own as (
  select x.table_oid, string_agg(x.line, E'\n' order by x.seq_qname collate "C") as list
  from seqown x
  where x.in_default
  group by x.table_oid
),
seq_owner as (
  select distinct on (x.seqoid) x.*
  from seqown x
  order by x.seqoid, x.in_default desc
),
rt as (
  select p.oid, p.prokind, n.nspname, p.proname::text as proname, l.lanname::text as lanname, p.prosrc,
         p.proretset, p.provolatile, p.proparallel, p.procost, p.prorows, p.proisstrict, p.proleakproof,
         p.prosecdef, p.proconfig, p.proargmodes, p.proargnames,
         quote_ident(n.nspname) || '.' || quote_ident(p.proname) as qname,
         quote_ident(p.proname) || '(' ||
           coalesce((select string_agg(format_type(u.t, null), ', ' order by u.o)
                     from unnest(p.proargtypes) with ordinality u(t, o)), '') || ')' as sname,
         coalesce(p.proargmodes::text[] && array['o', 't'], false) as has_out,
         coalesce(p.proargmodes::text[] && array['b'], false) as has_inout,
         coalesce((select bool_and(coalesce(p.proargnames[u.i], '') <> '')
                   from unnest(p.proargmodes) with ordinality u(m, i)
                   where u.m in ('o', 't')), true) as out_named
  from pg_proc p
  join ns n on n.oid = p.pronamespace
  join pg_language l on l.oid = p.prolang
  where p.prokind in ('f', 'p') and l.lanname not in ('c', 'internal')
),
rtargs as (
  select rt.oid, u.i, u.t, coalesce(rt.proargmodes[u.i], 'i')::text as m, rt.proargnames[u.i] as nm
  from rt
  join pg_proc p on p.oid = rt.oid
  cross join lateral unnest(coalesce(p.proallargtypes, p.proargtypes::oid[])) with ordinality u(t, i)
),
rtdef as (
  select rt.*,
         (rt.prokind = 'f' and rt.proretset and rt.has_out and not rt.has_inout and rt.out_named) as table_form,
         coalesce((select '$' || repeat('_', g) || '$' from generate_series(0, 64) g
                   where strpos(rt.prosrc, '$' || repeat('_', g) || '$') = 0
                   order by g limit 1), '$q' || md5(rt.prosrc) || '$') as dq
  from rt
),
objs(type, schema, name, comment, definition, table_schema, table_name, target) as (
  -- extensions
  select 'extension', null::text, e.extname::text,
         (select a.comment from pg_available_extensions a where a.name = e.extname),
         'CREATE EXTENSION ' || quote_ident(e.extname) ||
           case when en.nspname <> 'public' then ' WITH SCHEMA ' || quote_ident(en.nspname) else '' end || ';',
         null::text, null::text, null::text
  from pg_extension e
  join pg_namespace en on en.oid = e.extnamespace
  where e.extname <> 'plpgsql' and split_part(coalesce($7::text, '0'), '/', 1) = '0'

  union all
  -- stand-alone composite types
  select 'type', n.nspname, t.typname::text, obj_description(t.oid, 'pg_type'),
         'CREATE TYPE ' || quote_ident(n.nspname) || '.' || quote_ident(t.typname) || ' AS (' ||
           coalesce((select E'\n' || string_agg('    ' || quote_ident(a.attname) || ' ' ||
                                                format_type(a.atttypid, a.atttypmod), E',\n' order by a.attnum) || E'\n'
                     from pg_attribute a
                     where a.attrelid = t.typrelid and a.attnum > 0 and not a.attisdropped), '') || ');' ||
           coalesce(E'\n\n' || ccm.list, ''),
         null, null, 'TYPE ' || quote_ident(n.nspname) || '.' || quote_ident(t.typname)
  from pg_type t
  join ns n on n.oid = t.typnamespace
  join pg_class c on c.oid = t.typrelid
  left join tbl_colcmt ccm on ccm.attrelid = t.typrelid
  where t.typtype = 'c' and c.relkind = 'c' and split_part(coalesce($7::text, '0'), '/', 1) = '0'

  union all
  -- enums
  select 'enum', n.nspname, t.typname::text, obj_description(t.oid, 'pg_type'),
         'CREATE TYPE ' || quote_ident(n.nspname) || '.' || quote_ident(t.typname) || ' AS ENUM (' ||
           coalesce((select E'\n' || string_agg('    ' ||
                       case when strpos(e.enumlabel, '''') = 0 then '''' || e.enumlabel || ''''
                            else 'E''' || replace(replace(e.enumlabel, chr(92), chr(92) || chr(92)), '''', chr(92) || '''') || ''''
                       end, E',\n' order by e.enumsortorder) || E'\n'
                     from pg_enum e where e.enumtypid = t.oid), '') || ');',
         null, null, 'TYPE ' || quote_ident(n.nspname) || '.' || quote_ident(t.typname)
  from pg_type t
  join ns n on n.oid = t.typnamespace
  where t.typtype = 'e' and split_part(coalesce($7::text, '0'), '/', 1) = '0'

  union all
  -- ranges
  select 'range', n.nspname, t.typname::text, obj_description(t.oid, 'pg_type'),
         'CREATE TYPE ' || quote_ident(n.nspname) || '.' || quote_ident(t.typname) || E' AS RANGE (\n    SUBTYPE = ' ||
           format_type(r.rngsubtype, null) ||
           case when not opc.opcdefault
                then E',\n    SUBTYPE_OPCLASS = ' || quote_ident(opn.nspname) || '.' || quote_ident(opc.opcname) else '' end ||
           case when r.rngcollation <> 0
                then E',\n    COLLATION = ' || quote_ident(coln.nspname) || '.' || quote_ident(col.collname) else '' end ||
           case when r.rngcanonical <> 0 and left(r.rngcanonical::regproc::text, 3) <> 'pg_'
                then E',\n    CANONICAL = ' || r.rngcanonical::regproc::text else '' end ||
           case when r.rngsubdiff <> 0 and left(r.rngsubdiff::regproc::text, 3) <> 'pg_'
                then E',\n    SUBTYPE_DIFF = ' || r.rngsubdiff::regproc::text else '' end ||
           case when coalesce((to_jsonb(r) ->> 'rngmultitypid')::oid, 0) <> 0
                     and left(format_type((to_jsonb(r) ->> 'rngmultitypid')::oid, null), 3) <> 'pg_'
                then E',\n    MULTIRANGE_TYPE_NAME = ' || format_type((to_jsonb(r) ->> 'rngmultitypid')::oid, null)
                else '' end || E'\n);',
         null, null, 'TYPE ' || quote_ident(n.nspname) || '.' || quote_ident(t.typname)
  from pg_type t
  join ns n on n.oid = t.typnamespace
  join pg_range r on r.rngtypid = t.oid
  join pg_opclass opc on opc.oid = r.rngsubopc
  join pg_namespace opn on opn.oid = opc.opcnamespace
  left join pg_collation col on col.oid = r.rngcollation
  left join pg_namespace coln on coln.oid = col.collnamespace
  where t.typtype = 'r' and split_part(coalesce($7::text, '0'), '/', 1) = '0'

  union all
  -- domains
  select 'domain', n.nspname, t.typname::text, obj_description(t.oid, 'pg_type'),
         'CREATE DOMAIN ' || quote_ident(n.nspname) || '.' || quote_ident(t.typname) || ' AS ' ||
           format_type(t.typbasetype, t.typtypmod) ||
           case when t.typnotnull then ' NOT NULL' else '' end ||
           coalesce(' DEFAULT ' || t.typdefault, '') ||
           coalesce((select string_agg(E'\n    CONSTRAINT ' || quote_ident(k.conname) || ' ' || pg_get_constraintdef(k.oid),
                                       '' order by k.conname collate "C")
                     from pg_constraint k where k.contypid = t.oid and k.contype <> 'n' and k.convalidated), '') || ';' ||
           -- CREATE DOMAIN takes no NOT VALID: such a check is added after it
           coalesce((select E'\n\n' || string_agg('ALTER DOMAIN ' || quote_ident(n.nspname) || '.' || quote_ident(t.typname) ||
                                                  ' ADD CONSTRAINT ' || quote_ident(k.conname) || ' ' || pg_get_constraintdef(k.oid) || ';',
                                                  E'\n' order by k.conname collate "C")
                     from pg_constraint k where k.contypid = t.oid and k.contype <> 'n' and not k.convalidated), ''),
         null, null, 'DOMAIN ' || quote_ident(n.nspname) || '.' || quote_ident(t.typname)
  from pg_type t
  join ns n on n.oid = t.typnamespace
  where t.typtype = 'd' and split_part(coalesce($7::text, '0'), '/', 1) = '0'

  union all
  -- tables
  select 'table', r.nspname, r.relname, obj_description(r.oid, 'pg_class'),
         'CREATE ' || case when r.relpersistence = 'u' then 'UNLOGGED ' else '' end || 'TABLE ' || r.qname ||
           case when r.relispartition then
                  ' PARTITION OF ' || (select i.inhparent::regclass::text from pg_inherits i where i.inhrelid = r.oid limit 1) ||
                  coalesce(E' (\n' || cons.list || E'\n)', '') ||
                  ' ' || pg_get_expr(r.relpartbound, r.oid)
                else
                  ' (' || coalesce(E'\n' || nullif(concat_ws(E',\n', cols.list, cons.list), '') || E'\n', '') || ')' ||
                  coalesce(' INHERITS (' || (select string_agg(i.inhparent::regclass::text, ', ' order by i.inhseqno)
                                             from pg_inherits i where i.inhrelid = r.oid) || ')', '')
           end ||
           case when r.relkind = 'p' then ' PARTITION BY ' || pg_get_partkeydef(r.oid) else '' end ||
           coalesce(' WITH (' || array_to_string(r.reloptions, ', ') || ')', '') || ';' ||
           coalesce(E'\n\n' || nv.list, '') ||
           coalesce(E'\n\nCOMMENT ON TABLE ' || r.qname || ' IS ' ||
                    (select case when strpos(d.description, '''') = 0 then '''' || d.description || ''''
                                 else 'E''' || replace(replace(d.description, chr(92), chr(92) || chr(92)), '''', chr(92) || '''') || ''''
                            end
                     from pg_description d
                     where d.objoid = r.oid and d.classoid = 'pg_class'::regclass and d.objsubid = 0) || ';', '') ||
           coalesce(E'\n\n' || ccm.list, '') ||
           coalesce(E'\n\n' || ti.list, '') ||
           coalesce(E'\n\n' || tt.list, '') ||
           coalesce(E'\n\n' || tp.list, '') ||
           coalesce(E'\n\n' || tow.list, '') ||
           coalesce(E'\n\n' || nullif(concat_ws(E'\n',
                      case when r.relrowsecurity then 'ALTER TABLE ' || r.qname || ' ENABLE ROW LEVEL SECURITY;' end,
                      case when r.relforcerowsecurity then 'ALTER TABLE ' || r.qname || ' FORCE ROW LEVEL SECURITY;' end), ''), '') ||
           case r.relreplident
             when 'f' then E'\n\nALTER TABLE ' || r.qname || ' REPLICA IDENTITY FULL;'
             when 'n' then E'\n\nALTER TABLE ' || r.qname || ' REPLICA IDENTITY NOTHING;'
             when 'i' then coalesce(E'\n\nALTER TABLE ' || r.qname || ' REPLICA IDENTITY USING INDEX ' ||
                                    (select quote_ident(ic.relname) from pg_index i join pg_class ic on ic.oid = i.indexrelid
                                     where i.indrelid = r.oid and i.indisreplident limit 1) || ';', '')
             else '' end || E'\n',
         null, null, null
  from rel r
  left join tbl_cols cols on cols.attrelid = r.oid
  left join tbl_cons cons on cons.conrelid = r.oid
  left join tbl_nv nv on nv.conrelid = r.oid
  left join tbl_colcmt ccm on ccm.attrelid = r.oid
  left join tbl_idx ti on ti.indrelid = r.oid
  left join tbl_trg tt on tt.tgrelid = r.oid
  left join tbl_pol tp on tp.polrelid = r.oid
  left join tbl_own tow on tow.table_oid = r.oid
  where r.relkind in ('r', 'p')

  union all
  -- columns (listed for searches; a snapshot does not store them)
  select 'column', r.nspname, r.relname || '.' || quote_ident(c.attname),
         col_description(c.attrelid, c.attnum), c.def, r.nspname, r.relname, null
  from coldef c
  join rel r on r.oid = c.attrelid

  union all
  -- constraints defined on the table itself (in a subquery with offset 0,
  -- which keeps the type filter above the join: pushed down into the scan
  -- it makes the planner expect a few rows and loop over every table)
  select * from (
  select case k.contype when 'p' then 'primary key constraint' when 'u' then 'unique constraint'
                        when 'c' then 'check constraint' when 'f' then 'foreign key constraint'
                        when 't' then 'trigger constraint' when 'x' then 'exclusion constraint'
                        else 'unknown constraint' end,
         r.nspname, k.conname::text, obj_description(k.oid, 'pg_constraint'),
         case when k.contype = 't' then
                coalesce((select pg_get_triggerdef(t.oid) || ';' from pg_trigger t
                          where t.tgconstraint = k.oid and t.tgrelid = k.conrelid
                          order by t.oid limit 1), '')
              else 'ALTER TABLE ' || case when r.relkind = 'p' then '' else 'ONLY ' end || r.qname ||
                   ' ADD CONSTRAINT ' || quote_ident(k.conname) || ' ' || pg_get_constraintdef(k.oid) || ';'
         end,
         r.nspname, r.relname, 'CONSTRAINT ' || quote_ident(k.conname) || ' ON ' || r.qname
  from pg_constraint k
  join rel r on r.oid = k.conrelid and r.relkind in ('r', 'p')
  where k.conislocal and k.contype <> 'n'
  offset 0) cons

  union all
  -- indexes
  select case when strpos(x.def, ' UNIQUE ') > 0 then 'unique ' else '' end || x.amname || ' index',
         x.nspname, x.relname, obj_description(x.oid, 'pg_class'), x.def, x.nspname, x.table_name,
         'INDEX ' || x.qname
  from idx x
  where not x.relispartition

  union all
  -- triggers
  select 'trigger', x.nspname, x.tgname, obj_description(x.oid, 'pg_trigger'), x.def, x.nspname, x.relname,
         'TRIGGER ' || x.target
  from trg x

  union all
  -- policies
  select 'policy', x.nspname, x.polname, obj_description(x.oid, 'pg_policy'), x.def, x.nspname, x.relname,
         'POLICY ' || x.target
  from pol x

  union all
  -- sequences
  select 'sequence', r.nspname, r.relname, obj_description(r.oid, 'pg_class'),
         'CREATE SEQUENCE ' || r.qname ||
           case when s.seqtypid <> 'bigint'::regtype then E'\n    AS ' || format_type(s.seqtypid, null) else '' end ||
           E'\n    START WITH ' || s.seqstart || E'\n    INCREMENT BY ' || s.seqincrement ||
           E'\n    MINVALUE ' || s.seqmin || E'\n    MAXVALUE ' || s.seqmax || E'\n    CACHE ' || s.seqcache ||
           E'\n    ' || case when s.seqcycle then 'CYCLE' else 'NO CYCLE' end || ';' ||
           coalesce(case when o.in_default then E'\n\n' || o.line end, ''),
         o.table_schema, o.table_name, 'SEQUENCE ' || r.qname
  from rel r
  join pg_sequence s on s.seqrelid = r.oid
  left join seq_owner o on o.seqoid = r.oid
  where r.relkind = 'S'
    and not exists (select 1 from pg_depend d
                    where d.classid = 'pg_class'::regclass and d.objid = r.oid
                      and d.refclassid = 'pg_class'::regclass and d.deptype = 'i')

  union all
  -- views and materialized views
  select case r.relkind when 'v' then 'view' else 'materialized view' end, r.nspname, r.relname,
         obj_description(r.oid, 'pg_class'),
         'CREATE ' || case r.relkind when 'v' then 'VIEW ' else 'MATERIALIZED VIEW ' end || r.qname ||
           coalesce(' WITH (' || array_to_string(r.reloptions, ', ') || ')', '') || E' AS\n' || pg_get_viewdef(r.oid) || E'\n' ||
           coalesce(E'\n' || ccm.list || E'\n', ''),
         null, null, case r.relkind when 'v' then 'VIEW ' else 'MATERIALIZED VIEW ' end || r.qname
  from rel r
  left join tbl_colcmt ccm on ccm.attrelid = r.oid
  where r.relkind in ('v', 'm')

  union all
  -- functions and procedures
  select case rt.prokind when 'p' then 'procedure' else 'function' end, quote_ident(rt.nspname), rt.sname,
         obj_description(rt.oid, 'pg_proc'),
         case when rt.prosrc = '' then rtrim(pg_get_functiondef(rt.oid), E'\n') || ';'
         else
           'CREATE ' || case rt.prokind when 'p' then 'PROCEDURE ' else 'FUNCTION ' end || rt.qname || '(' ||
             coalesce(E'\n' || (select string_agg('    ' ||
                                   case a.m when 'b' then 'INOUT ' when 'v' then 'VARIADIC ' when 'o' then 'OUT ' else '' end ||
                                   case when coalesce(a.nm, '') <> '' then quote_ident(a.nm) || ' ' else '' end ||
                                   format_type(a.t, null) ||
                                   coalesce(' = ' || pg_get_function_arg_default(rt.oid, a.i::int), ''),
                                   E',\n' order by a.i)
                                from rtargs a
                                where a.oid = rt.oid
                                  and (a.m in ('i', 'b', 'v') or (a.m in ('o', 't') and not rt.table_form))) || E'\n', '') || ')' ||
             case when rt.prokind <> 'f' then ''
                  when rt.table_form then
                    E'\nRETURNS TABLE (\n' ||
                    (select string_agg('    ' || quote_ident(a.nm) || ' ' || format_type(a.t, null), E',\n' order by a.i)
                     from rtargs a where a.oid = rt.oid and a.m in ('o', 't')) || E'\n)'
                  else E'\nRETURNS ' || pg_get_function_result(rt.oid) end ||
             E'\nLANGUAGE ' || rt.lanname ||
             case when rt.prosecdef then E'\nSECURITY DEFINER' else '' end ||
             case rt.provolatile when 'i' then E'\nIMMUTABLE' when 's' then E'\nSTABLE' else '' end ||
             case rt.proparallel when 's' then E'\nPARALLEL SAFE' when 'r' then E'\nPARALLEL RESTRICTED' else '' end ||
             case when rt.procost <> 100 then E'\nCOST ' || rt.procost else '' end ||
             case when rt.prorows not in (0, 1000) then E'\nROWS ' || rt.prorows else '' end ||
             case when rt.proisstrict then E'\nSTRICT' else '' end ||
             case when rt.proleakproof then E'\nLEAKPROOF' else '' end ||
             coalesce((select string_agg(E'\nSET ' || split_part(u.c, '=', 1) || ' TO ' ||
                                           case when split_part(u.c, '=', 1) = 'search_path'
                                                then substr(u.c, strpos(u.c, '=') + 1)
                                                else quote_literal(substr(u.c, strpos(u.c, '=') + 1)) end,
                                         '' order by u.o)
                       from unnest(rt.proconfig) with ordinality u(c, o)), '') ||
             E'\nAS\n' || rt.dq || rt.prosrc || rt.dq || E';\n'
         end,
         null, null,
         case rt.prokind when 'p' then 'PROCEDURE ' else 'FUNCTION ' end || rt.qname || '(' ||
           pg_get_function_identity_arguments(rt.oid) || ')'
  from rtdef rt
  where split_part(coalesce($7::text, '0'), '/', 1) = '0'

  union all
  -- rules, but not the select rules behind views
  select 'rule', r.nspname, ru.rulename::text, obj_description(ru.oid, 'pg_rewrite'), pg_get_ruledef(ru.oid),
         r.nspname, r.relname, 'RULE ' || quote_ident(ru.rulename) || ' ON ' || r.qname
  from pg_rewrite ru
  join rel r on r.oid = ru.ev_class
  where not (ru.ev_type = '1' and ru.rulename = '_RETURN')

  union all
  -- aggregates
  select 'aggregate', n.nspname,
         quote_ident(p.proname) || '(' ||
           coalesce((select string_agg(format_type(u.t, null), ', ' order by u.o)
                     from unnest(p.proargtypes) with ordinality u(t, o)), '') || ')',
         obj_description(p.oid, 'pg_proc'),
         'CREATE AGGREGATE ' || quote_ident(n.nspname) || '.' || quote_ident(p.proname) || '(' ||
           case when p.pronargs = 0 then '*' else pg_get_function_arguments(p.oid) end || E') (\n    SFUNC = ' ||
           a.aggtransfn::regproc::text || E',\n    STYPE = ' || format_type(a.aggtranstype, null) ||
           case when a.aggfinalfn <> 0 then E',\n    FINALFUNC = ' || a.aggfinalfn::regproc::text else '' end ||
           coalesce((select E',\n    SORTOP = OPERATOR(' || quote_ident(opn.nspname) || '.' || op.oprname || ')'
                     from pg_operator op join pg_namespace opn on opn.oid = op.oprnamespace
                     where op.oid = a.aggsortop), '') ||
           coalesce(E',\n    INITCOND = ' ||
                    case when strpos(a.agginitval, '''') = 0 then '''' || a.agginitval || ''''
                         else 'E''' || replace(replace(a.agginitval, chr(92), chr(92) || chr(92)), '''', chr(92) || '''') || ''''
                    end, '') || E'\n);',
         null, null,
         'AGGREGATE ' || quote_ident(n.nspname) || '.' || quote_ident(p.proname) || '(' ||
           case when p.pronargs = 0 then '*' else pg_get_function_identity_arguments(p.oid) end || ')'
  from pg_proc p
  join ns n on n.oid = p.pronamespace
  join pg_aggregate a on a.aggfnoid = p.oid
  where p.prokind = 'a' and split_part(coalesce($7::text, '0'), '/', 1) = '0'
)
select o.type, o.schema, o.name, o.comment,
       case when o.comment is null or o.target is null then o.definition
            else rtrim(o.definition, E'\r\n') || E'\n\nCOMMENT ON ' || o.target || ' IS ' ||
                 case when strpos(o.comment, '''') = 0 then '''' || o.comment || ''''
                      else 'E''' || replace(replace(o.comment, chr(92), chr(92) || chr(92)), '''', chr(92) || '''') || ''''
                 end || ';'
       end as definition,
       o.table_schema, o.table_name
from objs o, flt
where (flt.sf is null or lower(o.schema) similar to flt.sf)
  and (flt.tf is null or lower(o.type) similar to flt.tf)
  and (flt.nf is null or lower(o.type) not similar to flt.nf)
  and (flt.qf is null or lower(o.name) similar to flt.qf or lower(o.definition) similar to flt.qf
       or lower(o.comment) similar to flt.qf)
order by o.schema collate "C", o.type collate "C" desc, o.name collate "C", o.table_name collate "C"
)sql";

namespace {

// Sets the word boundary for both uses below: reading a CTE's name off the start of its line, and
// checking that a found name stands alone. The underscore has to count, or "idx" would be found
// inside "tbl_idx". Capitals do not count, which suits a query whose CTE names are all lower-case;
// a name directly beside a capital would pass as a whole word.
bool IdentChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// Whether text uses the name as a whole word.
bool Mentions(std::string_view text, std::string_view name) {
  // Tries one occurrence after another, as the first may sit inside a longer word while a later
  // one stands alone: in "r.relname from rel r" the search for "rel" first stops at "relname",
  // turns it down and succeeds further on. Moving on by one character rather than by the name's
  // length skips no occurrence. SQL comments and string literals are searched like the rest of the
  // text.
  for (size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
    // The start of the text is a boundary too. The test for 0 has to come first: at is unsigned,
    // so at - 1 would wrap round to a huge index.
    const bool before = at == 0 || !IdentChar(text[at - 1]);
    const size_t end = at + name.size();
    // Punctuation ends a word, so "flt.sf" is a use of flt, while "scoped" is no use of scope
    // because the d carries the word on. When the name ends the text there is no character left to
    // look at, hence the size test before the index.
    const bool after = end == text.size() || !IdentChar(text[end]);
    // Neither side is enough alone: for "idx" in "tbl_idx x" the right side passes and the left
    // one fails, for "rt" in "rtargs" it is the other way round.
    if (before && after) return true;
  }
  // A wrong no would be the costly answer: the CTE would be left out and the server would refuse a
  // query that names a relation it cannot find. A wrong yes keeps a CTE that is not needed, which
  // costs parsing but changes no row.
  return false;
}

// The search query cut down to the objs branches of one type directory and
// the CTEs those branches use, directly or through other CTEs; nullopt when
// the text is not laid out as expected or no branch reads the directory's
// kind (then the whole query serves, with the same rows, only slower; the
// kinds' unit test holds every stored kind to a narrowed query).
std::optional<std::string> Narrowed(std::string_view dir) {
  // Nearly all the views cut below point straight into this literal, which lives as long as the
  // program. The exception is the view of kept, a local string, which is used only before the
  // function returns.
  const std::string_view q = kSearchQuery;
  // The marks the text is cut at, matched byte for byte. The line break that opens kWith, kObjs
  // and kEnd ties them to the first column, so indented parentheses inside a branch cannot pass
  // for the end of objs. The one that closes kOpen limits it to an opening parenthesis that ends
  // its line. Reformatting any of these places in the query stops the narrowing, or shifts the
  // cuts.
  constexpr std::string_view kWith = "\nwith\n", kObjs = "\nobjs(", kOpen = " as (\n", kEnd = "\n)\nselect o.type";
  // The blank line and the two spaces are part of the mark. A branch added without the blank line
  // would not be split off: it would stay glued to the branch before it and be kept or dropped
  // with that one, judged by the earlier branch's comment alone.
  constexpr std::string_view kUnion = "\n\n  union all\n";
  // The raw string begins with a line break directly after its opening parenthesis, so the "with"
  // line is found at offset 0.
  const size_t with = q.find(kWith), objs = q.find(kObjs);
  // Offset 0 is required, not just a match: the new text is started from kWith, so whatever stood
  // before it in the query would be lost.
  if (with != 0 || objs == std::string_view::npos) return std::nullopt;
  // Both searches start at objs because every CTE head ends in the same " as (" and the first one
  // in the text is that of flt. From objs on, the first hit is the end of its column list.
  const size_t open = q.find(kOpen, objs), end = q.find(kEnd, objs);
  // The order is tested as well because the body's length is worked out below as a difference of
  // unsigned positions, which would wrap round if the end came before the opening.
  if (open == std::string_view::npos || end == std::string_view::npos || open > end) return std::nullopt;

  // The CTEs: each begins at a line "name as (" or "name(columns) as (".
  struct Cte {
    // Both are views into the list of CTEs. A text runs from the first letter of its name up to
    // the head of the next CTE, so it holds its closing parenthesis and comma, and also the
    // comment lines that stand above the next one: the remark above scope belongs to the text of
    // ns here.
    std::string_view name, text;
  };
  std::vector<Cte> ctes;
  // The + 1 takes in the line break in front of objs, so that the last CTE's text ends with a
  // complete line like the others. The head of objs stays out of the list, as it is needed in
  // every result and is put back separately.
  const std::string_view list = q.substr(kWith.size(), objs + 1 - kWith.size());
  // Takes one line per round. A line either opens a CTE or lengthens the one opened last, so the
  // texts cover the list without gaps or overlaps, and joining all of them would give the list
  // back.
  for (size_t at = 0; at < list.size();) {
    size_t nl = list.find('\n', at);
    // A last line without a line break ends with the list. The step at the foot of the loop then
    // sets at to one past the size, which ends the loop just the same.
    if (nl == std::string_view::npos) nl = list.size();
    const std::string_view line = list.substr(at, nl - at);
    // Counts identifier characters from the very first column. Indented lines, comment lines and
    // closing parentheses give 0, so a nested piece of SQL cannot open a CTE even if its line ends
    // in " as (".
    size_t n = 0;
    while (n < line.size() && IdentChar(line[n])) ++n;
    // The name must reach right up to the five characters of " as (" or be followed by a column
    // list. For "tbl_cols as (" n is 8 and the line has 13 characters, and 13 - 5 is 8. The ending
    // is tested first, which also keeps size() - 5 from wrapping round and line[n] inside the
    // line, since n has stopped at the space before "as" at the latest.
    if (n > 0 && (line.ends_with(" as (") && (n == line.size() - 5 || line[n] == '('))) {
      // The text starts as an empty view that records nothing but the position. The lines below
      // lengthen it in the same round, so the head line becomes part of it.
      ctes.push_back({line.substr(0, n), list.substr(at, 0)});
    } else if (ctes.empty()) {
      // A line ahead of the first head belongs to no CTE and could not be carried over. Even a
      // comment placed between "with" and flt leads here, and then no directory gets a narrowed
      // query.
      return std::nullopt;
    }
    // Gets the start back from the view's address, which works because each text points into the
    // bytes of list. An empty view keeps its address as well, so this also holds in the round that
    // has just opened the CTE.
    const size_t start = ctes.back().text.data() - list.data();
    // Swaps the view for one with the same start that reaches to the end of the current line. The
    // + 1 takes in the line break, and min holds the end inside the list where the last line has
    // none.
    ctes.back().text = list.substr(start, std::min(nl + 1, list.size()) - start);
    at = nl + 1;
  }

  // The branches this directory's rows come from.
  const std::string_view body = q.substr(open + kOpen.size(), end - open - kOpen.size());
  // The branches in the order of the query. With no mark in the body there is still one part, the
  // body itself.
  std::vector<std::string_view> parts;
  // The loop has no condition because the branch after the last mark must still be added before it
  // ends: two marks make three parts.
  for (size_t at = 0;;) {
    size_t next = body.find(kUnion, at);
    // For the last branch the length npos stands for the rest of the body.
    parts.push_back(body.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) break;
    // Steps over the whole mark, so a part begins with the indentation of its opening comment and
    // does not carry the "union all" along.
    at = next + kUnion.size();
  }
  // Each branch opens with a comment; the kind's row names the one that
  // reads it.
  const std::string_view reader = RowOfDir(dir).reader;
  // An empty reader has to stop here: any text starts with the empty string, so every branch would
  // match below and the result would be the whole union under one directory's name.
  if (reader.empty()) return std::nullopt;
  std::string kept;
  // Does not stop at the first match: the rows of one directory may come from several branches
  // whose comments open alike, and all of them are wanted. Going on to the end also puts the
  // layout of each branch to the test.
  for (const auto part : parts) {
    size_t lead = part.find_first_not_of(" \n");
    // Applies to unwanted branches too. One branch without an opening comment gives up the
    // narrowing for every directory, since nothing tells whose rows it gives, and dropping it
    // could lose objects without any error.
    if (lead == std::string_view::npos || !part.substr(lead).starts_with("-- ")) return std::nullopt;
    // A prefix test, so the reader need not repeat the whole comment; that of the constraints
    // branch, for instance, runs on over three lines. The wording at the start of a branch comment
    // is therefore an interface: changing it means changing the kind's reader as well, and a new
    // branch must not open with another one's words by chance.
    if (!part.substr(lead).starts_with(reader)) continue;
    // The mark was cut off when splitting, so it is put back between two kept branches, but not
    // before the first: a "union all" with no select ahead of it is a syntax error.
    if (!kept.empty()) kept += kUnion;
    kept += part;
  }
  // No branch opens with the reader. Going on would leave the parentheses of objs empty, which the
  // server cannot parse.
  if (kept.empty()) return std::nullopt;
  // The piece from "objs(" to the line break after " as (". The column names stand in this head
  // and not in the branches, so the last select can still ask for o.type or o.target when the
  // first branch of the union has been cut away.
  const std::string_view objsHead = q.substr(objs + 1, open + kOpen.size() - objs - 1);
  // Begins with the line break and parenthesis that close objs and runs to the end of the query.
  // Filters, the added COMMENT ON and the sort order are thus the same text in the narrowed and
  // the whole query, which keeps rows and their order alike.
  const std::string_view tail = q.substr(end);

  // The CTEs used, followed through the ones they use.
  std::vector<bool> used(ctes.size(), false);
  // The search starts from the texts that are certain to be in the result. The tail has to be one
  // of them: flt is named there and in no branch, so without it the filters' CTE would be dropped
  // while the last select still reads it.
  std::vector<std::string_view> todo = {kept, tail};
  // Follows uses until no text is left. For the sequences branch, the tail gives flt, the branch
  // gives rel and seq_owner, seq_owner leads to seqown, rel to ns and scoped, and scoped to scope.
  // Which text is taken first makes no difference, as the loop does no more than set marks.
  while (!todo.empty()) {
    // The view is copied before the pop, which destroys the element that back() refers to; the
    // characters it points at stay where they are.
    const std::string_view text = todo.back();
    todo.pop_back();
    for (size_t i = 0; i < ctes.size(); ++i) {
      // Passing over marked CTEs means that each text is searched at most once, so the loop ends
      // even where two texts name each other. That does happen: rel reads scoped, and the comment
      // counted to scoped's text speaks of rel.
      if (used[i] || !Mentions(text, ctes[i].name)) continue;
      used[i] = true;
      // Leaves the CTE's own name off the front, so that the text is searched for what it uses and
      // not for what it defines. Its trailing comment lines are searched with it, which can bring
      // in a CTE that the SQL alone does not need: ns always brings scoped, because the remark
      // above scope uses that word.
      todo.push_back(ctes[i].text.substr(ctes[i].name.size()));
    }
  }
  // kWith brings its leading line break along, so a narrowed text opens exactly as the whole one
  // does.
  std::string out(kWith);
  // Goes by the order of the query, not by the order in which the CTEs were found: in a WITH
  // without RECURSIVE a CTE sees only those written before it. Each text brings its own closing
  // parenthesis and comma, and objs always follows as the last one, so no comma is left dangling
  // however many CTEs are dropped.
  for (size_t i = 0; i < ctes.size(); ++i)
    if (used[i]) out += ctes[i].text;
  // What has been written so far ends in a line break, from kWith or from the last CTE, so objs
  // begins a line of its own. The tail in turn supplies the line break that the last kept branch
  // lacks.
  out += objsHead;
  out += kept;
  out += tail;
  return out;
}

}  // namespace

// Answers from a table that the first call builds for all directories at once; later calls are a
// lookup. The strings are never changed or replaced afterwards, so a caller may hold on to the
// reference while the program runs, and the same dir gives the same string each time.
const std::string& SearchQueryFor(std::string_view dir) {
  // The language runs this initializer once and makes other threads that arrive meanwhile wait for
  // it; after that the const map is read without a lock. std::less<> lets find compare a
  // string_view directly, without building a std::string for each call.
  static const std::map<std::string, std::string, std::less<>> kByDir = [] {
    std::map<std::string, std::string, std::less<>> m;
    // Kinds without a directory are passed over, and those that Narrowed gives up on leave no
    // entry either, so nothing here reports a failed cut. Should two rows have the same directory,
    // emplace keeps the first text.
    for (const auto& row : kKinds)
      if (!row.dir.empty())
        if (auto n = Narrowed(row.dir)) m.emplace(std::string(row.dir), std::move(*n));
    return m;
  }();
  // kSearchQuery is a bare character pointer, while the function returns a reference to a string.
  // A static copy gives that reference something to refer to; a temporary made in the return would
  // be gone before the caller could read it.
  static const std::string kWhole = kSearchQuery;
  auto it = kByDir.find(dir);
  // A missing key is no error, and it covers the empty dir as well as an unknown one. The whole
  // query then also returns rows of other directories unless the caller's filters keep them out,
  // so a caller must not take dir itself for a filter; ReadKind, for one, passes a type pattern
  // and still checks type, schema and name on each row.
  return it == kByDir.end() ? kWhole : it->second;
}

}  // namespace quelt::schemasnap
