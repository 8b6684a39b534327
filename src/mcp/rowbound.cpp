#include "mcp/rowbound.h"

#include <algorithm>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/utf8.h"
#include "mcp/jsonout.h"

namespace quelt::mcp {
namespace {

namespace json = boost::json;

// What a reply's layout adds around each value and each row: the indent of
// the deepest level a value sits at (run_query's statements), a comma and a
// line feed; a row's brackets, its indent and the same. Counted generously.
constexpr size_t kValueExtra = 8;
constexpr size_t kRowExtra = 16;
constexpr size_t kNullBytes = 4;  // null

// The longest prefix of v, cut on a character boundary, whose JSON string
// (quotes included) takes at most limit bytes; *encoded gets that size.
// Reads at most limit bytes of v: every byte costs at least one.
size_t FitPrefix(std::string_view v, size_t limit, size_t* encoded) {
  size_t used = 2;
  if (limit < used) {
    *encoded = 0;
    return 0;
  }
  const std::string_view cand = base::CutOnRune(v, limit - used);
  std::string buf;
  size_t pos = 0;
  while (pos < cand.size()) {
    const std::string_view chunk = base::CutOnRune(cand.substr(pos), 4096);
    buf.clear();
    AppendJSONString(buf, chunk);
    if (used + buf.size() - 2 <= limit) {
      used += buf.size() - 2;
      pos += chunk.size();
      continue;
    }
    // The chunk overshoots: character by character up to the limit.
    size_t i = 0;
    while (i < chunk.size()) {
      size_t len = base::ValidRuneLen(chunk, i);
      if (len == 0) len = 1;
      buf.clear();
      AppendJSONString(buf, chunk.substr(i, len));
      if (used + buf.size() - 2 > limit) break;
      used += buf.size() - 2;
      i += len;
    }
    pos += i;
    break;
  }
  *encoded = used;
  return pos;
}

// The cost of the row when every value fits in room, else nullopt.
std::optional<size_t> WholeRowCost(const db::Row& row, size_t room) {
  size_t cost = kRowExtra;
  for (const auto& v : row) {
    cost += kValueExtra;
    if (cost > room) return std::nullopt;
    if (!v) {
      cost += kNullBytes;
      continue;
    }
    size_t enc = 0;
    if (FitPrefix(*v, room - cost, &enc) < v->size()) return std::nullopt;
    cost += enc;
  }
  if (cost > room) return std::nullopt;
  return cost;
}

// Cuts the row's longest values so that the row fits in room: every value
// gets an equal share of what the short ones leave. False when not even
// empty values fit.
bool CutRowToFit(db::Row& row, size_t room, size_t rowIndex, RowCut& cut, size_t* cost) {
  size_t fixed = kRowExtra + row.size() * kValueExtra;
  for (const auto& v : row)
    if (!v) fixed += kNullBytes;
  if (fixed > room) return false;
  size_t avail = room - fixed;
  // Each text's size, counted only up to more than the whole room.
  std::vector<size_t> sizes(row.size(), 0);
  std::vector<size_t> texts;
  for (size_t j = 0; j < row.size(); ++j) {
    if (!row[j]) continue;
    size_t enc = 0;
    size_t fit = FitPrefix(*row[j], avail, &enc);
    sizes[j] = fit < row[j]->size() ? avail + 1 : enc;
    texts.push_back(sizes[j]);
  }
  if (texts.empty()) return false;
  std::sort(texts.begin(), texts.end());
  // The share: what is left once the texts shorter than it are counted.
  size_t share = avail, left = avail;
  for (size_t k = 0; k < texts.size(); ++k) {
    share = left / (texts.size() - k);
    if (texts[k] > share) break;
    left -= texts[k];
    share = left;
  }
  if (share < 2 && texts.back() > share) return false;  // no room even for ""
  size_t total = fixed;
  for (size_t j = 0; j < row.size(); ++j) {
    if (!row[j]) continue;
    if (sizes[j] <= share) {
      total += sizes[j];
      continue;
    }
    size_t enc = 0;
    size_t keep = FitPrefix(*row[j], share, &enc);
    cut.values.push_back({rowIndex, j, row[j]->size()});
    row[j]->resize(keep);
    total += enc;
  }
  *cost = total;
  return true;
}

}  // namespace

std::vector<RowCut> BoundRows(std::vector<db::Statement>& list, size_t budget) {
  std::vector<RowCut> cuts(list.size());
  size_t room = budget;
  for (size_t s = 0; s < list.size(); ++s) {
    auto& rows = list[s].rows;
    RowCut& cut = cuts[s];
    size_t kept = 0;
    for (; kept < rows.size(); ++kept) {
      if (auto cost = WholeRowCost(rows[kept], room)) {
        room -= *cost;
        continue;
      }
      size_t cost = 0;
      if (kept == 0 && CutRowToFit(rows[kept], room, kept, cut, &cost)) {
        room -= cost;
        ++kept;
      }
      break;
    }
    if (kept < rows.size()) {
      cut.rowsLeftOut = rows.size() - kept;
      rows.resize(kept);
    }
    cut.applied = cut.rowsLeftOut > 0 || !cut.values.empty();
    // A value cut short is as much a part left out as a row: a reader of
    // the flag alone must not take the prefix for the whole value.
    if (cut.applied) list[s].truncated = true;
  }
  return cuts;
}

json::object StatementReplyJSON(const db::Statement& s, const RowCut& cut) {
  json::object o = db::StatementToJSON(s);
  if (!cut.applied) return o;
  std::string note = fmt::format("cut to keep the reply's rows under {} bytes:", kReplyRowBytes);
  if (cut.rowsLeftOut > 0) note += fmt::format(" {} rows were left out", cut.rowsLeftOut);
  if (!cut.values.empty())
    note += fmt::format("{} {} values were cut short (see cutValues)", cut.rowsLeftOut > 0 ? ";" : "",
                        cut.values.size());
  o["note"] = note;
  if (!cut.values.empty()) {
    json::array values;
    for (const auto& v : cut.values) {
      json::object item;
      item["row"] = v.row;
      item["column"] = v.column;
      item["bytes"] = v.bytes;
      values.push_back(std::move(item));
    }
    o["cutValues"] = std::move(values);
  }
  return o;
}

}  // namespace quelt::mcp
