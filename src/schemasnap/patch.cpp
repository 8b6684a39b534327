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
#include "schemasnap/check.h"
#include "schemasnap/manager.h"
#include "schemasnap/names.h"
#include "schemasnap/tree.h"

namespace quelt::schemasnap {
namespace {

// More objects than this to read again: a full build costs less.
constexpr size_t kMaxRegions = 64;

// The relation an object's rows belong to: its own name for relations, the
// table's for the objects that live on one (an index's table); empty for
// every other kind.
std::string_view RelationOf(ObjectKind kind, const std::string& name, const std::string& table) {
  if (LivesOnTable(kind)) return table.empty() ? name : table;
  if (IsRelation(kind)) return name;
  return {};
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

// The objects of a snapshot's metadata with their kinds, worked out once.
// It refers to the objects; it must not outlive them.
class ObjectIndex {
 public:
  using OidKey = std::pair<char, uint32_t>;  // catalogue (the kind's row) and oid

  explicit ObjectIndex(const std::vector<Object>& objects) : objects_(objects), kinds_(objects.size()) {
    for (size_t i = 0; i < objects.size(); ++i) kinds_[i] = KindOf(objects[i].Type);
  }
  size_t Size() const { return objects_.size(); }
  const Object& At(size_t i) const { return objects_[i]; }
  ObjectKind Kind(size_t i) const { return kinds_[i]; }
  // The relation object i's rows belong to (RelationOf).
  std::string_view Relation(size_t i) const { return RelationOf(kinds_[i], objects_[i].Name, objects_[i].Table); }
  // The objects with the wanted oids; of two with one oid the later one.
  std::map<OidKey, size_t> FindOids(const std::set<OidKey>& wanted) const {
    std::map<OidKey, size_t> found;
    if (wanted.empty()) return found;
    for (size_t i = 0; i < objects_.size(); ++i) {
      if (objects_[i].OID == 0) continue;
      const char cat = KindRowOf(kinds_[i]).catalogue;
      if (cat != 0 && wanted.contains({cat, objects_[i].OID})) found[{cat, objects_[i].OID}] = i;
    }
    return found;
  }

 private:
  const std::vector<Object>& objects_;
  std::vector<ObjectKind> kinds_;
};

// What to read again: relations by schema and name, every other kind by
// its type and identity.
class Region {
 public:
  using Names = std::set<std::pair<std::string, std::string>>;  // (schema, name)

  void Add(const ObjectIndex& ix, size_t i) {
    const Object& o = ix.At(i);
    std::string_view rel = ix.Relation(i);
    if (!rel.empty())
      AddRelation(o.Schema, rel);
    else
      others_[o.Type].emplace(o.Schema, o.Name);
    // An identity column's clause in its table's file prints the options
    // of a sequence that the file does not name.
    if (ix.Kind(i) == ObjectKind::Sequence && !o.Table.empty()) AddRelation(o.Schema, o.Table);
  }
  // Whether object i is one of those to read again.
  bool Holds(const ObjectIndex& ix, size_t i) const {
    const Object& o = ix.At(i);
    std::string_view rel = ix.Relation(i);
    if (!rel.empty()) return HasRelation(o.Schema, rel);
    auto k = others_.find(o.Type);
    return k != others_.end() && k->second.contains({o.Schema, o.Name});
  }
  bool HasRelation(std::string_view schema, std::string_view rel) const {
    return !rel.empty() && relNames_.contains(rel) && relations_.contains({std::string(schema), std::string(rel)});
  }
  size_t Size() const {
    size_t n = relations_.size();
    for (const auto& [type, ids] : others_) n += ids.size();
    return n;
  }
  const Names& Relations() const { return relations_; }
  const std::map<std::string, Names>& Others() const { return others_; }

 private:
  void AddRelation(std::string_view schema, std::string_view rel) {
    auto [it, added] = relations_.emplace(schema, rel);
    if (added) relNames_.insert(it->second);
  }

  Names relations_;
  // The relations' names, a cheap first test: views into relations_, whose
  // nodes keep their strings in place.
  std::unordered_set<std::string_view> relNames_;
  std::map<std::string, Names> others_;  // catalogue type -> (schema, name)
};

// The owners that no object of the metadata has, by catalogue.
struct Unknown {
  std::vector<uint32_t> rels, types, procs;
  bool Empty() const { return rels.empty() && types.empty() && procs.empty(); }
};

// Puts the objects of the owners the metadata knows into the region and the
// others into `unknown`. False: an owner that only a full build takes in.
bool PlaceOwners(const ObjectIndex& ix, const std::vector<Owner>& owners, Region& region, Unknown& unknown) {
  std::set<ObjectIndex::OidKey> wanted;
  for (const auto& ow : owners) {
    if (ow.Kind != 'c' && ow.Kind != 't' && ow.Kind != 'p' && ow.Kind != 'e') return false;
    wanted.insert({ow.Kind, ow.OID});
  }
  const auto found = ix.FindOids(wanted);
  for (const auto& ow : owners) {
    if (auto it = found.find({ow.Kind, ow.OID}); it != found.end()) {
      region.Add(ix, it->second);
      continue;
    }
    switch (ow.Kind) {
      case 'c':
        unknown.rels.push_back(ow.OID);
        break;
      case 't':
        unknown.types.push_back(ow.OID);
        break;
      case 'p':
        unknown.procs.push_back(ow.OID);
        break;
      default:
        return false;  // an extension the metadata does not know
    }
  }
  return true;
}

// Asks the server what the unknown owners come down to and puts the
// objects they belong to into the region. False: a new object, or one of
// the server's own catalogue, which only a full build takes in.
base::Result<bool> ResolveUnknown(const base::Context& ctx, db::pg::Conn& conn, const ObjectIndex& ix,
                                  const Unknown& unknown, Region& region) {
  db::Params params{OidArray(unknown.rels), OidArray(unknown.types), OidArray(unknown.procs)};
  auto r = db::Exec(ctx, conn, kResolveQuery, params);
  if (!r) return std::unexpected(r.error());
  const PGresult* res = r->get();
  struct Resolved {
    char kind;
    std::string nsp, relkind;
    uint32_t owner, second;
  };
  std::vector<Resolved> resolved;
  std::set<ObjectIndex::OidKey> more;
  for (int i = 0, n = PQntuples(res); i < n; ++i) {
    Resolved v{PQgetvalue(res, i, 0)[0], PQgetvalue(res, i, 2), PQgetvalue(res, i, 3),
               static_cast<uint32_t>(std::stoul(PQgetvalue(res, i, 4))),
               static_cast<uint32_t>(std::stoul(PQgetvalue(res, i, 5)))};
    more.insert({'c', v.owner});
    more.insert({'t', v.second});
    resolved.push_back(std::move(v));
  }
  const auto found = ix.FindOids(more);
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
        if (auto o = find('c', v.owner)) region.Add(ix, *o);
        continue;
      }
      if (v.relkind == "S") {
        // A sequence that is no object of its own (an identity column's):
        // its options are printed in its table's file.
        if (auto o = find('c', v.owner)) {
          region.Add(ix, *o);
          continue;
        }
      }
      if (v.relkind == "c") {
        if (auto o = find('t', v.second)) {
          region.Add(ix, *o);
          continue;
        }
      }
    } else if (v.kind == 't') {
      // An array type goes with its element, a row type with its relation.
      if (auto o = find('t', v.second)) {
        region.Add(ix, *o);
        continue;
      }
      if (v.owner != 0) {
        if (auto o = find('c', v.owner)) region.Add(ix, *o);
        continue;
      }
    }
    if (Transient(v.nsp)) continue;
    return false;
  }
  // An owner that is gone and that the metadata does not know was no
  // snapshot object (a dropped temporary table, say).
  return true;
}

