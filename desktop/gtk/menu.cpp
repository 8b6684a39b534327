// The native menu bar, its handler, and the open-file and new-project flows.
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "base/utf8.h"
#include "core/app_config.h"
#include "core/menu_table.h"
#include "core/navigation.h"
#include "core/startup.h"
#include "gtk/app.h"

namespace quelt::desktop {
namespace {

// Files opened into a tab are read whole; beyond this they are not opened.
constexpr off_t kMaxOpenFileBytes = 64 << 20;

// Named keys and the two punctuation marks map by hand; any other key is taken by its first byte
// as a code point, so "S" gives 0x53, the keyval of S. A longer name that is not listed here would
// silently bind its first letter.
guint KeyvalOf(const std::string& key) {
  if (key == "Up") return GDK_KEY_Up;
  if (key == "Down") return GDK_KEY_Down;
  if (key == "Left") return GDK_KEY_Left;
  if (key == "Right") return GDK_KEY_Right;
  if (key == ",") return GDK_KEY_comma;
  if (key == "/") return GDK_KEY_slash;
  return gdk_unicode_to_keyval(static_cast<guint32>(key[0]));
}

// Text that does not parse leaves the item without a shortcut but still clickable. The modifier
// flags are OR-ed together: ctrl plus shift gives 4 | 1 = 5. The shortcut emits the same
// "activate" signal as a click, so both reach the same handler. CurrentApp().accel must already
// exist.
void AddAccel(GtkWidget* item, const std::string& text) {
  auto a = ParseAccelerator(text);
  if (!a) return;
  int mods = (a->ctrl ? GDK_CONTROL_MASK : 0) | (a->shift ? GDK_SHIFT_MASK : 0) | (a->alt ? GDK_MOD1_MASK : 0);
  gtk_widget_add_accelerator(item, "activate", CurrentApp().accel, KeyvalOf(a->key), static_cast<GdkModifierType>(mods),
                             GTK_ACCEL_VISIBLE);
}

void AddFixedAccel(GtkWidget* item, guint key, GdkModifierType mods) {
  gtk_widget_add_accelerator(item, "activate", CurrentApp().accel, key, mods, GTK_ACCEL_VISIBLE);
}

// The open-file dialog's completion: reads the chosen file and hands its name
// and text to the page.
void OpenExternalFile(std::string path) {
  // On a thread of its own: reading never blocks the window.
  std::thread([path = std::move(path)] {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    // Directories, pipes and devices are refused, as is a file over the limit before any of it is
    // read: 67108864 bytes still pass, one more does not.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxOpenFileBytes) {
      ::close(fd);
      return;
    }
    std::string text;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
      text.append(buf, static_cast<size_t>(n));
      // The size is checked again while reading, because the file can grow after fstat. Leaving
      // here keeps n positive, so the size test after the loop is what rejects the file.
      if (static_cast<off_t>(text.size()) > kMaxOpenFileBytes) break;
    }
    ::close(fd);
    // A read error, too much text or invalid UTF-8 drops the whole file without a message; the
    // page never gets a partial text.
    if (n < 0 || static_cast<off_t>(text.size()) > kMaxOpenFileBytes || !base::IsValidUTF8(text)) return;
    std::string name = OpenFileNameOf(path);
    // The web view may be touched on the GTK main thread only, so the script goes there through an
    // idle callback. The heap string belongs to that callback, whose unique_ptr frees it after the
    // one run.
    auto* script = new std::string(OpenFileScript(name, text));
    g_idle_add(
        [](gpointer p) -> gboolean {
          std::unique_ptr<std::string> s(static_cast<std::string*>(p));
          EvaluateInMain(*s);
          return G_SOURCE_REMOVE;
        },
        script);
  }).detach();
}

void OnFileResponse(GtkNativeDialog* dialog, gint response, gpointer) {
  if (response == GTK_RESPONSE_ACCEPT) {
    char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));  // null when not a local file
    if (path) OpenExternalFile(path);
    g_free(path);
  }
  // Drops the reference that OpenFileFlow got from creating the dialog. It runs for a cancelled
  // dialog too, and the dialog must not be used afterwards.
  g_object_unref(dialog);
}

