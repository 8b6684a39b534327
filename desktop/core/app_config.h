// The shell's fixed application configuration: identity, version, the
// updater's settings and the rules that decide which shell operations a page
// may call.
#pragma once

#include <string>
#include <string_view>

namespace quelt::desktop {

inline constexpr std::string_view kProductName = "Quelt";
inline constexpr std::string_view kVersion = "0.20.0";
inline constexpr std::string_view kIdentifier = "com.quelt-workshops.quelt";
inline constexpr std::string_view kExecutableName = "quelt-desktop";
inline constexpr std::string_view kAuthors = "Quelt Workshops";
inline constexpr std::string_view kTagline = "A local PostgreSQL client and workbench for your projects";
inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kServerProgram = "quelt";

// The scheme and host under which the shell serves its own pages (the splash
// page); "quelt-shell://app/index.html".
inline constexpr std::string_view kAssetScheme = "quelt-shell";
inline constexpr std::string_view kSplashUrl = "quelt-shell://app/index.html";
// What the view shows until the server's address comes (see window.cpp).
inline constexpr std::string_view kBlankUrl = "about:blank";
// How long the window waits for the server's address before it shows the
// splash page instead (the server's page usually comes first).
inline constexpr unsigned kSplashDelayMs = 400;

// Settings of the build (see desktop/CMakeLists.txt).
struct UpdaterSettings {
  std::string endpoint;     // https URL of the update manifest
  std::string public_key;   // base64 of a minisign public-key file
  std::string download_page;
};
UpdaterSettings ConfiguredUpdaterSettings();

// The application context the shell starts from: constant data fixed when the
// program is built.
struct AppContext {
  std::string_view product_name = kProductName, version = kVersion, identifier = kIdentifier;
  std::string_view executable = kExecutableName, authors = kAuthors, description = kTagline;
  std::string_view first_page = kSplashUrl, window_label = kMainLabel, server_program = kServerProgram;
  UpdaterSettings updater;
};
const AppContext& CurrentAppContext();

// The three framework commands that pages may call, and nothing else.
inline constexpr std::string_view kCmdEmit = "plugin:event|emit";
inline constexpr std::string_view kCmdStartDragging = "plugin:window|start_dragging";
inline constexpr std::string_view kCmdToggleMaximize = "plugin:window|internal_toggle_maximize";

// The only event a page may emit.
inline constexpr std::string_view kCheckUpdatesEvent = "quelt-check-updates";

// True when a page at page_url, shown in the window window_label, may run the
// framework command. Granted: the three commands above, in the window "main",
// to the shell's own pages and to plain-HTTP pages of 127.0.0.1 or localhost on
// any port. Everything else is refused.
bool PageMayCall(std::string_view windowLabel, std::string_view pageUrl,
                   std::string_view command);

// True for URLs of the shell's own pages.
bool IsShellPage(std::string_view url);

}  // namespace quelt::desktop