// Adds the objects whose files name those of the region: their files may
// print the changed names.
void AddNamingObjects(const ObjectIndex& ix, Region& region) {
  std::unordered_set<std::string_view> paths;
  for (size_t i = 0; i < ix.Size(); ++i)
    if (ix.Kind(i) != ObjectKind::Schema && region.Holds(ix, i)) paths.insert(ix.At(i).Path);
  std::vector<size_t> naming;
  for (size_t i = 0; i < ix.Size(); ++i)
    for (const auto& d : ix.At(i).Deps)
      if (paths.contains(d)) {
        naming.push_back(i);
        break;
      }
  for (size_t i : naming) region.Add(ix, i);
}

// An object read again: its index and its new content.
struct Reread {
  size_t object;
  std::string content;
};

// Pairs the objects of one part of the region (in object order) with its
// rows (in the query's order); false when they are not the same objects.
bool Match(const ObjectIndex& ix, const std::vector<size_t>& was, const std::vector<RowObject>& now,
           std::vector<Reread>& out) {
  if (was.size() != now.size()) return false;
  for (size_t i = 0; i < was.size(); ++i) {
    if (!(IdentityOf(ix.At(was[i])) == now[i].Id())) return false;
    out.push_back({was[i], FileContent(now[i].row->Definition)});
  }
  return true;
}

