// Which objects of a snapshot name which: plain text matches of
// schema-qualified names in each object's DDL against the snapshot's own
// objects (no catalogue dependency table is read), and the in-memory index
// that the dependency view and single-object refresh read.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "schemasnap/meta.h"

namespace quelt::schemasnap {

struct Index {
  // schema "." name -> the objects with that schema and name (a schema file
  // is listed under its name, ".", and the name again).
  std::map<std::string, std::vector<Object>> ByQualified;
  // path -> the object stored there.
  std::map<std::string, Object> ByPath;
  // path -> the paths of the objects whose Deps hold it, in object order.
  std::map<std::string, std::vector<std::string>> Dependents;
};

Index BuildIndex(const std::vector<Object>& objects);

// One identifier of a match: when the quoted part matched (it is never
// empty then), its text with "" turned into ", case kept; otherwise the
// plain part lower-cased.
std::string Ident(std::string_view quoted, std::string_view plain);

// The paths of the objects with that schema and name.
using DepLookup = std::function<const std::vector<std::string>*(const std::string& schema,
                                                                const std::string& name)>;

// Every path the lookup gives for a qualified name in the definition, but
// the own path, sorted in byte order; empty when none.
std::vector<std::string> ScanDeps(std::string_view definition, const std::string& ownPath,
                                  const DepLookup& lookup);

// Fills every object's Deps from its file's content (files: relative path
// -> content). Extensions, schema files and routines never become
// dependencies: the first two have no qualified name, and routine names
// carry argument types that a qualified name in a text never has.
void ComputeDeps(const std::map<std::string, std::string>& files, std::vector<Object>& objects);

// The distinct qualified names of a definition, as (schema, name) pairs in
// no particular order: what ScanDeps looks up, taken while the text is at
// hand so that the text need not be kept.
using QualifiedNames = std::vector<std::pair<std::string, std::string>>;
QualifiedNames ScanNames(std::string_view definition);
// ComputeDeps from names scanned beforehand: names[i] (null: none) are
// those of objects[i]'s file.
void ResolveDeps(std::vector<Object>& objects, const std::vector<const QualifiedNames*>& names);

}  // namespace quelt::schemasnap
