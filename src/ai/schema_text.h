// The schema text that the generate and fix prompts carry: one line per
// relation of the catalogue's schema tree, capped at about 14000 bytes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "db/catalog/schema.h"

namespace quelt::ai {

// Past this many bytes the text ends after the line that crossed it.
inline constexpr size_t kSchemaTextLimit = 14000;

// "schema.relation (kind): col type, col type pk, ..." per relation in the
// tree's order; "(no user tables)" when the tree holds no relation.
std::string SchemaText(const std::vector<db::SchemaInfo>& tree);

}  // namespace quelt::ai
