/*
 * Turns catalogue type texts and directory names into kinds by walking kKinds in order, the first
 * matching row winning and None standing for no match.
 */
#include "schemasnap/kinds.h"

namespace quelt::schemasnap {
namespace {

bool Matches(const KindRow& row, std::string_view type) {
  const std::string_view t = row.type;
  // The length test comes first, so the position of the preceding character cannot wrap below
  // zero. "unique btree index" has a blank before "index" and passes; "reindex" has none and
  // fails.
  const bool suffix = type.size() > t.size() && type.ends_with(t) && type[type.size() - t.size() - 1] == ' ';
  switch (row.match) {
    case TypeMatch::Exact: return type == t;
    case TypeMatch::Suffix: return suffix;
    case TypeMatch::ExactOrSuffix: return type == t || suffix;
  }
  return false;
}

}  // namespace

ObjectKind KindOf(std::string_view type) {
  for (const auto& row : kKinds)
    if (row.kind != ObjectKind::None && Matches(row, type)) return row.kind;
  return ObjectKind::None;
}

std::pair<std::string, bool> TypeDir(std::string_view type) {
  std::string_view dir = DirOf(KindOf(type));
  return {std::string(dir), !dir.empty()};
}

const KindRow& RowOfDir(std::string_view dir) {
  for (const auto& row : kKinds)
    if (!dir.empty() && row.dir == dir) return row;
  return KindRowOf(ObjectKind::None);
}

}  // namespace quelt::schemasnap
