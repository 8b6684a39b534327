// Code fences in model replies: what the generate and fix tasks take from a
// reply that wraps its SQL in ``` lines.
#include <vector>

#include "ai/client.h"
#include "base/strings.h"

namespace quelt::ai {

namespace {
constexpr std::string_view kFence = "```";
}

std::string StripFences(std::string_view text) {
  std::string_view t = base::TrimView(text);
  if (t.substr(0, kFence.size()) != kFence) return std::string(t);
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    size_t nl = t.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(t.substr(start));
      break;
    }
    lines.push_back(t.substr(start, nl - start));
    start = nl + 1;
  }
  if (lines.size() == 1) return std::string(t);
  lines.erase(lines.begin());  // the opening fence and its language tag
  if (!lines.empty() && base::TrimView(lines.back()) == kFence) lines.pop_back();
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return std::string(base::TrimView(out));
}

std::pair<std::string, std::string> SplitFencedSQL(std::string_view text) {
  size_t open = text.find(kFence);
  if (open == std::string_view::npos) return {"", std::string(base::TrimView(text))};
  std::string_view rest = text.substr(open + kFence.size());
  // Skip the rest of the fence line (a language tag) when there is a line.
  if (size_t nl = rest.find('\n'); nl != std::string_view::npos) rest = rest.substr(nl + 1);
  size_t close = rest.find(kFence);
  std::string_view sql = close == std::string_view::npos ? rest : rest.substr(0, close);
  return {std::string(base::TrimView(sql)), std::string(base::TrimView(text.substr(0, open)))};
}

}  // namespace quelt::ai
