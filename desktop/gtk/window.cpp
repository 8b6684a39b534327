// The main window: its web view, placement from the saved geometry, geometry
// tracking, the shell's own pages, navigation rules and the page bridge.
#include <deque>
#include <algorithm>
#include <cmath>
#include <memory>

#include <boost/json.hpp>

#include "core/app_config.h"
#include "core/assets.h"
#include "core/key_gate.h"
#include "core/menu_table.h"
#include "core/navigation.h"
#include "core/rendering.h"
#include "core/url.h"
#include "gtk/app.h"

namespace quelt::desktop {
namespace {

// Nothing of ours shown yet: no page, or the blank page that starts WebKit.
const char* ShownURI() { return CurrentApp().view ? webkit_web_view_get_uri(CurrentApp().view) : nullptr; }

bool ShowingPlaceholder() { return ShowsPlaceholder(ShownURI()); }

int Scale() { return CurrentApp().window ? gtk_widget_get_scale_factor(CurrentApp().window) : 1; }

WindowProbe Probe() {
  WindowProbe p;
  auto state = [] {
    GdkWindow* w = CurrentApp().window ? gtk_widget_get_window(CurrentApp().window) : nullptr;
    return w ? gdk_window_get_state(w) : static_cast<GdkWindowState>(0);
  };
  p.is_maximized = [] { return CurrentApp().window && gtk_window_is_maximized(GTK_WINDOW(CurrentApp().window)); };
  p.is_minimized = [state] { return (state() & GDK_WINDOW_STATE_ICONIFIED) != 0; };
  p.is_fullscreen = [state] { return (state() & GDK_WINDOW_STATE_FULLSCREEN) != 0; };
  p.outer_position = []() -> std::optional<std::pair<int32_t, int32_t>> {
    if (!CurrentApp().window || !gtk_widget_get_realized(CurrentApp().window)) return std::nullopt;
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(CurrentApp().window), &x, &y);
    return std::pair<int32_t, int32_t>(x * Scale(), y * Scale());
  };
  p.inner_size = []() -> std::optional<std::pair<uint32_t, uint32_t>> {
    if (!CurrentApp().window) return std::nullopt;
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(CurrentApp().window), &w, &h);
    if (w <= 0 || h <= 0) return std::nullopt;
    return std::pair<uint32_t, uint32_t>(static_cast<uint32_t>(w * Scale()), static_cast<uint32_t>(h * Scale()));
  };
  return p;
}

std::vector<MonitorRect> Monitors() {
  std::vector<MonitorRect> out;
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return out;
  for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
    GdkMonitor* m = gdk_display_get_monitor(d, i);
    GdkRectangle r;
    gdk_monitor_get_geometry(m, &r);
    int s = gdk_monitor_get_scale_factor(m);
    out.push_back({r.x * s, r.y * s, r.width * s, r.height * s});
  }
  return out;
}

enum class WindowEvent { Resized, Moved, CloseRequested };

// The main window's events; the store is looked up as application state.
void OnMainWindowEvent(WindowEvent ev) {
  if (!CurrentApp().window_state) return;
  if (ev == WindowEvent::CloseRequested) SaveWindowState(*CurrentApp().window_state);
  else OnWindowMovedOrResized(*CurrentApp().window_state, Probe());
}

gboolean OnConfigure(GtkWidget*, GdkEvent*, gpointer) {
  OnMainWindowEvent(WindowEvent::Resized);
  return FALSE;
}

gboolean OnState(GtkWidget*, GdkEventWindowState* e, gpointer) {
  CurrentApp().fullscreen = (e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  OnMainWindowEvent(WindowEvent::Moved);
  return FALSE;
}

gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer) {
  OnMainWindowEvent(WindowEvent::CloseRequested);
  return FALSE;  // the close goes on
}

void OnDestroy(GtkWidget*, gpointer) {
  CurrentApp().window = nullptr;
  CurrentApp().view = nullptr;
  gtk_main_quit();
}

void OnTitle(WebKitWebView* view, GParamSpec*, gpointer) {
  const char* t = webkit_web_view_get_title(view);
  if (ShowingPlaceholder()) return;  // the blank page has no title to show
  if (t && CurrentApp().window) gtk_window_set_title(GTK_WINDOW(CurrentApp().window), t);
}