// All the region's relations in one read: each one's rows are the same as
// its own scoped read gives. Nullopt: the objects are not the same.
base::Result<std::optional<std::vector<Reread>>> ReadRelations(const base::Context& ctx, db::pg::Conn& conn,
                                                               const ObjectIndex& ix, const Region& region,
                                                               StepClock& clock) {
  std::vector<std::string> schemas, names;
  for (const auto& [schema, rel] : region.Relations()) schemas.push_back(schema), names.push_back(rel);
  auto rows = LoadRowsPrepared(ctx, conn,
                               {std::nullopt, std::string(kStoredTypesPattern), std::nullopt, std::nullopt,
                                std::nullopt, std::nullopt, std::nullopt, TextArray(schemas), TextArray(names)});
  if (!rows) return std::unexpected(rows.error());
  clock.Lap("patch: relations' rows query");
  std::map<std::pair<std::string, std::string>, std::pair<std::vector<size_t>, std::vector<RowObject>>> parts;
  for (const auto& r : region.Relations()) parts[r];
  auto partOf = [&](std::string_view schema, std::string_view rel) -> decltype(parts)::mapped_type* {
    if (!region.HasRelation(schema, rel)) return nullptr;
    return &parts.find({std::string(schema), std::string(rel)})->second;
  };
  for (size_t i = 0; i < ix.Size(); ++i) {
    if (ix.Kind(i) == ObjectKind::Schema) continue;
    if (auto* part = partOf(ix.At(i).Schema, ix.Relation(i))) part->first.push_back(i);
  }
  for (const auto& row : *rows) {
    RowObject ro = RowObjectOf(row);
    if (DirOf(ro.kind).empty()) continue;
    if (auto* part = partOf(ro.schema, RelationOf(ro.kind, row.Name, row.TableName.value_or(""))))
      part->second.push_back(std::move(ro));
  }
  std::vector<Reread> out;
  for (const auto& [rel, part] : parts)
    if (!Match(ix, part.first, part.second, out)) return std::nullopt;
  clock.Lap("patch: relations matched");
  return out;
}

// The region's objects of one catalogue type, read with that type's
// filter. Nullopt: the objects are not the same.
base::Result<std::optional<std::vector<Reread>>> ReadKind(const base::Context& ctx, db::pg::Conn& conn,
                                                          const ObjectIndex& ix, const std::string& type,
                                                          const Region::Names& ids) {
  auto rows = LoadRowsPrepared(ctx, conn, {std::nullopt, ExactPattern(type), std::nullopt}, DirOf(KindOf(type)));
  if (!rows) return std::unexpected(rows.error());
  auto wanted = [&](std::string_view t, const std::string& schema, const std::string& name) {
    return t == type && ids.contains({schema, name});
  };
  std::vector<size_t> was;
  for (size_t i = 0; i < ix.Size(); ++i)
    if (ix.Kind(i) != ObjectKind::Schema && wanted(ix.At(i).Type, ix.At(i).Schema, ix.At(i).Name)) was.push_back(i);
  std::vector<RowObject> now;
  for (const auto& row : *rows) {
    RowObject ro = RowObjectOf(row);
    if (!DirOf(ro.kind).empty() && wanted(row.Type, ro.schema, row.Name)) now.push_back(std::move(ro));
  }
  std::vector<Reread> out;
  if (!Match(ix, was, now, out)) return std::nullopt;
  return out;
}

// Every object of the region read again, relations first, then each other
// type in turn. Nullopt: some are not the objects they were.
base::Result<std::optional<std::vector<Reread>>> ReadRegion(const base::Context& ctx, db::pg::Conn& conn,
                                                            const ObjectIndex& ix, const Region& region,
                                                            StepClock& clock) {
  std::vector<Reread> all;
  auto take = [&](base::Result<std::optional<std::vector<Reread>>> part) -> base::Result<bool> {
    if (!part) return std::unexpected(part.error());
    if (!*part) return false;
    for (auto& r : **part) all.push_back(std::move(r));
    return true;
  };
  if (!region.Relations().empty()) {
    auto ok = take(ReadRelations(ctx, conn, ix, region, clock));
    if (!ok) return std::unexpected(ok.error());
    if (!*ok) return std::nullopt;
  }
  for (const auto& [type, ids] : region.Others()) {
    auto ok = take(ReadKind(ctx, conn, ix, type, ids));
    if (!ok) return std::unexpected(ok.error());
    if (!*ok) return std::nullopt;
    clock.Lap("patch: one kind's rows query, matched");
  }
  return all;
}

