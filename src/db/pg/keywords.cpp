/*
 * Classifies a word by running it through ScanTokens and mapping the single token's keyword number
 * to a KeywordKind, after cheap checks that turn other text away.
 */
#include "db/pg/keywords.h"

#include "db/pg/parse.h"

namespace quelt::db::pg {

KeywordKind KeywordKindOf(std::string_view word) {
  if (word.empty() || word.size() > 64) return KeywordKind::None;
  // Any byte but an ASCII letter or underscore settles the answer without a scan: "t1" stops at
  // the digit.
  for (char c : word)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_')) return KeywordKind::None;
  auto tokens = ScanTokens(word);
  if (!tokens || tokens->size() != 1) return KeywordKind::None;
  const Token& t = tokens->front();
  if (t.start != 0 || t.end != word.size()) return KeywordKind::None;
  switch (t.keyword) {
    case 1: return KeywordKind::Unreserved;
    case 2: return KeywordKind::ColumnName;
    case 3: return KeywordKind::TypeFuncName;
    case 4: return KeywordKind::Reserved;
    default: return KeywordKind::None;
  }
}

}  // namespace quelt::db::pg
