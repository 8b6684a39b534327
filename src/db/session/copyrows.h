// Reading a big query result through COPY (query) TO STDOUT instead of one
// libpq result per row: the keys that keep a lookup of one row off that way
// (the way itself is the text's plan, sql::CopyPlanOf), and the decoding of
// COPY's text format back into the values' text forms.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/spool/spool.h"
#include "db/sql/plan.h"

namespace quelt::db {

// How a text is sent as COPY (sql/plan.h).
using sql::CopyPlan;

// The primary keys of tables that earlier runs on a connection found
// editable, by the name their query gave the table (schema as written, or
// empty, and name): a guess of which queries fetch at most one row, for
// nothing but the choice of how their rows are read (either way gives the
// same records). A guess may be stale (the key changed, the name now means
// another table): the query is then only read the slower way.
class KeyHints {
 public:
  // Notes pk as the key of the one table a query of a single table reads;
  // any other statement is ignored.
  void Learn(std::string_view statement, const std::vector<std::string>& pk);
  // Notes pk as the key of the table a query names so (its plan's
  // sql::Statement::table).
  void Learn(const std::pair<std::string, std::string>& table, const std::vector<std::string>& pk);
  // The key noted for that name, or null.
  const std::vector<std::string>* Key(const std::string& schema, const std::string& name) const;
  void Clear() { keys_.clear(); }

 private:
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> keys_;
};

// A position the server reported in the COPY statement, as a position in the
// user's text; 0 when it lies outside the statement.
int64_t UserPosition(const CopyPlan& plan, int64_t copyPosition);

// Splits one line of COPY's text format (its trailing newline optional) into
// ncols cells: "\N" is NULL, backslash escapes are undone. Cells point into
// line or into scratch, which is resized here and must stay untouched while
// the cells are used. False when the line does not hold ncols fields.
bool DecodeCopyLine(std::string_view line, size_t ncols, std::vector<CellRef>& cells, std::string& scratch);

}  // namespace quelt::db
