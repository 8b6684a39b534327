// Views and materialized views in dependency order: each view after the
// views it reads from, whatever their names.
#include <functional>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "db/dump/dumper.h"

namespace quelt::db {
namespace {

struct ViewDef {
  std::string schema, name, kind, def;
  std::string options;      // the storage options but check_option, joined by ", "
  std::string checkOption;  // "local", "cascaded" or empty
  bool populated = true;
};

}  // namespace

std::vector<size_t> DependencyOrder(const std::vector<std::vector<size_t>>& sources) {
  std::vector<size_t> order;
  std::vector<bool> marked(sources.size(), false);
  std::function<void(size_t)> visit = [&](size_t i) {
    if (marked[i]) return;
    marked[i] = true;
    for (size_t s : sources[i])
      if (s < sources.size()) visit(s);
    order.push_back(i);
  };
  for (size_t i = 0; i < sources.size(); i++) visit(i);
  return order;
}

base::Status Dumper::Views() {
  if (auto s = Write("\n-- Views\n\n"); !s) return s;
  std::vector<ViewDef> views;
  std::map<std::pair<std::string, std::string>, size_t> byName;
  auto st = ForEach(
      fmt::format("select n.nspname, c.relname, c.relkind::text, pg_catalog.pg_get_viewdef(c.oid, true),"
                  " coalesce((select pg_catalog.string_agg(o, ', ') from pg_catalog.unnest(c.reloptions) o"
                  " where o not like 'check\\_option=%'), ''),"
                  " coalesce((select pg_catalog.substr(o, 14) from pg_catalog.unnest(c.reloptions) o"
                  " where o like 'check\\_option=%' limit 1), ''), c.relispopulated::text"
                  " from pg_catalog.pg_class c join pg_catalog.pg_namespace n on n.oid = c.relnamespace"
                  " where c.relkind in ('v', 'm') and {} and {}"
                  " order by n.nspname, c.relname",
                  UserSchema("n"), NotInExtension("pg_catalog.pg_class", "c.oid")),
      7, [&](const std::vector<std::string>& r) -> base::Status {
        byName[{r[0], r[1]}] = views.size();
        views.push_back(ViewDef{r[0], r[1], r[2], r[3], r[4], r[5], r[6] == "true"});
        return {};
      });
  if (!st) return st;
  std::vector<std::vector<size_t>> sources(views.size());
  st = ForEach(
      "select distinct dn.nspname, dv.relname, sn.nspname, sv.relname"
      " from pg_catalog.pg_depend d"
      " join pg_catalog.pg_rewrite w on w.oid = d.objid"
      " join pg_catalog.pg_class dv on dv.oid = w.ev_class"
      " join pg_catalog.pg_namespace dn on dn.oid = dv.relnamespace"
      " join pg_catalog.pg_class sv on sv.oid = d.refobjid"
      " join pg_catalog.pg_namespace sn on sn.oid = sv.relnamespace"
      " where d.classid = 'pg_catalog.pg_rewrite'::pg_catalog.regclass"
      " and d.refclassid = 'pg_catalog.pg_class'::pg_catalog.regclass"
      " and dv.relkind in ('v', 'm') and sv.relkind in ('v', 'm') and dv.oid <> sv.oid"
      " order by 1, 2, 3, 4",
      4, [&](const std::vector<std::string>& r) -> base::Status {
        auto dep = byName.find({r[0], r[1]});
        auto src = byName.find({r[2], r[3]});
        if (dep != byName.end() && src != byName.end()) sources[dep->second].push_back(src->second);
        return {};
      });
  if (!st) return st;

  for (size_t i : DependencyOrder(sources)) {
    const ViewDef& v = views[i];
    auto id = Ident({v.schema, v.name});
    if (!id) return std::unexpected(id.error());
    std::string def = v.def;
    while (!def.empty() && def.back() == '\n') def.pop_back();
    // The options (security_barrier, security_invoker, a materialized
    // view's storage), WITH CHECK OPTION and WITH NO DATA change what the
    // view does; the last two follow the query, in front of its ";".
    std::string tail;
    if (!v.checkOption.empty()) tail = fmt::format("\n  with {} check option", v.checkOption);
    if (v.kind == "m" && !v.populated) tail = "\n  with no data";
    if (!tail.empty()) {
      if (!def.empty() && def.back() == ';') def.pop_back();
      def += tail + ";";
    }
    std::string with = v.options.empty() ? std::string() : fmt::format(" with ({})", v.options);
    if (auto s = Write(fmt::format("create {} {}{} as\n{}\n", v.kind == "m" ? "materialized view" : "view", *id,
                                   with, def));
        !s)
      return s;
  }

  // Indexes of materialized views can only be built once the views exist.
  return ForEach(MatViewIndexQuery(), 1,
                 [&](const std::vector<std::string>& r) { return Write(fmt::format("{};\n", r[0])); });
}

}  // namespace quelt::db
