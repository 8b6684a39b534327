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
std::string ResolveDataDir();
// The same choice from given inputs; absent values count as unset.
std::string ResolveDataDirFrom(const std::optional<std::string>& exePath,
                                  const std::optional<std::string>& xdgConfigHome,
                                  const std::optional<std::string>& home);

// QUELT_WORKSPACE when set, valid UTF-8 and not empty (joined onto the working
// directory when it does not begin with "/"), else the working directory,
// else the empty text. Not cleaned; invalid bytes become U+FFFD.
std::string WorkspacePath();
std::string WorkspacePathFrom(const std::optional<std::string>& queltWorkspace,
                                const std::optional<std::string>& cwd);

// Environment helpers: the raw value, absent when unset.
std::optional<std::string> EnvValue(const char* name);
std::optional<std::string> CurrentDir();
std::optional<std::string> ExecutablePath();

}  // namespace quelt::desktop
