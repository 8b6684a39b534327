// Views and materialized views, with their column defaults and the
// indexes of materialized views; the dependency order puts each view after
// what it reads (export_graph.cpp).
#include <functional>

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
  if (auto s = Heading("Views"); !s) return s;
  // Each view is one piece: its relation, its row type and its rule, on
  // which the server records what the view reads and calls.
  std::vector<std::pair<std::string, uint32_t>> matviews;
  auto st = ForEach(
      fmt::format("select n.nspname, c.relname, c.relkind::text, pg_catalog.pg_get_viewdef(c.oid, true),"
                  " coalesce((select pg_catalog.string_agg(o, ', ') from pg_catalog.unnest(c.reloptions) o"
                  " where o not like 'check\\_option=%'), ''),"
                  " coalesce((select pg_catalog.substr(o, 14) from pg_catalog.unnest(c.reloptions) o"
                  " where o like 'check\\_option=%' limit 1), ''), c.relispopulated::text,"
                  " c.oid::pg_catalog.text, c.reltype::pg_catalog.text,"
                  " coalesce((select t.typarray::pg_catalog.text from pg_catalog.pg_type t where t.oid = c.reltype), '0'),"
                  " coalesce((select pg_catalog.string_agg(w.oid::pg_catalog.text, ' ') from pg_catalog.pg_rewrite w"
                  " where w.ev_class = c.oid and w.rulename = '_RETURN'), ''),"
                  " coalesce((select ' using ' || pg_catalog.quote_ident(am.amname) from pg_catalog.pg_am am"
                  " where am.oid = c.relam and c.relkind = 'm' and am.amname <> 'heap'), '')"
                  " from pg_catalog.pg_class c join pg_catalog.pg_namespace n on n.oid = c.relnamespace"
                  " where c.relkind in ('v', 'm') and {} and {}"
                  " order by n.nspname, c.relname",
                  UserSchema("n"), NotInExtension("pg_catalog.pg_class", "c.oid")),
      12, [&](const std::vector<std::string>& r) -> base::Status {
        ViewDef v{r[0], r[1], r[2], r[3], r[4], r[5], r[6] == "true"};
        std::vector<ObjKey> keys = {{cat::kClass, ToOid(r[7])}, {cat::kType, ToOid(r[8])}, {cat::kType, ToOid(r[9])}};
        for (uint32_t w : OidList(r[10])) keys.push_back({cat::kRewrite, w});
        Begin(v.kind == "m" ? "materialized view" : "view", v.schema + "." + v.name, std::move(keys));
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
        if (auto s = Write(fmt::format("create {} {}{}{} as\n{}\n", v.kind == "m" ? "materialized view" : "view", *id,
                                       r[11], with, def));
            !s)
          return s;
        if (v.kind == "m") matviews.emplace_back(*id, ToOid(r[7]));
        return {};
      });
  if (!st) return st;
  // A materialized view's columns keep their storage properties.
  for (const auto& [id, oid] : matviews) {
    Begin("", "", {}, {{cat::kClass, oid}});
    if (auto s = TableProperties(TableRef{}, id); !s) return s;
  }

  // A view's column defaults (for what is inserted through it).
  st = ForEach(
      fmt::format("select pg_catalog.format('alter view %I.%I alter column %I set default %s;', n.nspname, c.relname,"
                  " a.attname, pg_catalog.pg_get_expr(d.adbin, d.adrelid)), d.oid::pg_catalog.text,"
                  " c.oid::pg_catalog.text, pg_catalog.format('%I.%I.%I', n.nspname, c.relname, a.attname)"
                  " from pg_catalog.pg_attrdef d join pg_catalog.pg_class c on c.oid = d.adrelid"
                  " join pg_catalog.pg_namespace n on n.oid = c.relnamespace"
                  " join pg_catalog.pg_attribute a on a.attrelid = d.adrelid and a.attnum = d.adnum"
                  " where c.relkind = 'v' and {} and {} order by n.nspname, c.relname, a.attnum",
                  UserSchema("n"), NotInExtension("pg_catalog.pg_class", "c.oid")),
      4, [&](const std::vector<std::string>& r) -> base::Status {
        Begin("default", r[3], {{cat::kAttrdef, ToOid(r[1])}}, {{cat::kClass, ToOid(r[2])}});
        return Write(r[0] + "\n");
      });
  if (!st) return st;

  // Indexes of materialized views can only be built once the views exist.
  return IndexRows(MatViewIndexQuery());
}

}  // namespace quelt::db