// The objects read again whose files differ, and the paths of the objects
// each qualified name in their new contents stands for.
struct FileChanges {
  std::vector<const Reread*> files;
  std::unordered_map<std::string, std::vector<std::string>> named;  // schema NUL name -> paths, in object order
};

FileChanges ChangedFiles(const std::string& cur, const ObjectIndex& ix, const std::vector<Reread>& reread) {
  FileChanges out;
  for (const auto& r : reread) {
    auto old = base::ReadFile(cur + "/" + ix.At(r.object).Path);
    if (old && *old == r.content) continue;
    out.files.push_back(&r);
    for (const auto& [schema, name] : ScanNames(r.content)) out.named.try_emplace(JoinKey(schema, name));
  }
  if (out.named.empty()) return out;
  std::unordered_set<std::string_view> names;
  for (const auto& [k, paths] : out.named) names.insert(std::string_view(k).substr(k.find('\0') + 1));
  for (size_t i = 0; i < ix.Size(); ++i) {
    const Object& x = ix.At(i);
    if (ix.Kind(i) == ObjectKind::Schema || x.Schema.empty() || !names.contains(x.Name)) continue;
    if (auto it = out.named.find(JoinKey(x.Schema, x.Name)); it != out.named.end()) it->second.push_back(x.Path);
  }
  return out;
}

// The changed files to write, and their objects' new dependency lists in
// the metadata.
void ApplyChanges(const std::string& cur, const FileChanges& changes, schemasnap::Meta& meta,
                  std::vector<FileWrite>& writes) {
  for (const Reread* r : changes.files) {
    Object& o = meta.Objects[r->object];
    writes.push_back({cur + "/" + o.Path, r->content});
    o.Deps = ScanDeps(r->content, o.Path, [&](const std::string& schema, const std::string& name) {
      auto it = changes.named.find(JoinKey(schema, name));
      return it == changes.named.end() ? nullptr : &it->second;
    });
  }
}

}  // namespace

base::Result<std::shared_ptr<schemasnap::Meta>> Manager::Patch(const base::Context& ctx, db::pg::Conn& conn,
                                                               const std::string& key, const std::vector<Owner>& owners,
                                                               const std::string& fingerprint,
                                                               std::vector<FileWrite>& writes, StepClock& clock) {
  writes.clear();
  auto mr = Meta(key);
  if (!mr) return std::unexpected(mr.error());
  if (!*mr) return nullptr;
  std::shared_ptr<const schemasnap::Meta> held = std::move(*mr);
  const std::string cur = CurrentDir(key);
  std::vector<Reread> reread;
  FileChanges changes;
  {
    // The index refers to the held metadata, which TakeMeta below may hand
    // on: it ends here.
    const ObjectIndex ix(held->Objects);
    clock.Lap("patch: kinds");
    Region region;
    Unknown unknown;
    if (!PlaceOwners(ix, owners, region, unknown)) return nullptr;
    clock.Lap("patch: owners found");
    if (!unknown.Empty()) {
      auto known = ResolveUnknown(ctx, conn, ix, unknown, region);
      if (!known) return std::unexpected(known.error());
      if (!*known) return nullptr;
      clock.Lap("patch: resolve query");
    }
    AddNamingObjects(ix, region);
    if (region.Size() > kMaxRegions) return nullptr;
    clock.Lap("patch: region");
    auto read = ReadRegion(ctx, conn, ix, region, clock);
    if (!read) return std::unexpected(read.error());
    if (!*read) return nullptr;
    reread = std::move(**read);
    changes = ChangedFiles(cur, ix, reread);
    clock.Lap("patch: old files compared");
  }
  // The new metadata: the cached one itself when nothing else holds it
  // (then no copy is made and none freed), else a copy.
  std::shared_ptr<schemasnap::Meta> out = TakeMeta(key, std::move(held));
  clock.Lap("patch: metadata taken");
  ApplyChanges(cur, changes, *out, writes);
  out->Fingerprint = fingerprint;
  clock.Lap("patch: deps");
  return out;
}

}  // namespace quelt::schemasnap
