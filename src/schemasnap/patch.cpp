// A snapshot brought up to date in place after a few catalogue changes:
// only the objects whose catalogue rows changed, and those whose files
// name them, are read again, and the files and dependency lists that
// differ are rewritten. It is taken only where its result is the full
// build's: every object keeps its identity and path (no object added,
// removed or renamed), so that no other file, name or list can differ.
// Anything else is left to a full build.
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/files.h"
#include "db/pg/io.h"
#include "schemasnap/manager.h"
#include "schemasnap/names.h"
#include "schemasnap/tree.h"

namespace quelt::schemasnap {
namespace {

// More objects than this to read again: a full build costs less.
constexpr size_t kMaxRegions = 64;

bool IsRelation(ObjectKind k) {
  using enum ObjectKind;
  return k == Table || k == View || k == MaterializedView || k == Sequence;
}
bool OnRelation(ObjectKind k) {
  using enum ObjectKind;
  return k == Index || k == Constraint || k == Trigger || k == Policy || k == Rule;
}

// The relation an object's rows belong to: its own name for relations, the
// table's for the objects that live on one; empty for every other kind.
std::string_view RelationOf(ObjectKind kind, const std::string& name, const std::string& table) {
  if (IsRelation(kind)) return name;
  if (OnRelation(kind)) return table.empty() ? name : table;
  return {};
}

// The catalogue an object's oid is one of, by the kinds of Owner: "c"
// relations, "t" types, "p" routines, "e" extensions; 0 for none.
char OidCatalogue(ObjectKind k) {
  using enum ObjectKind;
  switch (k) {
    case Table:
    case View:
    case MaterializedView:
    case Sequence:
    case Index:
      return 'c';
    case Type:
    case Enum:
    case Range:
    case Domain:
      return 't';
    case Function:
    case Procedure:
    case Aggregate:
      return 'p';
    case Extension:
      return 'e';
    default:
      return 0;
  }
}

// What identifies an object between two reads.
struct Identity {
  std::string_view type, schema, name, table;
  bool operator==(const Identity&) const = default;
};

Identity IdentityOf(const Object& o) { return {o.Type, o.Schema, o.Name, o.Table}; }

// A row as the object it gives, schema unquoted.
struct RowObject {
  const Row* row;
  std::string schema;
  ObjectKind kind;
  Identity Id() const { return {row->Type, schema, row->Name, row->TableName ? *row->TableName : std::string_view()}; }
};
RowObject RowObjectOf(const Row& r) { return {&r, UnquoteIdent(r.Schema.value_or("")), KindOf(r.Type)}; }

// Schema and name as one key.
std::string JoinKey(std::string_view schema, std::string_view name) {
  std::string k;
  k.reserve(schema.size() + 1 + name.size());
  k.append(schema);
  k += '\0';
  k.append(name);
  return k;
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

base::Result<std::shared_ptr<schemasnap::Meta>> Manager::Patch(const base::Context& ctx, PGconn* conn,
                                                               const std::string& key, const std::vector<Owner>& owners,
                                                               const std::string& fingerprint,
                                                               std::vector<FileWrite>& writes, StepClock& clock) {
  writes.clear();
  auto mr = Meta(key);
  if (!mr) return std::unexpected(mr.error());
  if (!*mr) return nullptr;
  std::shared_ptr<const schemasnap::Meta> held = std::move(*mr);
  const auto& objects = held->Objects;
  std::vector<ObjectKind> kinds(objects.size());
  for (size_t i = 0; i < objects.size(); ++i) kinds[i] = KindOf(objects[i].Type);

  // The objects with the given oids, by catalogue ("c", "t", "p", "e") and
  // oid; of two with one oid the later one counts.
  using OidKey = std::pair<char, uint32_t>;
  auto findOids = [&](const std::set<OidKey>& wanted) {
    std::map<OidKey, size_t> found;
    if (wanted.empty()) return found;
    for (size_t i = 0; i < objects.size(); ++i) {
      if (objects[i].OID == 0) continue;
      const char cat = OidCatalogue(kinds[i]);
      if (cat != 0 && wanted.contains({cat, objects[i].OID})) found[{cat, objects[i].OID}] = i;
    }
    return found;
  };
  clock.Lap("patch: kinds");

  // What to read again: relations by schema and name, every other kind by
  // its type and identity.
  std::set<std::pair<std::string, std::string>> relations;
  std::map<std::string, std::set<std::pair<std::string, std::string>>> others;
  auto add = [&](size_t i) {
    const Object& o = objects[i];
    std::string_view rel = RelationOf(kinds[i], o.Name, o.Table);
    if (!rel.empty())
      relations.emplace(o.Schema, rel);
    else
      others[o.Type].emplace(o.Schema, o.Name);
    // An identity column's clause in its table's file prints the options
    // of a sequence that the file does not name.
    if (kinds[i] == ObjectKind::Sequence && !o.Table.empty()) relations.emplace(o.Schema, o.Table);
  };
  std::set<OidKey> wanted;
  for (const auto& ow : owners) {
    if (ow.Kind != 'c' && ow.Kind != 't' && ow.Kind != 'p' && ow.Kind != 'e') return nullptr;
    wanted.insert({ow.Kind, ow.OID});
  }
  const auto byOid = findOids(wanted);
  std::vector<uint32_t> askRel, askType, askProc;
  for (const auto& ow : owners) {
    if (auto it = byOid.find({ow.Kind, ow.OID}); it != byOid.end()) {
      add(it->second);
      continue;
    }
    switch (ow.Kind) {
      case 'c':
        askRel.push_back(ow.OID);
        break;
      case 't':
        askType.push_back(ow.OID);
        break;
      case 'p':
        askProc.push_back(ow.OID);
        break;
      default:
        return nullptr;  // an extension the metadata does not know
    }
  }
  clock.Lap("patch: owners found");
  if (!askRel.empty() || !askType.empty() || !askProc.empty()) {
    db::Params params{OidArray(askRel), OidArray(askType), OidArray(askProc)};
    auto r = db::Exec(ctx, conn, kResolveQuery, params);
    if (!r) return std::unexpected(r.error());
    const PGresult* res = r->get();
    struct Resolved {
      char kind;
      std::string nsp, relkind;
      uint32_t owner, second;
    };
    std::vector<Resolved> resolved;
    std::set<OidKey> more;
    for (int i = 0, n = PQntuples(res); i < n; ++i) {
      Resolved v{PQgetvalue(res, i, 0)[0], PQgetvalue(res, i, 2), PQgetvalue(res, i, 3),
                 static_cast<uint32_t>(std::stoul(PQgetvalue(res, i, 4))),
                 static_cast<uint32_t>(std::stoul(PQgetvalue(res, i, 5)))};
      more.insert({'c', v.owner});
      more.insert({'t', v.second});
      resolved.push_back(std::move(v));
    }
    const auto found = findOids(more);
    auto find = [&](char cat, uint32_t oid) -> std::optional<size_t> {
      auto it = found.find({cat, oid});
      if (it == found.end()) return std::nullopt;
      return it->second;
    };
    for (const auto& v : resolved) {
      if (v.kind == 'c') {
        if (v.relkind == "t") {
          // A toast table: its table's rows decide (an unknown table is new,
          // or outside the snapshot, and its own rows say which).
          if (auto o = find('c', v.owner)) add(*o);
          continue;
        }
        if (v.relkind == "S") {
          // A sequence that is no object of its own (an identity column's):
          // its options are printed in its table's file.
          if (auto o = find('c', v.owner)) {
            add(*o);
            continue;
          }
        }
        if (v.relkind == "c") {
          if (auto o = find('t', v.second)) {
            add(*o);
            continue;
          }
        }
      } else if (v.kind == 't') {
        // An array type goes with its element, a row type with its relation.
        if (auto o = find('t', v.second)) {
          add(*o);
          continue;
        }
        if (v.owner != 0) {
          if (auto o = find('c', v.owner)) add(*o);
          continue;
        }
      }
      if (Transient(v.nsp)) continue;
      // A new object, or one of the server's own catalogue: a full build.
      return nullptr;
    }
    // An owner that is gone and that the metadata does not know was no
    // snapshot object (a dropped temporary table, say).
    clock.Lap("patch: resolve query");
  }

  // Whether object i is one of those to read again. The relations' names
  // first, as views into `relations`, which keeps its strings in place.
  std::unordered_set<std::string_view> relNames;
  auto inRegion = [&](size_t i) {
    const Object& o = objects[i];
    std::string_view rel = RelationOf(kinds[i], o.Name, o.Table);
    if (!rel.empty())
      return relNames.contains(rel) && relations.contains({o.Schema, std::string(rel)});
    auto k = others.find(o.Type);
    return k != others.end() && k->second.contains({o.Schema, o.Name});
  };
  auto nameRelations = [&] {
    relNames.clear();
    for (const auto& r : relations) relNames.insert(r.second);
  };
  // The objects whose files name those: their files may print the changed
  // names.
  {
    nameRelations();
    std::unordered_set<std::string_view> paths;
    for (size_t i = 0; i < objects.size(); ++i)
      if (kinds[i] != ObjectKind::Schema && inRegion(i)) paths.insert(objects[i].Path);
    std::vector<size_t> named;
    for (size_t i = 0; i < objects.size(); ++i)
      for (const auto& d : objects[i].Deps)
        if (paths.contains(d)) {
          named.push_back(i);
          break;
        }
    for (size_t i : named) add(i);
  }
  size_t regions = relations.size();
  for (const auto& [type, ids] : others) regions += ids.size();
  if (regions > kMaxRegions) return nullptr;
  clock.Lap("patch: region");

  // Read them again and pair them with the objects they were: the objects
  // of each part in object order against the rows in the query's.
  struct Pair {
    size_t object;
    std::string content;
  };
  std::vector<Pair> pairs;
  auto match = [&](const std::vector<size_t>& was, const std::vector<RowObject>& now) {
    if (was.size() != now.size()) return false;
    for (size_t i = 0; i < was.size(); ++i) {
      if (!(IdentityOf(objects[was[i]]) == now[i].Id())) return false;
      pairs.push_back({was[i], FileContent(now[i].row->Definition)});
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
    clock.Lap("patch: relations' rows query");
    nameRelations();
    std::map<std::pair<std::string, std::string>, std::pair<std::vector<size_t>, std::vector<RowObject>>> parts;
    for (const auto& r : relations) parts[r];
    auto partOf = [&](std::string_view schema, std::string_view rel) -> decltype(parts)::mapped_type* {
      if (rel.empty() || !relNames.contains(rel)) return nullptr;
      auto it = parts.find({std::string(schema), std::string(rel)});
      return it == parts.end() ? nullptr : &it->second;
    };
    for (size_t i = 0; i < objects.size(); ++i) {
      if (kinds[i] == ObjectKind::Schema) continue;
      const Object& o = objects[i];
      if (auto* part = partOf(o.Schema, RelationOf(kinds[i], o.Name, o.Table))) part->first.push_back(i);
    }
    for (const auto& row : *rows) {
      RowObject ro = RowObjectOf(row);
      if (DirOf(ro.kind).empty()) continue;
      if (auto* part = partOf(ro.schema, RelationOf(ro.kind, row.Name, row.TableName.value_or(""))))
        part->second.push_back(std::move(ro));
    }
    for (const auto& [rel, part] : parts)
      if (!match(part.first, part.second)) return nullptr;
    clock.Lap("patch: relations matched");
  }
  for (const auto& [type, ids] : others) {
    auto rows = LoadRowsPrepared(ctx, conn, {std::nullopt, ExactPattern(type), std::nullopt}, TypeDir(type).first);
    if (!rows) return std::unexpected(rows.error());
    auto wanted = [&](std::string_view t, const std::string& schema, const std::string& name) {
      return t == type && ids.contains({schema, name});
    };
    std::vector<size_t> was;
    for (size_t i = 0; i < objects.size(); ++i)
      if (kinds[i] != ObjectKind::Schema && wanted(objects[i].Type, objects[i].Schema, objects[i].Name))
        was.push_back(i);
    std::vector<RowObject> now;
    for (const auto& row : *rows) {
      RowObject ro = RowObjectOf(row);
      if (!DirOf(ro.kind).empty() && wanted(row.Type, ro.schema, row.Name)) now.push_back(std::move(ro));
    }
    if (!match(was, now)) return nullptr;
    clock.Lap("patch: one kind's rows query, matched");
  }

  // The files that differ, and the names they hold.
  const std::string cur = CurrentDir(key);
  std::vector<const Pair*> changed;
  std::unordered_map<std::string, std::vector<std::string>> named;  // schema NUL name -> paths
  for (const auto& p : pairs) {
    const std::string file = cur + "/" + objects[p.object].Path;
    auto old = base::ReadFile(file);
    if (old && *old == p.content) continue;
    changed.push_back(&p);
    for (const auto& [schema, name] : ScanNames(p.content)) named.try_emplace(JoinKey(schema, name));
  }
  // The objects those names stand for, in object order.
  if (!named.empty()) {
    std::unordered_set<std::string_view> names;
    for (const auto& [k, paths] : named) names.insert(std::string_view(k).substr(k.find('\0') + 1));
    for (size_t i = 0; i < objects.size(); ++i) {
      const Object& x = objects[i];
      if (kinds[i] == ObjectKind::Schema || x.Schema.empty() || !names.contains(x.Name)) continue;
      if (auto it = named.find(JoinKey(x.Schema, x.Name)); it != named.end()) it->second.push_back(x.Path);
    }
  }
  clock.Lap("patch: old files compared");

  // The new metadata: the cached one itself when nothing else holds it
  // (then no copy is made and none freed), else a copy.
  std::shared_ptr<schemasnap::Meta> out = TakeMeta(key, std::move(held));
  clock.Lap("patch: metadata taken");
  for (const Pair* p : changed) {
    Object& o = out->Objects[p->object];
    writes.push_back({cur + "/" + o.Path, p->content});
    o.Deps = ScanDeps(p->content, o.Path, [&](const std::string& schema, const std::string& name) {
      auto it = named.find(JoinKey(schema, name));
      return it == named.end() ? nullptr : &it->second;
    });
  }
  out->Fingerprint = fingerprint;
  clock.Lap("patch: deps");
  return out;
}

}  // namespace quelt::schemasnap
