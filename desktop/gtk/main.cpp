// quelt-desktop: start-up, setup in its fixed order, and the exit steps.
#include <csignal>
#include <cstdio>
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

App& CurrentApp() {
  static App a;
  return a;
}

void SpawnDetachedProgram(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env) {
  base::SpawnOptions o;
  o.program = program;
  o.args = args;
  o.env = env;
  o.in = o.out = o.err = base::Stdio::Inherit;
  (void)base::SpawnDetached(o);
}

namespace {

// What starting the server child said, kept until setup reaches its step.
SetupError& EarlyChildError() {
  static SetupError err;
  return err;
}

SetupError SetupApp() {
  // The page's "quelt-check-updates" events reach OnCheckUpdatesEvent
  // through the page bridge (window.cpp), once the window exists.
  // The AppImage desktop entry; silent.
  InstallDesktopEntry();
  // The data directory, its windows.json, the workspace path and the
  // geometry saved for it.
  std::string dataDir = ResolveDataDir();
  std::string file = dataDir + "/windows.json";
  std::string ws = WorkspacePath();
  auto store = std::make_shared<WindowStateStore>(file, ws);
  auto saved = LoadWindowState(file, ws);
  CurrentApp().window_state = store;  // CreateMainWindow fills the record first
  // The main window.
  if (auto err = CreateMainWindow(saved)) {
    CurrentApp().window_state.reset();
    return err;
  }
  // The menu.
  if (auto err = InstallMenu()) return err;
  // The server child and its output watcher were started before GTK (its
  // ready line comes while the window is built); a failure shows here.
  if (auto err = EarlyChildError()) return err;
  // The silent update check at start.
  CheckForUpdates(false);
  return std::nullopt;
}

GdkPixbuf* WindowIcon() {
  static std::string pixels = AppIconRgba(32);
  return gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(pixels.data()), GDK_COLORSPACE_RGB, TRUE, 8,
                                  32, 32, 32 * 4, nullptr, nullptr);
}

// SIGTERM and SIGINT end the shell like its Quit item, also while a modal
// dialog runs its own loop: the exit steps run here and the process ends.
gboolean OnQuitSignal(gpointer) {
  OnRunEvent(RunEvent::ExitRequested);
  OnRunEvent(RunEvent::Exit);
  std::fflush(nullptr);
  _exit(0);
}

}  // namespace

void OnRunEvent(RunEvent ev) {
  if (ev != RunEvent::Exit) return;
  static bool done = false;
  if (done) return;
  done = true;
  // Geometry first (its lock is released inside), then the child.
  if (CurrentApp().window_state) SaveWindowState(*CurrentApp().window_state);
  KillServerChild();
}

}  // namespace quelt::desktop

int main() {
  using namespace quelt::desktop;
  g_set_prgname(std::string(kExecutableName).c_str());
  g_set_application_name(std::string(kProductName).c_str());
  // Without a GPU, WebKit's GPU renderer runs on Mesa's software rasteriser,
  // slower than its CPU renderer at painting the page (set before WebKit
  // starts; its web processes inherit it). A value already set is kept.
  if (!HasGpuRenderNode()) g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
  // The server starts first: its address is then known by the time the
  // window can show the page (GTK and WebKit take a few hundred ms to start).
  EarlyChildError() = StartServerChild();
  // The shell reads no arguments of its own.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "failed to build the quelt desktop app: cannot open the display\n");
    KillServerChild();
    return 1;
  }
  if (GdkPixbuf* icon = WindowIcon()) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  if (auto err = SetupApp()) {
    std::fprintf(stderr, "Failed to setup app: %s\n", err->c_str());
    KillServerChild();
    return 1;
  }
  g_unix_signal_add(SIGTERM, OnQuitSignal, nullptr);
  g_unix_signal_add(SIGINT, OnQuitSignal, nullptr);
  gtk_main();
  OnRunEvent(RunEvent::Exit);
  // Update checks may still be running on their threads: leave without
  // tearing down what they use.
  std::fflush(nullptr);
  _exit(0);
}
