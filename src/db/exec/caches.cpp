#include "db/exec/caches.h"

namespace quelt::db {

ExecCaches& CachesOf(Session& s) {
  std::unique_ptr<ConnKeep>& kept = Kept(s);
  // Only the executor keeps anything with a session's connection.
  if (!kept) kept = std::make_unique<ExecCaches>();
  return static_cast<ExecCaches&>(*kept);
}

}  // namespace quelt::db
