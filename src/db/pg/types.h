// Names of PostgreSQL types by OID: the built-in ones without asking the
// server, every other one (enums, domains, composites, extension types and
// their arrays) as the server's format_type names it, looked up on the
// connection once and kept for as long as that connection lives.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <libpq-fe.h>

#include "db/pg/handles.h"
#include "base/context.h"
#include "base/error.h"

namespace quelt::db {

// The typname of a built-in scalar or array type ("int4", "_int4",
// "timestamptz"); "unknown" for any other OID, user-defined types included.
std::string_view TypeName(Oid oid);

// The type names of one connection. Built-in OIDs keep their typname;
// others are named by format_type(oid, NULL) ("mood", "mood[]",
// "other_schema.mood" when that schema is not on the search path). Not
// thread-safe: it belongs to the connection's owner.
class TypeNames {
 public:
  // The name without asking the server, when there is one.
  std::optional<std::string_view> Known(Oid oid) const;
  // The name, or "unknown" when it has not been looked up (or the type no
  // longer exists).
  std::string Name(Oid oid) const;
  // Looks up, in one catalogue query on c, every OID of `oids` that is not
  // known yet. c must be idle (not inside a reply). A failed lookup (an
  // aborted transaction, a lost connection) leaves them unknown.
  base::Status Resolve(const base::Context& ctx, pg::Conn& c, const std::vector<Oid>& oids);
  // Forgets the looked-up names (a new connection may see other types).
  void Clear() { names_.clear(); }

 private:
  std::unordered_map<Oid, std::string> names_;
};

}  // namespace quelt::db
