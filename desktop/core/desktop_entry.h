// The desktop entry and icon that an AppImage run installs for the user.
#pragma once

#include <optional>
#include <string>

namespace quelt::desktop {

struct DesktopEntryPaths {
  std::string icon_dir, icon_file, applications_dir, entry_file;
};
DesktopEntryPaths DesktopEntryPathsFor(const std::string& home);

// "Exec=" and the AppImage path in double quotes, then " %U". The path is
// escaped as the desktop-entry format requires (quote, backtick, dollar and
// backslash inside the quotes, "%" doubled), so any path stays one argument.
// None for a path holding control characters, which no entry line can carry.
std::optional<std::string> ExecLine(const std::string& appimage);

// The ten lines of the entry, each ending in a line feed.
std::string DesktopEntryText(const std::string& execLine, const std::string& iconFile);

// Writes the icon when missing and the entry unless it already holds the
// current Exec line. Reads APPIMAGE and HOME; does nothing unless both are set,
// valid and not empty. Reports nothing.
void InstallDesktopEntry();
void InstallDesktopEntryFor(const std::optional<std::string>& appimage,
                               const std::optional<std::string>& home);

}  // namespace quelt::desktop
