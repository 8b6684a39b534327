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

base::Result<std::vector<TableRef>> Dumper::TableList() {
  std::vector<TableRef> list;
  // Partitions come after every other table, and every table after its
  // parents (partition parents and INHERITS parents alike): shallow ones
  // first, so that each table's parents already exist.
  auto st = ForEach(
      fmt::format("select n.nspname, c.relname, coalesce(pg_catalog.pg_get_partkeydef(c.oid), ''),"
                  " coalesce(pg_catalog.pg_get_expr(c.relpartbound, c.oid), ''), c.relispartition::text,"
                  " (c.relpersistence = 'u')::text"
                  " from pg_catalog.pg_class c join pg_catalog.pg_namespace n on n.oid = c.relnamespace"
                  " where c.relkind in ('r', 'p') and {} and {}"
                  " order by c.relispartition, (with recursive up(rel, depth) as (select c.oid, 0"
                  " union all select i.inhparent, up.depth + 1 from pg_catalog.pg_inherits i"
                  " join up on i.inhrelid = up.rel where up.depth < 1000) select max(depth) from up),"
                  " n.nspname, c.relname",
                  UserSchema("n"), NotInExtension("pg_catalog.pg_class", "c.oid")),
      6, [&](const std::vector<std::string>& r) -> base::Status {
        list.push_back(TableRef{r[0], r[1], r[2], r[3], r[4] == "true", r[5] == "true"});
        return {};
      });
  if (!st) return std::unexpected(st.error());
  return list;
}

base::Status Dumper::Tables(const std::vector<TableRef>& list) {
  if (auto s = Write("\n-- Tables\n\n"); !s) return s;
  for (const auto& t : list) {
    auto id = Ident({t.schema, t.name});
    if (!id) return std::unexpected(id.error());
    if (t.isPartition) {
      std::string parent;
      auto st = ForEach(
          "select pg_catalog.quote_ident(pn.nspname) || '.' || pg_catalog.quote_ident(p.relname)"
          " from pg_catalog.pg_inherits i join pg_catalog.pg_class p on p.oid = i.inhparent"
          " join pg_catalog.pg_namespace pn on pn.oid = p.relnamespace"
          " where i.inhrelid = (pg_catalog.quote_ident($1) || '.' || pg_catalog.quote_ident($2))::pg_catalog.regclass",
          1,
          [&](const std::vector<std::string>& r) -> base::Status {
            parent = r[0];
            return {};
          },
          {t.schema, t.name});
      if (!st) return base::Wrap(*id, st.error());
      if (parent.empty()) return base::Failf("{}: parent of partition not found", *id);
      // A partition that is partitioned itself keeps its key, so that its
      // own partitions can be created after it.
      std::string key = t.partKey.empty() ? std::string() : " partition by " + t.partKey;
      if (auto s = Write(fmt::format("create {}table {} partition of {} {}{};\n", t.unlogged ? "unlogged " : "", *id,
                                     parent, t.partBound, key));
          !s)
        return s;
      if (auto s = InheritedColumns(t, *id); !s) return s;
      continue;
    }
    // Plain inheritance: the parents in their order; the columns that come
    // only from them are not written again.
    std::string parents;
    auto inh = ForEach(
        "select pg_catalog.quote_ident(pn.nspname) || '.' || pg_catalog.quote_ident(p.relname)"
        " from pg_catalog.pg_inherits i join pg_catalog.pg_class p on p.oid = i.inhparent"
        " join pg_catalog.pg_namespace pn on pn.oid = p.relnamespace"
        " where i.inhrelid = $1::pg_catalog.regclass order by i.inhseqno",
        1,
        [&](const std::vector<std::string>& r) -> base::Status {
          parents += (parents.empty() ? "" : ", ") + r[0];
          return {};
        },
        {*id});
    if (!inh) return base::Wrap(*id, inh.error());
    std::vector<std::string> lines;
    auto st = ForEach(
        "select pg_catalog.quote_ident(a.attname), pg_catalog.format_type(a.atttypid, a.atttypmod),"
        " case when a.attnotnull then ' not null' else '' end,"
        " case when d.adbin is not null then ' default ' || pg_catalog.pg_get_expr(d.adbin, d.adrelid) else '' end,"
        " a.attidentity::text, a.attgenerated::text,"
        " coalesce(pg_catalog.pg_get_expr(d.adbin, d.adrelid), ''),"
        " coalesce(" + std::string(kIdentityOptions) + ", ''),"
        " " + OwnCollation("a.attcollation", "a.atttypid") +
        " from pg_catalog.pg_attribute a left join pg_catalog.pg_attrdef d"
        " on d.adrelid = a.attrelid and d.adnum = a.attnum"
        " where a.attrelid = $1::pg_catalog.regclass and a.attnum > 0 and not a.attisdropped and a.attislocal"
        " order by a.attnum",
        9,
        [&](const std::vector<std::string>& r) -> base::Status {
          // A column's own collation decides how it sorts and compares
          // (and what its unique constraints call equal).
          std::string line = r[0] + " " + r[1] + r[8];
          std::string options = r[7].empty() ? std::string() : " (" + r[7] + ")";
          if (r[5] == "s")
            line += " generated always as (" + r[6] + ") stored";
          else if (r[4] == "a")
            line += " generated always as identity" + options;
          else if (r[4] == "d")
            line += " generated by default as identity" + options;
          else
            line += r[3];
          line += r[2];
          lines.push_back(std::move(line));
          return {};
        },
        {*id});
    if (!st) return base::Wrap(*id, st.error());
    std::string cols;
    for (size_t i = 0; i < lines.size(); i++) {
      if (i) cols += ",\n  ";
      cols += lines[i];
    }
    std::string key = t.partKey.empty() ? std::string() : " partition by " + t.partKey;
    if (!parents.empty()) key = " inherits (" + parents + ")" + key;
    if (auto s = Write(fmt::format("create {}table {} (\n  {}\n){};\n", t.unlogged ? "unlogged " : "", *id, cols, key));
        !s)
      return s;
    if (!parents.empty())
      if (auto s = InheritedColumns(t, *id); !s) return s;
  }
  return {};
}

