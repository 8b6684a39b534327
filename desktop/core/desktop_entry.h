// The desktop entry and icon that an AppImage run installs for the user.
#pragma once

#include <optional>
#include <string>

namespace quelt::desktop {

struct DesktopEntryPaths {
  std::string icon_dir, icon_file, applications_dir, entry_file;
};
DesktopEntryPaths desktop_entry_paths(const std::string& home);

// "Exec=" and the AppImage path in double quotes, then " %U". The path is
// escaped as the desktop-entry format requires (quote, backtick, dollar and
// backslash inside the quotes, "%" doubled), so any path stays one argument.
// None for a path holding control characters, which no entry line can carry.
std::optional<std::string> exec_line(const std::string& appimage);

// The ten lines of the entry, each ending in a line feed.
std::string desktop_entry_text(const std::string& exec_line, const std::string& icon_file);

// Writes the icon when missing and the entry unless it already holds the
// current Exec line. Reads APPIMAGE and HOME; does nothing unless both are set,
// valid and not empty. Reports nothing.
void install_desktop_entry();
void install_desktop_entry_for(const std::optional<std::string>& appimage,
                               const std::optional<std::string>& home);

}  // namespace quelt::desktop
