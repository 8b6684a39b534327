#include "server/api/stream_records.h"

#include "base/jsonfmt.h"
#include "server/http/respond.h"

namespace quelt::server {

namespace {

const base::JSONLayout kLayout{.htmlSafe = true};

}  // namespace

void AppendRowJSON(std::string& out, const db::Row& row) {
  out += '[';
  bool first = true;
  for (const auto& v : row) {
    if (!first) out += ',';
    first = false;
    if (v) base::AppendJSONString(out, *v, kLayout);
    else out += "null";
  }
  out += ']';
}

std::string EncodeRecord(const db::Event& e) {
  const auto* rows = std::get_if<db::RowsEvent>(&e);
  if (!rows) return EncodeJSON(db::ToJSON(e));
  std::string out;
  size_t guess = 64 + rows->resultId.size();
  for (const auto& r : rows->rows)
    for (const auto& v : r) guess += (v ? v->size() + 3 : 4) + 1;
  out.reserve(guess);
  out += R"({"type":"rows","resultId":)";
  base::AppendJSONString(out, rows->resultId, kLayout);
  out += R"(,"offset":)";
  out += std::to_string(rows->offset);
  out += R"(,"rows":[)";
  bool first = true;
  for (const auto& r : rows->rows) {
    if (!first) out += ',';
    first = false;
    AppendRowJSON(out, r);
  }
  out += "]}";
  return out;
}

}  // namespace quelt::server
