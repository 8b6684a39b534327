/*
 * Holds the menu bar as a table and turns a chosen item's id into what the shell must do. MenuBar
 * gives the labels, ids and accelerator texts; ParseAccelerator breaks such a text into modifiers
 * and a key; MenuCommandOf maps the id to a native action or to a script for the page. The id is
 * the one link between the table and the commands, so both sides must spell it alike. The scripts
 * test that their page function exists before calling it, so they do nothing on a page that lacks
 * it.
 */
#include "core/menu_table.h"

#include <cctype>
#include <map>

#include "base/utf8.h"
#include "core/app_config.h"
#include "core/text.h"

namespace quelt::desktop {
namespace {

MenuEntry CustomItem(std::string id, std::string label, std::string accel = "") {
  return {ItemKind::Custom, std::move(id), std::move(label), std::move(accel)};
}
MenuEntry Pre(ItemKind k, std::string label) { return {k, "", std::move(label), ""}; }
MenuEntry Sep() { return {ItemKind::Separator, "", "", ""}; }

// Maps menu ids to the command names handed to the page. The transparent comparator lets find take
// a string_view without building a string. Values must stay free of quotes and backslashes, since
// MenuCommandOf puts them unescaped between single quotes.
const std::map<std::string, std::string, std::less<>>& EditorItems() {
  static const std::map<std::string, std::string, std::less<>> kM = {
      {"edit-undo", "undo"},
      {"edit-redo", "redo"},
      {"edit-find", "find"},
      {"edit-replace", "replace"},
      {"edit-comment-line", "commentLine"},
      {"edit-block-comment", "blockComment"},
      {"sel-select-all", "selectAll"},
      {"sel-expand", "expandSelection"},
      {"sel-shrink", "shrinkSelection"},
      {"sel-copy-line-up", "copyLineUp"},
      {"sel-copy-line-down", "copyLineDown"},
      {"sel-move-line-up", "moveLineUp"},
      {"sel-move-line-down", "moveLineDown"},
      {"sel-duplicate", "duplicateSelection"},
      {"sel-cursor-above", "cursorAbove"},
      {"sel-cursor-below", "cursorBelow"},
      {"sel-cursor-line-ends", "cursorLineEnds"},
      {"sel-next-occurrence", "nextOccurrence"},
      {"sel-prev-occurrence", "prevOccurrence"},
      {"sel-all-occurrences", "selectAllOccurrences"},
  };
  return kM;
}

// The hook name is pasted in as code, so it must be a plain identifier: "f" gives "window.f &&
// window.f();".
std::string HookCall(std::string_view hook) {
  return "window." + std::string(hook) + " && window." + std::string(hook) + "();";
}

}  // namespace

// Built once and shared by reference. A custom item added here also needs a branch in
// MenuCommandOf or a row in EditorItems, otherwise choosing it yields MenuAction::None.
// Accelerator texts must keep to the names ParseAccelerator knows; an item without one has the
// empty text, which parses to none.
const std::vector<Submenu>& MenuBar() {
  static const std::vector<Submenu> kBar = {
      {"Quelt",
       {Pre(ItemKind::About, "_About"), Sep(), CustomItem("check-updates", "Check for Updates\u2026"),
        CustomItem("settings", "Settings\u2026", "CmdOrCtrl+,"), Sep(), Pre(ItemKind::Quit, "_Quit")}},
      {"File",
       {CustomItem("open-file", "Open File\u2026", "CmdOrCtrl+Shift+O"),
        CustomItem("new-project", "New Project\u2026", "CmdOrCtrl+Shift+N"), Sep(),
        Pre(ItemKind::CloseWindow, "C_lose Window")}},
      {"Edit",
       {CustomItem("edit-undo", "Undo", "CmdOrCtrl+Z"), CustomItem("edit-redo", "Redo", "CmdOrCtrl+Shift+Z"), Sep(),
        Pre(ItemKind::Cut, "Cu_t"), Pre(ItemKind::Copy, "_Copy"), Pre(ItemKind::Paste, "_Paste"), Sep(),
        CustomItem("edit-find", "Find", "CmdOrCtrl+F"), CustomItem("edit-replace", "Replace", "Ctrl+H"), Sep(),
        CustomItem("edit-comment-line", "Toggle Line Comment", "CmdOrCtrl+/"),
        CustomItem("edit-block-comment", "Toggle Block Comment", "Shift+Alt+A")}},
      {"Selection",
       {CustomItem("sel-select-all", "Select All", "CmdOrCtrl+A"),
        CustomItem("sel-expand", "Expand Selection", "Shift+Alt+Right"),
        CustomItem("sel-shrink", "Shrink Selection", "Shift+Alt+Left"), Sep(),
        CustomItem("sel-copy-line-up", "Copy Line Up", "Shift+Alt+Up"),
        CustomItem("sel-copy-line-down", "Copy Line Down", "Shift+Alt+Down"),
        CustomItem("sel-move-line-up", "Move Line Up", "Alt+Up"),
        CustomItem("sel-move-line-down", "Move Line Down", "Alt+Down"),
        CustomItem("sel-duplicate", "Duplicate Selection"), Sep(),
        CustomItem("sel-cursor-above", "Add Cursor Above", "Ctrl+Alt+Up"),
        CustomItem("sel-cursor-below", "Add Cursor Below", "Ctrl+Alt+Down"),
        CustomItem("sel-cursor-line-ends", "Add Cursors to Line Ends", "Shift+Alt+I"),
        CustomItem("sel-next-occurrence", "Add Next Occurrence", "CmdOrCtrl+D"),
        CustomItem("sel-prev-occurrence", "Add Previous Occurrence"),
        CustomItem("sel-all-occurrences", "Select All Occurrences", "CmdOrCtrl+Shift+L")}},
      {"View",
       {CustomItem("view-toggle-sidebar", "Toggle Sidebar"), Sep(), CustomItem("view-top-queries", "Top Queries"),
        CustomItem("view-activity", "Activity"), Sep(), Pre(ItemKind::Fullscreen, "Toggle Full Screen")}},
      {"Window", {Pre(ItemKind::Minimize, "_Minimize"), Pre(ItemKind::Maximize, "Ma_ximize")}},
  };
  return kBar;
}

std::optional<std::string> EditorCommand(std::string_view id) {
  auto it = EditorItems().find(id);
  if (it == EditorItems().end()) return std::nullopt;
  return it->second;
}

// Fixed ids are compared first, then the editor table is searched. An unknown id falls through to
// the default command, whose action is None and whose script is empty.
MenuCommand MenuCommandOf(std::string_view id) {
  if (id == "check-updates") return {MenuAction::CheckUpdates, ""};
  if (id == "open-file") return {MenuAction::OpenFile, ""};
  if (id == "new-project") return {MenuAction::NewProject, ""};
  if (id == "settings") return {MenuAction::PageScript, HookCall("__queltOpenSettings")};
  if (id == "view-toggle-sidebar") return {MenuAction::PageScript, HookCall("__queltToggleSidebar")};
  if (id == "view-top-queries") return {MenuAction::PageScript, HookCall("__queltOpenTopQueries")};
  if (id == "view-activity") return {MenuAction::PageScript, HookCall("__queltOpenActivity")};
  // For "edit-undo" the lookup gives "undo", and the script calls
  // window.__queltEditCommand('undo').
  if (auto cmd = EditorCommand(id))
    return {MenuAction::PageScript,
            "window.__queltEditCommand && window.__queltEditCommand('" + *cmd + "');"};
  return {};
}

std::string OpenFileScript(std::string_view name, std::string_view text) {
  // Invalid UTF-8 cannot be written as a JSON string: the fixed fallbacks.
  std::string n = base::IsValidUTF8(name) ? JSONString(name) : "\"file\"";
  std::string t = base::IsValidUTF8(text) ? JSONString(text) : "\"\"";
  // Both arguments already carry their own double quotes and escapes, so none are added here.
  return "window.__queltOpenExternalFile && window.__queltOpenExternalFile(" + n + ", " + t + ");";
}

std::string InitScript() {
  // The bridge posts {cmd, event} to the shell's message handler "quelt"; the
  // shell checks every message against the page grants before acting on it.
  std::string s = "window.__QUELT_VERSION__ = '" + std::string(kVersion) + "';";
  // The outer function keeps post out of the page's global names. The try block swallows the error
  // thrown when the message handler is not there, so calling one of these functions then has no
  // effect.
  s += "(function(){"
       "var post=function(m){try{window.webkit.messageHandlers.quelt.postMessage(JSON.stringify(m));}catch(e){}};"
       "window.__queltCheckUpdates=function(){post({cmd:'plugin:event|emit',event:'quelt-check-updates'});};"
       "window.__queltStartDrag=function(){post({cmd:'plugin:window|start_dragging'});};"
       "window.__queltToggleMaximize=function(){post({cmd:'plugin:window|internal_toggle_maximize'});};"
       "})();";
  return s;
}

// Takes modifiers off the front, one per "+", and treats the rest as the key. "CmdOrCtrl+Shift+O"
// sets ctrl, then shift, and leaves "O", stored as "o". Modifier names are case-sensitive, may
// come in any order and may repeat; an unknown one rejects the whole text.
std::optional<Accelerator> ParseAccelerator(std::string_view text) {
  if (text.empty()) return std::nullopt;
  Accelerator a;
  while (true) {
    // For "Ctrl++" the first pass removes "Ctrl+", the second finds the remaining "+" at the end
    // and stops; the key check below then refuses it.
    size_t plus = text.find('+');
    // "Ctrl++" is not used; a "+" at the very end would be the key itself.
    if (plus == std::string_view::npos || plus + 1 == text.size()) break;
    std::string_view mod = text.substr(0, plus);
    // Both names set the same flag, so "CmdOrCtrl+H" and "Ctrl+H" parse alike.
    if (mod == "CmdOrCtrl" || mod == "Ctrl") a.ctrl = true;
    else if (mod == "Shift") a.shift = true;
    else if (mod == "Alt") a.alt = true;
    else return std::nullopt;
    text.remove_prefix(plus + 1);
  }
  // Named keys must match exactly and are stored as written; only single letters are folded to
  // lower case.
  if (text == "Up" || text == "Down" || text == "Left" || text == "Right" || text == "," || text == "/") {
    a.key = std::string(text);
  } else if (text.size() == 1 && std::isalpha(static_cast<unsigned char>(text[0]))) {
    // The cast to unsigned char matters: the character functions are undefined for negative
    // values, which a plain char can hold.
    a.key = std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(text[0]))));
  } else {
    // Digits, function keys and an empty remainder all end here.
    return std::nullopt;
  }
  return a;
}

}  // namespace quelt::desktop
