/*
 * Decides whether an address loads in the window, goes to the user's browser or is dropped, and
 * answers small questions about what the view shows. The functions keep no state; the caller
 * passes in the announced origins and the current address.
 */
#include "core/navigation.h"

#include <algorithm>

#include "base/utf8.h"
#include "core/app_config.h"
#include "core/url.h"

namespace quelt::desktop {

Navigation NavigationDecision(std::string_view uri, const std::vector<std::string>& serverOrigins,
                               bool newWindow, bool userGesture) {
  if (!newWindow) {
    if (IsShellPage(uri) || uri == "about:blank") return Navigation::Allow;
    if (uri.starts_with("http://")) {
      // Whole origins are compared, so another port on the same host does not match.
      if (auto u = ParseHTTPURL(uri);
          u && std::find(serverOrigins.begin(), serverOrigins.end(), u->Origin()) != serverOrigins.end())
        return Navigation::Allow;
    }
  }
  bool browsable = uri.starts_with("http://") || uri.starts_with("https://") || uri.starts_with("mailto:");
  // Reached by every new-window request, even for a server origin; without a user gesture the
  // result is Drop.
  return browsable && userGesture ? Navigation::OpenOutside : Navigation::Drop;
}

std::string OpenFileNameOf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.find_last_of('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // A path of "/" leaves nothing after the slash and gives the empty name.
  if (last.empty() || last == "." || last == "..") return "";
  return base::ValidUTF8(last);
}

bool ShowsPlaceholder(const char* shownUri) { return !shownUri || std::string_view(shownUri) == kBlankUrl; }

bool SplashDue(const char* shownUri, bool serverPageAsked) { return ShowsPlaceholder(shownUri) && !serverPageAsked; }

}  // namespace quelt::desktop
