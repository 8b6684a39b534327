// The native menu bar as data, and the scripts the shell runs in the page.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelt::desktop {

enum class ItemKind {
  Custom, Separator, About, Quit, CloseWindow, Cut, Copy, Paste, Fullscreen, Minimize, Maximize
};

struct MenuEntry {
  ItemKind kind = ItemKind::Custom;
  std::string id, label, accelerator;  // custom items; label also for predefined ones
};

struct Submenu {
  std::string title;
  std::vector<MenuEntry> entries;
};

// The six submenus in their order.
const std::vector<Submenu>& MenuBar();

// What a custom item does, by its id (exact match).
enum class MenuAction { None, CheckUpdates, PageScript, OpenFile, NewProject };
struct MenuCommand {
  MenuAction action = MenuAction::None;
  std::string script;  // for PageScript
};
MenuCommand MenuCommandOf(std::string_view id);

// The editor command name of an editor item, or none.
std::optional<std::string> EditorCommand(std::string_view id);

// "window.__queltOpenExternalFile && window.__queltOpenExternalFile(<name>, <text>);"
// with both as JSON string literals.
std::string OpenFileScript(std::string_view name, std::string_view text);

// The main frame's initialisation script: the version variable and the three
// functions through which the page asks things of the shell.
std::string InitScript();
// Run on every page load.
inline constexpr std::string_view kPageLoadScript =
    "document.documentElement.dataset.queltDesktop = 'other';";

// An accelerator text such as "CmdOrCtrl+Shift+O", broken into its parts.
struct Accelerator {
  bool ctrl = false, shift = false, alt = false;
  std::string key;  // a letter in lower case, ",", "/", "Up", "Down", "Left", "Right"
};
std::optional<Accelerator> ParseAccelerator(std::string_view text);

}  // namespace quelt::desktop
