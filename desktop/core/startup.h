// Start-up values of the shell: its data directory (where windows.json lives)
// and the workspace path under which this window's geometry is filed.
#pragma once

#include <optional>
#include <string>

namespace quelt::desktop {

// The data directory, chosen from: ".quelt" beside the executable when it can
// be created (or exists as a directory) and a probe file ".probe" can be
// written there, unless the executable's directory lies inside a macOS bundle;
// else XDG_CONFIG_HOME/quelt; else HOME/.config/quelt; else ".quelt" beside
// the executable; else ".quelt". Never fails.
std::string resolve_data_dir();
// The same choice from given inputs; absent values count as unset.
std::string resolve_data_dir_from(const std::optional<std::string>& exe_path,
                                  const std::optional<std::string>& xdg_config_home,
                                  const std::optional<std::string>& home);

// QUELT_WORKSPACE when set, valid UTF-8 and not empty (joined onto the working
// directory when it does not begin with "/"), else the working directory,
// else the empty text. Not cleaned; invalid bytes become U+FFFD.
std::string workspace_path();
std::string workspace_path_from(const std::optional<std::string>& quelt_workspace,
                                const std::optional<std::string>& cwd);

// Environment helpers: the raw value, absent when unset.
std::optional<std::string> env_value(const char* name);
// The value when it is set, valid UTF-8 and not empty.
std::optional<std::string> env_text(const char* name);
std::optional<std::string> current_dir();
std::optional<std::string> executable_path();

}  // namespace quelt::desktop