// The page-load handler: marks every page, at the start and the end of its
// load, as shown in the desktop shell.
void MarkDesktopDataset(WebKitWebView* view, WebKitLoadEvent ev, gpointer) {
  if (ev == WEBKIT_LOAD_STARTED || ev == WEBKIT_LOAD_FINISHED)
    webkit_web_view_evaluate_javascript(view, std::string(kPageLoadScript).c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
}

// Keys typed before the page can take them. From the window's creation and
// from the start of every load of the main frame, the web view's key events
// are held here; once a server page has loaded and says that it takes keys
// (its root #app no longer busy: its editor stands with the focus), they are
// handed to the web view in the order they came, as the same events, and
// later keys pass at once. The window's accelerators act before this, as
// they always do. Nothing is held past the gate's bound.
struct EventFree {
  void operator()(GdkEvent* e) const { gdk_event_free(e); }
};
using HeldKey = std::unique_ptr<GdkEvent, EventFree>;

KeyGate<HeldKey>& Keys() {
  static KeyGate<HeldKey> g;
  return g;
}
bool replayingKeys = false;

// Answers once the page takes keys: at once for a page without a busy root,
// else when its attribute goes. Runs in a script world of its own, so the
// page's scripts neither see nor change it.
constexpr const char* kKeysReadyScript = R"JS(
const busy = () => { const a = document.getElementById('app'); return !!a && a.getAttribute('aria-busy') === 'true'; };
if (busy()) {
  await new Promise((done) => {
    const o = new MutationObserver(() => { if (!busy()) { o.disconnect(); done(); } });
    o.observe(document.documentElement, { attributes: true, attributeFilter: ['aria-busy'], subtree: true });
  });
}
return true;
)JS";

void OnKeysReady(GObject* source, GAsyncResult* res, gpointer data) {
  uint64_t generation = GPOINTER_TO_SIZE(data);
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &err);
  if (err) {
    // The page went away before it answered; its successor is asked anew.
    g_error_free(err);
    return;
  }
  if (v) g_object_unref(v);
  auto held = Keys().PageReady(generation);
  if (!CurrentApp().view) return;
  replayingKeys = true;
  for (auto& k : held) gtk_widget_event(GTK_WIDGET(CurrentApp().view), k.get());
  replayingKeys = false;
}

bool ShowsServerPage(const char* uri) {
  if (!uri) return false;
  auto u = ParseHTTPURL(uri);
  if (!u) return false;
  const auto& origins = CurrentApp().server_origins;
  return std::find(origins.begin(), origins.end(), u->Origin()) != origins.end();
}

void GateKeysOnLoad(WebKitWebView* view, WebKitLoadEvent ev, gpointer) {
  if (ev == WEBKIT_LOAD_STARTED) {
    Keys().LoadStarted();
  } else if (ev == WEBKIT_LOAD_FINISHED) {
    if (uint64_t generation = Keys().LoadFinished(ShowsServerPage(webkit_web_view_get_uri(view))))
      webkit_web_view_call_async_javascript_function(view, kKeysReadyScript, -1, nullptr, "quelt-shell-keys",
                                                     nullptr, nullptr, OnKeysReady,
                                                     GSIZE_TO_POINTER(static_cast<gsize>(generation)));
  }
}

gboolean OnViewKey(GtkWidget*, GdkEventKey* e, gpointer) {
  if (replayingKeys || Keys().Open()) return FALSE;
  Keys().Offer(HeldKey(gdk_event_copy(reinterpret_cast<GdkEvent*>(e))));
  return TRUE;
}

// The page takes the keys of the window first, as in a browser, and the
// menu's accelerators act only on those it leaves (WebKit hands a key the
// page did not handle back to the window). Taken by an accelerator first,
// a key such as Ctrl+A became a script that overtook the mouse and key
// events still waiting for a busy page: Select All ran before the click
// typed ahead of it, and the typing then landed beside the old text.
struct SentKey {
  guint32 time;
  guint keyval;
  guint16 code;
};
std::deque<SentKey>& SentKeys() {
  static std::deque<SentKey> sent;
  return sent;
}

gboolean OnWindowKey(GtkWidget* w, GdkEventKey* e, gpointer) {
  WebKitWebView* view = CurrentApp().view;
  if (!view || gtk_window_get_focus(GTK_WINDOW(w)) != GTK_WIDGET(view)) return FALSE;
  auto& sent = SentKeys();
  for (auto it = sent.begin(); it != sent.end(); ++it) {
    if (it->time == e->time && it->keyval == e->keyval && it->code == e->hardware_keycode) {
      // Back from the page, unhandled: the accelerators' turn.
      sent.erase(it);
      return FALSE;
    }
  }
  // Only keys an accelerator could take need the detour.
  if (!(e->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK | GDK_META_MASK)) &&
      !(e->keyval >= GDK_KEY_F1 && e->keyval <= GDK_KEY_F35))
    return FALSE;
  sent.push_back(SentKey{e->time, e->keyval, e->hardware_keycode});
  while (sent.size() > 64) sent.pop_front();
  return gtk_window_propagate_key_event(GTK_WINDOW(w), e);
}