base::Status Dumper::InheritedColumns(const TableRef& t, const std::string& id) {
  // The columns it has from its parents (all of a partition's) come with
  // the parent's default and NOT NULL; where the table's own differ, they
  // are set on it alone. Its parent's NOT NULL cannot be dropped from it.
  std::vector<std::string> lines;
  auto st = ForEach(
      "select pg_catalog.quote_ident(a.attname), coalesce(pg_catalog.pg_get_expr(d.adbin, d.adrelid), ''),"
      " coalesce((select pg_catalog.pg_get_expr(pd.adbin, pd.adrelid) from pg_catalog.pg_inherits i"
      " join pg_catalog.pg_attribute pa on pa.attrelid = i.inhparent and pa.attname = a.attname"
      " join pg_catalog.pg_attrdef pd on pd.adrelid = pa.attrelid and pd.adnum = pa.attnum"
      " where i.inhrelid = a.attrelid order by i.inhseqno limit 1), ''),"
      " (a.attnotnull and not exists (select 1 from pg_catalog.pg_inherits i"
      " join pg_catalog.pg_attribute pa on pa.attrelid = i.inhparent and pa.attname = a.attname"
      " where i.inhrelid = a.attrelid and pa.attnotnull))::text"
      " from pg_catalog.pg_attribute a left join pg_catalog.pg_attrdef d"
      " on d.adrelid = a.attrelid and d.adnum = a.attnum"
      " where a.attrelid = $1::pg_catalog.regclass and a.attnum > 0 and not a.attisdropped"
      " and (not a.attislocal or $2::bool) and a.attgenerated = '' and a.attidentity = ''"
      " order by a.attnum",
      4,
      [&](const std::vector<std::string>& r) -> base::Status {
        if (r[1] != r[2])
          lines.push_back(r[1].empty() ? fmt::format("alter table only {} alter column {} drop default;\n", id, r[0])
                                       : fmt::format("alter table only {} alter column {} set default {};\n", id,
                                                     r[0], r[1]));
        if (r[3] == "true") lines.push_back(fmt::format("alter table only {} alter column {} set not null;\n", id, r[0]));
        return {};
      },
      {id, t.isPartition ? "true" : "false"});
  if (!st) return base::Wrap(id, st.error());
  for (const auto& l : lines)
    if (auto s = Write(l); !s) return s;
  return {};
}

base::Status Dumper::Data(const std::vector<TableRef>& list) {
  if (auto s = Write("\n-- Data\n\n"); !s) return s;
  for (const auto& t : list) {
    if (!t.partKey.empty()) continue;  // a partitioned table's rows live in its partitions
    if (auto s = CopyTable(t); !s) return s;
  }
  return {};
}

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
  std::string target = cols.empty() ? *id : fmt::format("{} ({})", *id, cols);
  if (auto s = Write(fmt::format("copy {} from stdin;\n", target)); !s) return s;

  std::string sql = fmt::format("copy {} to stdout", target);
  if (!PQsendQuery(conn_, sql.c_str())) return base::Fail(ConnErrorText(conn_));
  auto first = NextResult(ctx_, conn_);
  if (!first) return base::Wrap(*id, first.error());
  if (!*first || PQresultStatus(first->get()) != PGRES_COPY_OUT) {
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
    int n = PQgetCopyData(conn_, &buf, 1);
    if (n > 0) {
      base::Status w = Write(std::string_view(buf, static_cast<size_t>(n)));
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
  for (;;) {
    auto r = NextResult(ctx_, conn_);
    if (!r) return base::Wrap(*id, r.error());
    if (!*r) break;
    if (PQresultStatus(r->get()) != PGRES_COMMAND_OK && !err) err = ResultError(conn_, r->get());
  }
  if (err) return base::Wrap(*id, *err);
  return Write("\\.\n\n");
}

}  // namespace quelt::db