// Returns as soon as the dialog is shown; the choice arrives later in OnFileResponse, which also
// releases the dialog.
void OpenFileFlow() {
  GtkFileChooserNative* d = gtk_file_chooser_native_new(nullptr, GTK_WINDOW(CurrentApp().window),
                                                        GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  GtkFileFilter* sql = gtk_file_filter_new();
  gtk_file_filter_set_name(sql, "SQL");
  gtk_file_filter_add_pattern(sql, "*.sql");
  gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(d), sql);
  GtkFileFilter* all = gtk_file_filter_new();
  gtk_file_filter_set_name(all, "All files");
  gtk_file_filter_add_pattern(all, "*");
  gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(d), all);
  g_signal_connect(d, "response", G_CALLBACK(OnFileResponse), nullptr);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
}

void OpenWorkspaceInNewInstance(const std::string& folder) {
  // Inside an AppImage our executable lives in this instance's mount, which
  // goes away when it exits: start the AppImage itself instead.
  std::optional<std::string> program = EnvValue("APPIMAGE");
  // An empty APPIMAGE counts as unset, and the running executable is started instead.
  if (!program || program->empty()) program = ExecutablePath();
  if (!program) return;
  // The folder travels in the environment because the shell reads no arguments; the new instance's
  // StartServerChild looks up QUELT_WORKSPACE. This instance keeps running with its own workspace.
  SpawnDetachedProgram(*program, {}, {"QUELT_WORKSPACE=" + folder});
}

void OnFolderResponse(GtkNativeDialog* dialog, gint response, gpointer) {
  if (response == GTK_RESPONSE_ACCEPT) {
    char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (path) OpenWorkspaceInNewInstance(path);
    g_free(path);
  }
  g_object_unref(dialog);
}

void NewProjectFlow() {
  GtkFileChooserNative* d = gtk_file_chooser_native_new(nullptr, GTK_WINDOW(CurrentApp().window),
                                                        GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  g_signal_connect(d, "response", G_CALLBACK(OnFolderResponse), nullptr);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
}

// Runs on the GTK main thread, as the dialogs and EvaluateInMain require. The true marks the
// update check as asked for by the user, unlike the silent one at start.
void OnMenuEvent(const std::string& id) {
  MenuCommand c = MenuCommandOf(id);
  switch (c.action) {
    case MenuAction::CheckUpdates: CheckForUpdates(true); break;
    case MenuAction::PageScript: EvaluateInMain(c.script); break;
    case MenuAction::OpenFile: OpenFileFlow(); break;
    case MenuAction::NewProject: NewProjectFlow(); break;
    case MenuAction::None: break;
  }
}

void OnCustomActivate(GtkMenuItem*, gpointer id) { OnMenuEvent(static_cast<const char*>(id)); }

// One enabled custom item; its activation reaches OnMenuEvent with its id.
GtkWidget* MenuItem(const std::string& id, const std::string& label, const std::string& accelerator) {
  GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
  // The signal keeps the bare pointer, not a copy of the text, so the id string must stay alive
  // and unchanged for as long as the item can be activated.
  g_signal_connect(item, "activate", G_CALLBACK(OnCustomActivate), const_cast<char*>(id.c_str()));
  if (!accelerator.empty()) AddAccel(item, accelerator);
  return item;
}

// The kind arrives packed in the pointer itself, so there is nothing to free. Window and view
// become null in OnDestroy, hence the checks before each use.
void OnPredefined(GtkMenuItem*, gpointer kindPtr) {
  auto kind = static_cast<ItemKind>(GPOINTER_TO_INT(kindPtr));
  GtkWindow* w = CurrentApp().window ? GTK_WINDOW(CurrentApp().window) : nullptr;
  switch (kind) {
    case ItemKind::About: {
      GtkWidget* about = gtk_about_dialog_new();
      gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(about), std::string(kProductName).c_str());
      gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(about), std::string(kVersion).c_str());
      gtk_about_dialog_set_logo(GTK_ABOUT_DIALOG(about), nullptr);
      if (w) gtk_window_set_transient_for(GTK_WINDOW(about), w);
      g_signal_connect(about, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
      gtk_widget_show(about);
      break;
    }
    // Ends gtk_main; main then runs the exit steps, which save the geometry and kill the server
    // child.
    case ItemKind::Quit: gtk_main_quit(); break;
    case ItemKind::CloseWindow:
      // Goes through the window's delete-event, so OnDelete saves the geometry before the window
      // is destroyed and OnDestroy ends the main loop.
      if (w) gtk_window_close(w);
      break;
    case ItemKind::Cut:
      if (CurrentApp().view) webkit_web_view_execute_editing_command(CurrentApp().view, WEBKIT_EDITING_COMMAND_CUT);
      break;
    case ItemKind::Copy:
      if (CurrentApp().view) webkit_web_view_execute_editing_command(CurrentApp().view, WEBKIT_EDITING_COMMAND_COPY);
      break;
    case ItemKind::Paste:
      if (CurrentApp().view) webkit_web_view_execute_editing_command(CurrentApp().view, WEBKIT_EDITING_COMMAND_PASTE);
      break;
    case ItemKind::Fullscreen:
      if (w) {
        // The flag is set by OnState from the window's reported state, so the toggle also follows
        // changes made by the window manager.
        if (CurrentApp().fullscreen) gtk_window_unfullscreen(w);
        else gtk_window_fullscreen(w);
      }
      break;
    case ItemKind::Minimize:
      if (w) gtk_window_iconify(w);
      break;
    case ItemKind::Maximize:
      if (w) gtk_window_maximize(w);
      break;
    default: break;
  }
}

}  // namespace

