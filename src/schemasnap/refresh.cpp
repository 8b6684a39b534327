// Single-object refresh: one object's file re-read from the database and
// its dependency list brought up to date, without a rebuild.
#include <cerrno>
#include <functional>
#include <set>

#include "base/files.h"
#include "base/quote.h"
#include "schemasnap/check.h"
#include "schemasnap/conns.h"
#include "schemasnap/manager.h"
#include "schemasnap/names.h"
#include "schemasnap/tree.h"

namespace quelt::schemasnap {
namespace {

// The relation whose rows hold the object's DDL (the object itself, or the
// table it lives on), so that the query reads that relation only; nullopt
// for objects that are no relation's part (routines, types, extensions).
// An index is read as the relation it is, which brings its table along.
std::optional<std::string> RelationOf(const Object& o) {
  const ObjectKind kind = KindOf(o.Type);
  if (IsRelation(kind)) return o.Name;
  if (LivesOnTable(kind) && !o.Table.empty()) return o.Table;
  return std::nullopt;
}

std::unexpected<base::Error> NotInSnapshot(const std::string& path) {
  return std::unexpected(
      base::Error::WithKind(kErrNotExist, "schema snapshot: " + base::Quote(path) + ": file does not exist"));
}

}  // namespace

base::Result<RefreshResult> Manager::RefreshObject(const base::Context& ctx, db::Engine& engine,
                                                   const std::string& path, const config::Connection& c) {
  if (!Enabled()) return base::Fail(kDisabledMessage);
  const std::string key = Key(c);
  // The path comes from the request: only a path the snapshot itself lists,
  // and one that stays inside the tree, is ever opened.
  if (!SafeRelPath(path)) return NotInSnapshot(path);
  std::optional<Object> found;
  std::optional<MetaText> metaText;
  std::shared_ptr<const schemasnap::Index> cachedIdx;
  std::shared_ptr<const schemasnap::Meta> cachedMeta;
  {
    std::lock_guard lk(mu_);
    if (auto k = keys_.find(key); k != keys_.end()) cachedIdx = k->second.idx, cachedMeta = k->second.meta;
  }
  if (cachedIdx) {
    if (auto it = cachedIdx->ByPath.find(path); it != cachedIdx->ByPath.end()) found = it->second;
  } else if (cachedMeta) {
    for (const auto& o : cachedMeta->Objects)
      if (o.Path == path) found = o;  // the last one wins, as in the index
  } else if (auto mt = MetaText::Read(MetaPath(key)); mt) {
    // Nothing in memory (the first call after a start): one object is
    // looked up in the file's text instead of decoding all of them.
    metaText = std::move(*mt);
    found = metaText->At(path);
  }
  if (!found) {
    auto ix = Index(key);
    if (!ix) return std::unexpected(ix.error());
    if (!*ix) return NotInSnapshot(path);
    auto it = (*ix)->ByPath.find(path);
    if (it == (*ix)->ByPath.end()) return NotInSnapshot(path);
    found = it->second;
  }
  const Object obj = *found;
  const std::string file = CurrentDir(key) + "/" + path;
  int err = 0;
  auto text = base::ReadFile(file, &err);
  if (!text) {
    if (err == ENOENT) return NotInSnapshot(path);
    return std::unexpected(text.error());
  }
  if (obj.Type == kSchemaType) return RefreshResult{*text, false, false};

  db::Params filters{std::nullopt, ExactPattern(obj.Type), std::nullopt};
  if (auto scope = RelationOf(obj)) {
    filters.push_back(obj.Schema);
    filters.push_back(*scope);
  }
  std::vector<std::string> matches;
  std::optional<LockWatch> watch;
  auto st = conns_->With(ctx, engine, key, c, [&](const base::Context& cx, db::pg::Conn& conn) -> base::Status {
    matches.clear();
    if (auto s = PrepareSession(cx, conn); !s) return s;
    watch.emplace(engine, c, PQbackendPID(conn));
    auto rows = LoadRowsPrepared(cx, conn, filters, TypeDir(obj.Type).first);
    if (!rows) return std::unexpected(rows.error());
    for (const auto& r : *rows) {
      if (r.Name == obj.Name && UnquoteIdent(r.Schema.value_or("")) == obj.Schema &&
          r.TableName.value_or("") == obj.Table)
        matches.push_back(FileContent(r.Definition));
    }
    return {};
  });
  const std::string blockers = watch ? watch->Stop() : "";
  if (!st) return base::Fail(NameLockWait(ctx, engine, c, st.error(), blockers));
  if (matches.empty()) return RefreshResult{*text, false, true};
  // Several objects answer to one name (overloaded aggregates share their
  // plain name): which of them this file holds cannot be told, so it is
  // left as it is rather than overwritten with another object's DDL.
  if (matches.size() > 1) return RefreshResult{*text, false, false};
  const std::string& content = matches.front();
  if (content == *text) return RefreshResult{content, false, false};
  // A new file renamed over the old one: the old inode may be shared by
  // hard link with another tree and must not change.
  if (auto s = base::WriteFileAtomic(file, content, 0600); !s) return std::unexpected(s.error());
  UpdateObjectDeps(key, path, content, metaText ? &*metaText : nullptr);
  return RefreshResult{content, true, false};
}

void Manager::UpdateObjectDeps(const std::string& key, const std::string& path, const std::string& content,
                               const MetaText* read) {
  auto ml = MetaLock(key);
  std::lock_guard writing(*ml);
  const QualifiedNames names = ScanNames(content);
  // The sorted deps, from the paths that each name gives.
  auto depsFrom = [&](const std::function<std::vector<std::string>(const std::string&, const std::string&)>& named) {
    std::set<std::string> found;
    for (const auto& [schema, name] : names)
      for (auto& p : named(schema, name))
        if (p != path) found.insert(std::move(p));
    return std::vector<std::string>(found.begin(), found.end());
  };
  std::shared_ptr<const schemasnap::Meta> cached;
  {
    std::lock_guard lk(mu_);
    if (auto k = keys_.find(key); k != keys_.end()) cached = k->second.meta;
  }
  if (!cached) {
    // Without the metadata in memory its file answers, when the deps stay
    // as they are (the common case); only a change loads it whole.
    std::optional<MetaText> again;
    if (!read) {
      auto mt = MetaText::Read(MetaPath(key));
      if (!mt) return;
      again = std::move(*mt);
      read = &*again;
    }
    const MetaText* mt = read;
    if (auto o = mt->At(path)) {
      auto deps = depsFrom([&](const std::string& s, const std::string& n) { return mt->Named(s, n); });
      if (o->Deps == deps) return;
    }
  }
  auto m = Meta(key);
  if (!m || !*m) return;
  const auto& objects = (*m)->Objects;
  std::vector<std::string> deps = depsFrom([&](const std::string& schema, const std::string& name) {
    std::vector<std::string> paths;
    for (const auto& o : objects)
      if (o.Type != kSchemaType && o.Schema == schema && o.Name == name) paths.push_back(o.Path);
    return paths;
  });
  size_t i = 0;
  while (i < objects.size() && objects[i].Path != path) ++i;
  if (i == objects.size() || objects[i].Deps == deps) return;
  // Copy on write: readers may hold the cached metadata and index.
  auto copy = std::make_shared<schemasnap::Meta>(**m);
  copy->Objects[i].Deps = std::move(deps);
  {
    std::lock_guard lk(mu_);
    auto& ks = keys_[key];
    if (ks.meta != *m) return;  // a build replaced the metadata meanwhile
    ks.meta = copy;
    ks.idx = nullptr;  // made again from the new metadata when asked for
    ++ks.gen;
  }
  (void)WriteMeta(MetaPath(key), *copy);  // the caches hold the new deps either way
}

}  // namespace quelt::schemasnap
