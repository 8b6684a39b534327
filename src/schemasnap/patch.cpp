// A snapshot brought up to date in place after a few catalogue changes:
// only the objects whose catalogue rows changed, and those whose files
// name them, are read again, and the files and dependency lists that
// differ are rewritten. It is taken only where its result is the full
// build's: every object keeps its identity and path (no object added,
// removed or renamed), so that no other file, name or list can differ.
// Anything else is left to a full build.
#include <map>
#include <set>
#include <unordered_map>

#include "base/files.h"
#include "db/pg/io.h"
#include "schemasnap/manager.h"
#include "schemasnap/names.h"
#include "schemasnap/tree.h"

namespace quelt::schemasnap {
namespace {

// More objects than this to read again: a full build costs less.
constexpr size_t kMaxRegions = 64;

// The relation an object's rows belong to: its own name for relations, the
// table's for the objects that live on one; empty for every other kind.
std::string RelationOf(const std::string& dir, const std::string& name, const std::string& table) {
  if (dir == "tables" || dir == "views" || dir == "materialized_views" || dir == "sequences") return name;
  if (dir == "indexes" || dir == "constraints" || dir == "triggers" || dir == "policies" || dir == "rules")
    return table.empty() ? name : table;
  return "";
}

// What identifies an object between two reads.
struct Identity {
  std::string type, schema, name, table;
  bool operator==(const Identity&) const = default;
};

Identity IdentityOf(const Object& o) { return {o.Type, o.Schema, o.Name, o.Table}; }
Identity IdentityOf(const Row& r) {
  return {r.Type, UnquoteIdent(r.Schema.value_or("")), r.Name, r.TableName.value_or("")};
}

// A schema outside the snapshot whose objects can touch no file of it.
bool Transient(const std::string& nsp) { return nsp.starts_with("pg_temp") || nsp.starts_with("pg_toast"); }

// Which objects the owners the metadata does not know (toast tables, row
// and array types, sequences of identity columns, temporary and new
// objects) come down to, as read from the server. Columns: kind, oid,
// schema, relkind or typtype, the owner (a toast table's or sequence's
// table, a type's relation) and an array type's element.
constexpr const char* kResolveQuery = R"sql(
select 'c', c.oid, n.nspname::text, c.relkind::text,
       coalesce(case c.relkind
                  when 't' then (select t.oid from pg_class t where t.reltoastrelid = c.oid)
                  when 'S' then (select min(d.refobjid) from pg_depend d
                                 where d.classid = 'pg_class'::regclass and d.objid = c.oid
                                   and d.refclassid = 'pg_class'::regclass and d.deptype in ('a', 'i'))
                end, 0),
       c.reltype, 0::oid
from pg_class c join pg_namespace n on n.oid = c.relnamespace
where c.oid = any ($1::text::oid[])
union all
select 't', t.oid, n.nspname::text, t.typtype::text, t.typrelid,
       coalesce((select e.oid from pg_type e where e.oid = t.typelem and e.typarray = t.oid), 0), 0::oid
from pg_type t join pg_namespace n on n.oid = t.typnamespace
where t.oid = any ($2::text::oid[])
union all
select 'p', p.oid, n.nspname::text, '', 0::oid, 0::oid, 0::oid
from pg_proc p join pg_namespace n on n.oid = p.pronamespace
where p.oid = any ($3::text::oid[])
)sql";

std::string OidArray(const std::vector<uint32_t>& oids) {
  std::string s = "{";
  for (size_t i = 0; i < oids.size(); ++i) s += (i ? "," : "") + std::to_string(oids[i]);
  return s + "}";
}

}  // namespace

