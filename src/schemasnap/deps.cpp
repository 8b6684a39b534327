/*
 * Finds which objects mention which by matching dotted names in DDL text and looking them up in a
 * hash map built from the object list. ComputeDeps scans and resolves in one go; ScanNames and
 * ResolveDeps split the work, so names can be gathered first and resolved once the object list is
 * complete. BuildIndex turns the resulting Deps around, so it has to run after either.
 */
#include "schemasnap/deps.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include <re2/re2.h>

#include "base/ascii.h"
#include "schemasnap/names.h"

namespace quelt::schemasnap {
namespace {

// A qualified name: two identifiers (quoted, with "" for a quote, or plain)
// joined by a dot with optional white space around it.
const RE2& DepPattern() {
  // Built once, on first use, and shared by later calls. Each identifier has a quoted and a plain
  // group, of which one stays empty; Ident relies on that.
  static const RE2 kRe(
      R"re((?:"((?:[^"]|"")+)"|([A-Za-z_][A-Za-z0-9_$]*))\s*\.\s*(?:"((?:[^"]|"")+)"|([A-Za-z_][A-Za-z0-9_$]*)))re");
  return kRe;
}

std::string JoinKey(const std::string& schema, const std::string& name) {
  std::string k = schema;
  // A zero byte cannot occur in a PostgreSQL identifier, so "a.b" with "c" and "a" with "b.c" get
  // different keys.
  k += '\0';
  k += name;
  return k;
}

}  // namespace

std::string Ident(std::string_view quoted, std::string_view plain) {
  if (!quoted.empty()) {
    std::string out;
    for (size_t i = 0; i < quoted.size(); ++i) {
      out += quoted[i];
      // Steps over the second quote of a pair: a""b becomes a"b.
      if (quoted[i] == '"' && i + 1 < quoted.size() && quoted[i + 1] == '"') ++i;
    }
    return out;
  }
  return base::Lower(plain);
}

std::vector<std::string> ScanDeps(std::string_view definition, const std::string& ownPath,
                                  const DepLookup& lookup) {
  std::set<std::string> found;
  re2::StringPiece input(definition.data(), definition.size());
  re2::StringPiece q1, p1, q2, p2;
  const RE2& re = DepPattern();
  // Each match is consumed, so matches do not overlap: a.b.c yields (a, b), and the remaining .c
  // yields nothing. Names inside SQL comments and string literals match too.
  while (RE2::FindAndConsume(&input, re, &q1, &p1, &q2, &p2)) {
    std::string schema = Ident({q1.data(), q1.size()}, {p1.data(), p1.size()});
    std::string name = Ident({q2.data(), q2.size()}, {p2.data(), p2.size()});
    if (const auto* paths = lookup(schema, name))
      for (const auto& p : *paths)
        if (p != ownPath) found.insert(p);
  }
  return {found.begin(), found.end()};
}

namespace {

using ByName = std::unordered_map<std::string, std::vector<std::string>>;

ByName DependencyTargets(const std::vector<Object>& objects) {
  ByName byName;
  // One key can hold several paths, such as a constraint and an index of the same name.
  for (const auto& o : objects)
    if (!o.Schema.empty() && o.Type != kSchemaType) byName[JoinKey(o.Schema, o.Name)].push_back(o.Path);
  return byName;
}

}  // namespace

void ComputeDeps(const std::map<std::string, std::string>& files, std::vector<Object>& objects) {
  ByName byName = DependencyTargets(objects);
  DepLookup lookup = [&](const std::string& schema, const std::string& name) -> const std::vector<std::string>* {
    auto it = byName.find(JoinKey(schema, name));
    return it == byName.end() ? nullptr : &it->second;
  };
  for (auto& o : objects) {
    auto f = files.find(o.Path);
    o.Deps = f == files.end() ? std::vector<std::string>{} : ScanDeps(f->second, o.Path, lookup);
  }
}

QualifiedNames ScanNames(std::string_view definition) {
  QualifiedNames out;
  re2::StringPiece input(definition.data(), definition.size());
  re2::StringPiece q1, p1, q2, p2;
  const RE2& re = DepPattern();
  while (RE2::FindAndConsume(&input, re, &q1, &p1, &q2, &p2))
    out.emplace_back(Ident({q1.data(), q1.size()}, {p1.data(), p1.size()}),
                     Ident({q2.data(), q2.size()}, {p2.data(), p2.size()}));
  // unique drops only neighbouring duplicates, so the sort must come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void ResolveDeps(std::vector<Object>& objects, const std::vector<const QualifiedNames*>& names) {
  ByName byName = DependencyTargets(objects);
  for (size_t i = 0; i < objects.size(); ++i) {
    Object& o = objects[i];
    std::set<std::string> found;
    // A missing or null entry leaves found empty, which clears the object's earlier Deps.
    if (i < names.size() && names[i]) {
      for (const auto& [schema, name] : *names[i]) {
        auto it = byName.find(JoinKey(schema, name));
        if (it == byName.end()) continue;
        for (const auto& p : it->second)
          if (p != o.Path) found.insert(p);
      }
    }
    o.Deps.assign(found.begin(), found.end());
  }
}

Index BuildIndex(const std::vector<Object>& objects) {
  Index ix;
  for (const auto& o : objects) {
    if (!o.Schema.empty()) ix.ByQualified[o.Schema + "." + o.Name].push_back(o);
    // Stores a copy, so later changes to objects do not reach the index; for a repeated path the
    // last object stays.
    ix.ByPath[o.Path] = o;
    for (const auto& d : o.Deps) ix.Dependents[d].push_back(o.Path);
  }
  return ix;
}

}  // namespace quelt::schemasnap
