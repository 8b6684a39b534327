// The shell's running state and the GTK-side entry points of each concern.
// Everything here is touched on the GTK main thread unless a comment says
// otherwise.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/window_state.h"

namespace quelt::desktop {

// The server child: its pid and the write end of its standard input, which
// stays open (never written) for as long as the shell runs.
struct ServerProcess {
  std::mutex child_mu;  // guards pid and stdin_fd
  std::optional<pid_t> pid;
  int stdin_fd = -1;
};

struct App {
  GtkWidget* window = nullptr;  // the window "main"; null once destroyed
  WebKitWebView* view = nullptr;
  GtkAccelGroup* accel = nullptr;
  // Application state, registered once each; null until registered.
  std::shared_ptr<WindowStateStore> window_state;
  std::shared_ptr<ServerProcess> server;
  // Origins of the server pages this window was sent to; navigation inside
  // the window stays on them (and on the shell's own pages).
  std::vector<std::string> server_origins;
  // The last primary-button press in the page, for starting a window drag.
  guint32 last_press_time = GDK_CURRENT_TIME;
  bool fullscreen = false;
  // What the splash was last told of the server child ("" for nothing yet).
  std::string splash_state;
};
App& CurrentApp();

// A failure of a setup step, with its text.
using SetupError = std::optional<std::string>;

// window.cpp
SetupError CreateMainWindow(const std::optional<WindowGeometry>& saved);
void EvaluateInMain(const std::string& script);  // main thread
void NavigateMain(const std::string& url);        // main thread
// The splash's latest state (a script of SplashStateScript): run on the
// splash when it shows, and again each time it loads; main thread.
void TellSplash(const std::string& script);

// menu.cpp
SetupError InstallMenu();

// server.cpp
SetupError StartServerChild();
void KillServerChild();

// updates.cpp
void CheckForUpdates(bool manual);  // starts one check on a thread of its own
void OnCheckUpdatesEvent();

// main.cpp
enum class RunEvent { ExitRequested, Exit };
// The application's run events; on Exit: save the geometry, then kill the
// child (each only when registered). Runs its exit steps once.
void OnRunEvent(RunEvent ev);
// Starts a program with an argument vector, not waited for by the caller.
void SpawnDetachedProgram(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env = {});

}  // namespace quelt::desktop
