#include "core/server_child.h"

#include "core/app_config.h"
#include "core/text.h"
#include "core/url.h"

namespace quelt::desktop {

std::vector<std::string> server_arguments(const std::optional<std::string>& ws) {
  std::vector<std::string> args = {"-no-open", "-port", "7433", "-port-fallback", "-watch-stdin"};
  if (ws && !ws->empty() && is_valid_utf8(*ws)) {
    args.push_back("-dir");
    args.push_back(*ws);
  }
  return args;
}

std::string server_program_path(const std::optional<std::string>& exe_path) {
  if (!exe_path) return "";
  size_t slash = exe_path->find_last_of('/');
  if (slash == std::string::npos) return "";
  return exe_path->substr(0, slash + 1) + std::string(kServerProgram);
}

std::optional<std::string> navigation_target(std::string_view line) {
  std::string text = lossy_utf8(line);
  size_t at = text.find("http://");
  if (at == std::string::npos) return std::nullopt;
  std::string_view candidate = trim_space(std::string_view(text).substr(at));
  auto url = parse_http_url(candidate);
  if (!url) return std::nullopt;
  return url->href;
}

}  // namespace quelt::desktop
