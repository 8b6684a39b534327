// The fingerprint and OID queries.
#include <string>
#include <string_view>

#include "schemasnap/queries.h"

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
         "select (select md5(string_agg(k || n || ':' || coalesce(s, 0), ',' order by k collate "
         "\"C\")) from h),\n"
         "       pg_snapshot_xmax(cs.s)::text,\n"
         "       not exists (select from pg_snapshot_xip(cs.s)),\n"
         "       (select " +
         kShapeExpr +
         " from h)\n"
         "from pg_current_snapshot() as cs(s)";
}

std::string BuildQuickCheckQuery() {
  std::string h;
  for (const auto& c : kCatalogues) {
    if (!h.empty()) h += "\n  union all ";
    h += std::string("select '") + c.key +
         "', count(*), null::numeric, count(*) filter (where age(xmin) <= (select lim from w)) "
         "from " +
         c.table + Where(c);
  }
  h += std::string("\n  union all ") + kRoles;
  return "with w(lim) as (select age(xid($1::text::xid8))),\n"
         "h(k, n, s, y) as (\n  " +
         h +
         "\n)\n"
         "select (select " +
         std::string(kShapeExpr) +
         " from h),\n"
         "       (select sum(y) from h)::text,\n"
         "       pg_snapshot_xmax(cs.s)::text,\n"
         "       not exists (select from pg_snapshot_xip(cs.s)),\n"
         "       (select string_agg(k || ':' || n || ':' || y, ',' order by k collate \"C\") from h "
         "where k <> 'z')\n"
         "from pg_current_snapshot() as cs(s)";
}

// Whose row each catalogue row is, as a kind and an oid: "c" a relation,
// "t" a type, "p" a routine, "e" an extension, "n" a schema, "x" none a
// snapshot file is made of (operators, access methods and the like), "z"
// the role names. Rows of pg_depend count for both ends.
struct Owner {
  const char* key;
  const char* kind;  // an expression (text)
  const char* oid;   // an expression (oid)
};

constexpr Owner kOwners[] = {
    {"a", "'c'", "r.attrelid"},
    {"b", "'c'", "r.adrelid"},
    {"c", "'c'", "r.oid"},
    {"d", nullptr, nullptr},  // CommentOwnerKind, CommentOwnerOid
    {"e", "'e'", "r.oid"},
    {"f", "'t'", "r.enumtypid"},
    {"g", "'c'", "r.tgrelid"},
    {"h", "'c'", "r.inhrelid"},
    {"i", "'c'", "r.indrelid"},
    {"j", "'c'", "r.objid"},
    {"k", "'x'", "0::oid"},
    {"l", "'c'", "r.polrelid"},
    {"m", "'x'", "0::oid"},
    {"n", "'n'", "r.oid"},
    {"o", "case when r.conrelid <> 0 then 'c' when r.contypid <> 0 then 't' else 'x' end",
     "case when r.conrelid <> 0 then r.conrelid when r.contypid <> 0 then r.contypid else 0 end"},
    {"p", "'p'", "r.oid"},
    {"q", "'c'", "r.seqrelid"},
    {"r", "'c'", "r.ev_class"},
    {"s", "'t'", "r.rngtypid"},
    {"t", "'t'", "r.oid"},
    {"u", "'x'", "0::oid"},
    {"v", "'c'", "r.partrelid"},
    {"w", "'p'", "r.aggfnoid::oid"},  // regproc: its text is a name
    {"x", "'x'", "0::oid"},
    {"y", "'x'", "0::oid"},
};

// A comment's owner (pg_description, aliased r): the object itself for
// the catalogues that are owners, else the relation (or, for a domain's
// constraint, the type) its object belongs to, looked up by oid. The
// lookups are arguments of the filtered aggregate, which evaluates them
// only for the comments written since the horizon: the other comments
// cost a plain scan.
struct OnRelation {
  const char* catalogue;
  const char* relation;  // its column naming the relation
};
constexpr OnRelation kOnRelation[] = {{"pg_trigger", "tgrelid"}, {"pg_policy", "polrelid"}, {"pg_rewrite", "ev_class"}};
constexpr const char* kOwnCatalogues[][2] = {
    {"pg_class", "c"}, {"pg_proc", "p"}, {"pg_type", "t"}, {"pg_extension", "e"}, {"pg_namespace", "n"}};

std::string Lookup(const std::string& what, const char* catalogue) {
  return "(select " + what + " from " + catalogue + " x where x.oid = r.objoid)";
}