// The shell's own pages: only the splash page exists.
void OnAssetRequest(WebKitURISchemeRequest* req, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(req);
  if (path && std::string_view(path) == "/index.html") {
    std::string_view html = SplashHTML();
    GInputStream* s = g_memory_input_stream_new_from_data(html.data(), static_cast<gssize>(html.size()), nullptr);
    webkit_uri_scheme_request_finish(req, s, static_cast<gint64>(html.size()), "text/html");
    g_object_unref(s);
    return;
  }
  GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
  webkit_uri_scheme_request_finish_error(req, err);
  g_error_free(err);
}

// The splash, when the server's address has not come yet. Loaded only after
// a moment: a page loaded first has WebKit start a web process for the
// shell's own site and then a second one for the server's, which costs more
// than the splash shows. NavigateMain notes the server's origin as it asks
// for the page.
gboolean ShowSplashIfWaiting(gpointer) {
  if (CurrentApp().view && SplashDue(ShownURI(), !CurrentApp().server_origins.empty()))
    webkit_web_view_load_uri(CurrentApp().view, std::string(kSplashUrl).c_str());
  return G_SOURCE_REMOVE;
}

bool ShowsSplash() {
  const char* uri = ShownURI();
  return uri && std::string_view(uri) == kSplashUrl;
}

// A splash that has loaded hears what is known of the server child so far.
void TellSplashOnLoad(WebKitWebView*, WebKitLoadEvent ev, gpointer) {
  if (ev == WEBKIT_LOAD_FINISHED && ShowsSplash() && !CurrentApp().splash_state.empty())
    EvaluateInMain(CurrentApp().splash_state);
}

gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(d);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(req) ? webkit_uri_request_get_uri(req) : "";
  Navigation n = NavigationDecision(uri, CurrentApp().server_origins, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION,
                                     webkit_navigation_action_is_user_gesture(action));
  if (n == Navigation::Allow) {
    webkit_policy_decision_use(d);
    return TRUE;
  }
  webkit_policy_decision_ignore(d);
  if (n == Navigation::OpenOutside) SpawnDetachedProgram("xdg-open", {uri});
  return TRUE;
}

// Pages get no extra powers: geolocation, notifications, media and the rest
// are all refused.
gboolean OnPermission(WebKitWebView*, WebKitPermissionRequest* r, gpointer) {
  webkit_permission_request_deny(r);
  return TRUE;
}

// Seen through the generic "event" signal, which runs before the web view's
// own press handling (that one stops "button-press-event" from reaching us).
gboolean OnViewEvent(GtkWidget*, GdkEvent* e, gpointer) {
  if (e->type == GDK_BUTTON_PRESS && e->button.button == 1) CurrentApp().last_press_time = e->button.time;
  return FALSE;
}

void StartDrag() {
  GdkDisplay* d = gdk_display_get_default();
  GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer || !CurrentApp().window) return;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(CurrentApp().window), 1, x, y, CurrentApp().last_press_time);
}

// Messages of the page bridge: {"cmd": ..., "event": ...}, each checked
// against the page grants for the page the view shows now.
void OnBridgeMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  if (!CurrentApp().view) return;
  JSCValue* v = webkit_javascript_result_get_js_value(result);
  if (!v || !jsc_value_is_string(v)) return;
  char* text = jsc_value_to_string(v);
  std::string body = text ? text : "";
  g_free(text);
  boost::system::error_code ec;
  boost::json::value msg = boost::json::parse(body, ec);
  if (ec || !msg.is_object()) return;
  const auto* cmd = msg.get_object().if_contains("cmd");
  if (!cmd || !cmd->is_string()) return;
  std::string command(cmd->get_string());
  const char* uri = webkit_web_view_get_uri(CurrentApp().view);
  if (!PageMayCall(kMainLabel, uri ? uri : "", command)) return;
  if (command == kCmdEmit) {
    const auto* ev = msg.get_object().if_contains("event");
    if (ev && ev->is_string() && ev->get_string() == kCheckUpdatesEvent) OnCheckUpdatesEvent();
  } else if (command == kCmdStartDragging) {
    StartDrag();
  } else if (command == kCmdToggleMaximize) {
    if (gtk_window_is_maximized(GTK_WINDOW(CurrentApp().window))) gtk_window_unmaximize(GTK_WINDOW(CurrentApp().window));
    else gtk_window_maximize(GTK_WINDOW(CurrentApp().window));
  }
}

}  // namespace

