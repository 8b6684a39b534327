// The user's collations and range types in the native dump. Collations
// come first, so that the columns and types that use them find them; range
// types are written with their own options, and the constructor functions
// the server makes for them are not written at all (they come back with
// the type).
#include <fmt/format.h>

#include "db/dump/dumper.h"

namespace quelt::db {
namespace {

// A base type of the user's own: not the array type that comes with a
// type (of pg_type alias t).
constexpr const char* kBaseType =
    "not exists (select 1 from pg_catalog.pg_type x where x.typarray = t.oid)";

}  // namespace

base::Status Dumper::Collations() {
  if (auto s = Heading("Types"); !s) return s;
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
                  " case when c.collisdeterministic then '' else ', deterministic = false' end),"
                  " c.oid::pg_catalog.text, pg_catalog.format('%I.%I', n.nspname, c.collname)"
                  " from pg_catalog.pg_collation c join pg_catalog.pg_namespace n on n.oid = c.collnamespace"
                  " where c.collprovider in ('i', 'c', 'b') and {1} and {2}"
                  " order by n.nspname, c.collname",
                  icuLocale, UserSchema("n"), NotInExtension("pg_catalog.pg_collation", "c.oid")),
      3, [&](const std::vector<std::string>& r) {
        Begin("collation", r[2], {{cat::kCollation, ToOid(r[1])}});
        return Write(r[0] + "\n");
      });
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
          " else '' end, {}), pg_catalog.format('%I.%I', n.nspname, t.typname),"
          " pg_catalog.concat_ws(' ', t.oid, t.typarray, r.{}, (select m.typarray from pg_catalog.pg_type m"
          " where m.oid = r.{}))"
          " from pg_catalog.pg_range r join pg_catalog.pg_type t on t.oid = r.rngtypid"
          " join pg_catalog.pg_type st on st.oid = r.rngsubtype"
          " join pg_catalog.pg_namespace n on n.oid = t.typnamespace"
          " where r.rngcanonical = 0 and {} and {} and {}({})"
          " order by n.nspname, t.typname",
          multirange ? "coalesce((select pg_catalog.format(', multirange_type_name = %I.%I', mn.nspname, m.typname)"
                       " from pg_catalog.pg_type m join pg_catalog.pg_namespace mn on mn.oid = m.typnamespace"
                       " where m.oid = r.rngmultitypid), '')"
                     : "''",
          multirange ? "rngmultitypid" : "rngtypid", multirange ? "rngmultitypid" : "rngtypid", UserSchema("n"), NotInExtension("pg_catalog.pg_type", "t.oid"), afterFunctions ? "" : "not ",
          "r.rngsubdiff <> 0 and " + user),
      3, [&](const std::vector<std::string>& r) {
        std::vector<ObjKey> keys;
        for (uint32_t k : OidList(r[2])) keys.push_back({cat::kType, k});
        Begin("type", r[1], std::move(keys));
        return Write(r[0] + "\n");
      });
}

base::Status Dumper::ShellTypes() {
  // A shell type the user made (create type x) stays one; a base type's
  // shell lets its input and output functions be made before the type.
  return ForEach(
      fmt::format("select pg_catalog.format('create type %I.%I;', n.nspname, t.typname), t.oid::pg_catalog.text,"
                  " t.typtype::pg_catalog.text, pg_catalog.format('%I.%I', n.nspname, t.typname)"
                  " from pg_catalog.pg_type t join pg_catalog.pg_namespace n on n.oid = t.typnamespace"
                  " where ((t.typtype = 'p' and not t.typisdefined) or (t.typtype = 'b' and {}))"
                  " and {} and {} order by n.nspname, t.typname",
                  kBaseType, UserSchema("n"), NotInExtension("pg_catalog.pg_type", "t.oid")),
      4, [&](const std::vector<std::string>& r) {
        if (r[2] == "p")
          Begin("type", r[3], {{cat::kType, ToOid(r[1])}});
        else
          Begin("", "", {});
        return Write(r[0] + "\n");
      });
}

