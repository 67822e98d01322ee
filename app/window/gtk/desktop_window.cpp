/*
 * Builds a GTK window around a WebKit view, shows one local page in it, and queues scripts for
 * that page. create makes the shared Core and connects the GTK and WebKit callbacks to it by raw
 * pointer, run loads the page and blocks in the main loop, and the destructor takes things down in
 * a fixed order. Scripts wait in Core under its mutex until drain_scripts evaluates them on the
 * GTK thread. create, run and the destructor belong on that one thread.
 */
#include "window/gtk/desktop_window.hpp"

#include <utility>

#include "window/gtk/core.hpp"
#include "window/initial_size.hpp"
#include "window/page_calls.hpp"

namespace qiro::app {
namespace {

using namespace gtk;

// The work area of the monitor a new window opens on: the primary monitor, else the first
// (Wayland names no primary). Absent when the display has no monitor.
std::optional<WindowSize> monitor_work_area() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return WindowSize{area.width, area.height};
}

void apply_background(GtkWidget* window, WebKitWebView* view, const std::string& color) {
  GdkRGBA rgba;
  // A colour GDK cannot parse leaves both backgrounds at their defaults, and is turned away before
  // its text goes into the CSS rule below.
  if (!gdk_rgba_parse(&rgba, color.c_str())) return;
  webkit_web_view_set_background_color(view, &rgba);
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = "window { background-color: " + color + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

}  // namespace

// Returns null both when GTK finds no display and when options.url cannot become a URI. Nothing is
// loaded here: the handlers and the bridge script must be in place before run starts the page.
std::shared_ptr<DesktopWindow> DesktopWindow::create(const WindowOptions& options,
                                                     MethodHandler handler,
                                                     DesktopWindowSettings settings) {
  // The application id: the window's X11 WM_CLASS and Wayland app_id, which desktops match
  // with the installed desktop file (io.qiro.config.desktop, StartupWMClass the same).
  g_set_prgname("io.qiro.config");
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  g_set_application_name(options.title.c_str());

  auto core = std::make_shared<Core>();
  core->handler = std::move(handler);
  core->settings = std::move(settings);
  core->pool = std::make_unique<CallPool>(CallPool::DEFAULT_WORKERS, CallPool::DEFAULT_MAX_QUEUED);
  {
    GError* error = nullptr;
    char* uri = g_filename_to_uri(options.url.c_str(), nullptr, &error);
    if (uri == nullptr) {
      logger()->warn("The page path {} is not usable: {}", options.url, error->message);
      g_error_free(error);
      return nullptr;
    }
    core->page_uri = uri;
    g_free(uri);
  }

  // The context: nothing the page stores outlives the process, and automation only on demand.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  if (core->settings.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    // The handler gets a raw pointer that does not keep Core alive, so the destructor has to
    // disconnect it before Core goes.
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), core.get());
  }

  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), core.get());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, BRIDGE_CHANNEL,
                                                                         nullptr);
  g_signal_connect(content,
                   (std::string("script-message-with-reply-received::") + BRIDGE_CHANNEL).c_str(),
                   G_CALLBACK(on_bridge_message), core.get());
  // Injection at document start puts window.qiroBridge in place before the page's own scripts run;
  // only the top frame receives it.
  WebKitUserScript* script = webkit_user_script_new(
      bridge_script(core->settings.operations).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  // The page is a local file: it may not read other files or reach other origins through it.
  WebKitSettings* web_settings = webkit_settings_new();
  webkit_settings_set_allow_file_access_from_file_urls(web_settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(web_settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(web_settings, FALSE);
  webkit_settings_set_enable_developer_extras(web_settings, FALSE);
  core->web_settings = web_settings;

  // The context, the content manager and the automation flag can be given to a view only at
  // construction, not set afterwards.
  core->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, "settings",
                                            web_settings, "is-controlled-by-automation",
                                            core->settings.automation ? TRUE : FALSE, nullptr));
  core->content = content;
  core->context = context;
  g_signal_connect(core->view, "decide-policy", G_CALLBACK(on_decide_policy), core.get());
  g_signal_connect(core->view, "load-changed", G_CALLBACK(on_load_changed), core.get());
  g_signal_connect(core->view, "close", G_CALLBACK(on_view_close), core.get());
  g_signal_connect(core->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   core.get());

  core->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gtk_window = GTK_WINDOW(core->window);
  gtk_window_set_title(gtk_window, options.title.c_str());
  gtk_window_set_icon_name(gtk_window, "qiro-config");
  const WindowSize size =
      initial_window_size({options.width, options.height}, {options.min_width, options.min_height},
                          monitor_work_area());
  gtk_window_set_default_size(gtk_window, size.width, size.height);
  GdkGeometry hints{};
  hints.min_width = options.min_width;
  hints.min_height = options.min_height;
  gtk_window_set_geometry_hints(gtk_window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  apply_background(core->window, core->view, options.background_color);
  // The container takes over the view's floating reference, so core->view is a borrowed pointer,
  // which on_window_destroy clears.
  gtk_container_add(GTK_CONTAINER(core->window), GTK_WIDGET(core->view));
  // delete-event is a request that on_window_delete can hold back while the page is asked; destroy
  // comes when the window really ends, whichever way that came about.
  g_signal_connect(core->window, "delete-event", G_CALLBACK(on_window_delete), core.get());
  g_signal_connect(core->window, "destroy", G_CALLBACK(on_window_destroy), core.get());

  auto window = std::shared_ptr<DesktopWindow>(new DesktopWindow(core));
  // owner is a plain pointer that on_window_destroy uses to take this window off the open list; a
  // shared one would form a cycle with _core.
  core->owner = window.get();
  remember_open_window(window.get());
  return window;
}

DesktopWindow::DesktopWindow(std::shared_ptr<Core> core) : _core(std::move(core)) {
  _core->events = events();
}

DesktopWindow::~DesktopWindow() {
  forget_open_window(this);
  // Page calls still running finish before the workers are joined, so nothing dispatches
  // work any more; the window goes, then what was dispatched runs and is freed (finding the
  // window gone), and no GTK object keeps a handler that points at the core.
  _core->pool.reset();
  // Already null when the window was closed earlier. Otherwise this call runs on_window_destroy,
  // which sets closed, answers open dialogs and clears window and view.
  if (_core->window != nullptr) gtk_widget_destroy(_core->window);
  drain_dispatched_tasks();
  for (gpointer object :
       {static_cast<gpointer>(_core->context), static_cast<gpointer>(_core->content)}) {
    if (object == nullptr) continue;
    g_signal_handlers_disconnect_by_data(object, _core.get());
    g_object_unref(object);
  }
  _core->context = nullptr;
  _core->content = nullptr;
  if (_core->web_settings != nullptr) g_object_unref(_core->web_settings);
  _core->web_settings = nullptr;
}

void DesktopWindow::evaluate_js(const std::string& script) {
  if (_core->closed) throw WebViewError("The window is closed");
  evaluate_js_reporting(script, {});
}

void DesktopWindow::evaluate_js_reporting(const std::string& script,
                                          const EvaluationDone& on_done) {
  // A flood of log lines would cost the GTK thread a read and a write of every line's JSON
  // as it drains; the thread that posts a notification does that part here instead.
  std::optional<std::string> page_calls;
  if (!on_done) {
    if (auto calls = page_calls_from_script(script)) page_calls = page_calls_json_elements(*calls);
  }
  bool schedule = false;
  std::chrono::milliseconds delay{0};
  {
    std::unique_lock lock(_core->mutex);
    // closed is set under this same mutex, so a script is either queued before the close or
    // refused here. The lock is released first because on_done may call back into this window and
    // would deadlock.
    if (_core->closed) {
      lock.unlock();
      if (on_done) on_done(std::string("The window is closed"));
      return;
    }
    _core->pending_scripts.push_back({script, on_done, std::move(page_calls)});
    // The first script after a drain finds the flag false and schedules the next drain; those that
    // follow find it true and just join the queue, so three quick calls cost one dispatch.
    schedule = !std::exchange(_core->drain_scheduled, true);
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - _core->last_drain);
    // Keeps drains about a period apart: were the period 50 ms and the last drain 20 ms ago, the
    // next would wait 30 ms; after 50 ms or more the delay stays 0.
    if (since < NOTIFICATION_BATCH_PERIOD) delay = NOTIFICATION_BATCH_PERIOD - since;
  }
  if (schedule) {
    gtk::dispatch([core = _core] { drain_scripts(core); }, static_cast<unsigned>(delay.count()));
  }
}

std::optional<bool> DesktopWindow::closed_mark() const {
  return _core->closed.load();
}

std::optional<bool> DesktopWindow::destroyed_mark() const {
  return _core->destroyed.load();
}

std::optional<std::vector<const Window*>> DesktopWindow::open_windows() const {
  return open_window_list();
}

void DesktopWindow::dispatch_impl(std::function<void()> task) {
  gtk::dispatch(std::move(task));
}

int DesktopWindow::run(bool debug) {
  if (_core->window == nullptr) return 1;
  if (debug) webkit_settings_set_enable_developer_extras(_core->web_settings, TRUE);
  webkit_web_view_load_uri(_core->view, _core->page_uri.c_str());
  gtk_widget_show_all(_core->window);
  gtk_main();
  // Tasks still queued, such as a delayed drain, run now that the view is gone, so a script's
  // waiter is told the window is closed instead of hearing nothing.
  drain_dispatched_tasks();
  return 0;
}

bool DesktopWindow::wait_idle(std::chrono::milliseconds limit) {
  // Without a pool there is nothing to wait for, so the answer is true at once.
  return !_core->pool || _core->pool->wait_idle(limit);
}

}  // namespace qiro::app