void EvaluateInMain(const std::string& script) {
  if (!CurrentApp().view) return;
  webkit_web_view_evaluate_javascript(CurrentApp().view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void TellSplash(const std::string& script) {
  CurrentApp().splash_state = script;
  if (ShowsSplash()) EvaluateInMain(script);
}

void NavigateMain(const std::string& url) {
  if (!CurrentApp().view) return;
  if (auto u = ParseHTTPURL(url)) {
    auto& origins = CurrentApp().server_origins;
    if (std::find(origins.begin(), origins.end(), u->Origin()) == origins.end()) origins.push_back(u->Origin());
  }
  webkit_web_view_load_uri(CurrentApp().view, url.c_str());
}

SetupError CreateMainWindow(const std::optional<WindowGeometry>& saved) {
  WebKitWebContext* ctx = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(ctx, std::string(kAssetScheme).c_str(), OnAssetRequest, nullptr, nullptr);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  std::string init = InitScript();
  WebKitUserScript* us = webkit_user_script_new(init.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);
  g_signal_connect(ucm, "script-message-received::quelt", G_CALLBACK(OnBridgeMessage), nullptr);
  if (!webkit_user_content_manager_register_script_message_handler(ucm, "quelt"))
    return std::string("cannot register the page bridge");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window) return std::string("cannot create the main window");
  CurrentApp().window = window;
  gtk_widget_set_name(window, std::string(kMainLabel).c_str());
  gtk_window_set_title(GTK_WINDOW(window), std::string(kProductName).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), 1360, 860);
  GdkGeometry hints{};
  hints.min_width = 800;
  hints.min_height = 500;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  CurrentApp().view = view;
  gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
  g_object_set_data(G_OBJECT(window), "quelt-box", box);

  g_signal_connect(view, "notify::title", G_CALLBACK(OnTitle), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(MarkDesktopDataset), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(GateKeysOnLoad), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(TellSplashOnLoad), nullptr);
  g_signal_connect(view, "key-press-event", G_CALLBACK(OnViewKey), nullptr);
  g_signal_connect(view, "key-release-event", G_CALLBACK(OnViewKey), nullptr);
  g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(OnPermission), nullptr);
  g_signal_connect(view, "event", G_CALLBACK(OnViewEvent), nullptr);
  // Without a GPU, WebKit's compositor runs on Mesa's software GL, which
  // costs its start-up and every frame a round through llvmpipe; painting
  // the page directly is faster there (the first frame shows about 0.2 s
  // sooner under Xvfb).
  if (!HasGpuRenderNode())
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // The splash's background until a page paints.
  GdkRGBA splashBg{0x0e / 255.0, 0x11 / 255.0, 0x16 / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &splashBg);
  g_timeout_add(kSplashDelayMs, ShowSplashIfWaiting, nullptr);
  // A blank page at once has WebKit start the web process now, while the
  // server is still starting; the server's page then reuses it (a blank
  // page belongs to no site, so no process swap).
  webkit_web_view_load_uri(view, std::string(kBlankUrl).c_str());

  gtk_widget_show_all(box);
  // The page gets the window's keys from the start (held above until it
  // takes them), not only once the user has clicked into it.
  gtk_widget_grab_focus(GTK_WIDGET(view));
  bool fitted = false;
  if (saved) {
    // Built hidden; placed, then shown.
    gtk_widget_realize(window);
    int s = Scale();
    if (FittingMonitor(*saved, Monitors())) {
      gtk_window_resize(GTK_WINDOW(window), std::max(1, static_cast<int>(saved->w) / s),
                        std::max(1, static_cast<int>(saved->h) / s));
      gtk_window_move(GTK_WINDOW(window), saved->x / s, saved->y / s);
      fitted = true;
    } else {
      gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    }
    if (saved->maximized) gtk_window_maximize(GTK_WINDOW(window));
    gtk_widget_show(window);
    gtk_window_present(GTK_WINDOW(window));
  } else {
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_widget_show(window);
  }
  if (fitted) CurrentApp().window_state->SetGeometry(*saved);
  else RecordLiveGeometry(*CurrentApp().window_state, Probe());

  g_signal_connect(window, "key-press-event", G_CALLBACK(OnWindowKey), nullptr);
  g_signal_connect(window, "configure-event", G_CALLBACK(OnConfigure), nullptr);
  g_signal_connect(window, "window-state-event", G_CALLBACK(OnState), nullptr);
  g_signal_connect(window, "delete-event", G_CALLBACK(OnDelete), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(OnDestroy), nullptr);
  return std::nullopt;
}

}  // namespace quelt::desktop
