// The update check on the GTK side: one thread per check, dialogs shown on
// the main thread while the check waits for the answer.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/app_config.h"
#include "core/startup.h"
#include "core/update.h"
#include "gtk/app.h"

namespace quelt::desktop {
namespace {

struct DialogCall {
  Dialog dialog;
  std::mutex mu;  // guards done and accepted
  std::condition_variable cv;
  bool done = false, accepted = false;
};

gboolean ShowOnMain(gpointer p) {
  auto* call = static_cast<DialogCall*>(p);
  GtkWindow* parent = CurrentApp().window ? GTK_WINDOW(CurrentApp().window) : nullptr;
  // The texts go in as data, never as a format or markup.
  GtkWidget* d = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
                                        call->dialog.message.c_str());
  gtk_window_set_title(GTK_WINDOW(d), call->dialog.title.c_str());
  if (call->dialog.decline.empty()) {
    gtk_dialog_add_button(GTK_DIALOG(d), call->dialog.accept.c_str(), GTK_RESPONSE_ACCEPT);
  } else {
    gtk_dialog_add_button(GTK_DIALOG(d), call->dialog.decline.c_str(), GTK_RESPONSE_REJECT);
    gtk_dialog_add_button(GTK_DIALOG(d), call->dialog.accept.c_str(), GTK_RESPONSE_ACCEPT);
  }
  int response = gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
  {
    std::lock_guard lock(call->mu);
    call->accepted = response == GTK_RESPONSE_ACCEPT;
    call->done = true;
  }
  call->cv.notify_one();
  return G_SOURCE_REMOVE;
}

bool ShowDialog(const Dialog& d) {
  DialogCall call;
  call.dialog = d;
  g_main_context_invoke(nullptr, ShowOnMain, &call);
  std::unique_lock lock(call.mu);
  call.cv.wait(lock, [&] { return call.done; });
  return call.accepted;
}

gboolean RestartOnMain(gpointer) {
  // The exit steps, then the installed AppImage in our place.
  OnRunEvent(RunEvent::Exit);
  auto appimage = EnvValue("APPIMAGE");
  if (appimage && !appimage->empty()) SpawnDetachedProgram(*appimage, {});
  _exit(0);
}

}  // namespace

void CheckForUpdates(bool manual) {
  std::thread([manual] {
    const AppContext& ctx = CurrentAppContext();
    const UpdaterSettings& s = ctx.updater;
    UpdateHooks h;
    h.build_updater = [&] { return Updater::Build({s.endpoint, s.public_key, std::string(ctx.version)}); };
    h.check = [](const Updater& u) { return u.Check(); };
    h.install = [](const Updater& u, const UpdateInfo& info) {
      return u.DownloadAndInstall(info, EnvValue("APPIMAGE").value_or(""));
    };
    h.show = ShowDialog;
    h.open_download_page = [](const std::string& url) { SpawnDetachedProgram("xdg-open", {url}); };
    h.restart = [] {
      g_main_context_invoke(nullptr, RestartOnMain, nullptr);
      // Nothing after the restart runs.
      while (true) pause();
    };
    h.appimage = [] { return EnvValue("APPIMAGE"); };
    h.download_page = s.download_page;
    RunUpdateCheck(manual, h);
  }).detach();
}

void OnCheckUpdatesEvent() { CheckForUpdates(true); }

}  // namespace quelt::desktop
