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

UpdaterSettings updater_settings() {
  return {QUELT_UPDATE_ENDPOINT, QUELT_UPDATE_PUBKEY, QUELT_DOWNLOAD_PAGE};
}

const AppContext& app_context() {
  static const AppContext ctx{.updater = updater_settings()};
  return ctx;
}

bool is_shell_page(std::string_view url) {
  std::string prefix = std::string(kAssetScheme) + "://app/";
  return url.starts_with(prefix);
}

bool page_may_call(std::string_view window_label, std::string_view page_url,
                   std::string_view command) {
  if (window_label != kMainLabel) return false;
  if (command != kCmdEmit && command != kCmdStartDragging && command != kCmdToggleMaximize)
    return false;
  if (is_shell_page(page_url)) return true;
  // Plain HTTP only, spelled exactly so; then the host must be one of the two
  // loopback names (the IPv6 loopback is not granted).
  // The raw text must match "http://127.0.0.1:*" or "http://localhost:*", and
  // the parsed host must agree, so "http://127.0.0.1:1@elsewhere/" is refused.
  if (!page_url.starts_with("http://127.0.0.1:") && !page_url.starts_with("http://localhost:"))
    return false;
  auto u = parse_http_url(page_url);
  if (!u) return false;
  return u->host == "127.0.0.1" || u->host == "localhost";
}

}  // namespace quelt::desktop
