// What the native dump does not write, named object by object so that the
// export's answer says what a restore of the file lacks. One query per
// kind, each ordered by name; the objects of extensions come back with
// their extension and are not named.
#include <fmt/format.h>

#include "db/dump/dumper.h"

namespace quelt::db {
namespace {

// The kind of a relation for the left-out list.
constexpr const char* kRelKind =
    "case c.relkind when 'v' then 'view' when 'm' then 'materialized view' when 'S' then 'sequence'"
    " when 'f' then 'foreign table' else 'table' end";

// In a namespace of the user's, not a member of an extension: the
// catalogue `cat` with alias `a`, its namespace column `ns` (and what
// `join` adds).
std::string InUserSchema(std::string_view cat, std::string_view a, std::string_view ns, std::string_view join = "") {
  return fmt::format("from {} {} join pg_catalog.pg_namespace n on n.oid = {}.{}{} where {} and {}", cat, a, a, ns,
                     join, Dumper::UserSchema("n"), Dumper::NotInExtension(cat, std::string(a) + ".oid"));
}

// The pieces of SQL the left-out queries share.
struct LeftOutSql {
  explicit LeftOutSql(int serverVersion)
      : stockPublic(serverVersion >= 150000
                        ? "n.nspname = 'public' and n.nspowner = 'pg_database_owner'::pg_catalog.regrole"
                        : "n.nspname = 'public'") {}

