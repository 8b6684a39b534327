// The byte bound of a tool reply's rows. Agents' stdio transports refuse a
// message over 10 MiB and close the session, and a row cap alone does not
// keep a reply under that: a thousand rows of 20 kB, or one value of 20 MB,
// pass any row cap. So the rows of one reply share a budget of bytes, counted
// as the reply's JSON text writes them (escapes and indentation included).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/json.hpp>

#include "db/exec/query.h"

namespace quelt::mcp {

// The row text of one tool reply, at most.
inline constexpr size_t kReplyRowBytes = 4u << 20;

// What the bound took out of one statement.
struct RowCut {
  bool applied = false;  // rows were left out or values cut
  size_t rowsLeftOut = 0;
  struct Value {
    size_t row = 0, column = 0;  // positions in the kept rows and the columns
    size_t bytes = 0;            // the value's whole length
  };
  std::vector<Value> values;  // values cut short
};

// Cuts the rows of the statements, in order, so that their text takes at
// most budget bytes together. Rows are kept whole while they fit. The first
// row of a statement that does not fit whole has its longest values cut
// (each on a character boundary) so that it does, when there is room for it
// at all; every row after one that did not fit is left out, and the
// statement is marked truncated, as it is when any value was cut. Gives one
// RowCut per statement.
std::vector<RowCut> BoundRows(std::vector<db::Statement>& list, size_t budget = kReplyRowBytes);

// The statement as a tool reply writes it: its record, and when the bound
// cut it, a "note" that says so and "cutValues" with the row, column and
// whole length in bytes of each value cut short.
boost::json::object StatementReplyJSON(const db::Statement& s, const RowCut& cut);

}  // namespace quelt::mcp
