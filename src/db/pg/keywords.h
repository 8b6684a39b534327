// How PostgreSQL's own scanner classifies a word: not a key word, or one of
// its four key word categories. Reserved and type/function-name key words
// cannot stand as a bare identifier (a schema, table or column name), so a
// writer of SQL text must quote them.
#pragma once

#include <string_view>

namespace quelt::db::pg {

enum class KeywordKind {
  None,
  Unreserved,
  ColumnName,
  TypeFuncName,
  Reserved,
};

// The category of one word as the server's scanner sees it (case-folded as
// the scanner folds it). Text that is not exactly one word is None.
KeywordKind KeywordKindOf(std::string_view word);

// True when the word is a key word that cannot be a bare identifier.
inline bool NeedsQuoteAsKeyword(std::string_view word) {
  KeywordKind k = KeywordKindOf(word);
  return k == KeywordKind::Reserved || k == KeywordKind::TypeFuncName;
}

}  // namespace quelt::db::pg