// Must run after CreateMainWindow, which provides the window and its box. The accelerator group is
// created before any item, since AddAccel and AddFixedAccel read it from CurrentApp().
SetupError InstallMenu() {
  if (!CurrentApp().window) return std::string("no main window for the menu");
  CurrentApp().accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(CurrentApp().window), CurrentApp().accel);
  GtkWidget* bar = gtk_menu_bar_new();
  for (const Submenu& sub : MenuBar()) {
    GtkWidget* top = gtk_menu_item_new_with_label(sub.title.c_str());
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), CurrentApp().accel);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    for (const MenuEntry& e : sub.entries) {
      GtkWidget* item;
      if (e.kind == ItemKind::Separator) {
        item = gtk_separator_menu_item_new();
      } else if (e.kind == ItemKind::Custom) {
        item = MenuItem(e.id, e.label, e.accelerator);
      } else {
        item = gtk_menu_item_new_with_mnemonic(e.label.c_str());
        // The enum value is stored in the pointer argument and unpacked by OnPredefined.
        g_signal_connect(item, "activate", G_CALLBACK(OnPredefined), GINT_TO_POINTER(static_cast<int>(e.kind)));
        // Shortcuts of predefined items are fixed here; the entry's own accelerator text is read
        // only for custom items. With the focus in the page, OnWindowKey offers these keys to the
        // page first.
        switch (e.kind) {
          case ItemKind::CloseWindow: AddFixedAccel(item, GDK_KEY_F4, GDK_MOD1_MASK); break;
          case ItemKind::Cut: AddFixedAccel(item, GDK_KEY_x, GDK_CONTROL_MASK); break;
          case ItemKind::Copy: AddFixedAccel(item, GDK_KEY_c, GDK_CONTROL_MASK); break;
          case ItemKind::Paste: AddFixedAccel(item, GDK_KEY_v, GDK_CONTROL_MASK); break;
          case ItemKind::Minimize: AddFixedAccel(item, GDK_KEY_m, GDK_CONTROL_MASK); break;
          default: break;
        }
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  auto* box = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(CurrentApp().window), "quelt-box"));
  if (!box) return std::string("no place for the menu bar");
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  // Moves the bar to the front of the box, above the web view, which is packed from the end and
  // takes the remaining space.
  gtk_box_reorder_child(GTK_BOX(box), bar, 0);
  // The window is already on screen by now and new widgets start hidden, so the bar has to be
  // shown explicitly.
  gtk_widget_show_all(bar);
  return std::nullopt;
}

}  // namespace quelt::desktop