  const std::string cls = Dumper::NotInExtension("pg_catalog.pg_class", "c.oid");
  // A standalone type: no array, no row type of a table.
  const std::string ownType = "t.typtype in ('e', 'd', 'r', 'c') and (t.typtype <> 'c' or (select r.relkind"
                              " from pg_catalog.pg_class r where r.oid = t.typrelid) = 'c')";
  const std::string rel = "c.relkind in ('r', 'p', 'v', 'm', 'S', 'f')";
  const std::string qrel = "pg_catalog.format('%I.%I', n.nspname, c.relname)";
  const std::string qtype = "pg_catalog.format('%I.%I', n.nspname, t.typname)";
  const std::string rels = InUserSchema("pg_catalog.pg_class", "c", "relnamespace");
  const std::string procs = InUserSchema("pg_catalog.pg_proc", "p", "pronamespace");
  const std::string types = InUserSchema("pg_catalog.pg_type", "t", "typnamespace");
  const std::string schemas = fmt::format("from pg_catalog.pg_namespace n where {}", Dumper::UserSchema("n"));
  // The public schema as a new database has it (owner and grants).
  const std::string stockPublic;
  const std::string dbOwner = "(select d.datdba from pg_catalog.pg_database d where d.datname = pg_catalog.current_database())";
  const std::string routineKind = "case p.prokind when 'p' then 'procedure' when 'a' then 'aggregate'"
                                  " when 'w' then 'window function' else 'function' end";
};

// The objects of the schema that the dump does not write, a query each.
std::vector<std::string> ObjectQueries(const LeftOutSql& f) {
  const auto& [cls, ownType, rel, qrel, qtype, rels, procs, types, schemas, stockPublic, dbOwner, routineKind] = f;
  return {
    fmt::format("select {}, p.oid::pg_catalog.regprocedure::text {} and p.prokind in ('a', 'w')", routineKind,
                procs),
    fmt::format("select 'operator', o.oid::pg_catalog.regoperator::text {}",
                InUserSchema("pg_catalog.pg_operator", "o", "oprnamespace")),
    fmt::format("select 'operator class', pg_catalog.format('%I.%I using %I', n.nspname, o.opcname, am.amname)"
                " {}",
                InUserSchema("pg_catalog.pg_opclass", "o", "opcnamespace",
                   " join pg_catalog.pg_am am on am.oid = o.opcmethod")),
    fmt::format("select 'operator family', pg_catalog.format('%I.%I using %I', n.nspname, o.opfname, am.amname)"
                " {}",
                InUserSchema("pg_catalog.pg_opfamily", "o", "opfnamespace",
                   " join pg_catalog.pg_am am on am.oid = o.opfmethod")),
    fmt::format("select 'rule', pg_catalog.format('%I on %I.%I', w.rulename, n.nspname, c.relname)"
                " from pg_catalog.pg_rewrite w join pg_catalog.pg_class c on c.oid = w.ev_class"
                " join pg_catalog.pg_namespace n on n.oid = c.relnamespace"
                " where w.rulename <> '_RETURN' and {} and {}",
                Dumper::UserSchema("n"), cls),
    fmt::format("select 'text search configuration', pg_catalog.format('%I.%I', n.nspname, x.cfgname) {}",
                InUserSchema("pg_catalog.pg_ts_config", "x", "cfgnamespace")),
    fmt::format("select 'text search dictionary', pg_catalog.format('%I.%I', n.nspname, x.dictname) {}",
                InUserSchema("pg_catalog.pg_ts_dict", "x", "dictnamespace")),
    fmt::format("select 'text search parser', pg_catalog.format('%I.%I', n.nspname, x.prsname) {}",
                InUserSchema("pg_catalog.pg_ts_parser", "x", "prsnamespace")),
    fmt::format("select 'text search template', pg_catalog.format('%I.%I', n.nspname, x.tmplname) {}",
                InUserSchema("pg_catalog.pg_ts_template", "x", "tmplnamespace")),
    fmt::format("select 'statistics object', pg_catalog.format('%I.%I', n.nspname, x.stxname) {}",
                InUserSchema("pg_catalog.pg_statistic_ext", "x", "stxnamespace")),
    fmt::format("select 'range type', {} {} and exists (select 1 from pg_catalog.pg_range r"
                " where r.rngtypid = t.oid and r.rngcanonical <> 0)",
                qtype, types),
    fmt::format("select 'cast', pg_catalog.format('%s as %s', x.castsource::pg_catalog.regtype,"
                " x.casttarget::pg_catalog.regtype) from pg_catalog.pg_cast x where x.oid >= 16384 and {}"
                // The casts the server makes for a type of its own making.
                " and not exists (select 1 from pg_catalog.pg_depend d"
                " where d.classid = 'pg_catalog.pg_cast'::pg_catalog.regclass and d.objid = x.oid"
                " and d.deptype = 'i')",
                Dumper::NotInExtension("pg_catalog.pg_cast", "x.oid")),
    fmt::format("select 'conversion', pg_catalog.format('%I.%I', n.nspname, x.conname) {}",
                InUserSchema("pg_catalog.pg_conversion", "x", "connamespace")),
    fmt::format("select 'foreign table', {} {} and c.relkind = 'f'", qrel, rels),
    fmt::format("select 'foreign-data wrapper', pg_catalog.quote_ident(x.fdwname)"
                " from pg_catalog.pg_foreign_data_wrapper x where {}",
                Dumper::NotInExtension("pg_catalog.pg_foreign_data_wrapper", "x.oid")),
    fmt::format("select 'foreign server', pg_catalog.quote_ident(x.srvname) from pg_catalog.pg_foreign_server x"
                " where {}",
                Dumper::NotInExtension("pg_catalog.pg_foreign_server", "x.oid")),
    fmt::format("select 'language', pg_catalog.quote_ident(x.lanname) from pg_catalog.pg_language x"
                " where x.oid >= 16384 and {}",
                Dumper::NotInExtension("pg_catalog.pg_language", "x.oid")),
    "select 'publication', pg_catalog.quote_ident(x.pubname) from pg_catalog.pg_publication x",
    "select 'subscription', pg_catalog.quote_ident(x.subname) from pg_catalog.pg_subscription x"
    " where x.subdbid = (select d.oid from pg_catalog.pg_database d where d.datname = pg_catalog.current_database())",
    fmt::format("select 'event trigger', pg_catalog.quote_ident(x.evtname) from pg_catalog.pg_event_trigger x"
                " where {}",
                Dumper::NotInExtension("pg_catalog.pg_event_trigger", "x.oid")),
    fmt::format("select 'transform', pg_catalog.format('for %s language %I', x.trftype::pg_catalog.regtype, l.lanname)"
                " from pg_catalog.pg_transform x join pg_catalog.pg_language l on l.oid = x.trflang where {}",
                Dumper::NotInExtension("pg_catalog.pg_transform", "x.oid")),
    // Tablespaces are the server's, not the database's: the objects
    // come back in the target's default one.
    fmt::format("select 'tablespace of ' || case c.relkind when 'i' then 'index' when 'I' then 'index'"
                " when 'm' then 'materialized view' else 'table' end, {} {} and c.reltablespace <> 0"
                " and c.relkind in ('r', 'p', 'm', 'i', 'I')",
                qrel, rels),
    // An inheritance child whose columns stand in another order than
    // INHERITS gives them (its parents' first, then its own), which a
    // column added to a parent after the child had its own makes.
    fmt::format("select 'column order of table', {} {} and c.relkind in ('r', 'p') and not c.relispartition"
                " and exists (select 1 from pg_catalog.pg_attribute a where a.attrelid = c.oid and a.attnum > 0"
                " and not a.attisdropped and not a.attislocal)"
                " and (select pg_catalog.string_agg(a.attname, ',' order by a.attnum) from pg_catalog.pg_attribute a"
                " where a.attrelid = c.oid and a.attnum > 0 and not a.attisdropped)"
                " <> (select pg_catalog.string_agg(x.attname, ',' order by x.k) from (select a.attname,"
                " pg_catalog.min(i.inhseqno::pg_catalog.int8 * 100000 + a.attnum) as k"
                " from pg_catalog.pg_inherits i join pg_catalog.pg_attribute a on a.attrelid = i.inhparent"
                " where i.inhrelid = c.oid and a.attnum > 0 and not a.attisdropped group by a.attname"
                " union all select a.attname, 1000000000 + a.attnum from pg_catalog.pg_attribute a"
                " where a.attrelid = c.oid and a.attnum > 0 and not a.attisdropped and a.attinhcount = 0) x)",
                qrel, rels),
    // Settings of the database (ALTER DATABASE ... SET), and of a role
    // in it: the file is loaded into a database of the user's choosing.
    "select 'database setting', coalesce('for role ' || pg_catalog.quote_ident(r.rolname) || ': ', '') || x.s"
    " from pg_catalog.pg_db_role_setting d cross join lateral pg_catalog.unnest(d.setconfig) with ordinality x(s, n)"
    " left join pg_catalog.pg_roles r on r.oid = d.setrole"
    " where d.setdatabase = (select b.oid from pg_catalog.pg_database b where b.datname = pg_catalog.current_database())"
    " order by d.setrole <> 0, r.rolname, x.n",
  };
}

// Grants, then owners, of the objects the dump writes.
std::vector<std::string> GrantAndOwnerQueries(const LeftOutSql& f) {
  const auto& [cls, ownType, rel, qrel, qtype, rels, procs, types, schemas, stockPublic, dbOwner, routineKind] = f;
  return {
    fmt::format("select 'grants on schema', pg_catalog.quote_ident(n.nspname) {} and n.nspacl is not null"
                " and not ({} and n.nspacl::text = '{{pg_database_owner=UC/pg_database_owner,=U/pg_database_owner}}')",
                schemas, stockPublic),
    fmt::format("select 'grants on ' || {}, {} {} and {} and c.relacl is not null", kRelKind, qrel, rels, rel),
    fmt::format("select 'grants on column', pg_catalog.format('%I.%I.%I', n.nspname, c.relname, a.attname)"
                " from pg_catalog.pg_attribute a join pg_catalog.pg_class c on c.oid = a.attrelid"
                " join pg_catalog.pg_namespace n on n.oid = c.relnamespace"
                " where a.attacl is not null and not a.attisdropped and {} and {} and {}",
                rel, Dumper::UserSchema("n"), cls),
    fmt::format("select 'grants on ' || {}, p.oid::pg_catalog.regprocedure::text {} and p.proacl is not null",
                routineKind, procs),
    fmt::format("select 'grants on type', {} {} and {} and t.typacl is not null", qtype, types, ownType),
    fmt::format("select 'default privileges', pg_catalog.format('for role %I%s on %s', r.rolname,"
                " coalesce(' in schema ' || pg_catalog.quote_ident(n.nspname), ''), case x.defaclobjtype"
                " when 'r' then 'tables' when 'S' then 'sequences' when 'f' then 'functions' when 'T' then 'types'"
                " when 'n' then 'schemas' else x.defaclobjtype::text end)"
                " from pg_catalog.pg_default_acl x join pg_catalog.pg_roles r on r.oid = x.defaclrole"
                " left join pg_catalog.pg_namespace n on n.oid = x.defaclnamespace"),
    fmt::format("select 'owner of schema', pg_catalog.quote_ident(n.nspname) {} and n.nspowner <> {} and not ({})",
                schemas, dbOwner, stockPublic),
    // A sequence that belongs to a column goes with its table's owner.
    fmt::format("select 'owner of ' || {}, {} {} and {} and c.relowner <> {} and not exists (select 1"
                " from pg_catalog.pg_depend d where d.classid = 'pg_catalog.pg_class'::pg_catalog.regclass"
                " and d.objid = c.oid and d.deptype in ('a', 'i') and c.relkind = 'S')",
                kRelKind, qrel, rels, rel, dbOwner),
    fmt::format("select 'owner of ' || {}, p.oid::pg_catalog.regprocedure::text {} and p.proowner <> {}",
                routineKind, procs, dbOwner),
    fmt::format("select 'owner of type', {} {} and {} and t.typowner <> {}", qtype, types, ownType, dbOwner),
  };
}

}  // namespace

base::Result<std::vector<LeftOutObject>> Dumper::LeftOut(bool schemaOnly, bool dataOnly) {
  std::vector<std::string> queries;
  // What needs a left-out object comes after the objects (before the
  // grants and owners).
  size_t dependentsAt = 0;
  if (!dataOnly) {
    const LeftOutSql f(PQserverVersion(conn_));
    queries = ObjectQueries(f);
    dependentsAt = queries.size();
    std::vector<std::string> grants = GrantAndOwnerQueries(f);
    queries.insert(queries.end(), grants.begin(), grants.end());
  }
  if (!schemaOnly)
    queries.push_back(
        "select 'large object', x.oid::text from pg_catalog.pg_largeobject_metadata x order by x.oid");
  std::vector<LeftOutObject> out;
  for (size_t qi = 0; qi < queries.size(); qi++) {
    const auto& q = queries[qi];
    if (qi == dependentsAt && !dataOnly) out.insert(out.end(), dependents_.begin(), dependents_.end());
    std::string sql = q.find(" order by ") == std::string::npos ? q + " order by 2" : q;
    auto st = ForEach(sql, 2, [&](const std::vector<std::string>& r) -> base::Status {
      out.push_back(LeftOutObject{r[0], r[1]});
      return {};
    });
    if (!st) return std::unexpected(st.error());
  }
  return out;
}

}  // namespace quelt::db