std::string CommentOwnerKind() {
  std::string s = "case r.classoid";
  for (const auto& own : kOwnCatalogues) s += std::string(" when '") + own[0] + "'::regclass then '" + own[1] + "'";
  s += " when 'pg_constraint'::regclass then coalesce(" +
       Lookup("case when x.conrelid <> 0 then 'c' when x.contypid <> 0 then 't' else 'x' end", "pg_constraint") +
       ", 'x')";
  for (const auto& o : kOnRelation)
    s += std::string(" when '") + o.catalogue + "'::regclass then coalesce(" + Lookup("'c'", o.catalogue) + ", 'x')";
  return s + " else 'x' end";
}

std::string CommentOwnerOid() {
  std::string s = "case r.classoid when 'pg_constraint'::regclass then coalesce(" +
                  Lookup("coalesce(nullif(x.conrelid, 0), x.contypid)", "pg_constraint") + ", 0)";
  for (const auto& o : kOnRelation)
    s += std::string(" when '") + o.catalogue + "'::regclass then coalesce(" +
         Lookup(std::string("x.") + o.relation, o.catalogue) + ", 0)";
  for (const auto& own : kOwnCatalogues) s += std::string(" when '") + own[0] + "'::regclass then r.objoid";
  return s + " else 0 end";
}

std::string BuildChangesQuery(std::string_view keys) {
  std::string h;
  for (size_t i = 0; i < std::size(kCatalogues); ++i) {
    const auto& c = kCatalogues[i];
    const auto& o = kOwners[i];
    if (keys.find(c.key[0]) == std::string_view::npos) continue;
    // The row expressions name the catalogue's own columns (the owner
    // lookups qualify theirs); xmin is qualified.
    const std::string id = std::string("hashint8extended(") + c.row + ", 0)";
    const std::string kind = o.kind ? o.kind : CommentOwnerKind(), oid = o.oid ? o.oid : CommentOwnerOid();
    const std::string isNew = " filter (where age(r.xmin) <= (select lim from w))";
    if (!h.empty()) h += "\n  union all ";
    h +=
        std::string("select '") + c.key + "', count(*), sum(hashint8extended(" + c.row +
        ", r.xmin::text::int8)), sum(" + id + "),\n    array_agg(" + kind + " || ':' || (" + oid +
        ")::text || ':' || " + id + ")" + isNew + ",\n    " +
        (std::string_view(c.key) == "j" ? "array_agg('c:' || r.refobjid::text)" + isNew : std::string("null::text[]")) +
        "\n  from " + c.table + " r" + Where(c);
  }
  h += std::string(h.empty() ? "" : "\n  union all ") + "select 'z', count(*), sum(hashtext(r.rolname::text)::int8 # r.oid::int8), "
       "sum(hashtext(r.rolname::text)::int8 # r.oid::int8), null::text[], null::text[] from "
       "pg_roles r "
       "where r.oid in (select unnest(polroles) from pg_policy)";
  // The catalogues taken as they were.
  h += "\n  union all select split_part(e, ':', 1), split_part(e, ':', 2)::int8, split_part(e, ':', 3)::numeric, "
       "split_part(e, ':', 4)::numeric, null::text[], null::text[] from unnest($2::text[]) e";
  return "with w(lim) as (select age(xid($1::text::xid8))),\n"
         "h(k, n, s, t, new1, new2) as materialized (\n  " +
         h +
         "\n)\n"
         "select (select md5(string_agg(k || n || ':' || coalesce(s, 0), ',' order by k collate "
         "\"C\")) from h),\n"
         "       (select " +
         std::string(kShapeExpr) +
         " from h),\n"
         "       pg_snapshot_xmax(cs.s)::text,\n"
         "       not exists (select from pg_snapshot_xip(cs.s)),\n"
         "       null::text, null::text, null::text, null::text, null::text, null::text\n"
         "from pg_current_snapshot() as cs(s)\n"
         "union all\n"
         "(select null, null, null, null, k, n::text, coalesce(t, 0)::text, new1::text, new2::text, "
         "coalesce(s, 0)::text "
         "from h"
         " order by k collate \"C\")";
}

}  // namespace

// One pass over each catalogue gives its fingerprint entry, its row count,
// the sum of its rows' identities (without xmin, so that an updated row
// leaves it as it was) and the rows written since the horizon, each named
// by its owner.
const std::string& ChangesQuery() {
  static const std::string kQuery = [] {
    std::string keys;
    for (const auto& c : kCatalogues) keys += c.key;
    return BuildChangesQuery(keys);
  }();
  return kQuery;
}

std::string ChangesQueryReading(std::string_view keys) { return BuildChangesQuery(keys); }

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
