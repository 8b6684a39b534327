/*
 * Flattens the schema tree into prompt text in one pass, one line per relation, appending to a
 * single string.
 */
#include "ai/schema_text.h"

namespace quelt::ai {

std::string SchemaText(const std::vector<db::SchemaInfo>& tree) {
  std::string out;
  bool any = false;
  for (const auto& schema : tree) {
    for (const auto& t : schema.tables) {
      any = true;
      out += schema.name;
      out += '.';
      out += t.name;
      out += " (";
      out += t.kind;
      out += "): ";
      for (size_t i = 0; i < t.columns.size(); ++i) {
        const auto& c = t.columns[i];
        if (i) out += ", ";
        out += c.name;
        out += ' ';
        out += c.type;
        if (c.primary) out += " pk";
      }
      out += '\n';
      // Checked only after a whole line is in, so no relation is cut midway: 13990 bytes plus a
      // 50-byte line gives 14040, then the marker.
      if (out.size() > kSchemaTextLimit) {
        out += "... (schema truncated)\n";
        return out;
      }
    }
  }
  if (!any) return "(no user tables)";
  return out;
}

}  // namespace quelt::ai
