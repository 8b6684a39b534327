// The rules the plan applies to one statement's tree (plan.cpp): the
// read-only rules (readonly.cpp), the write class (writes.cpp) and the COPY
// way (copy.cpp).
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "db/sql/plan.h"

namespace quelt::db::sql {

// A text or a true flag of a node's body; "" and false when absent or of
// another type.
inline std::string_view StringField(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string_view(v->as_string()) : std::string_view();
}
inline bool BoolField(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_bool() && v->as_bool();
}

// The read-only rules' verdict on a statement of text `text` whose tree is
// `tree`; `prepared` gathers the names the text's PREPAREs make, statement
// by statement.
ReadOnlyVerdict JudgeReadOnly(std::string_view text, const boost::json::value& tree,
                              std::set<std::string>& prepared);

// COMMIT, END, ROLLBACK (not ROLLBACK TO), PREPARE TRANSACTION, COMMIT and
// ROLLBACK PREPARED.
bool EndsTransaction(const boost::json::value& tree);

// What a statement writes and whether it changes the schema. `prepared`
// gathers what the text's PREPAREs would write when executed, by name.
struct WriteFacts {
  WriteClass writes = WriteClass::None;
  bool changesSchema = false;
};
WriteFacts JudgeWrites(const boost::json::value& tree, std::map<std::string, WriteClass>& prepared);

// The table a query's FROM names when it is one table and nothing else, as
// the query names it (schema as written, or empty, and name).
std::optional<std::pair<std::string, std::string>> OneTableOf(const boost::json::object& select);

// The table of a statement that is one query of one table (Statement::table).
std::optional<std::pair<std::string, std::string>> QueryTableOf(const boost::json::value& tree);
// Whether such a query scans its table once (Statement::readsTableOnce).
bool ReadsTableOnce(const boost::json::value& tree);

// The COPY way of the one statement of sql (st at offset..offset+length).
std::optional<CopyPath> CopyPathOf(std::string_view sql, size_t offset, size_t length,
                                   const boost::json::value& tree);

}  // namespace quelt::db::sql
