#include "core/app_config.h"

#include "core/url.h"

#ifndef QUELT_UPDATE_ENDPOINT
#define QUELT_UPDATE_ENDPOINT ""
#endif
#ifndef QUELT_UPDATE_PUBKEY
#define QUELT_UPDATE_PUBKEY ""
#endif
#ifndef QUELT_DOWNLOAD_PAGE
#define QUELT_DOWNLOAD_PAGE ""
#endif

namespace quelt::desktop {

UpdaterSettings ConfiguredUpdaterSettings() {
  return {QUELT_UPDATE_ENDPOINT, QUELT_UPDATE_PUBKEY, QUELT_DOWNLOAD_PAGE};
}

const AppContext& CurrentAppContext() {
  static const AppContext kCtx{.updater = ConfiguredUpdaterSettings()};
  return kCtx;
}

bool IsShellPage(std::string_view url) {
  std::string prefix = std::string(kAssetScheme) + "://app/";
  return url.starts_with(prefix);
}

bool PageMayCall(std::string_view windowLabel, std::string_view pageUrl,
                   std::string_view command) {
  if (windowLabel != kMainLabel) return false;
  if (command != kCmdEmit && command != kCmdStartDragging && command != kCmdToggleMaximize)
    return false;
  if (IsShellPage(pageUrl)) return true;
  // Plain HTTP only, spelled exactly so; then the host must be one of the two
  // loopback names (the IPv6 loopback is not granted).
  // The raw text must match "http://127.0.0.1:*" or "http://localhost:*", and
  // the parsed host must agree, so "http://127.0.0.1:1@elsewhere/" is refused.
  if (!pageUrl.starts_with("http://127.0.0.1:") && !pageUrl.starts_with("http://localhost:"))
    return false;
  auto u = ParseHTTPURL(pageUrl);
  if (!u) return false;
  return u->host == "127.0.0.1" || u->host == "localhost";
}

}  // namespace quelt::desktop
