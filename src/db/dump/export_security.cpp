// Row security in the native dump: the tables that enable (and force) it
// and their policies. Without them a protected table comes back readable
// by everyone who may read the table at all.
#include <fmt/format.h>

#include "db/dump/dumper.h"

namespace quelt::db {

base::Status Dumper::RowSecurity() {
  if (auto s = Heading("Row security"); !s) return s;
  auto line = [&](const std::vector<std::string>& r) {
    Begin("", "", {}, {{cat::kClass, ToOid(r[1])}});
    return Write(r[0] + "\n");
  };
  if (auto s = ForEach(
          fmt::format("select pg_catalog.format('alter table %I.%I %s row level security;', n.nspname, c.relname, m.what)"
                      ", c.oid::pg_catalog.text"
                      " from pg_catalog.pg_class c join pg_catalog.pg_namespace n on n.oid = c.relnamespace"
                      " cross join lateral (values (0, 'enable', c.relrowsecurity),"
                      " (1, 'force', c.relforcerowsecurity)) m(k, what, flag)"
                      " where c.relkind in ('r', 'p') and m.flag and {} and {}"
                      " order by n.nspname, c.relname, m.k",
                      UserSchema("n"), NotInExtension("pg_catalog.pg_class", "c.oid")),
          2, line);
      !s)
    return s;
  // The roles a policy applies to are written by name (0 is PUBLIC); the
  // dump carries no roles, so they must exist where it is restored.
  return ForEach(
      fmt::format(
          "select pg_catalog.format('create policy %I on %I.%I as %s for %s to %s%s%s;', p.polname, n.nspname,"
          " c.relname, case when p.polpermissive then 'permissive' else 'restrictive' end,"
          " case p.polcmd when 'r' then 'select' when 'a' then 'insert' when 'w' then 'update'"
          " when 'd' then 'delete' else 'all' end,"
          " (select pg_catalog.string_agg(case when r.oid = 0 then 'public' else pg_catalog.quote_ident(a.rolname) end,"
          " ', ' order by r.ord) from pg_catalog.unnest(p.polroles) with ordinality r(oid, ord)"
          " left join pg_catalog.pg_roles a on a.oid = r.oid),"
          " coalesce(' using (' || pg_catalog.pg_get_expr(p.polqual, p.polrelid) || ')', ''),"
          " coalesce(' with check (' || pg_catalog.pg_get_expr(p.polwithcheck, p.polrelid) || ')', '')),"
          " p.oid::pg_catalog.text, pg_catalog.format('%I on %I.%I', p.polname, n.nspname, c.relname)"
          " from pg_catalog.pg_policy p join pg_catalog.pg_class c on c.oid = p.polrelid"
          " join pg_catalog.pg_namespace n on n.oid = c.relnamespace"
          " where {} and {}"
          " order by n.nspname, c.relname, p.polname",
          UserSchema("n"), NotInExtension("pg_catalog.pg_class", "c.oid")),
      3, [&](const std::vector<std::string>& r) {
        Begin("policy", r[2], {{cat::kPolicy, ToOid(r[1])}});
        return Write(r[0] + "\n");
      });
}

}  // namespace quelt::db
