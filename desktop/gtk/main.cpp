// quelt-desktop: start-up, setup in its fixed order, and the exit steps.
#include <csignal>
#include <cstdio>
#include <curl/curl.h>
#include <glib-unix.h>
#include <unistd.h>

#include "base/process.h"
#include "core/app_config.h"
#include "core/desktop_entry.h"
#include "core/icon.h"
#include "core/rendering.h"
#include "core/startup.h"
#include "gtk/app.h"

namespace quelt::desktop {

App& app() {
  static App a;
  return a;
}

void spawn_detached(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env) {
  base::SpawnOptions o;
  o.program = program;
  o.args = args;
  o.env = env;
  o.in = o.out = o.err = base::Stdio::Inherit;
  (void)base::SpawnDetached(o);
}

namespace {

SetupError setup_app() {
  // 1. The page's "quelt-check-updates" events reach on_check_updates_event
  //    through the page bridge (window.cpp), once the window exists.
  // 2. The AppImage desktop entry; silent.
  install_desktop_entry();
  // 3-6. Data directory, windows.json, workspace path, saved geometry.
  std::string data_dir = resolve_data_dir();
  std::string file = data_dir + "/windows.json";
  std::string ws = workspace_path();
  auto store = std::make_shared<WindowStateStore>(file, ws);
  auto saved = load_window_state(file, ws);
  app().window_state = store;  // create_main_window fills the record first
  // 7. The main window.
  if (auto err = create_main_window(saved)) {
    app().window_state.reset();
    return err;
  }
  // 8. The menu.
  if (auto err = install_menu()) return err;
  // 9. The server child and its output watcher.
  if (auto err = start_server_child()) return err;
  // 10. The silent check at start.
  check_for_updates(false);
  return std::nullopt;
}

GdkPixbuf* window_icon() {
  static std::string pixels = app_icon_rgba(32);
  return gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(pixels.data()), GDK_COLORSPACE_RGB, TRUE, 8,
                                  32, 32, 32 * 4, nullptr, nullptr);
}

// SIGTERM and SIGINT end the shell like its Quit item, also while a modal
// dialog runs its own loop: the exit steps run here and the process ends.
gboolean on_quit_signal(gpointer) {
  on_run_event(RunEvent::ExitRequested);
  on_run_event(RunEvent::Exit);
  std::fflush(nullptr);
  _exit(0);
}

}  // namespace

void on_run_event(RunEvent ev) {
  if (ev != RunEvent::Exit) return;
  static bool done = false;
  if (done) return;
  done = true;
  // Geometry first (its lock is released inside), then the child.
  if (app().window_state) save_window_state(*app().window_state);
  kill_server_child();
}

}  // namespace quelt::desktop

int main() {
  using namespace quelt::desktop;
  g_set_prgname(std::string(kExecutableName).c_str());
  g_set_application_name(std::string(kProductName).c_str());
  // Before any update check starts its thread.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // Without a GPU, WebKit's GPU renderer runs on Mesa's software rasteriser,
  // slower than its CPU renderer at painting the page (set before WebKit
  // starts; its web processes inherit it). A value already set is kept.
  if (!has_gpu_render_node()) g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
  // The shell reads no arguments of its own.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "failed to build the quelt desktop app: cannot open the display\n");
    return 1;
  }
  if (GdkPixbuf* icon = window_icon()) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  if (auto err = setup_app()) {
    std::fprintf(stderr, "Failed to setup app: %s\n", err->c_str());
    return 1;
  }
  g_unix_signal_add(SIGTERM, on_quit_signal, nullptr);
  g_unix_signal_add(SIGINT, on_quit_signal, nullptr);
  gtk_main();
  on_run_event(RunEvent::Exit);
  // Update checks may still be running on their threads: leave without
  // tearing down what they use.
  std::fflush(nullptr);
  _exit(0);
}
