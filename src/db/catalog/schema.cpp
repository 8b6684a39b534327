/*
 * Reads the schemas, relations and columns of a database with two catalogue queries, joins them in
 * memory and renders the tree as JSON. SchemaOnConn lists the relations first, then hangs each
 * column on its relation by name, and last folds the flat list into schemas. Both queries share
 * one relation filter, and the folding relies on their sort order. The JSON functions nest, each
 * calling the one for the level below.
 */
#include "db/catalog/schema_conn.h"

#include <unordered_map>

#include <fmt/format.h>

#include "db/pg/io.h"

namespace quelt::db {
namespace {

namespace json = boost::json;

// Relations the tree shows, and the schemas it leaves out: the catalogues
// and every pg_ schema (toast, temporary), the underscore taken literally.
constexpr const char* kRelationFilter =
    "c.relkind OPERATOR(pg_catalog.=) any('{r,p,v,m,f}'::pg_catalog.\"char\"[]) "
    "and not n.nspname OPERATOR(pg_catalog.=) any('{pg_catalog,information_schema}'::pg_catalog.name[]) "
    "and pg_catalog.left(n.nspname, 3) OPERATOR(pg_catalog.<>) 'pg_'";

// PostgreSQL names cannot hold a zero byte, so the separator keeps pairs apart: schema "a.b" with
// "c" and schema "a" with "b.c" would both be "a.b.c" if joined by a dot.
std::string Key(std::string_view schema, std::string_view rel) {
  std::string k(schema);
  k.push_back('\0');
  k.append(rel);
  return k;
}

}  // namespace

json::object ColumnInfoToJSON(const ColumnInfo& c) {
  json::object o;
  o["name"] = c.name;
  o["type"] = c.type;
  o["nullable"] = c.nullable;
  if (!c.defaultExpr.empty()) o["default"] = c.defaultExpr;
  o["primary"] = c.primary;
  return o;
}

json::object TableInfoToJSON(const TableInfo& t) {
  json::object o;
  o["name"] = t.name;
  o["kind"] = t.kind;
  o["estRows"] = t.estRows;
  o["sizeText"] = t.sizeText;
  // Built even for a relation without columns, so that the key holds [] and not null.
  json::array cols;
  for (const auto& c : t.columns) cols.push_back(ColumnInfoToJSON(c));
  o["columns"] = std::move(cols);
  return o;
}

json::object SchemaInfoToJSON(const SchemaInfo& s) {
  json::object o;
  o["name"] = s.name;
  json::array tables;
  for (const auto& t : s.tables) tables.push_back(TableInfoToJSON(t));
  o["tables"] = std::move(tables);
  return o;
}

json::array SchemaTreeToJSON(const std::vector<SchemaInfo>& tree) {
  json::array a;
  for (const auto& s : tree) a.push_back(SchemaInfoToJSON(s));
  return a;
}

base::Result<std::vector<SchemaInfo>> SchemaOnConn(const base::Context& ctx, pg::Conn& c) {
  // The loop below reads these five columns by position, 0 to 4. Ordinary and partitioned tables
  // both come out as "table", and pg_table_size counts the TOAST table but not the indexes.
  auto rels = Exec(ctx, c, fmt::format(
      "select n.nspname, c.relname, "
      "case when c.relkind OPERATOR(pg_catalog.=) 'v' then 'view' "
      "when c.relkind OPERATOR(pg_catalog.=) 'm' then 'matview' "
      "when c.relkind OPERATOR(pg_catalog.=) 'f' then 'foreign' else 'table' end, "
      "coalesce(c.reltuples, 0)::bigint, "
      "pg_catalog.pg_size_pretty(pg_catalog.pg_table_size(c.oid)) "
      "from pg_catalog.pg_class c "
      "join pg_catalog.pg_namespace n on n.oid OPERATOR(pg_catalog.=) c.relnamespace "
      "where {} order by n.nspname, c.relname",
      kRelationFilter));
  if (!rels) return base::Fail(rels.error());

  // A relation that another session drops while the tree is read still
  // shows in the catalogue snapshot, but the functions asked about it see
  // it gone and give null: it is left out, as the next read would.
  struct Rel {
    std::string schema;
    TableInfo info;
  };
  std::vector<Rel> ordered;
  // Maps a name to a position in `ordered` and not to a pointer, since the vector may move its
  // elements as it grows.
  std::unordered_map<std::string, size_t> byName;
  const PGresult* r = rels->get();
  for (int i = 0; i < PQntuples(r); ++i) {
    // Has to come before the check below, which treats a null as an error; a null size only means
    // that the relation is gone.
    if (PQgetisnull(r, i, 4)) continue;  // the size of a dropped relation
    for (int j = 0; j < 4; ++j)
      if (PQgetisnull(r, i, j))
        return base::Failf("schema: relation {}.{} has a null {}", PQgetvalue(r, i, 0),
                           PQgetvalue(r, i, 1), PQfname(r, j));
    Rel rel;
    rel.schema = PQgetvalue(r, i, 0);
    rel.info.name = PQgetvalue(r, i, 1);
    rel.info.kind = PQgetvalue(r, i, 2);
    // reltuples is -1 for a table never vacuumed or analyzed (PostgreSQL 14 and later), which
    // becomes 0 here.
    rel.info.estRows = std::max<int64_t>(0, std::strtoll(PQgetvalue(r, i, 3), nullptr, 10));
    rel.info.sizeText = PQgetvalue(r, i, 4);
    // Has to come before the push_back: the current size is the position `rel` is about to take, 0
    // for the first, and its names are moved away afterwards.
    byName.emplace(Key(rel.schema, rel.info.name), ordered.size());
    ordered.push_back(std::move(rel));
  }

  // The slice of indkey starts at 0: a primary key on (a) include (b) has indnkeyatts 1, so [0:0]
  // holds only a. Attribute numbers above 0 leave out system columns such as ctid.
  auto cols = Exec(ctx, c, fmt::format(
      "select n.nspname, c.relname, a.attname, "
      "pg_catalog.format_type(a.atttypid, a.atttypmod), not a.attnotnull, "
      "coalesce(pg_catalog.pg_get_expr(d.adbin, d.adrelid), ''), "
      // Key columns only: indkey lists INCLUDE columns after them.
      "exists (select 1 from pg_catalog.pg_index i where i.indrelid OPERATOR(pg_catalog.=) c.oid "
      "and i.indisprimary "
      "and a.attnum OPERATOR(pg_catalog.=) any((i.indkey::pg_catalog.int2[])"
      "[0:i.indnkeyatts OPERATOR(pg_catalog.-) 1])) "
      "from pg_catalog.pg_attribute a "
      "join pg_catalog.pg_class c on c.oid OPERATOR(pg_catalog.=) a.attrelid "
      "join pg_catalog.pg_namespace n on n.oid OPERATOR(pg_catalog.=) c.relnamespace "
      "left join pg_catalog.pg_attrdef d on d.adrelid OPERATOR(pg_catalog.=) a.attrelid "
      "and d.adnum OPERATOR(pg_catalog.=) a.attnum "
      "where {} and a.attnum OPERATOR(pg_catalog.>) 0 and not a.attisdropped "
      "order by n.nspname, c.relname, a.attnum",
      kRelationFilter));
  if (!cols) return base::Fail(cols.error());
  r = cols->get();
  for (int i = 0; i < PQntuples(r); ++i) {
    for (int j = 0; j < 7; ++j)
      if (PQgetisnull(r, i, j))
        return base::Failf("schema: column {}.{}.{} has a null {}", PQgetvalue(r, i, 0),
                           PQgetvalue(r, i, 1), PQgetvalue(r, i, 2), PQfname(r, j));
    auto it = byName.find(Key(PQgetvalue(r, i, 0), PQgetvalue(r, i, 1)));
    if (it == byName.end()) continue;  // created after the first query, or dropped
    ColumnInfo col;
    col.name = PQgetvalue(r, i, 2);
    col.type = PQgetvalue(r, i, 3);
    // Booleans arrive as the text "t" or "f"; the loop above has already ruled out NULL.
    col.nullable = PQgetvalue(r, i, 4)[0] == 't';
    // Empty for a column without a default. For a generated column it is the generation
    // expression, which pg_attrdef holds as well.
    col.defaultExpr = PQgetvalue(r, i, 5);
    col.primary = PQgetvalue(r, i, 6)[0] == 't';
    // Rows come sorted by attnum, so appending keeps the columns in table order.
    ordered[it->second].info.columns.push_back(std::move(col));
  }

  std::vector<SchemaInfo> tree;
  for (auto& rel : ordered) {
    // Compares with the last schema only, which works because `ordered` is sorted by schema: a.x,
    // a.y, b.z give two entries, with two tables and one. A schema with no listed relation does
    // not appear.
    if (tree.empty() || tree.back().name != rel.schema) tree.push_back(SchemaInfo{rel.schema, {}});
    tree.back().tables.push_back(std::move(rel.info));
  }
  return tree;
}

}  // namespace quelt::db
