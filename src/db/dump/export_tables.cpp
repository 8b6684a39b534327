// Tables and their data in the native dump. Table data never sits in
// memory: the server's COPY output streams through the output buffer into
// the file.
#include <string>

#include <fmt/format.h>

#include "db/dump/dumper.h"

namespace quelt::db {
namespace {

// The options of an identity column's sequence (of column a) that differ
// from what a new identity column of that type would get, as the
// parenthesised list of GENERATED ... AS IDENTITY takes them; null when
// there are none. The start is a default when it equals the minimum (the
// maximum for a descending sequence), as written; a name other than the
// one PostgreSQL would choose is kept, so that the sequence value line of
// the dump finds it.
constexpr const char* kIdentityOptions =
    "(select nullif(concat_ws(' ',"
    " case when sn.nspname <> tn.nspname or sc.relname::text <> t.relname || '_' || a.attname || '_seq'"
    " then 'sequence name ' || pg_catalog.quote_ident(sn.nspname) || '.' || pg_catalog.quote_ident(sc.relname) end,"
    " case when s.seqtypid <> a.atttypid then 'as ' || pg_catalog.format_type(s.seqtypid, null) end,"
    " case when s.seqstart <> case when s.seqincrement > 0 then s.seqmin else s.seqmax end"
    " then 'start with ' || s.seqstart end,"
    " case when s.seqincrement <> 1 then 'increment by ' || s.seqincrement end,"
    " case when s.seqmin <> case when s.seqincrement < 0 then x.lo else 1 end then 'minvalue ' || s.seqmin end,"
    " case when s.seqmax <> case when s.seqincrement < 0 then -1 else x.hi end then 'maxvalue ' || s.seqmax end,"
    " case when s.seqcache <> 1 then 'cache ' || s.seqcache end,"
    " case when s.seqcycle then 'cycle' end), '')"
    " from pg_catalog.pg_depend dep"
    " join pg_catalog.pg_sequence s on s.seqrelid = dep.objid"
    " join pg_catalog.pg_class sc on sc.oid = s.seqrelid"
    " join pg_catalog.pg_namespace sn on sn.oid = sc.relnamespace"
    " join pg_catalog.pg_class t on t.oid = a.attrelid"
    " join pg_catalog.pg_namespace tn on tn.oid = t.relnamespace"
    " cross join lateral (select case s.seqtypid when 'pg_catalog.int2'::pg_catalog.regtype then -32768"
    " when 'pg_catalog.int4'::pg_catalog.regtype then -2147483648 else -9223372036854775808 end as lo,"
    " case s.seqtypid when 'pg_catalog.int2'::pg_catalog.regtype then 32767"
    " when 'pg_catalog.int4'::pg_catalog.regtype then 2147483647 else 9223372036854775807 end as hi) x"
    " where a.attidentity <> '' and dep.classid = 'pg_catalog.pg_class'::pg_catalog.regclass"
    " and dep.refclassid = 'pg_catalog.pg_class'::pg_catalog.regclass and dep.refobjid = a.attrelid"
    " and dep.refobjsubid = a.attnum and dep.deptype = 'i' limit 1)";

}  // namespace

// Fills one TableRef per ordinary or partitioned table from a single query whose 14 text columns
// are read by position, so a change to the select list must be matched in the callback. The row
// order is part of the result: Tables creates the tables in exactly this order and relies on
// parents coming first. If the query fails, the rows gathered so far are dropped and the error is
// returned.
base::Result<std::vector<TableRef>> Dumper::TableList() {
  std::vector<TableRef> list;
  // Partitions come after every other table, and every table after its
  // parents (partition parents and INHERITS parents alike): shallow ones
  // first, so that each table's parents already exist.
  const char* opts =
      "coalesce(pg_catalog.string_agg(case when o.k = 'toast' then 'toast.' else '' end || o.kv, ', '"
      " order by o.k desc, o.n), '')";
  // The depth used for sorting is the longest path upwards through pg_inherits. A table without
  // parents has depth 0, and one whose parents sit at depths 0 and 2 gets 3, so it follows both.
  // The recursion stops at depth 1000. The thirteenth column, which becomes ownOrder, is true for
  // a partition whose live column names differ in list or order from its parent's, such as b,a
  // against a,b, and for an INHERITS child with no column that is purely inherited.
  auto st = ForEach(
      fmt::format("select n.nspname, c.relname, coalesce(pg_catalog.pg_get_partkeydef(c.oid), ''),"
                  " coalesce(pg_catalog.pg_get_expr(c.relpartbound, c.oid), ''), c.relispartition::text,"
                  " (c.relpersistence = 'u')::text, c.oid::pg_catalog.text,"
                  " pg_catalog.concat_ws(' ', c.reltype, (select t.typarray from pg_catalog.pg_type t"
                  " where t.oid = c.reltype)),"
                  " case when c.reloftype <> 0 then pg_catalog.format_type(c.reloftype, null) else '' end,"
                  " (select {} from (select 'table' as k, x.n, x.o as kv from pg_catalog.unnest(c.reloptions)"
                  " with ordinality x(o, n) union all select 'toast', x.n, x.o from pg_catalog.pg_class tc,"
                  " pg_catalog.unnest(tc.reloptions) with ordinality x(o, n) where tc.oid = c.reltoastrelid) o),"
                  " coalesce((select ' using ' || pg_catalog.quote_ident(am.amname) from pg_catalog.pg_am am"
                  " where am.oid = c.relam and am.amname <> 'heap'), ''),"
                  " case c.relreplident when 'f' then 'full' when 'n' then 'nothing' else '' end,"
                  " (c.relispartition and (select pg_catalog.string_agg(a.attname, ',' order by a.attnum)"
                  " from pg_catalog.pg_attribute a where a.attrelid = c.oid and a.attnum > 0 and not a.attisdropped)"
                  " is distinct from (select pg_catalog.string_agg(a.attname, ',' order by a.attnum)"
                  " from pg_catalog.pg_inherits i join pg_catalog.pg_attribute a on a.attrelid = i.inhparent"
                  " where i.inhrelid = c.oid and a.attnum > 0 and not a.attisdropped)"
                  " or (not c.relispartition and exists (select 1 from pg_catalog.pg_inherits i where i.inhrelid = c.oid)"
                  " and not exists (select 1 from pg_catalog.pg_attribute a where a.attrelid = c.oid and a.attnum > 0"
                  " and not a.attisdropped and not a.attislocal)))::text,"
                  " coalesce((select pg_catalog.string_agg(d.oid::pg_catalog.text, ' ') from pg_catalog.pg_attrdef d"
                  " where d.adrelid = c.oid), '')"
                  " from pg_catalog.pg_class c join pg_catalog.pg_namespace n on n.oid = c.relnamespace"
                  " where c.relkind in ('r', 'p') and {} and {}"
                  " order by c.relispartition, (with recursive up(rel, depth) as (select c.oid, 0"
                  " union all select i.inhparent, up.depth + 1 from pg_catalog.pg_inherits i"
                  " join up on i.inhrelid = up.rel where up.depth < 1000) select max(depth) from up),"
                  " n.nspname, c.relname",
                  opts, UserSchema("n"), NotInExtension("pg_catalog.pg_class", "c.oid")),
      14, [&](const std::vector<std::string>& r) -> base::Status {
        TableRef t;
        t.oid = ToOid(r[6]);
        t.schema = r[0];
        t.name = r[1];
        t.partKey = r[2];
        t.partBound = r[3];
        t.isPartition = r[4] == "true";
        t.unlogged = r[5] == "true";
        // A table brings more than one catalog object into being: its row type and that type's
        // array type appear with it. Their oids are added as keys, so that something depending on
        // either type can be traced to this table.
        t.keys.push_back({cat::kClass, t.oid});
        for (uint32_t k : OidList(r[7])) t.keys.push_back({cat::kType, k});
        t.ofType = r[8];
        // The clause carries its own leading space because Tables appends it directly to other
        // text, and it stays empty without options. Toast options sort ahead of the table's own:
        // toast.autovacuum_enabled=false and fillfactor=70 give " with
        // (toast.autovacuum_enabled=false, fillfactor=70)".
        if (!r[9].empty()) t.with = " with (" + r[9] + ")";
        t.using_ = r[10];
        // Holds only "full" or "nothing". An identity that uses an index is left empty here,
        // because the index does not exist when the table is created; TableIndexProperties writes
        // that one.
        t.replident = r[11];
        t.ownOrder = r[12] == "true";
        // Its defaults: what they call is written before the table.
        for (uint32_t k : OidList(r[13])) t.keys.push_back({cat::kAttrdef, k});
        list.push_back(std::move(t));
        return {};
      });
  if (!st) return std::unexpected(st.error());
  return list;
}

// Writes each table in one of three shapes: "partition of" a parent, "of" a composite type, or
// with its own column list. The last is followed, where needed, by statements that connect the
// table to its parents. The list must be in the order TableList gives, since these statements name
// parents that have to exist already.
base::Status Dumper::Tables(const std::vector<TableRef>& list) {
  if (auto s = Heading("Tables"); !s) return s;
  // A column of a child that has its own generation expression: before
  // PostgreSQL 16 a child cannot declare one (it must equal its parent's,
  // which the column then takes from the parent).
  const bool childGenerated = PQserverVersion(conn_) >= 160000;
  for (const auto& t : list) {
    auto id = Ident({t.schema, t.name});
    if (!id) return std::unexpected(id.error());
    Begin("table", t.schema + "." + t.name, t.keys);
    // The parents in their order (a partition has one); the columns that
    // come only from them are not written again.
    std::string parents;
    std::vector<std::string> parentList;
    auto inh = ForEach(
        "select pg_catalog.quote_ident(pn.nspname) || '.' || pg_catalog.quote_ident(p.relname)"
        " from pg_catalog.pg_inherits i join pg_catalog.pg_class p on p.oid = i.inhparent"
        " join pg_catalog.pg_namespace pn on pn.oid = p.relnamespace"
        " where i.inhrelid = $1::pg_catalog.regclass order by i.inhseqno",
        1,
        [&](const std::vector<std::string>& r) -> base::Status {
          // The parents are kept twice: as one joined text for an inherits clause, and one by one
          // in parentList for the separate inherit statements of a table with its own column
          // order.
          parents += (parents.empty() ? "" : ", ") + r[0];
          parentList.push_back(r[0]);
          return {};
        },
        {*id});
    if (!inh) return base::Wrap(*id, inh.error());
    const std::string& parent = parents;
    // Without this check an empty name would be written after "partition of" or "alter table", and
    // the mistake would only show on restore.
    if (t.isPartition && parent.empty()) return base::Failf("{}: parent of partition not found", *id);
    // A partition that is partitioned itself keeps its key, so that its
    // own partitions can be created after it.
    std::string key = t.partKey.empty() ? std::string() : " partition by " + t.partKey;
    // The grammar of create table fixes this order: partition by, then using, then with. An
    // inherits clause has to stand before all three, which is why it is put in front of tail
    // further down.
    std::string tail = key + t.using_ + t.with;
    // "partition of" takes the column list from the parent, in the parent's order, so it fits only
    // when the names and order agree. A partition with ownOrder set falls through, is created as a
    // table of its own and is attached afterwards.
    if (t.isPartition && !t.ownOrder) {
      if (auto s = Write(fmt::format("create {}table {} partition of {} {}{};\n", t.unlogged ? "unlogged " : "", *id,
                                     parent, t.partBound, tail));
          !s)
        return s;
      // "partition of" brings the parent's defaults and NOT NULL along, so only the differences
      // remain to be written.
      if (auto s = InheritedColumns(t, *id); !s) return s;
      if (auto s = TableProperties(t, *id); !s) return s;
      continue;
    }
    // A typed table takes its columns from the type, which carries no defaults or NOT NULL.
    // InheritedColumns therefore finds no parent to compare with and sets whatever the table has.
    if (!t.ofType.empty()) {
      if (auto s = Write(fmt::format("create {}table {} of {}{};\n", t.unlogged ? "unlogged " : "", *id, t.ofType, tail));
          !s)
        return s;
      if (auto s = InheritedColumns(t, *id); !s) return s;
      if (auto s = TableProperties(t, *id); !s) return s;
      continue;
    }
    std::vector<std::string> lines;
    // The second parameter decides which columns are listed. It is true for a table created apart
    // from its parents, which must spell out inherited columns too. It is false for one created
    // with an inherits clause, where columns that come only from the parents are skipped.
    auto st = ForEach(
        "select pg_catalog.quote_ident(a.attname), pg_catalog.format_type(a.atttypid, a.atttypmod),"
        " case when a.attnotnull then ' not null' else '' end,"
        " case when d.adbin is not null then ' default ' || pg_catalog.pg_get_expr(d.adbin, d.adrelid) else '' end,"
        " a.attidentity::text, a.attgenerated::text,"
        " coalesce(pg_catalog.pg_get_expr(d.adbin, d.adrelid), ''),"
        " coalesce(" + std::string(kIdentityOptions) + ", ''),"
        " " + OwnCollation("a.attcollation", "a.atttypid") + ","
        " coalesce(d.oid, 0)::pg_catalog.text, (a.attinhcount > 0)::pg_catalog.text, a.attname::pg_catalog.text"
        " from pg_catalog.pg_attribute a left join pg_catalog.pg_attrdef d"
        " on d.adrelid = a.attrelid and d.adnum = a.attnum"
        " where a.attrelid = $1::pg_catalog.regclass and a.attnum > 0 and not a.attisdropped"
        " and (a.attislocal or $2::bool)"
        " order by a.attnum",
        12,
        [&](const std::vector<std::string>& r) -> base::Status {
          // The skip is limited to tables created with an inherits clause. The other tables
          // reaching this point are created without a parent, so a column skipped there would be
          // missing when the parent is connected.
          if (r[5] == "s" && r[10] == "true" && !childGenerated && !t.isPartition && !t.ownOrder) return {};
          // The oid is 0 when the column has no pg_attrdef row. Generation expressions are stored
          // in pg_attrdef as well, so a generated column has an oid here too.
          ObjKey def{cat::kAttrdef, ToOid(r[9])};
          // A default that needs what the dump leaves out is left out with
          // it (and named); the column is kept.
          bool keepDefault = def.oid == 0 || r[5] == "s" || !graph_.Left(def);
          // The report uses the plain column name in r[11]; r[0] is the quoted form meant for SQL.
          if (!keepDefault) dependents_.push_back(LeftOutObject{"default", t.schema + "." + t.name + "." + r[11]});
          // A column's own collation decides how it sorts and compares
          // (and what its unique constraints call equal).
          std::string line = r[0] + " " + r[1] + r[8];
          // An identity column with default settings gives no list at all. An integer column whose
          // sequence starts at 100 and steps by 5, with the usual limits, gives " (start with 100
          // increment by 5)".
          std::string options = r[7].empty() ? std::string() : " (" + r[7] + ")";
          // The generated case has to be tested first. Its expression comes from pg_attrdef, so
          // r[3] also holds it as a " default ..." text, and reaching the last branch would turn
          // the computed column into an ordinary one with a default.
          if (r[5] == "s")
            line += " generated always as (" + r[6] + ") stored";
          else if (r[4] == "a")
            line += " generated always as identity" + options;
          else if (r[4] == "d")
            line += " generated by default as identity" + options;
          else if (keepDefault)
            line += r[3];
          line += r[2];
          lines.push_back(std::move(line));
          return {};
        },
        {*id, t.isPartition || t.ownOrder ? "true" : "false"});
    if (!st) return base::Wrap(*id, st.error());
    std::string cols;
    // A table without columns leaves cols empty, and the statement gets an empty pair of
    // parentheses, which create table accepts although copy does not.
    for (size_t i = 0; i < lines.size(); i++) {
      if (i) cols += ",\n  ";
      cols += lines[i];
    }
    // Partitions and tables with their own column order are left out here because they are
    // connected to their parents by a later alter table. Naming the parents already here would
    // merge the columns in the parents' order.
    if (!t.isPartition && !t.ownOrder && !parents.empty()) tail = " inherits (" + parents + ")" + tail;
    if (auto s = Write(fmt::format("create {}table {} (\n  {}\n){};\n", t.unlogged ? "unlogged " : "", *id, cols, tail));
        !s)
      return s;
    // The bound is given only now, since the table was created without a parent. If it is
    // partitioned itself, its own key was already written through tail, so its partitions can
    // follow later in the list.
    if (t.isPartition) {
      if (auto s = Write(fmt::format("alter table {} attach partition {} {};\n", parent, *id, t.partBound)); !s)
        return s;
    } else if (t.ownOrder) {
      // The parents are added one at a time in inhseqno order, which keeps their sequence. The
      // inherit form needs the parent's columns to be present in the child, and the full column
      // list above provides them.
      for (const auto& p : parentList)
        if (auto s = Write(fmt::format("alter table only {} inherit {};\n", *id, p)); !s) return s;
    } else if (!parents.empty()) {
      // Needed only after an inherits clause: the other two cases wrote every column with its own
      // default and NOT NULL in the list above.
      if (auto s = InheritedColumns(t, *id); !s) return s;
    }
    if (auto s = TableProperties(t, *id); !s) return s;
  }
  return {};
}

// Writes what create table did not carry: per column the storage, compression, statistics target
// and options, then the table's replica identity. Inherited columns are included. It must follow
// the create statement, because the lines refer to existing columns.
base::Status Dumper::TableProperties(const TableRef& t, const std::string& id) {
  std::vector<std::string> lines;
  auto st = ForEach(
      "select pg_catalog.quote_ident(a.attname),"
      " case when a.attstorage <> ty.typstorage then case a.attstorage when 'p' then 'plain' when 'e' then 'external'"
      " when 'm' then 'main' else 'extended' end else '' end,"
      " case a.attcompression when 'p' then 'pglz' when 'l' then 'lz4' else '' end,"
      " coalesce(a.attstattarget::pg_catalog.int4, -1)::pg_catalog.text,"
      " coalesce(pg_catalog.array_to_string(a.attoptions, ', '), '')"
      " from pg_catalog.pg_attribute a join pg_catalog.pg_type ty on ty.oid = a.atttypid"
      " where a.attrelid = $1::pg_catalog.regclass and a.attnum > 0 and not a.attisdropped order by a.attnum",
      5,
      [&](const std::vector<std::string>& r) -> base::Status {
        // "only" limits the change to this table. Children have their own pass through this method
        // and write their own settings.
        auto col = fmt::format("alter table only {} alter column {}", id, r[0]);
        // Storage is written only where it differs from the type's default: a text column kept as
        // external gives "set storage external", while one left as extended gives an empty r[1]
        // and no line.
        if (!r[1].empty()) lines.push_back(fmt::format("{} set storage {};\n", col, r[1]));
        if (!r[2].empty()) lines.push_back(fmt::format("{} set compression {};\n", col, r[2]));
        // Null and -1 both stand for the default target and arrive here as "-1". A target of 0 is
        // a real setting, which turns statistics off for the column, and is written.
        if (r[3] != "-1") lines.push_back(fmt::format("{} set statistics {};\n", col, r[3]));
        if (!r[4].empty()) lines.push_back(fmt::format("{} set ({});\n", col, r[4]));
        return {};
      },
      {id});
  if (!st) return base::Wrap(id, st.error());
  if (!t.replident.empty()) lines.push_back(fmt::format("alter table only {} replica identity {};\n", id, t.replident));
  for (const auto& l : lines)
    if (auto s = Write(l); !s) return s;
  return {};
}

// These statements refer to indexes by name or column number, so they belong after the indexes
// have been created. That is why they are separate from TableProperties, which runs while the
// tables are being written.
base::Status Dumper::TableIndexProperties() {
  // What names an index: CLUSTER ON, REPLICA IDENTITY USING INDEX, and the
  // statistics targets of an index's expression columns.
  auto line = [&](const std::vector<std::string>& r) {
    // The statement creates no object of its own, so the key list is empty and the index it needs
    // goes in the last argument. Both queries return the index's oid, not the table's, as their
    // second column.
    Begin("", "", {}, {{cat::kClass, ToOid(r[1])}});
    return Write(r[0] + "\n");
  };
  // Every index is paired with both candidate settings and the flag keeps those that apply, so an
  // index that is clustered on and also the replica identity gives two lines. The index name has
  // no schema, because these forms look it up in the table's own schema.
  auto st = ForEach(
      fmt::format("select pg_catalog.format('alter table only %I.%I %s %I;', n.nspname, c.relname, m.what, ic.relname),"
                  " i.indexrelid::pg_catalog.text"
                  " from pg_catalog.pg_index i join pg_catalog.pg_class c on c.oid = i.indrelid"
                  " join pg_catalog.pg_class ic on ic.oid = i.indexrelid"
                  " join pg_catalog.pg_namespace n on n.oid = c.relnamespace"
                  " cross join lateral (values (0, 'cluster on', i.indisclustered),"
                  " (1, 'replica identity using index', i.indisreplident and c.relreplident = 'i')) m(k, what, flag)"
                  " where m.flag and {} and {} order by n.nspname, c.relname, m.k",
                  UserSchema("n"), NotInExtension("pg_catalog.pg_class", "c.oid")),
      2, line);
  if (!st) return st;
  // An index column is addressed by its number, not by a name, as in "alter column 2 set
  // statistics 500". Targets that are null or negative mean the default and are filtered out.
  return ForEach(
      fmt::format("select pg_catalog.format('alter index %I.%I alter column %s set statistics %s;', n.nspname,"
                  " ic.relname, a.attnum, a.attstattarget), ic.oid::pg_catalog.text"
                  " from pg_catalog.pg_attribute a join pg_catalog.pg_class ic on ic.oid = a.attrelid"
                  " join pg_catalog.pg_namespace n on n.oid = ic.relnamespace"
                  " where ic.relkind in ('i', 'I') and a.attnum > 0 and coalesce(a.attstattarget::pg_catalog.int4, -1) >= 0"
                  " and {} and {} order by n.nspname, ic.relname, a.attnum",
                  UserSchema("n"), NotInExtension("pg_catalog.pg_class", "ic.oid")),
      2, line);
}

// Called right after a table has been created from a parent or a type. It compares the table's
// catalog entries with those of its parents and writes only what differs. Generated and identity
// columns are left out of the comparison.
base::Status Dumper::InheritedColumns(const TableRef& t, const std::string& id) {
  // The columns it has from its parents (all of a partition's) come with
  // the parent's default and NOT NULL; where the table's own differ, they
  // are set on it alone. Its parent's NOT NULL cannot be dropped from it.
  std::vector<std::string> lines;
  // The parent's default is taken from the first parent, in inhseqno order, that has one for a
  // column of the same name, and is compared as text. The second parameter adds locally declared
  // columns for partitions and typed tables, whose create statement listed no columns; for an
  // INHERITS child those were already in the column list.
  auto st = ForEach(
      "select pg_catalog.quote_ident(a.attname), coalesce(pg_catalog.pg_get_expr(d.adbin, d.adrelid), ''),"
      " coalesce((select pg_catalog.pg_get_expr(pd.adbin, pd.adrelid) from pg_catalog.pg_inherits i"
      " join pg_catalog.pg_attribute pa on pa.attrelid = i.inhparent and pa.attname = a.attname"
      " join pg_catalog.pg_attrdef pd on pd.adrelid = pa.attrelid and pd.adnum = pa.attnum"
      " where i.inhrelid = a.attrelid order by i.inhseqno limit 1), ''),"
      " (a.attnotnull and not exists (select 1 from pg_catalog.pg_inherits i"
      " join pg_catalog.pg_attribute pa on pa.attrelid = i.inhparent and pa.attname = a.attname"
      " where i.inhrelid = a.attrelid and pa.attnotnull))::text, coalesce(d.oid, 0)::pg_catalog.text,"
      " a.attname::pg_catalog.text"
      " from pg_catalog.pg_attribute a left join pg_catalog.pg_attrdef d"
      " on d.adrelid = a.attrelid and d.adnum = a.attnum"
      " where a.attrelid = $1::pg_catalog.regclass and a.attnum > 0 and not a.attisdropped"
      " and (not a.attislocal or $2::bool) and a.attgenerated = '' and a.attidentity = ''"
      " order by a.attnum",
      6,
      [&](const std::vector<std::string>& r) -> base::Status {
        // With a parent default of 0, an own default of 1 gives "set default 1", no own default
        // gives "drop default", and 0 gives nothing. A default that the graph leaves out is
        // recorded by name instead of being compared.
        if (r[4] != "0" && graph_.Left({cat::kAttrdef, ToOid(r[4])})) {
          dependents_.push_back(LeftOutObject{"default", t.schema + "." + t.name + "." + r[5]});
        } else if (r[1] != r[2])
          lines.push_back(r[1].empty() ? fmt::format("alter table only {} alter column {} drop default;\n", id, r[0])
                                       : fmt::format("alter table only {} alter column {} set default {};\n", id,
                                                     r[0], r[1]));
        // True only when the column is NOT NULL here and in none of the parents; otherwise the
        // constraint came with the inherited column.
        if (r[3] == "true") lines.push_back(fmt::format("alter table only {} alter column {} set not null;\n", id, r[0]));
        return {};
      },
      {id, t.isPartition || !t.ofType.empty() ? "true" : "false"});
  if (!st) return base::Wrap(id, st.error());
  for (const auto& l : lines)
    if (auto s = Write(l); !s) return s;
  return {};
}

base::Status Dumper::Data(const std::vector<TableRef>& list) {
  if (auto s = Write("\n-- Data\n\n"); !s) return s;
  for (const auto& t : list) {
    // COPY TO also refuses to read a partitioned table by name, so trying it would end the dump
    // with an error.
    if (!t.partKey.empty()) continue;  // a partitioned table's rows live in its partitions
    if (graph_.Left({cat::kClass, t.oid})) continue;  // named in the left-out list
    if (auto s = CopyTable(t); !s) return s;
  }
  return {};
}

// Runs one COPY through libpq's stages in order: send the command, check that the server starts
// the copy, pass the rows on, then collect the closing result. libpq takes no new command until
// the results have been read to the end, and the next table uses the same connection.
base::Status Dumper::CopyTable(const TableRef& t) {
  auto id = Ident({t.schema, t.name});
  if (!id) return std::unexpected(id.error());
  // Generated columns are computed again on restore. A table without
  // (other) columns gets no list at all: "()" is a syntax error.
  std::string cols;
  auto st = ForEach(
      "select coalesce(string_agg(pg_catalog.quote_ident(attname), ', ' order by attnum), '')"
      " from pg_catalog.pg_attribute where attrelid = $1::pg_catalog.regclass and attnum > 0"
      " and not attisdropped and attgenerated = ''",
      1,
      [&](const std::vector<std::string>& r) -> base::Status {
        cols = r[0];
        return {};
      },
      {*id});
  if (!st) return base::Wrap(*id, st.error());
  // The same target is used for reading and for restoring, so the fields line up by column name
  // even if the restored table orders its columns differently. Columns a and b of s.t give "s.t
  // (a, b)".
  std::string target = cols.empty() ? *id : fmt::format("{} ({})", *id, cols);
  if (auto s = Write(fmt::format("copy {} from stdin;\n", target)); !s) return s;

  // COPY from a named table returns only the rows stored in that table, not those of its INHERITS
  // children. Each child is in the list itself, so its rows are written once.
  std::string sql = fmt::format("copy {} to stdout", target);
  if (!PQsendQuery(conn_, sql.c_str())) return base::Fail(ConnErrorText(conn_));
  auto first = NextResult(ctx_, conn_);
  if (!first) return base::Wrap(*id, first.error());
  if (!*first || PQresultStatus(first->get()) != PGRES_COPY_OUT) {
    // The error text is taken before the remaining results are read, because reading on can
    // replace the message held by the connection.
    base::Error e = ResultError(conn_, first->get());
    while (true) {  // read the rest of the reply
      auto r = NextResult(ctx_, conn_);
      if (!r || !*r) break;
    }
    return base::Wrap(*id, e);
  }
  first->reset();
  SocketWaiter waiter(ctx_);
  for (;;) {
    char* buf = nullptr;
    // The last argument asks for non-blocking reads, so the call returns 0 when no complete row
    // has arrived and the waiting is left to the waiter, which knows ctx_. A positive value is the
    // length of one row, already in text format with its newline, so it is written unchanged.
    int n = PQgetCopyData(conn_, &buf, 1);
    if (n > 0) {
      base::Status w = Write(std::string_view(buf, static_cast<size_t>(n)));
      // libpq allocates the buffer for each row and the caller must free it. Freeing it before the
      // write status is checked covers the failing path as well.
      PQfreemem(buf);
      if (!w) return w;
      continue;
    }
    if (n == 0) {
      if (auto s = waiter.Wait(conn_, false); !s) return base::Wrap(*id, s.error());
      continue;
    }
    if (n == -1) break;  // end of the data; the command's result follows
    return base::Wrap(*id, base::Error(ConnErrorText(conn_)));
  }
  std::optional<base::Error> err;
  // The end of the rows does not yet mean success: the server can still report an error in the
  // closing result. The loop keeps the first error but reads on until there is no further result,
  // leaving the connection ready for the next command.
  for (;;) {
    auto r = NextResult(ctx_, conn_);
    if (!r) return base::Wrap(*id, r.error());
    if (!*r) break;
    if (PQresultStatus(r->get()) != PGRES_COMMAND_OK && !err) err = ResultError(conn_, r->get());
  }
  if (err) return base::Wrap(*id, *err);
  // A line with only a backslash and a dot ends the rows on restore. No row can look like it,
  // since COPY's text format doubles any backslash in the data. It is written only after the
  // server has confirmed the copy.
  return Write("\\.\n\n");
}

}  // namespace quelt::db
