// Comments in the native dump, last, when every object they describe
// exists: schemas, tables, views, materialized views, sequences, indexes,
// composite types and their columns, enum and range types, domains,
// collations, constraints, triggers, policies, functions and procedures.
#include <fmt/format.h>

#include "db/dump/dumper.h"

namespace quelt::db {
namespace {

// The description of an object of catalogue `cat` (a regclass name) whose
// oid is `oid` and sub-id `sub`.
std::string Desc(std::string_view cat, std::string_view oid, std::string_view sub = "0") {
  return fmt::format(
      "join pg_catalog.pg_description d on d.classoid = '{}'::pg_catalog.regclass and d.objoid = {} and d.objsubid = {}",
      cat, oid, sub);
}

}  // namespace

base::Status Dumper::Comments() {
  if (auto s = Heading("Comments"); !s) return s;
  const std::string cls = NotInExtension("pg_catalog.pg_class", "c.oid");
  const std::string kind =
      "case c.relkind when 'v' then 'view' when 'm' then 'materialized view' when 'S' then 'sequence'"
      " when 'i' then 'index' when 'I' then 'index' else 'table' end";
  // Indexes a partitioned index made for each partition are named by the
  // server when restored; their comments are left out.
  const std::string relkinds = "c.relkind in ('r', 'p', 'v', 'm', 'S', 'i', 'I') and not (c.relkind in ('i', 'I')"
                               " and c.relispartition)";
  const std::vector<std::string> queries = {
      fmt::format("select pg_catalog.format('comment on schema %I is %L;', n.nspname, d.description), n.nspname"
                  " , d.classoid::pg_catalog.text, d.objoid::pg_catalog.text from pg_catalog.pg_namespace n {} where {}"
                  // A new database has this one already (and only its owner may set it).
                  " and not (n.nspname = 'public' and d.description = 'standard public schema')",
                  Desc("pg_catalog.pg_namespace", "n.oid"), UserSchema("n")),
      fmt::format("select pg_catalog.format('comment on %s %I.%I is %L;', {}, n.nspname, c.relname, d.description),"
                  " n.nspname || '.' || c.relname"
                  " , d.classoid::pg_catalog.text, d.objoid::pg_catalog.text from pg_catalog.pg_class c join pg_catalog.pg_namespace n on n.oid = c.relnamespace {}"
                  " where {} and {} and {}",
                  kind, Desc("pg_catalog.pg_class", "c.oid"), relkinds, UserSchema("n"), cls),
      fmt::format("select pg_catalog.format('comment on column %I.%I.%I is %L;', n.nspname, c.relname, a.attname,"
                  " d.description), n.nspname || '.' || c.relname || '.' || lpad(a.attnum::text, 5, '0')"
                  " , d.classoid::pg_catalog.text, d.objoid::pg_catalog.text from pg_catalog.pg_class c join pg_catalog.pg_namespace n on n.oid = c.relnamespace"
                  " join pg_catalog.pg_attribute a on a.attrelid = c.oid and a.attnum > 0 and not a.attisdropped {}"
                  " where c.relkind in ('r', 'p', 'v', 'm', 'c') and {} and {}",
                  Desc("pg_catalog.pg_class", "c.oid", "a.attnum"), UserSchema("n"), cls),
      // Composite types are described through their pg_type row as well.
      fmt::format("select pg_catalog.format('comment on %s %I.%I is %L;', case t.typtype when 'd' then 'domain'"
                  " else 'type' end, n.nspname, t.typname, d.description), n.nspname || '.' || t.typname"
                  " , d.classoid::pg_catalog.text, d.objoid::pg_catalog.text from pg_catalog.pg_type t join pg_catalog.pg_namespace n on n.oid = t.typnamespace {}"
                  " where t.typtype in ('e', 'd', 'c', 'r') and (t.typtype <> 'c' or"
                  " (select r.relkind from pg_catalog.pg_class r where r.oid = t.typrelid) = 'c')"
                  // A range type with a canonical function is not written.
                  " and not exists (select 1 from pg_catalog.pg_range g where g.rngtypid = t.oid"
                  " and g.rngcanonical <> 0) and {} and {}",
                  Desc("pg_catalog.pg_type", "t.oid"), UserSchema("n"), NotInExtension("pg_catalog.pg_type", "t.oid")),
      fmt::format("select pg_catalog.format('comment on collation %I.%I is %L;', n.nspname, c.collname, d.description),"
                  " n.nspname || '.' || c.collname"
                  " , d.classoid::pg_catalog.text, d.objoid::pg_catalog.text from pg_catalog.pg_collation c join pg_catalog.pg_namespace n on n.oid = c.collnamespace {}"
                  " where c.collprovider in ('i', 'c', 'b') and {} and {}",
                  Desc("pg_catalog.pg_collation", "c.oid"), UserSchema("n"),
                  NotInExtension("pg_catalog.pg_collation", "c.oid")),
      fmt::format("select pg_catalog.format('comment on constraint %I on %s%I.%I is %L;', k.conname,"
                  " case when k.contypid <> 0 then 'domain ' else '' end, n.nspname,"
                  " coalesce(c.relname, t.typname), d.description), n.nspname || '.' || k.conname"
                  " , d.classoid::pg_catalog.text, d.objoid::pg_catalog.text from pg_catalog.pg_constraint k join pg_catalog.pg_namespace n on n.oid = k.connamespace"
                  " left join pg_catalog.pg_class c on c.oid = k.conrelid"
                  " left join pg_catalog.pg_type t on t.oid = k.contypid {}"
                  " where {} and (c.oid is null or {}) and (t.oid is null or {})",
                  Desc("pg_catalog.pg_constraint", "k.oid"), UserSchema("n"), cls,
                  NotInExtension("pg_catalog.pg_type", "t.oid")),
      fmt::format("select pg_catalog.format('comment on trigger %I on %I.%I is %L;', g.tgname, n.nspname, c.relname,"
                  " d.description), n.nspname || '.' || c.relname || '.' || g.tgname"
                  " , d.classoid::pg_catalog.text, d.objoid::pg_catalog.text from pg_catalog.pg_trigger g join pg_catalog.pg_class c on c.oid = g.tgrelid"
                  " join pg_catalog.pg_namespace n on n.oid = c.relnamespace {}"
                  " where not g.tgisinternal and {} and {}",
                  Desc("pg_catalog.pg_trigger", "g.oid"), UserSchema("n"), cls),
      fmt::format("select pg_catalog.format('comment on policy %I on %I.%I is %L;', p.polname, n.nspname, c.relname,"
                  " d.description), n.nspname || '.' || c.relname || '.' || p.polname"
                  " , d.classoid::pg_catalog.text, d.objoid::pg_catalog.text from pg_catalog.pg_policy p join pg_catalog.pg_class c on c.oid = p.polrelid"
                  " join pg_catalog.pg_namespace n on n.oid = c.relnamespace {}"
                  " where {} and {}",
                  Desc("pg_catalog.pg_policy", "p.oid"), UserSchema("n"), cls),
      // With the search path at pg_catalog alone, regprocedure names the
      // schema and the argument types.
      fmt::format("select pg_catalog.format('comment on %s %s is %L;', case p.prokind when 'p' then 'procedure'"
                  " else 'function' end, p.oid::pg_catalog.regprocedure, d.description),"
                  " p.oid::pg_catalog.regprocedure::text"
                  " , d.classoid::pg_catalog.text, d.objoid::pg_catalog.text from pg_catalog.pg_proc p join pg_catalog.pg_namespace n on n.oid = p.pronamespace {}"
                  " where p.prokind in ('f', 'p') and {} and {}",
                  Desc("pg_catalog.pg_proc", "p.oid"), UserSchema("n"), NotInExtension("pg_catalog.pg_proc", "p.oid")),
  };
  for (const auto& q : queries) {
    // A comment goes with what it describes, and is not written where
    // that is left out.
    if (auto s = ForEach(q + " order by 2", 4,
                         [&](const std::vector<std::string>& r) {
                           Begin("", "", {}, {{ToOid(r[2]), ToOid(r[3])}});
                           return Write(r[0] + "\n");
                         });
        !s)
      return s;
  }
  return {};
}

}  // namespace quelt::db
