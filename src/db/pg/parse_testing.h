// What tests ask of the parser and nothing else does.
#pragma once

#include <cstdint>

namespace quelt::db::pg {

// How many texts ForEachStatement and ParseStatements have parsed in this
// process so far (whatever the thread).
uint64_t TextsParsedForTesting();

}  // namespace quelt::db::pg