base::Status Dumper::BaseTypes() {
  // Every property CREATE TYPE takes; the functions by their names, which
  // name the schema outside pg_catalog (the search path is pg_catalog).
  const bool subscript = PQserverVersion(conn_) >= 140000;
  auto fn = [](std::string_view opt, std::string_view col) {
    return fmt::format("case when t.{1} <> 0 then ', {0} = ' || t.{1}::pg_catalog.regproc::pg_catalog.text end", opt,
                       col);
  };
  return ForEach(
      fmt::format(
          "select pg_catalog.format('create type %I.%I (%s);', n.nspname, t.typname, pg_catalog.concat("
          "'input = ' || t.typinput::pg_catalog.regproc::pg_catalog.text,"
          " ', output = ' || t.typoutput::pg_catalog.regproc::pg_catalog.text, {}, {}, {}, {}, {}, {},"
          " ', internallength = ' || case when t.typlen < 0 then 'variable' else t.typlen::pg_catalog.text end,"
          " case when t.typbyval then ', passedbyvalue' end,"
          " ', alignment = ' || case t.typalign when 'c' then 'char' when 's' then 'int2' when 'i' then 'int4'"
          " else 'double' end,"
          " ', storage = ' || case t.typstorage when 'p' then 'plain' when 'e' then 'external' when 'm' then 'main'"
          " else 'extended' end,"
          " case when t.typcategory <> 'U' then ', category = ' || pg_catalog.quote_literal(t.typcategory::pg_catalog.text) end,"
          " case when t.typispreferred then ', preferred = true' end,"
          " case when t.typdefault is not null then ', default = ' || pg_catalog.quote_literal(t.typdefault) end,"
          " case when t.typelem <> 0 then ', element = ' || pg_catalog.format_type(t.typelem, null) end,"
          " case when t.typdelim <> ',' then ', delimiter = ' || pg_catalog.quote_literal(t.typdelim::pg_catalog.text) end,"
          " case when t.typcollation <> 0 then ', collatable = true' end)),"
          " t.oid::pg_catalog.text, t.typarray::pg_catalog.text, pg_catalog.format('%I.%I', n.nspname, t.typname)"
          " from pg_catalog.pg_type t join pg_catalog.pg_namespace n on n.oid = t.typnamespace"
          " where t.typtype = 'b' and {} and {} and {} order by n.nspname, t.typname",
          fn("receive", "typreceive"), fn("send", "typsend"), fn("typmod_in", "typmodin"),
          fn("typmod_out", "typmodout"), fn("analyze", "typanalyze"),
          subscript ? fn("subscript", "typsubscript") : std::string("null"), kBaseType, UserSchema("n"),
          NotInExtension("pg_catalog.pg_type", "t.oid")),
      4, [&](const std::vector<std::string>& r) {
        Begin("type", r[3], {{cat::kType, ToOid(r[1])}, {cat::kType, ToOid(r[2])}});
        return Write(r[0] + "\n");
      });
}

base::Status Dumper::AccessMethods() {
  // Access methods the user made (their handlers are functions, most often
  // the server's own); the tables and indexes that use one name it.
  return ForEach(
      fmt::format("select pg_catalog.format('create access method %I type %s handler %s;', a.amname,"
                  " case a.amtype when 't' then 'table' else 'index' end, a.amhandler::pg_catalog.regproc),"
                  " a.oid::pg_catalog.text, a.amname::pg_catalog.text"
                  " from pg_catalog.pg_am a where a.oid >= 16384 and {} order by a.amname",
                  NotInExtension("pg_catalog.pg_am", "a.oid")),
      3, [&](const std::vector<std::string>& r) {
        Begin("access method", r[2], {{cat::kAm, ToOid(r[1])}});
        return Write(r[0] + "\n");
      });
}

}  // namespace quelt::db
