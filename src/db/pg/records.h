// The typed records of a query stream and the column description they share
// with the one-shot query. Each record turns into one JSON object whose keys
// keep a fixed order, `type` first; the HTTP layer writes them as NDJSON.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/json.hpp>

#include "base/error.h"

namespace quelt::db {

// One value of a row in the server's text form; nullopt is SQL NULL.
using Value = std::optional<std::string>;
using Row = std::vector<Value>;

struct Column {
  std::string name;
  std::string type;       // typname of a built-in type, else format_type of the OID (pg/types.h)
  bool editable = false;  // omitted from JSON when false
};
boost::json::object ColumnToJSON(const Column& c);
boost::json::array ColumnsToJSON(const std::vector<Column>& cols);
boost::json::array RowToJSON(const Row& r);

struct StartEvent {
  int64_t statement = 0;
  std::string resultId;                       // empty: the result has no columns
  std::optional<std::vector<Column>> columns; // nullopt: null in JSON
};

struct RowsEvent {
  std::string resultId;
  int64_t offset = 0;
  std::vector<Row> rows;
};

struct ProgressEvent {
  std::string resultId;
  int64_t rowCount = 0;
};

struct NoticeEvent {
  int64_t statement = 0;
  std::string severity, code, message, detail, hint, where;
  int64_t at = 0;  // ms since the epoch
};

struct EndEvent {
  int64_t statement = 0;
  std::string resultId;
  int64_t rowCount = 0, totalRows = 0, rowsAffected = 0;
  bool truncated = false;
  std::string commandTag;
  int64_t durationMs = 0;
  int64_t droppedNotices = 0;
  std::string storageWarning;
  int64_t at = 0;
};

struct ErrorEvent {
  int64_t statement = 0;
  std::string message, code;
  int64_t position = 0;
  std::string detail, hint, where;
  int64_t at = 0;
};

struct EditableEvent {
  std::string resultId, schema, table;
  std::vector<std::string> pk;
  std::vector<bool> editable;
};

using Event = std::variant<StartEvent, RowsEvent, ProgressEvent, NoticeEvent, EndEvent,
                           ErrorEvent, EditableEvent>;

// The record's JSON form with its keys in their fixed order.
boost::json::object ToJSON(const Event& e);

// The sink of a stream; a failed emit ends the run.
using EmitFn = std::function<base::Status(const Event&)>;

}  // namespace quelt::db
