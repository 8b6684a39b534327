// Showing an address to the user: in their browser, or in a window of its own.
#pragma once

#include <string>

#include "base/error.h"

namespace quelt::base {

// xdg-open of the URL; never waited for, failures ignored.
void OpenBrowser(const std::string& url);

// The first chromium-family browser on PATH that starts, in app mode
// (--app=URL). False when none could be started.
bool OpenAppWindow(const std::string& url);

// A command line is readable by every account on the machine
// (/proc/PID/cmdline), so an address that carries a secret never goes on
// one. Instead it is written into a small page that only this account can
// read and that sends the browser on to the address; the browser is given
// the page's file:// URL.
//
// XDG_RUNTIME_DIR when it is an absolute path to a folder of ours that no
// one else may enter; empty otherwise.
std::string PrivateRuntimeDir();
// Writes the page into dir (a new file, mode 0600, never through a link)
// and returns its path.
Result<std::string> WriteRedirectPage(const std::string& dir, const std::string& url);
// "file://" and the path, percent-encoded where a URL needs it.
std::string FileURL(const std::string& path);

}  // namespace quelt::base
