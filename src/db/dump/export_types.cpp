// The user's collations and range types in the native dump. Collations
// come first, so that the columns and types that use them find them; range
// types are written with their own options, and the constructor functions
// the server makes for them are not written at all (they come back with
// the type).
#include <fmt/format.h>

#include "db/dump/dumper.h"

namespace quelt::db {

base::Status Dumper::Collations() {
  if (auto s = Write("\n-- Types\n\n"); !s) return s;
  // The locale of an ICU (or, since PostgreSQL 17, builtin) collation
  // moved between catalogue columns.
  const int version = PQserverVersion(conn_);
  const char* icuLocale = version >= 170000 ? "c.colllocale" : version >= 150000 ? "c.colliculocale" : "c.collcollate";
  return ForEach(
      fmt::format("select pg_catalog.format('create collation %I.%I (%s%s);', n.nspname, c.collname,"
                  " case when c.collprovider = 'i' then pg_catalog.format('provider = icu, locale = %L', {0})"
                  " when c.collprovider = 'b' then pg_catalog.format('provider = builtin, locale = %L', {0})"
                  " else pg_catalog.format('provider = libc, lc_collate = %L, lc_ctype = %L', c.collcollate,"
                  " c.collctype) end,"
                  " case when c.collisdeterministic then '' else ', deterministic = false' end)"
                  " from pg_catalog.pg_collation c join pg_catalog.pg_namespace n on n.oid = c.collnamespace"
                  " where c.collprovider in ('i', 'c', 'b') and {1} and {2}"
                  " order by n.nspname, c.collname",
                  icuLocale, UserSchema("n"), NotInExtension("pg_catalog.pg_collation", "c.oid")),
      1, [&](const std::vector<std::string>& r) { return Write(r[0] + "\n"); });
}

base::Status Dumper::RangeTypes(bool afterFunctions) {
  // A canonical function can only be made for a type that exists as a
  // shell first: such a range type is left out (LeftOut names it).
  const bool multirange = PQserverVersion(conn_) >= 140000;
  const std::string user = "(select fn.nspname from pg_catalog.pg_proc f join pg_catalog.pg_namespace fn"
                           " on fn.oid = f.pronamespace where f.oid = r.rngsubdiff) <> 'pg_catalog'";
  return ForEach(
      fmt::format(
          "select pg_catalog.format('create type %I.%I as range (subtype = %s%s%s%s%s);', n.nspname, t.typname,"
          " pg_catalog.format_type(r.rngsubtype, null),"
          " case when r.rngsubopc <> (select o.oid from pg_catalog.pg_opclass o join pg_catalog.pg_am am"
          " on am.oid = o.opcmethod where am.amname = 'btree' and o.opcdefault and o.opcintype = r.rngsubtype)"
          " then (select pg_catalog.format(', subtype_opclass = %I.%I', on_.nspname, o.opcname)"
          " from pg_catalog.pg_opclass o join pg_catalog.pg_namespace on_ on on_.oid = o.opcnamespace"
          " where o.oid = r.rngsubopc) else '' end,"
          " case when r.rngcollation <> 0 and r.rngcollation <> st.typcollation"
          " then (select pg_catalog.format(', collation = %I.%I', cn.nspname, co.collname)"
          " from pg_catalog.pg_collation co join pg_catalog.pg_namespace cn on cn.oid = co.collnamespace"
          " where co.oid = r.rngcollation) else '' end,"
          " case when r.rngsubdiff <> 0 then ', subtype_diff = ' || r.rngsubdiff::pg_catalog.regproc::text"
          " else '' end, {})"
          " from pg_catalog.pg_range r join pg_catalog.pg_type t on t.oid = r.rngtypid"
          " join pg_catalog.pg_type st on st.oid = r.rngsubtype"
          " join pg_catalog.pg_namespace n on n.oid = t.typnamespace"
          " where r.rngcanonical = 0 and {} and {} and {}({})"
          " order by n.nspname, t.typname",
          multirange ? "coalesce((select pg_catalog.format(', multirange_type_name = %I.%I', mn.nspname, m.typname)"
                       " from pg_catalog.pg_type m join pg_catalog.pg_namespace mn on mn.oid = m.typnamespace"
                       " where m.oid = r.rngmultitypid), '')"
                     : "''",
          UserSchema("n"), NotInExtension("pg_catalog.pg_type", "t.oid"), afterFunctions ? "" : "not ",
          "r.rngsubdiff <> 0 and " + user),
      1, [&](const std::vector<std::string>& r) { return Write(r[0] + "\n"); });
}

}  // namespace quelt::db
