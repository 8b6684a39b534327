// The catalogue sections of the native dump other than tables, data and
// views: one query each, one statement per row.
#include <map>

#include <fmt/format.h>

#include "db/dump/dumper.h"

namespace quelt::db {
namespace {

std::string TrimNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace

std::string Dumper::OwnCollation(std::string_view collation, std::string_view type) {
  return fmt::format(
      "coalesce((select ' collate ' || pg_catalog.quote_ident(cn.nspname) || '.' || pg_catalog.quote_ident(co.collname)"
      " from pg_catalog.pg_collation co join pg_catalog.pg_namespace cn on cn.oid = co.collnamespace"
      " join pg_catalog.pg_type ty on ty.oid = {1}"
      " where co.oid = {0} and {0} <> ty.typcollation), '')",
      collation, type);
}

base::Status Dumper::Extensions() {
  // Each extension in the schema it lives in: created without one, it
  // would land in the first schema of the restoring session's path.
  return ForEach("select e.extname, n.nspname, e.oid::pg_catalog.text from pg_catalog.pg_extension e"
                 " join pg_catalog.pg_namespace n on n.oid = e.extnamespace"
                 " where e.extname <> 'plpgsql' order by e.extname",
                 3, [&](const std::vector<std::string>& r) -> base::Status {
                   Begin("extension", r[0], {{cat::kExtension, ToOid(r[2])}});
                   auto id = Ident({r[0]});
                   if (!id) return std::unexpected(id.error());
                   auto schema = Ident({r[1]});
                   if (!schema) return std::unexpected(schema.error());
                   return Write(fmt::format("create extension if not exists {} with schema {};\n", *id, *schema));
                 });
}

base::Status Dumper::Schemas() {
  return ForEach(fmt::format("select n.nspname, n.oid::pg_catalog.text from pg_catalog.pg_namespace n"
                             " where {} and n.nspname <> 'public' order by n.nspname",
                             UserSchema("n")),
                 2, [&](const std::vector<std::string>& r) -> base::Status {
                   Begin("schema", r[0], {{cat::kNamespace, ToOid(r[1])}});
                   auto id = Ident({r[0]});
                   if (!id) return std::unexpected(id.error());
                   return Write(fmt::format("create schema if not exists {};\n", *id));
                 });
}

base::Status Dumper::EnumTypes() {
  // The "Types" heading comes with the collations, in front of them.
  // A left join keeps an enum without labels (create type e as enum ()).
  return ForEach(
      fmt::format("select n.nspname, t.typname,"
                  " coalesce(string_agg(pg_catalog.quote_literal(e.enumlabel), ', ' order by e.enumsortorder), ''),"
                  " t.oid::pg_catalog.text, t.typarray::pg_catalog.text"
                  " from pg_catalog.pg_type t join pg_catalog.pg_namespace n on n.oid = t.typnamespace"
                  " left join pg_catalog.pg_enum e on e.enumtypid = t.oid"
                  " where t.typtype = 'e' and {} and {}"
                  " group by n.nspname, t.typname, t.oid order by n.nspname, t.typname",
                  UserSchema("n"), NotInExtension("pg_catalog.pg_type", "t.oid")),
      5, [&](const std::vector<std::string>& r) -> base::Status {
        Begin("type", r[0] + "." + r[1], {{cat::kType, ToOid(r[3])}, {cat::kType, ToOid(r[4])}});
        auto id = Ident({r[0], r[1]});
        if (!id) return std::unexpected(id.error());
        return Write(fmt::format("create type {} as enum ({});\n", *id, r[2]));
      });
}

base::Status Dumper::CompositeTypes() {
  return ForEach(
      fmt::format("select n.nspname, t.typname,"
                  " coalesce((select string_agg(pg_catalog.quote_ident(a.attname) || ' ' ||"
                  " pg_catalog.format_type(a.atttypid, a.atttypmod) || {}, ', ' order by a.attnum)"
                  " from pg_catalog.pg_attribute a where a.attrelid = t.typrelid and a.attnum > 0"
                  " and not a.attisdropped), ''),"
                  " t.oid::pg_catalog.text, t.typarray::pg_catalog.text, t.typrelid::pg_catalog.text"
                  " from pg_catalog.pg_type t join pg_catalog.pg_namespace n on n.oid = t.typnamespace"
                  " join pg_catalog.pg_class c on c.oid = t.typrelid"
                  " where t.typtype = 'c' and c.relkind = 'c' and {} and {}"
                  " order by n.nspname, t.typname",
                  OwnCollation("a.attcollation", "a.atttypid"), UserSchema("n"),
                  NotInExtension("pg_catalog.pg_type", "t.oid")),
      6, [&](const std::vector<std::string>& r) -> base::Status {
        Begin("type", r[0] + "." + r[1],
              {{cat::kType, ToOid(r[3])}, {cat::kType, ToOid(r[4])}, {cat::kClass, ToOid(r[5])}});
        auto id = Ident({r[0], r[1]});
        if (!id) return std::unexpected(id.error());
        return Write(fmt::format("create type {} as ({});\n", *id, r[2]));
      });
}

std::string Dumper::CallsUserFunction(std::string_view t) {
  return fmt::format(
      "exists (select 1 from pg_catalog.pg_depend d join pg_catalog.pg_proc p on p.oid = d.refobjid"
      " join pg_catalog.pg_namespace pn on pn.oid = p.pronamespace"
      " where d.refclassid = 'pg_catalog.pg_proc'::pg_catalog.regclass and {1}"
      " and ((d.classid = 'pg_catalog.pg_type'::pg_catalog.regclass and d.objid = {0}.oid)"
      " or (d.classid = 'pg_catalog.pg_constraint'::pg_catalog.regclass and d.objid in"
      " (select k.oid from pg_catalog.pg_constraint k where k.contypid = {0}.oid))))",
      t, UserSchema("pn"));
}

base::Status Dumper::Domains(bool afterFunctions) {
  // whose default or check calls a function of the dump is made
  // once the functions exist; the others before, for the functions that
  // take them.
  return ForEach(
      fmt::format("select n.nspname, t.typname, pg_catalog.format_type(t.typbasetype, t.typtypmod) || {},"
                  " case when t.typnotnull then ' not null' else '' end,"
                  " case when t.typdefault is not null then ' default ' || t.typdefault else '' end,"
                  " coalesce((select ' ' || string_agg('constraint ' || pg_catalog.quote_ident(k.conname) || ' ' ||"
                  " pg_catalog.pg_get_constraintdef(k.oid), ' '"
                  " order by k.conname) from pg_catalog.pg_constraint k"
                  " where k.contypid = t.oid and k.contype = 'c' and k.convalidated), ''),"
                  " t.oid::pg_catalog.text, t.typarray::pg_catalog.text,"
                  " coalesce((select pg_catalog.string_agg(k.oid::pg_catalog.text, ' ') from pg_catalog.pg_constraint k"
                  " where k.contypid = t.oid and k.contype = 'c' and k.convalidated), '')"
                  " from pg_catalog.pg_type t join pg_catalog.pg_namespace n on n.oid = t.typnamespace"
                  " where t.typtype = 'd' and {} and {} and {}{}"
                  " order by n.nspname, t.typname",
                  OwnCollation("t.typcollation", "t.typbasetype"), UserSchema("n"),
                  NotInExtension("pg_catalog.pg_type", "t.oid"), afterFunctions ? "" : "not ", CallsUserFunction("t")),
      9, [&](const std::vector<std::string>& r) -> base::Status {
        std::vector<ObjKey> keys = {{cat::kType, ToOid(r[6])}, {cat::kType, ToOid(r[7])}};
        for (uint32_t k : OidList(r[8])) keys.push_back({cat::kConstraint, k});
        Begin("domain", r[0] + "." + r[1], std::move(keys));
        auto id = Ident({r[0], r[1]});
        if (!id) return std::unexpected(id.error());
        return Write(fmt::format("create domain {} as {}{}{}{};\n", *id, r[2], r[4], r[3], r[5]));
      });
}

base::Status Dumper::Sequences() {
  if (auto s = Heading("Sequences"); !s) return s;
  // Identity sequences come with their columns; serial sequences are
  // written here, before the tables whose defaults call them.
  return ForEach(
      fmt::format("select s.schemaname, s.sequencename, s.data_type::text, s.start_value::text,"
                  " s.increment_by::text, s.min_value::text, s.max_value::text, s.cache_size::text,"
                  " case when s.cycle then ' cycle' else '' end,"
                  " case when c.relpersistence = 'u' then 'unlogged ' else '' end, c.oid::pg_catalog.text"
                  " from pg_catalog.pg_sequences s"
                  " join pg_catalog.pg_namespace n on n.nspname = s.schemaname"
                  " join pg_catalog.pg_class c on c.relnamespace = n.oid and c.relname = s.sequencename"
                  " where {} and not exists (select 1 from pg_catalog.pg_depend d"
                  " join pg_catalog.pg_attribute a on a.attrelid = d.refobjid and a.attnum = d.refobjsubid"
                  " where d.classid = 'pg_catalog.pg_class'::pg_catalog.regclass and d.objid = c.oid"
                  " and d.refclassid = 'pg_catalog.pg_class'::pg_catalog.regclass and d.deptype = 'i'"
                  " and a.attidentity <> '')"
                  " order by s.schemaname, s.sequencename",
                  UserSchema("n")),
      11, [&](const std::vector<std::string>& r) -> base::Status {
        Begin("sequence", r[0] + "." + r[1], {{cat::kClass, ToOid(r[10])}});
        auto id = Ident({r[0], r[1]});
        if (!id) return std::unexpected(id.error());
        return Write(fmt::format(
            "create {}sequence if not exists {} as {} start with {} increment by {} minvalue {} maxvalue {} cache {}{};\n",
            r[9], *id, r[2], r[3], r[4], r[5], r[6], r[7], r[8]));
      });
}

base::Status Dumper::SequenceOwners() {
  // A serial column's sequence depends on the column automatically ('a');
  // an identity column's ('i') comes back with the column itself.
  return ForEach(
      fmt::format("select pg_catalog.format('alter sequence %I.%I owned by %I.%I.%I;', sn.nspname, s.relname,"
                  " tn.nspname, t.relname, a.attname), s.oid::pg_catalog.text, t.oid::pg_catalog.text"
                  " from pg_catalog.pg_depend d"
                  " join pg_catalog.pg_class s on s.oid = d.objid and s.relkind = 'S'"
                  " join pg_catalog.pg_namespace sn on sn.oid = s.relnamespace"
                  " join pg_catalog.pg_class t on t.oid = d.refobjid"
                  " join pg_catalog.pg_namespace tn on tn.oid = t.relnamespace"
                  " join pg_catalog.pg_attribute a on a.attrelid = t.oid and a.attnum = d.refobjsubid"
                  " where d.classid = 'pg_catalog.pg_class'::pg_catalog.regclass"
                  " and d.refclassid = 'pg_catalog.pg_class'::pg_catalog.regclass and d.deptype = 'a'"
                  " and t.relkind in ('r', 'p') and {} and {} and {}"
                  " order by sn.nspname, s.relname",
                  UserSchema("sn"), NotInExtension("pg_catalog.pg_class", "s.oid"),
                  NotInExtension("pg_catalog.pg_class", "t.oid")),
      3, [&](const std::vector<std::string>& r) {
        Begin("", "", {}, {{cat::kClass, ToOid(r[1])}, {cat::kClass, ToOid(r[2])}});
        return Write(r[0] + "\n");
      });
}

base::Status Dumper::SequenceValues() {
  // pg_sequences has no last value for a sequence whose value was set
  // without being used (setval(..., false)) nor for one never used: those
  // are read from the sequence itself, and the ones that stand elsewhere
  // than their start are set so again.
  struct Unused {
    std::string lit, start;
  };
  std::vector<Unused> unused;
  auto literal = [](const std::string& name) {
    std::string lit;
    for (char ch : name) {
      lit += ch;
      if (ch == '\'') lit += '\'';
    }
    return lit;
  };
  auto st = ForEach(
      fmt::format("select pg_catalog.quote_ident(s.schemaname) || '.' || pg_catalog.quote_ident(s.sequencename),"
                  " coalesce(s.last_value::text, ''), s.start_value::text, c.oid::pg_catalog.text"
                  " from pg_catalog.pg_sequences s join pg_catalog.pg_namespace n on n.nspname = s.schemaname"
                  " join pg_catalog.pg_class c on c.relnamespace = n.oid and c.relname = s.sequencename"
                  " where {} and (s.last_value is not null or pg_catalog.has_sequence_privilege("
                  "pg_catalog.quote_ident(s.schemaname) || '.' || pg_catalog.quote_ident(s.sequencename), 'select'))"
                  " order by s.schemaname, s.sequencename",
                  UserSchema("n")),
      4, [&](const std::vector<std::string>& r) -> base::Status {
        // A sequence that goes with a left-out table is not there.
        if (graph_.Left({cat::kClass, ToOid(r[3])})) return {};
        if (r[1].empty()) {
          unused.push_back(Unused{r[0], r[2]});
          return {};
        }
        return Write(fmt::format("select pg_catalog.setval('{}', {}, true);\n", literal(r[0]), r[1]));
      });
  if (!st) return st;
  for (const auto& u : unused) {
    st = ForEach(fmt::format("select last_value::text, is_called::text from {}", u.lit), 2,
                 [&](const std::vector<std::string>& r) -> base::Status {
                   if (r[1] == "true" || r[0] == u.start) return {};
                   return Write(fmt::format("select pg_catalog.setval('{}', {}, false);\n", literal(u.lit), r[0]));
                 });
    if (!st) return base::Wrap(u.lit, st.error());
  }
  return {};
}

namespace {

// Indexes of relations of the given kinds that back no constraint of their
// own table and are not partitions of a parent's index: the definition,
// the index's OID and its schema-qualified name. A plain unique index can
// still be what a foreign key of another table relies on; those
// (fkTargets) are written in front of the foreign keys, the others (not
// fkTargets) in the index section.
std::string IndexDef(std::string_view i, std::string_view ic) {
  return fmt::format(
      "(select case when {1}.relkind = 'I' and {0}.indisvalid and left(x.def, length(x.head)) = x.head"
      " then left(x.head, length(x.head) - 9) || ' ON ' || substr(x.def, length(x.head) + 1) else x.def end"
      " from (select pg_catalog.pg_get_indexdef({0}.indexrelid) as def,"
      " 'CREATE ' || case when {0}.indisunique then 'UNIQUE ' else '' end || 'INDEX '"
      " || pg_catalog.quote_ident({1}.relname) || ' ON ONLY ' as head) x)",
      i, ic);
}

std::string IndexQuery(std::string_view kinds, bool fkTargets) {
  // The index of a partitioned table reads "CREATE INDEX name ON ONLY
  // table": created so, it stays invalid and the partitions get none. Made
  // on the table itself, PostgreSQL builds it on every partition (and
  // attaches the partitions' own), so those are not written. One that is
  // invalid in the database (made ON ONLY, not every partition's index
  // attached) is made so again, with the partitions' indexes it has.
  return fmt::format(
      "select {}, i.indexrelid::pg_catalog.text, pg_catalog.format('%I.%I', n.nspname, ic.relname)"
      " from pg_catalog.pg_index i join pg_catalog.pg_class ic on ic.oid = i.indexrelid"
      " join pg_catalog.pg_class c on c.oid = i.indrelid"
      " join pg_catalog.pg_namespace n on n.oid = c.relnamespace"
      " where c.relkind in ({}) and {} and not ic.relispartition and {}"
      " and not exists (select 1 from pg_catalog.pg_constraint k where k.conrelid = i.indrelid"
      " and k.conindid = i.indexrelid and k.contype in ('p', 'u', 'x'))"
      " and {} exists (select 1 from pg_catalog.pg_constraint f where f.contype = 'f'"
      " and f.conindid = i.indexrelid)"
      " order by n.nspname, c.relname, ic.relname",
      IndexDef("i", "ic"), kinds, Dumper::UserSchema("n"), Dumper::NotInExtension("pg_catalog.pg_class", "c.oid"),
      fkTargets ? "" : "not");
}

}  // namespace

base::Status Dumper::Constraints() {
  if (auto s = Heading("Constraints"); !s) return s;
  // Constraints a partition has from its parent come back when the
  // partition is attached, and those a table inherits come back with
  // INHERITS; those declared on the table itself (conparentid 0, not
  // inherited) are written like any other. A child's own check that was
  // merged with its parent's (local and inherited) is written before the
  // parent's, which then merges with it again. Foreign keys come last,
  // after every key and unique index they may reference.
  auto query = [](std::string_view kinds) {
    return fmt::format(
        "select n.nspname, c.relname, k.conname, pg_catalog.pg_get_constraintdef(k.oid), k.oid::pg_catalog.text,"
        " k.conindid::pg_catalog.text"
        " from pg_catalog.pg_constraint k join pg_catalog.pg_class c on c.oid = k.conrelid"
        " join pg_catalog.pg_namespace n on n.oid = c.relnamespace"
        " where k.contype in ({}) and {} and k.conparentid = 0"
        " and (k.coninhcount = 0 or (k.conislocal and not c.relispartition)) and {}"
        " order by case k.contype when 'p' then 0 when 'u' then 1 when 'c' then 2 when 'x' then 3"
        " else 4 end, k.coninhcount = 0, n.nspname, c.relname, k.conname",
        kinds, UserSchema("n"), NotInExtension("pg_catalog.pg_class", "c.oid"));
  };
  auto write = [&](const std::vector<std::string>& r) -> base::Status {
    std::vector<ObjKey> keys = {{cat::kConstraint, ToOid(r[4])}};
    // The index of a key, unique or exclusion constraint is the constraint's.
    if (r[5] != "0" && r[3].rfind("FOREIGN KEY", 0) != 0) keys.push_back({cat::kClass, ToOid(r[5])});
    Begin("constraint", fmt::format("{} on {}.{}", r[2], r[0], r[1]), std::move(keys));
    auto table = Ident({r[0], r[1]});
    if (!table) return std::unexpected(table.error());
    auto name = Ident({r[2]});
    if (!name) return std::unexpected(name.error());
    return Write(fmt::format("alter table {} add constraint {} {};\n", *table, *name, r[3]));
  };
  if (auto s = ForEach(query("'p', 'u', 'c', 'x'"), 6, write); !s) return s;
  // A domain's NOT VALID check has no place in CREATE DOMAIN, and added
  // before the data it would refuse the rows it was never checked against.
  if (auto s = ForEach(
          fmt::format("select n.nspname, t.typname, k.conname, pg_catalog.pg_get_constraintdef(k.oid),"
                      " k.oid::pg_catalog.text, t.oid::pg_catalog.text"
                      " from pg_catalog.pg_constraint k join pg_catalog.pg_type t on t.oid = k.contypid"
                      " join pg_catalog.pg_namespace n on n.oid = t.typnamespace"
                      " where k.contype = 'c' and not k.convalidated and {} and {}"
                      " order by n.nspname, t.typname, k.conname",
                      UserSchema("n"), NotInExtension("pg_catalog.pg_type", "t.oid")),
          6,
          [&](const std::vector<std::string>& r) -> base::Status {
            Begin("constraint", fmt::format("{} on domain {}.{}", r[2], r[0], r[1]),
                  {{cat::kConstraint, ToOid(r[4])}}, {{cat::kType, ToOid(r[5])}});
            auto domain = Ident({r[0], r[1]});
            if (!domain) return std::unexpected(domain.error());
            auto name = Ident({r[2]});
            if (!name) return std::unexpected(name.error());
            return Write(fmt::format("alter domain {} add constraint {} {};\n", *domain, *name, r[3]));
          });
      !s)
    return s;
  if (auto s = ForEach(IndexQuery("'r', 'p'", true), 3, [&](const std::vector<std::string>& r) {
        Begin("index", r[2], {{cat::kClass, ToOid(r[1])}});
        return Write(fmt::format("{};\n", r[0]));
      });
      !s)
    return s;
  return ForEach(query("'f'"), 6, write);
}

base::Status Dumper::IndexRows(const std::string& sql) {
  return ForEach(sql, 3, [&](const std::vector<std::string>& r) {
    Begin("index", r[2], {{cat::kClass, ToOid(r[1])}});
    return Write(fmt::format("{};\n", r[0]));
  });
}

base::Status Dumper::Indexes() {
  if (auto s = Heading("Indexes"); !s) return s;
  // Indexes of materialized views follow the views (views()).
  if (auto s = IndexRows(IndexQuery("'r', 'p'", false)); !s) return s;
  // The partitions' indexes of an index left invalid, attached to it.
  return ForEach(
      fmt::format("select {}, pg_catalog.format('alter index %I.%I attach partition"
                  " %I.%I;', pn.nspname, pc.relname, cn.nspname, ci.relname), ci.oid::pg_catalog.text,"
                  " pc.oid::pg_catalog.text, pg_catalog.format('%I.%I', cn.nspname, ci.relname)"
                  " from pg_catalog.pg_inherits h join pg_catalog.pg_index pi on pi.indexrelid = h.inhparent"
                  " join pg_catalog.pg_class pc on pc.oid = pi.indexrelid"
                  " join pg_catalog.pg_namespace pn on pn.oid = pc.relnamespace"
                  " join pg_catalog.pg_class ci on ci.oid = h.inhrelid"
                  " join pg_catalog.pg_index cx on cx.indexrelid = ci.oid"
                  " join pg_catalog.pg_namespace cn on cn.oid = ci.relnamespace"
                  " where not pi.indisvalid and pc.relkind = 'I' and {} and {}"
                  " and not exists (select 1 from pg_catalog.pg_constraint k where k.conindid = ci.oid)"
                  " order by cn.nspname, ci.relname",
                  IndexDef("cx", "ci"), UserSchema("pn"), NotInExtension("pg_catalog.pg_class", "pc.oid")),
      5, [&](const std::vector<std::string>& r) {
        Begin("index", r[4], {{cat::kClass, ToOid(r[2])}}, {{cat::kClass, ToOid(r[3])}});
        return Write(fmt::format("{};\n{}\n", r[0], r[1]));
      });
}

std::string MatViewIndexQuery() { return IndexQuery("'m'", false); }

base::Status Dumper::Functions(int stage) {
  if (stage == kBeforeTables)
    if (auto s = Heading("Functions"); !s) return s;
  // A function's stage: what its argument and result types (or the
  // relations a body of SQL statements names) need: a table, a view, or
  // a domain that is made after the first functions. A composite type of
  // its own is written before any function. Constructors that the server
  // makes for a range type (an internal dependency) come with the type.
  // Within and across the stages, the server's dependencies put each
  // function after what it needs (a body of SQL statements, BEGIN ATOMIC,
  // is parsed when it is made).
  const std::string deps = " from pg_catalog.pg_depend d"
                           " left join pg_catalog.pg_type t on d.refclassid = 'pg_catalog.pg_type'::pg_catalog.regclass"
                           " and t.oid = d.refobjid"
                           " left join pg_catalog.pg_type e on e.oid = t.typelem";
  const std::string own = " d.classid = 'pg_catalog.pg_proc'::pg_catalog.regclass and d.objid = p.oid and d.deptype = 'n'";
  return ForEach(
      // The user's routines are picked first: the stage is worked out for
      // them alone, not for every routine of the catalogue.
      fmt::format("with p as materialized (select p.oid, n.nspname, p.proname, p.prokind"
                  " from pg_catalog.pg_proc p join pg_catalog.pg_namespace n on n.oid = p.pronamespace"
                  " where p.prokind in ('f', 'p') and {0} and {1}"
                  " and not exists (select 1 from pg_catalog.pg_depend i"
                  " where i.classid = 'pg_catalog.pg_proc'::pg_catalog.regclass and i.objid = p.oid"
                  " and i.deptype = 'i'))"
                  " select p.oid::text, pg_catalog.pg_get_functiondef(p.oid),"
                  " case p.prokind when 'p' then 'procedure' else 'function' end,"
                  " p.oid::pg_catalog.regprocedure::pg_catalog.text from p"
                  " where greatest(coalesce((select max(case when r.relkind in ('v', 'm') then {3} else {4} end){2}"
                  " join pg_catalog.pg_class r on r.oid = case"
                  " when d.refclassid = 'pg_catalog.pg_class'::pg_catalog.regclass then d.refobjid"
                  " when t.typrelid <> 0 then t.typrelid else e.typrelid end"
                  " where {5} and r.relkind <> 'c'), 0),"
                  " (select max({6}){2} join pg_catalog.pg_type dt on dt.oid = coalesce(e.oid, t.oid)"
                  " where {5} and dt.typtype = 'd' and {7})) = {8}"
                  " order by p.nspname, p.proname, pg_catalog.pg_get_function_identity_arguments(p.oid)",
                  UserSchema("n"), NotInExtension("pg_catalog.pg_proc", "p.oid"), deps, int(kAfterViews),
                  int(kAfterTables), own, int(kAfterDomains), CallsUserFunction("dt"), stage),
      4, [&](const std::vector<std::string>& r) -> base::Status {
        Begin(r[2], r[3], {{cat::kProc, ToOid(r[0])}});
        return Write(fmt::format("{};\n\n", TrimNewlines(r[1])));
      });
}

base::Status Dumper::Triggers() {
  if (auto s = Heading("Triggers"); !s) return s;
  // A trigger of a partitioned table is cloned onto each partition
  // (tgparentid set, since PostgreSQL 13); the clones come back with the
  // partitions and must not be written again.
  const bool clonesKnown = PQserverVersion(conn_) >= 130000;
  std::string clones = clonesKnown ? " and t.tgparentid = 0" : "";
  // A trigger is created enabled; one that was disabled (or fires only
  // in replica sessions, or always) is set so again.
  const char* enabled = "case t.tgenabled when 'D' then 'disable' when 'R' then 'enable replica'"
                        " when 'A' then 'enable always' else 'enable' end";
  auto st = ForEach(
      fmt::format("select pg_catalog.pg_get_triggerdef(t.oid, true), case when t.tgenabled = 'O' then '' else {} end,"
                  " pg_catalog.format('%I.%I', n.nspname, c.relname), pg_catalog.quote_ident(t.tgname),"
                  " t.oid::pg_catalog.text"
                  " from pg_catalog.pg_trigger t join pg_catalog.pg_class c on c.oid = t.tgrelid"
                  " join pg_catalog.pg_namespace n on n.oid = c.relnamespace"
                  " where not t.tgisinternal{} and {} and {}"
                  " order by n.nspname, c.relname, t.tgname",
                  enabled, clones, UserSchema("n"), NotInExtension("pg_catalog.pg_class", "c.oid")),
      5, [&](const std::vector<std::string>& r) -> base::Status {
        Begin("trigger", r[3] + " on " + r[2], {{cat::kTrigger, ToOid(r[4])}});
        if (auto s = Write(fmt::format("{};\n", r[0])); !s) return s;
        if (r[1].empty()) return {};
        return Write(fmt::format("alter table {} {} trigger {};\n", r[2], r[1], r[3]));
      });
  if (!st || !clonesKnown) return st;
  // A clone whose partition fires it otherwise than its parent does (one
  // disabled on one partition alone) is set so on that partition.
  return ForEach(
      fmt::format("select pg_catalog.format('alter table only %I.%I %s trigger %I;', n.nspname, c.relname, {}, t.tgname),"
                  " t.oid::pg_catalog.text, t.tgparentid::pg_catalog.text"
                  " from pg_catalog.pg_trigger t join pg_catalog.pg_trigger pt on pt.oid = t.tgparentid"
                  " join pg_catalog.pg_class c on c.oid = t.tgrelid"
                  " join pg_catalog.pg_namespace n on n.oid = c.relnamespace"
                  " where t.tgenabled <> pt.tgenabled and {} and {}"
                  " order by n.nspname, c.relname, t.tgname",
                  enabled, UserSchema("n"), NotInExtension("pg_catalog.pg_class", "c.oid")),
      3, [&](const std::vector<std::string>& r) -> base::Status {
        Begin("", "", {{cat::kTrigger, ToOid(r[1])}}, {{cat::kTrigger, ToOid(r[2])}});
        return Write(r[0] + "\n");
      });
}

}  // namespace quelt::db
