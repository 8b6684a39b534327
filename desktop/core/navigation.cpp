#include "core/navigation.h"

#include <algorithm>

#include "core/app_config.h"
#include "core/text.h"
#include "core/url.h"

namespace quelt::desktop {

Navigation navigation_decision(std::string_view uri, const std::vector<std::string>& server_origins,
                               bool new_window, bool user_gesture) {
  if (!new_window) {
    if (is_shell_page(uri) || uri == "about:blank") return Navigation::Allow;
    if (uri.starts_with("http://")) {
      if (auto u = parse_http_url(uri);
          u && std::find(server_origins.begin(), server_origins.end(), u->origin()) != server_origins.end())
        return Navigation::Allow;
    }
  }
  bool browsable = uri.starts_with("http://") || uri.starts_with("https://") || uri.starts_with("mailto:");
  return browsable && user_gesture ? Navigation::OpenOutside : Navigation::Drop;
}

std::string open_file_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.find_last_of('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return "";
  return lossy_utf8(last);
}

}  // namespace quelt::desktop
