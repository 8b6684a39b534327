// Showing an address to the user: in their browser, or in a window of its own.
#pragma once

#include <string>

namespace quelt::base {

// xdg-open of the URL; never waited for, failures ignored.
void OpenBrowser(const std::string& url);

// The first chromium-family browser on PATH that starts, in app mode
// (--app=URL). False when none could be started.
bool OpenAppWindow(const std::string& url);

}  // namespace quelt::base
