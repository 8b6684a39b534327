// Where a page may go inside the main window, and what leaves it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quelt::desktop {

enum class Navigation {
  Allow,        // load it in the window
  OpenOutside,  // hand it to the user's browser (an argument vector, never a shell)
  Drop,         // do nothing
};

// A navigation of the main window (new_window false) or a request for a new
// window. The window shows only the shell's own pages, about:blank and pages
// of the origins the server child announced; other http, https and mailto
// addresses go to the browser when the user asked for them, and everything
// else is dropped.
Navigation NavigationDecision(std::string_view uri, const std::vector<std::string>& serverOrigins,
                               bool newWindow, bool userGesture);

// Whether the view shows nothing yet: no page, or the blank page it loads at
// once so that WebKit starts its web process early.
bool ShowsPlaceholder(const char* shownUri);
// Whether the splash is due when its delay has passed: only while the view
// shows nothing yet and the server's page has not been asked for. A server
// page that still waits for the web process leaves the blank page showing;
// loading the splash then would cancel it and leave the splash up for good.
bool SplashDue(const char* shownUri, bool serverPageAsked);

// The tab name for a file opened from the menu: the path's last component
// when that is an ordinary name (UTF-8, invalid bytes replaced), else empty.
std::string OpenFileNameOf(std::string_view path);

}  // namespace quelt::desktop
