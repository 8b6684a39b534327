/*
 * Turns columns, rows and stream events into Boost.JSON values. ToJSON picks the visitor's
 * overload by the alternative the event holds, and that overload fills a new object. Boost.JSON
 * keeps keys in insertion order, so the order of the assignments is the order of the output.
 */
#include "db/pg/records.h"

namespace quelt::db {
namespace json = boost::json;

json::object ColumnToJSON(const Column& c) {
  json::object o;
  o["name"] = c.name;
  o["type"] = c.type;
  // A reader has to take a missing key as false.
  if (c.editable) o["editable"] = true;
  return o;
}

json::array ColumnsToJSON(const std::vector<Column>& cols) {
  json::array a;
  a.reserve(cols.size());
  for (const auto& c : cols) a.push_back(ColumnToJSON(c));
  return a;
}

// Values stay strings whatever their column's type, and NULL stays apart from empty text: "7",
// nullopt and "" give ["7", null, ""].
json::array RowToJSON(const Row& r) {
  json::array a;
  a.reserve(r.size());
  for (const auto& v : r) {
    if (v)
      a.emplace_back(json::string_view(*v));
    else
      a.emplace_back(nullptr);
  }
  return a;
}

namespace {

void OptText(json::object& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}
// Zero counts as absent: position 0 writes no key, position 12 writes 12.
void OptInt(json::object& o, const char* key, int64_t v) {
  if (v != 0) o[key] = v;
}

// std::visit needs an overload for each alternative of Event, so a new event type without one does
// not compile.
struct ToJSONVisitor {
  json::object operator()(const StartEvent& e) const {
    json::object o;
    o["type"] = "start";
    o["statement"] = e.statement;
    OptText(o, "resultId", e.resultId);
    // The key is written either way: nullopt gives null, while an empty vector gives [].
    if (e.columns)
      o["columns"] = ColumnsToJSON(*e.columns);
    else
      o["columns"] = nullptr;
    return o;
  }
  json::object operator()(const RowsEvent& e) const {
    json::object o;
    o["type"] = "rows";
    o["resultId"] = e.resultId;
    o["offset"] = e.offset;
    json::array rows;
    rows.reserve(e.rows.size());
    for (const auto& r : e.rows) rows.push_back(RowToJSON(r));
    o["rows"] = std::move(rows);
    return o;
  }
  json::object operator()(const ProgressEvent& e) const {
    json::object o;
    o["type"] = "progress";
    o["resultId"] = e.resultId;
    o["rowCount"] = e.rowCount;
    return o;
  }
  json::object operator()(const NoticeEvent& e) const {
    json::object o;
    o["type"] = "notice";
    o["statement"] = e.statement;
    o["severity"] = e.severity;
    OptText(o, "code", e.code);
    o["message"] = e.message;
    OptText(o, "detail", e.detail);
    OptText(o, "hint", e.hint);
    OptText(o, "where", e.where);
    o["at"] = e.at;
    return o;
  }
  json::object operator()(const EndEvent& e) const {
    json::object o;
    o["type"] = "end";
    o["statement"] = e.statement;
    OptText(o, "resultId", e.resultId);
    // These counts are written even at zero, unlike droppedNotices below.
    o["rowCount"] = e.rowCount;
    o["totalRows"] = e.totalRows;
    o["rowsAffected"] = e.rowsAffected;
    if (e.truncated) o["truncated"] = true;
    o["commandTag"] = e.commandTag;
    o["durationMs"] = e.durationMs;
    OptInt(o, "droppedNotices", e.droppedNotices);
    OptText(o, "storageWarning", e.storageWarning);
    o["at"] = e.at;
    return o;
  }
  json::object operator()(const ErrorEvent& e) const {
    json::object o;
    o["type"] = "error";
    o["statement"] = e.statement;
    o["message"] = e.message;
    OptText(o, "code", e.code);
    OptInt(o, "position", e.position);
    OptText(o, "detail", e.detail);
    OptText(o, "hint", e.hint);
    OptText(o, "where", e.where);
    o["at"] = e.at;
    return o;
  }
  json::object operator()(const EditableEvent& e) const {
    json::object o;
    o["type"] = "editable";
    o["resultId"] = e.resultId;
    o["schema"] = e.schema;
    o["table"] = e.table;
    json::array pk;
    for (const auto& k : e.pk) pk.emplace_back(json::string_view(k));
    o["pk"] = std::move(pk);
    json::array flags;
    // Iterating a vector<bool> yields proxy objects; the loop variable's bool type turns each into
    // a plain bool that becomes a JSON boolean.
    for (bool f : e.editable) flags.emplace_back(f);
    o["editable"] = std::move(flags);
    return o;
  }
};

}  // namespace

json::object ToJSON(const Event& e) { return std::visit(ToJSONVisitor{}, e); }

}  // namespace quelt::db