base::Result<std::shared_ptr<schemasnap::Meta>> Manager::Patch(const base::Context& ctx, db::pg::Conn& conn,
                                                               const std::string& key, const std::vector<Owner>& owners,
                                                               const std::string& fingerprint,
                                                               std::vector<FileWrite>& writes) {
  writes.clear();
  auto mr = Meta(key);
  if (!mr) return std::unexpected(mr.error());
  if (!*mr) return nullptr;
  const schemasnap::Meta& meta = **mr;
  const auto& objects = meta.Objects;

  // The objects by catalogue and oid.
  std::unordered_map<uint32_t, size_t> rels, types, procs, exts;
  for (size_t i = 0; i < objects.size(); ++i) {
    const auto& o = objects[i];
    if (o.OID == 0) continue;
    auto [dir, stored] = TypeDir(o.Type);
    if (dir == "tables" || dir == "views" || dir == "materialized_views" || dir == "sequences" || dir == "indexes")
      rels[o.OID] = i;
    else if (dir == "types" || dir == "enums" || dir == "ranges" || dir == "domains")
      types[o.OID] = i;
    else if (dir == "functions" || dir == "procedures" || dir == "aggregates")
      procs[o.OID] = i;
    else if (dir == "extensions")
      exts[o.OID] = i;
  }

  // What to read again: relations by schema and name, every other kind by
  // its type and identity.
  std::set<std::pair<std::string, std::string>> relations;
  std::map<std::string, std::set<std::pair<std::string, std::string>>> kinds;
  auto add = [&](const Object& o) {
    auto [dir, stored] = TypeDir(o.Type);
    std::string rel = RelationOf(dir, o.Name, o.Table);
    if (!rel.empty())
      relations.emplace(o.Schema, rel);
    else
      kinds[o.Type].emplace(o.Schema, o.Name);
    // An identity column's clause in its table's file prints the options
    // of a sequence that the file does not name.
    if (dir == "sequences" && !o.Table.empty()) relations.emplace(o.Schema, o.Table);
  };
  std::vector<uint32_t> askRel, askType, askProc;
  for (const auto& ow : owners) {
    auto pick = [&](const std::unordered_map<uint32_t, size_t>& m, std::vector<uint32_t>* ask) {
      if (auto it = m.find(ow.OID); it != m.end()) return add(objects[it->second]), true;
      if (!ask) return false;
      ask->push_back(ow.OID);
      return true;
    };
    bool known = false;
    switch (ow.Kind) {
      case 'c':
        known = pick(rels, &askRel);
        break;
      case 't':
        known = pick(types, &askType);
        break;
      case 'p':
        known = pick(procs, &askProc);
        break;
      case 'e':
        known = pick(exts, nullptr);
        break;
      default:
        break;
    }
    if (!known) return nullptr;
  }
  if (!askRel.empty() || !askType.empty() || !askProc.empty()) {
    db::Params params{OidArray(askRel), OidArray(askType), OidArray(askProc)};
    auto r = db::Exec(ctx, conn, kResolveQuery, params);
    if (!r) return std::unexpected(r.error());
    const PGresult* res = r->get();
    for (int i = 0, n = PQntuples(res); i < n; ++i) {
      const char kind = PQgetvalue(res, i, 0)[0];
      const std::string nsp = PQgetvalue(res, i, 2), relkind = PQgetvalue(res, i, 3);
      const auto owner = static_cast<uint32_t>(std::stoul(PQgetvalue(res, i, 4)));
      const auto second = static_cast<uint32_t>(std::stoul(PQgetvalue(res, i, 5)));
      auto find = [&](const std::unordered_map<uint32_t, size_t>& m, uint32_t oid) -> const Object* {
        auto it = m.find(oid);
        return it == m.end() ? nullptr : &objects[it->second];
      };
      if (kind == 'c') {
        if (relkind == "t") {
          // A toast table: its table's rows decide (an unknown table is new,
          // or outside the snapshot, and its own rows say which).
          if (const Object* o = find(rels, owner)) add(*o);
          continue;
        }
        if (relkind == "S") {
          // A sequence that is no object of its own (an identity column's):
          // its options are printed in its table's file.
          if (const Object* o = find(rels, owner)) {
            add(*o);
            continue;
          }
        }
        if (relkind == "c") {
          if (const Object* o = find(types, second)) {
            add(*o);
            continue;
          }
        }
      } else if (kind == 't') {
        // An array type goes with its element, a row type with its relation.
        if (const Object* o = find(types, second)) {
          add(*o);
          continue;
        }
        if (owner != 0) {
          if (const Object* o = find(rels, owner)) add(*o);
          continue;
        }
      }
      if (Transient(nsp)) continue;
      // A new object, or one of the server's own catalogue: a full build.
      return nullptr;
    }
    // An owner that is gone and that the metadata does not know was no
    // snapshot object (a dropped temporary table, say).
  }

  // The objects whose files name those: their files may print the changed
  // names.
  auto inRegion = [&](const Object& o) {
    auto [dir, stored] = TypeDir(o.Type);
    std::string rel = RelationOf(dir, o.Name, o.Table);
    if (!rel.empty()) return relations.contains({o.Schema, rel});
    auto k = kinds.find(o.Type);
    return k != kinds.end() && k->second.contains({o.Schema, o.Name});
  };
  {
    std::set<std::string> paths;
    for (const auto& o : objects)
      if (o.Type != "schema" && inRegion(o)) paths.insert(o.Path);
    std::vector<const Object*> named;
    for (const auto& o : objects)
      for (const auto& d : o.Deps)
        if (paths.contains(d)) {
          named.push_back(&o);
          break;
        }
    for (const Object* o : named) add(*o);
  }
  size_t regions = relations.size();
  for (const auto& [type, ids] : kinds) regions += ids.size();
  if (regions > kMaxRegions) return nullptr;

  // Read them again and pair them with the objects they were.
  struct Pair {
    size_t object;
    std::string content;
  };
  std::vector<Pair> pairs;
  auto match = [&](const std::vector<Row>& rows, const std::function<bool(const Identity&)>& wanted) {
    std::vector<size_t> was;
    for (size_t i = 0; i < objects.size(); ++i)
      if (objects[i].Type != "schema" && wanted(IdentityOf(objects[i]))) was.push_back(i);
    std::vector<const Row*> now;
    for (const auto& r : rows) {
      if (!TypeDir(r.Type).second) continue;
      if (wanted(IdentityOf(r))) now.push_back(&r);
    }
    if (was.size() != now.size()) return false;
    for (size_t i = 0; i < was.size(); ++i) {
      if (!(IdentityOf(objects[was[i]]) == IdentityOf(*now[i]))) return false;
      pairs.push_back({was[i], FileContent(now[i]->Definition)});
    }
    return true;
  };
  if (!relations.empty()) {
    // All the relations in one read: each one's rows are the same as its
    // own scoped read gives.
    std::vector<std::string> schemas, names;
    for (const auto& [schema, rel] : relations) schemas.push_back(schema), names.push_back(rel);
    auto rows = LoadRowsPrepared(ctx, conn,
                                 {std::nullopt, std::string(kStoredTypesPattern), std::nullopt, std::nullopt,
                                  std::nullopt, std::nullopt, std::nullopt, TextArray(schemas), TextArray(names)});
    if (!rows) return std::unexpected(rows.error());
    for (const auto& [schema, rel] : relations) {
      auto wanted = [&](const Identity& id) {
        return id.schema == schema && RelationOf(TypeDir(id.type).first, id.name, id.table) == rel;
      };
      if (!match(*rows, wanted)) return nullptr;
    }
  }
  for (const auto& [type, ids] : kinds) {
    auto rows = LoadRowsPrepared(ctx, conn, {std::nullopt, ExactPattern(type), std::nullopt}, TypeDir(type).first);
    if (!rows) return std::unexpected(rows.error());
    auto wanted = [&](const Identity& id) { return id.type == type && ids.contains({id.schema, id.name}); };
    if (!match(*rows, wanted)) return nullptr;
  }

  // Write what differs and bring those objects' lists up to date.
  auto out = std::make_shared<schemasnap::Meta>(meta);
  std::unordered_map<std::string, std::vector<std::string>> named;
  bool namedReady = false;
  const std::string cur = CurrentDir(key);
  for (auto& p : pairs) {
    Object& o = out->Objects[p.object];
    const std::string file = cur + "/" + o.Path;
    auto old = base::ReadFile(file);
    if (old && *old == p.content) continue;
    writes.push_back({file, p.content});
    if (!namedReady) {
      for (const auto& x : objects)
        if (x.Type != "schema" && !x.Schema.empty()) named[x.Schema + '\0' + x.Name].push_back(x.Path);
      namedReady = true;
    }
    o.Deps = ScanDeps(p.content, o.Path, [&](const std::string& schema, const std::string& name) {
      auto it = named.find(schema + '\0' + name);
      return it == named.end() ? nullptr : &it->second;
    });
  }
  out->Fingerprint = fingerprint;
  return out;
}

}  // namespace quelt::schemasnap
