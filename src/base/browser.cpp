#include "base/browser.h"

#include "base/process.h"

namespace quelt::base {

void OpenBrowser(const std::string& url) {
  SpawnOptions o;
  o.program = "xdg-open";
  o.args = {url};
  (void)SpawnDetached(o);
}

bool OpenAppWindow(const std::string& url) {
  for (const char* name : {"google-chrome", "google-chrome-stable", "chromium", "chromium-browser",
                           "brave-browser", "microsoft-edge"}) {
    std::string prog = LookPath(name);
    if (prog.empty()) continue;
    SpawnOptions o;
    o.program = prog;
    o.args = {"--app=" + url};
    if (SpawnDetached(o)) return true;
  }
  return false;
}

}  // namespace quelt::base
