// The order the native dump writes the schema in: the server's own
// dependencies (pg_depend) between the objects, each object after what it
// needs, whatever section or name it has; and what cannot be written
// because it needs an object the dump does not write.
#include <algorithm>
#include <cstdlib>
#include <deque>
#include <functional>

#include <fmt/format.h>

#include "db/dump/dumper.h"

namespace quelt::db {
// Unsigned parsing covers the whole OID range, up to 4294967295. Text that does not start with a
// number gives 0.
uint32_t ToOid(const std::string& s) { return static_cast<uint32_t>(std::strtoul(s.c_str(), nullptr, 10)); }

// Reads numbers separated by white space, which strtoul skips by itself: "12 34" gives 12 and 34.
// The list ends at the first text that is not a number.
std::vector<uint32_t> OidList(const std::string& s) {
  std::vector<uint32_t> out;
  const char* p = s.c_str();
  while (*p) {
    char* end = nullptr;
    unsigned long v = std::strtoul(p, &end, 10);
    // Nothing was parsed, as with trailing spaces; without this check p would stay put and the
    // loop would not end.
    if (end == p) break;
    out.push_back(static_cast<uint32_t>(v));
    p = end;
  }
  return out;
}

base::Status Dumper::Heading(std::string_view title) {
  // The heading gets a piece without keys, needs or kind, so WriteOrdered neither leaves it out
  // nor moves it behind another piece.
  if (collect_) collect_->push_back(Piece{});
  return Write(fmt::format("\n-- {}\n\n", title));
}

// Opens a piece for one object: keys are the catalogue objects it creates, needs those it requires
// beyond what pg_depend says. An empty kind, as Comments passes, means the piece is dropped
// without being named when it is left out. Does nothing when pieces are not being collected.
void Dumper::Begin(std::string kind, std::string name, std::vector<ObjKey> keys, std::vector<ObjKey> needs) {
  if (!collect_) return;
  collect_->push_back(Piece{"", std::move(keys), std::move(needs), std::move(kind), std::move(name)});
}

// Fills graph_ in steps: dependencies and extension members, then the objects that are never
// written, then everything that needs one of those. WriteOrdered reads all three parts, so this
// has to run first.
base::Status Dumper::LoadGraph() {
  graph_ = DepGraph{};
  // Dependencies between objects made after the system's own (their OIDs
  // start at 16384): the system's objects exist in every database.
  auto st = ForEach(
      "select d.classid::pg_catalog.text, d.objid::pg_catalog.text, d.refclassid::pg_catalog.text,"
      " d.refobjid::pg_catalog.text, d.deptype::pg_catalog.text,"
      " (d.deptype = 'a' and d.classid = 'pg_catalog.pg_class'::pg_catalog.regclass"
      " and d.refclassid = 'pg_catalog.pg_class'::pg_catalog.regclass and d.refobjsubid <> 0"
      " and exists (select 1 from pg_catalog.pg_class s where s.oid = d.objid and s.relkind = 'S'))::pg_catalog.text"
      " from pg_catalog.pg_depend d"
      " where d.deptype in ('n', 'a', 'i', 'e') and d.objid >= 16384 and d.refobjid >= 16384",
      6, [&](const std::vector<std::string>& r) -> base::Status {
        ObjKey dep{ToOid(r[0]), ToOid(r[1])}, ref{ToOid(r[2]), ToOid(r[3])};
        if (r[4] == "e") {
          // Membership is kept apart from the edges, so that WriteOrdered can put the extension's
          // piece in place of a member that has none.
          if (ref.cls == cat::kExtension) graph_.members[dep] = ref;
        } else if (dep != ref) {
          // The last flag is false for a sequence owned by a table column. A serial column's
          // default needs the sequence while the sequence depends on the column, so ordering by
          // both would make a cycle. The edge still counts for leaving out: without its table, the
          // sequence goes too.
          graph_.edges.push_back(DepGraph::Edge{dep, ref, r[4] == "i", r[5] != "true"});
        }
        return {};
      });
  if (!st) return st;

  // What the dump never writes (see LeftOut), outside extensions.
  auto in = [](std::string_view cat, std::string_view a, std::string_view ns, std::string_view where) {
    return fmt::format("select '{0}'::pg_catalog.regclass::pg_catalog.oid::pg_catalog.text, {1}.oid::pg_catalog.text"
                       " from {0} {1} join pg_catalog.pg_namespace n on n.oid = {1}.{2} where {3} and {4} and {5}",
                       cat, a, ns, UserSchema("n"), NotInExtension(cat, std::string(a) + ".oid"), where);
  };
  // For catalogues without a namespace column: the OID bound does the work of the schema test in
  // passing over the system's own objects.
  auto global = [](std::string_view cat, std::string_view a, std::string_view where) {
    return fmt::format("select '{0}'::pg_catalog.regclass::pg_catalog.oid::pg_catalog.text, {1}.oid::pg_catalog.text"
                       " from {0} {1} where {1}.oid >= 16384 and {2} and {3}",
                       cat, a, NotInExtension(cat, std::string(a) + ".oid"), where);
  };
  // Each query gives a catalogue's OID and an object's OID, the two halves of an ObjKey. A kind
  // that the dump starts to write has to go from here and from ObjectQueries, or its objects and
  // their dependents stay left out.
  const std::vector<std::string> roots = {
      in("pg_catalog.pg_proc", "p", "pronamespace", "p.prokind in ('a', 'w')"),
      in("pg_catalog.pg_operator", "o", "oprnamespace", "true"),
      in("pg_catalog.pg_opclass", "o", "opcnamespace", "true"),
      in("pg_catalog.pg_opfamily", "o", "opfnamespace", "true"),
      in("pg_catalog.pg_ts_config", "x", "cfgnamespace", "true"),
      in("pg_catalog.pg_ts_dict", "x", "dictnamespace", "true"),
      in("pg_catalog.pg_ts_parser", "x", "prsnamespace", "true"),
      in("pg_catalog.pg_ts_template", "x", "tmplnamespace", "true"),
      in("pg_catalog.pg_statistic_ext", "x", "stxnamespace", "true"),
      in("pg_catalog.pg_conversion", "x", "connamespace", "true"),
      in("pg_catalog.pg_type", "t", "typnamespace",
         "exists (select 1 from pg_catalog.pg_range r where r.rngtypid = t.oid and r.rngcanonical <> 0)"),
      in("pg_catalog.pg_class", "c", "relnamespace", "c.relkind = 'f'"),
      fmt::format("select 'pg_catalog.pg_rewrite'::pg_catalog.regclass::pg_catalog.oid::pg_catalog.text,"
                  " w.oid::pg_catalog.text from pg_catalog.pg_rewrite w join pg_catalog.pg_class c on c.oid = w.ev_class"
                  " join pg_catalog.pg_namespace n on n.oid = c.relnamespace where w.rulename <> '_RETURN' and {} and {}",
                  UserSchema("n"), NotInExtension("pg_catalog.pg_class", "c.oid")),
      global("pg_catalog.pg_cast", "x",
             "not exists (select 1 from pg_catalog.pg_depend d where d.classid = 'pg_catalog.pg_cast'::pg_catalog.regclass"
             " and d.objid = x.oid and d.deptype = 'i')"),
      global("pg_catalog.pg_foreign_data_wrapper", "x", "true"),
      global("pg_catalog.pg_foreign_server", "x", "true"),
      global("pg_catalog.pg_language", "x", "true"),
      global("pg_catalog.pg_transform", "x", "true"),
  };
  std::deque<ObjKey> todo;
  for (const auto& q : roots) {
    st = ForEach(q, 2, [&](const std::vector<std::string>& r) -> base::Status {
      ObjKey k{ToOid(r[0]), ToOid(r[1])};
      if (graph_.leftOut.insert(k).second) todo.push_back(k);
      return {};
    });
    if (!st) return st;
  }

  // A generated column's expression is the column: what it needs, the
  // table needs.
  std::map<ObjKey, ObjKey> generated;
  st = ForEach(
      "select d.oid::pg_catalog.text, d.adrelid::pg_catalog.text from pg_catalog.pg_attrdef d"
      " join pg_catalog.pg_attribute a on a.attrelid = d.adrelid and a.attnum = d.adnum where a.attgenerated <> ''",
      2, [&](const std::vector<std::string>& r) -> base::Status {
        generated[ObjKey{cat::kAttrdef, ToOid(r[0])}] = ObjKey{cat::kClass, ToOid(r[1])};
        return {};
      });
  if (!st) return st;

  // Everything that needs a left-out object is left out; an object made
  // as part of another (internal) goes with it both ways.
  std::multimap<ObjKey, ObjKey> dependents;
  // Edges are turned round here, from the needed object to those that need it. The reverse entry
  // for internal edges matters for views: what a view's query uses hangs on its _RETURN rule,
  // which is internal to the view, so a left-out function reaches the view only through that rule.
  for (const auto& e : graph_.edges) {
    dependents.emplace(e.ref, e.dep);
    if (e.internal) dependents.emplace(e.dep, e.ref);
  }
  for (const auto& [k, t] : generated) dependents.emplace(k, t);
  // leftOut doubles as the visited set: an object is queued only when newly inserted, so the walk
  // ends even where dependencies form a cycle.
  while (!todo.empty()) {
    ObjKey k = todo.front();
    todo.pop_front();
    auto [b, e] = dependents.equal_range(k);
    for (auto it = b; it != e; ++it)
      if (graph_.leftOut.insert(it->second).second) todo.push_back(it->second);
  }
  return {};
}

base::Status Dumper::WriteOrdered(std::vector<Piece>& before, std::vector<Piece>& after,
                                  const std::function<base::Status()>& writeData) {
  // Both lists share one numbering, before from 0 and after from nb, so that a dependency can
  // cross the point where the data is written.
  const size_t nb = before.size(), n = nb + after.size();
  auto at = [&](size_t i) -> Piece& { return i < nb ? before[i] : after[i - nb]; };
  std::map<ObjKey, size_t> byKey;
  for (size_t i = 0; i < n; i++)
    for (const auto& k : at(i).keys) byKey.emplace(k, i);
  // Finds the piece that creates an object, or the piece of its extension when it is a member.
  // Without either there is nothing to order against, and the callers skip the dependency.
  auto find = [&](ObjKey k) -> std::optional<size_t> {
    if (auto it = byKey.find(k); it != byKey.end()) return it->second;
    if (auto m = graph_.members.find(k); m != graph_.members.end())
      if (auto it = byKey.find(m->second); it != byKey.end()) return it->second;
    return std::nullopt;
  };
  // For each piece, the pieces that must be written ahead of it. Links within one piece are
  // dropped, since several keys may belong to the same piece.
  std::vector<std::vector<size_t>> sources(n);
  for (const auto& e : graph_.edges) {
    if (!e.order) continue;
    auto d = find(e.dep), r = find(e.ref);
    if (d && r && *d != *r) sources[*d].push_back(*r);
  }
  std::vector<bool> left(n, false);
  for (size_t i = 0; i < n; i++) {
    Piece& p = at(i);
    // A piece's own needs both order it and leave it out: a comment follows the object it
    // describes and disappears with it.
    for (const auto& k : p.needs) {
      if (graph_.Left(k)) left[i] = true;
      if (auto r = find(k); r && *r != i) sources[i].push_back(*r);
    }
    // A left-out default leaves out the default alone (Tables).
    for (const auto& k : p.keys)
      if (k.cls != cat::kAttrdef && graph_.Left(k)) left[i] = true;
    // Sorted so that needed pieces are visited in the sections' order, whatever order the server
    // returned the edges in.
    std::sort(sources[i].begin(), sources[i].end());
    sources[i].erase(std::unique(sources[i].begin(), sources[i].end()), sources[i].end());
  }
  // Depth first in the sections' order, each piece's needs first; a piece
  // is marked before its needs are visited, so a cycle cannot loop (the
  // shell types stand in front of the cycles of base types and their
  // functions).
  std::vector<bool> marked(n, false);
  std::vector<size_t> order;
  std::function<void(size_t)> visit = [&](size_t i) {
    if (marked[i]) return;
    marked[i] = true;
    for (size_t s : sources[i]) visit(s);
    order.push_back(i);
  };
  // Only order is reset between the two calls; marked is kept. With nb = 2 and piece 1 needing
  // piece 3, the first call writes 0, 3, 1 ahead of the data, and the second writes 2 and passes
  // over 3.
  auto emit = [&](size_t from, size_t to) -> base::Status {
    order.clear();
    for (size_t i = from; i < to; i++) visit(i);
    for (size_t i : order) {
      Piece& p = at(i);
      if (left[i]) {
        // Named once each in dependents_, which LeftOut later copies into the export's answer, so
        // the pieces must be written before LeftOut runs.
        if (!p.kind.empty()) {
          LeftOutObject o{p.kind, p.name};
          if (std::find(dependents_.begin(), dependents_.end(), o) == dependents_.end()) dependents_.push_back(o);
        }
        continue;
      }
      if (auto s = out_.Write(p.text); !s) return s;
      // Swapping with an empty string gives the memory back at once, where clear() would usually
      // keep the capacity.
      std::string().swap(p.text);
    }
    return {};
  };
  if (auto s = emit(0, nb); !s) return s;
  // An empty function means there is no data step, and the second half follows directly.
  if (writeData)
    if (auto s = writeData(); !s) return s;
  return emit(nb, n);
}

}  // namespace quelt::db
