#include "window/gtk_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "json_text.hpp"
#include "log.hpp"
#include "window/call_pool.hpp"
#include "window/dialog_rendezvous.hpp"
#include "window/initial_size.hpp"

namespace qiro::app {
namespace {

using Json = nlohmann::ordered_json;

auto logger() {
  return module_logger("window");
}

// The name of the script message channel behind window.qiroBridge.
constexpr const char* BRIDGE_CHANNEL = "qiroBridge";

// Pages may post calls this large at most. The largest call the page makes is Copy of its
// whole log: 20,000 lines of up to 4 KiB each with their times, room left for escapes.
constexpr std::size_t MAX_CALL_BYTES = 128 * 1024 * 1024;

// The windows that are open in this process, for the liveness rules of the bridge.
std::mutex open_windows_mutex;  // guards open_window_list
std::vector<const Window*> open_window_list;

void forget_open_window(const Window* w) {
  std::lock_guard lock(open_windows_mutex);
  std::erase(open_window_list, w);
}

// Runs a task on the GTK thread, later (after `delay_ms`, or as soon as the loop is idle),
// from any thread. The main loop owns the task.
// Tasks dispatched and not yet run and freed, so that the window's end can drain them.
std::atomic<int> outstanding_tasks{0};

void dispatch(std::function<void()> task, unsigned delay_ms = 0) {
  auto* heap = new std::function<void()>(std::move(task));
  auto run = [](gpointer data) -> gboolean {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
  };
  auto destroy = [](gpointer data) {
    delete static_cast<std::function<void()>*>(data);
    --outstanding_tasks;
  };
  ++outstanding_tasks;
  if (delay_ms == 0) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run, heap, destroy);
  } else {
    g_timeout_add_full(G_PRIORITY_DEFAULT, delay_ms, run, heap, destroy);
  }
}

// Runs (and so frees) every task dispatched so far, on the GTK thread once its loop has
// ended: each finds the window gone and only answers or drops what it carries.
void drain_dispatched_tasks() {
  while (outstanding_tasks > 0) g_main_context_iteration(nullptr, TRUE);
}

// Notifications that come in a burst reach the page together, at most 20 times a second: a
// flood of log lines then costs the page one script run per batch, not one per line, and
// leaves its frames time to paint. A notification after a quiet spell goes at once.
constexpr std::chrono::milliseconds NOTIFICATION_BATCH_PERIOD{50};

// The dialogs' titles until the page gives its translations.
constexpr const char* OPEN_DIALOG_TITLE = "Open firmware image";
constexpr const char* SAVE_DIALOG_TITLE = "Save file";

std::string without_fragment(const std::string& uri) {
  return uri.substr(0, uri.find('#'));
}

// The script that gives the page window.qiroBridge: one method per operation, each posting
// {method, params} on the reply channel and returning the promise of its answer.
std::string bridge_script(const std::vector<std::string>& operations) {
  Json names = operations;
  return "(() => {\n"
         "  const channel = window.webkit.messageHandlers." +
         std::string(BRIDGE_CHANNEL) +
         ";\n"
         "  const bridge = { transport: 'webview' };\n"
         "  for (const name of " +
         names.dump() +
         ") {\n"
         "    bridge[name] = (...params) => channel.postMessage({ method: name, params });\n"
         "  }\n"
         "  Object.defineProperty(window, 'qiroBridge', { value: Object.freeze(bridge) });\n"
         "})();\n";
}

// "GBL Firmware (*.gbl;*.bin)" -> a filter of that name matching *.gbl and *.bin.
GtkFileFilter* file_filter(const std::string& file_type) {
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, file_type.c_str());
  const auto open = file_type.rfind('(');
  const auto close = file_type.rfind(')');
  std::string patterns = open != std::string::npos && close != std::string::npos && close > open
                             ? file_type.substr(open + 1, close - open - 1)
                             : std::string("*");
  std::size_t start = 0;
  while (start <= patterns.size()) {
    auto end = patterns.find(';', start);
    if (end == std::string::npos) end = patterns.size();
    std::string pattern = patterns.substr(start, end - start);
    pattern.erase(0, pattern.find_first_not_of(' '));
    pattern.erase(pattern.find_last_not_of(' ') + 1);
    // "*.*" means every file, also those without a dot.
    if (pattern == "*.*") pattern = "*";
    if (!pattern.empty()) gtk_file_filter_add_pattern(filter, pattern.c_str());
    start = end + 1;
  }
  return filter;
}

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

}  // namespace

struct DesktopWindow::Core : std::enable_shared_from_this<DesktopWindow::Core> {
  WindowOptions options;
  MethodHandler handler;
  DesktopWindowSettings settings;
  std::string page_uri;
  const Window* owner = nullptr;

  // GTK objects: touched on the GTK thread only; null once the window is destroyed, which
  // every dispatched task checks before it touches them.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitSettings* web_settings = nullptr;
  // Held until teardown, which disconnects this core's handlers from them by data.
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;

  std::atomic<bool> closed{false};
  std::atomic<bool> destroyed{false};

  std::unique_ptr<CallPool> pool;

  std::shared_ptr<WindowEvents> events;  // the window's own, shared with GTK's callbacks

  std::mutex mutex;  // guards closed's changes, pending scripts and dialogs below

  // Scripts waiting for the GTK thread; one idle task evaluates all that gathered, so a
  // flood of log lines costs one wake-up per batch, not one per line.
  struct PendingScript {
    std::string script;
    EvaluationDone on_done;
  };
  std::vector<PendingScript> pending_scripts;
  bool drain_scheduled = false;
  std::chrono::steady_clock::time_point last_drain{};

  // A file dialog waiting for the user: answered with the chosen paths (nothing when
  // cancelled), or failed when it cannot be shown or the window goes away.
  using DialogWait = DialogRendezvous<std::optional<std::vector<std::string>>>;
  std::vector<std::shared_ptr<DialogWait>> dialogs;  // the open ones
  // The save dialog's title the page gave last, also for the dialog of a download.
  std::string save_title;

  void answer_dialog(const std::shared_ptr<DialogWait>& wait,
                     std::optional<std::vector<std::string>> paths, std::string error) {
    {
      std::lock_guard lock(mutex);
      std::erase(dialogs, wait);
    }
    if (error.empty()) {
      wait->answer(std::move(paths));
    } else {
      wait->fail(std::move(error));
    }
  }

};

namespace {

using Core = DesktopWindow::Core;

std::string save_title(Core& core) {
  std::lock_guard lock(core.mutex);
  return core.save_title.empty() ? std::string(SAVE_DIALOG_TITLE) : core.save_title;
}

// --- evaluation -----------------------------------------------------------------------------

struct Evaluation {
  Window::EvaluationDone on_done;
};

void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Evaluation> done(static_cast<Evaluation*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value != nullptr) g_object_unref(value);
  std::optional<std::string> failure;
  if (error != nullptr) {
    failure = error->message;
    g_error_free(error);
  }
  if (done->on_done) {
    done->on_done(failure);
  } else if (failure) {
    logger()->debug("Script evaluation failed in the page: {}", *failure);
  }
}

void evaluate(WebKitWebView* view, const std::string& script, Window::EvaluationDone on_done) {
  // A script whose last expression is a promise has no result WebKit can hand back;
  // ending on void 0 keeps such scripts from being reported as failures.
  const std::string text = script + "\n;void 0";
  webkit_web_view_evaluate_javascript(view, text.c_str(), -1, nullptr, nullptr, nullptr,
                                      on_evaluated, new Evaluation{std::move(on_done)});
}

void drain_scripts(const std::shared_ptr<Core>& core) {
  std::vector<Core::PendingScript> batch;
  {
    std::lock_guard lock(core->mutex);
    batch.swap(core->pending_scripts);
    core->drain_scheduled = false;
    core->last_drain = std::chrono::steady_clock::now();
  }
  // Scripts nobody waits for (notifications) that arrive together run as one script, each in
  // its own try block so that one failing does not stop the others; a script with a waiter
  // runs alone, in its place in the order.
  std::string together;
  auto flush = [&] {
    if (together.empty() || core->view == nullptr) return;
    evaluate(core->view, together, {});
    together.clear();
  };
  for (auto& item : batch) {
    if (core->view == nullptr) {
      if (item.on_done) item.on_done(std::string("The window is closed"));
      continue;
    }
    if (item.on_done) {
      flush();
      evaluate(core->view, item.script, std::move(item.on_done));
    } else {
      together += "try {\n" + item.script + "\n} catch (e) { console.error(e); }\n";
    }
  }
  flush();
}

// --- the script bridge ----------------------------------------------------------------------

// Hands a finished call's answer back to the page, on the GTK thread.
void reply_to_page(WebKitScriptMessageReply* reply, JSCContext* context,
                   const PageCallOutcome& outcome) {
  if (outcome.ok) {
    const std::string text = outcome.result.dump(-1, ' ', false, Json::error_handler_t::replace);
    JSCValue* value = jsc_value_new_from_json(context, text.c_str());
    if (value != nullptr) {
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(reply, "The answer could not be read");
    }
  } else {
    webkit_script_message_reply_return_error_message(reply, outcome.error_message.c_str());
  }
}

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto core = static_cast<Core*>(data)->shared_from_this();
  // Only our own page may call: the view never shows another document (see on_decide_policy),
  // and this guards against a message racing a navigation.
  const char* current = core->view != nullptr ? webkit_web_view_get_uri(core->view) : nullptr;
  if (current == nullptr || without_fragment(current) != without_fragment(core->page_uri)) {
    webkit_script_message_reply_return_error_message(reply, "Calls are accepted from the page only");
    return TRUE;
  }

  std::string method;
  Json params;
  {
    char* text = jsc_value_to_json(value, 0);
    const std::string json = text != nullptr ? text : "";
    g_free(text);
    Json call;
    try {
      call = parse_json_text(json, MAX_JSON_DEPTH, MAX_CALL_BYTES);
    } catch (const std::exception&) {
      // Malformed, too large or nested too deeply: refused below like any other bad call.
    }
    if (!call.is_object() || !call.contains("method") || !call["method"].is_string()) {
      webkit_script_message_reply_return_error_message(
          reply, "A call must be an object with a method name and its arguments");
      return TRUE;
    }
    method = call["method"].get<std::string>();
    params = call.contains("params") ? call["params"] : Json(nullptr);
  }

  webkit_script_message_reply_ref(reply);
  JSCContext* context = jsc_value_get_context(value);
  g_object_ref(context);
  auto task = [core, reply, context, method = std::move(method), params = std::move(params)] {
    auto outcome = std::make_shared<PageCallOutcome>(run_page_call(core->handler, method, params));
    dispatch([reply, context, outcome] {
      reply_to_page(reply, context, *outcome);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  };
  if (!core->pool || !core->pool->try_submit(std::move(task))) {
    webkit_script_message_reply_return_error_message(
        reply, "Busy: too many calls are waiting, try again");
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  return TRUE;
}

// --- navigation, loading, closing -----------------------------------------------------------

// Opens an outside https address in the user's browser; never in our view.
void open_externally(Core& core, const char* uri) {
  if (uri == nullptr || !g_str_has_prefix(uri, "https://")) return;
  GError* error = nullptr;
  if (!gtk_show_uri_on_window(core.window != nullptr ? GTK_WINDOW(core.window) : nullptr, uri,
                              GDK_CURRENT_TIME, &error)) {
    logger()->warn("Cannot open {} in the browser: {}", uri, error->message);
    g_error_free(error);
  }
}

// The view shows our page and nothing else: other addresses are refused (https ones go to
// the user's browser), and no new windows are opened.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto& core = *static_cast<Core*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr &&
      without_fragment(uri) == without_fragment(core.page_uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // A blob: address holds data our own page made (saved log lines): it is saved as a file
  // where the user chooses, never shown.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr &&
      g_str_has_prefix(uri, "blob:")) {
    webkit_policy_decision_download(decision);
    return TRUE;
  }
  logger()->debug("Refused navigation to {}", uri != nullptr ? uri : "(none)");
  if (webkit_navigation_action_is_user_gesture(action)) open_externally(core, uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  static_cast<Core*>(data)->events->fire_loaded();
}

// The page (window.close()) or an automation session closed the view: close the window.
void on_view_close(WebKitWebView*, gpointer data) {
  auto& core = *static_cast<Core*>(data);
  if (core.window != nullptr) gtk_widget_destroy(core.window);
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto core = static_cast<Core*>(data)->shared_from_this();
  {
    // Under the lock: evaluations and dialogs decide under it whether to dispatch work.
    std::lock_guard lock(core->mutex);
    core->closed = true;
  }
  core->destroyed = true;
  // The view may outlive its widget inside WebKit: none of its signals reaches the core now.
  if (core->view != nullptr) g_signal_handlers_disconnect_by_data(core->view, core.get());
  core->view = nullptr;
  core->window = nullptr;
  forget_open_window(core->owner);
  std::vector<std::shared_ptr<Core::DialogWait>> dialogs;
  {
    std::lock_guard lock(core->mutex);
    dialogs = core->dialogs;
  }
  for (auto& d : dialogs) core->answer_dialog(d, std::nullopt, DIALOG_WINDOW_CLOSED);
  core->events->fire_closed();
  gtk_main_quit();
}

// --- saving files the page made -----------------------------------------------------------

gboolean on_download_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto& core = *static_cast<Core*>(data);
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      save_title(core).c_str(), core.window != nullptr ? GTK_WINDOW(core.window) : nullptr,
      GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_current_name(chooser, suggested != nullptr ? suggested : "download.txt");
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    char* uri = gtk_file_chooser_get_uri(chooser);
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, uri);
    g_free(uri);
  } else {
    webkit_download_cancel(download);
  }
  g_object_unref(dialog);
  return TRUE;
}

void on_download_failed(WebKitDownload*, GError* error, gpointer) {
  if (!g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) {
    logger()->warn("Saving a file failed: {}", error->message);
  }
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_download_destination), data);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), data);
}

// An automation session (WebDriver) asks for a browsing context: it gets this window's view,
// so it drives the real page with the real script bridge.
WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto& core = *static_cast<Core*>(data);
  if (core.window != nullptr) gtk_window_present(GTK_WINDOW(core.window));
  return core.view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto& core = *static_cast<Core*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "qiro-config");
  int major = 0, minor = 0, micro = 0;
  std::sscanf(core.settings.app_version.c_str(), "%d.%d.%d", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major),
                                      static_cast<guint64>(minor), static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
}

void apply_background(GtkWidget* window, WebKitWebView* view, const std::string& color) {
  GdkRGBA rgba;
  if (!gdk_rgba_parse(&rgba, color.c_str())) return;
  webkit_web_view_set_background_color(view, &rgba);
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = "window { background-color: " + color + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

// --- the file dialog ------------------------------------------------------------------------

struct DialogContext {
  std::shared_ptr<Core> core;
  std::shared_ptr<Core::DialogWait> wait;
};

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogContext> ctx(static_cast<DialogContext*>(data));
  std::optional<std::vector<std::string>> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    paths.emplace();
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f != nullptr; f = f->next) {
      paths->emplace_back(static_cast<char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
  }
  ctx->core->answer_dialog(ctx->wait, std::move(paths), {});
  g_object_unref(dialog);
}

// What a file chooser is asked to show.
struct ChooserRequest {
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title;
  std::vector<std::string> file_types;
  std::string default_name;  // proposed by a save dialog
};

void show_dialog(const std::shared_ptr<Core>& core, const std::shared_ptr<Core::DialogWait>& wait,
                 const ChooserRequest& request) {
  if (core->window == nullptr) {
    core->answer_dialog(wait, std::nullopt, "The window is closed");
    return;
  }
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      request.title.c_str(), GTK_WINDOW(core->window), request.action, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  for (const auto& type : request.file_types) {
    gtk_file_chooser_add_filter(chooser, file_filter(type));
  }
  if (request.action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, request.default_name.c_str());
  }
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response),
                   (new DialogContext{core, wait}));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Shows the chooser on the GTK thread and waits, on the calling thread, for its answer or the
// window's end.
std::optional<std::vector<std::string>> ask_user(const std::shared_ptr<Core>& core,
                                                 ChooserRequest request) {
  auto wait = std::make_shared<Core::DialogWait>();
  {
    std::lock_guard lock(core->mutex);
    if (core->closed) throw WebViewError("The window is closed");
    core->dialogs.push_back(wait);
  }
  dispatch([core, wait, request = std::move(request)] { show_dialog(core, wait, request); });
  return wait->wait();
}

}  // namespace

// --- GtkWindow ------------------------------------------------------------------------------

std::shared_ptr<DesktopWindow> DesktopWindow::create(const WindowOptions& options, MethodHandler handler,
                                             DesktopWindowSettings settings) {
  // The application id: the window's X11 WM_CLASS and Wayland app_id, which desktops match
  // with the installed desktop file (io.qiro.config.desktop, StartupWMClass the same).
  g_set_prgname("io.qiro.config");
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  g_set_application_name(options.title.c_str());

  auto core = std::make_shared<Core>();
  core->options = options;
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
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), core.get());
  }

  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), core.get());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, BRIDGE_CHANNEL,
                                                                         nullptr);
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + BRIDGE_CHANNEL).c_str(),
                   G_CALLBACK(on_bridge_message), core.get());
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

  core->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, "settings",
                                            web_settings, "is-controlled-by-automation",
                                            core->settings.automation ? TRUE : FALSE, nullptr));
  core->content = content;
  core->context = context;
  g_signal_connect(core->view, "decide-policy", G_CALLBACK(on_decide_policy), core.get());
  g_signal_connect(core->view, "load-changed", G_CALLBACK(on_load_changed), core.get());
  g_signal_connect(core->view, "close", G_CALLBACK(on_view_close), core.get());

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
  gtk_container_add(GTK_CONTAINER(core->window), GTK_WIDGET(core->view));
  g_signal_connect(core->window, "destroy", G_CALLBACK(on_window_destroy), core.get());

  auto window = std::shared_ptr<DesktopWindow>(new DesktopWindow(core));
  core->owner = window.get();
  {
    std::lock_guard lock(open_windows_mutex);
    open_window_list.push_back(window.get());
  }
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
  if (_core->window != nullptr) gtk_widget_destroy(_core->window);
  drain_dispatched_tasks();
  for (gpointer object : {static_cast<gpointer>(_core->context),
                          static_cast<gpointer>(_core->content)}) {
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

void DesktopWindow::evaluate_js_reporting(const std::string& script, const EvaluationDone& on_done) {
  bool schedule = false;
  std::chrono::milliseconds delay{0};
  {
    std::unique_lock lock(_core->mutex);
    if (_core->closed) {
      lock.unlock();
      if (on_done) on_done(std::string("The window is closed"));
      return;
    }
    _core->pending_scripts.push_back({script, on_done});
    schedule = !std::exchange(_core->drain_scheduled, true);
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - _core->last_drain);
    if (since < NOTIFICATION_BATCH_PERIOD) delay = NOTIFICATION_BATCH_PERIOD - since;
  }
  if (schedule) {
    dispatch([core = _core] { drain_scripts(core); }, static_cast<unsigned>(delay.count()));
  }
}

std::optional<bool> DesktopWindow::closed_mark() const {
  return _core->closed.load();
}

std::optional<bool> DesktopWindow::destroyed_mark() const {
  return _core->destroyed.load();
}

std::optional<std::vector<const Window*>> DesktopWindow::open_windows() const {
  std::lock_guard lock(open_windows_mutex);
  return open_window_list;
}

std::optional<std::vector<std::string>> DesktopWindow::create_file_dialog_impl(
    const std::vector<std::string>& file_types, const std::string& title) {
  return ask_user(_core, {GTK_FILE_CHOOSER_ACTION_OPEN,
                          title.empty() ? std::string(OPEN_DIALOG_TITLE) : title, file_types, {}});
}

std::optional<SaveTarget> DesktopWindow::save_file_dialog_impl(
    const std::string& default_name, const std::vector<std::string>& file_types,
    const std::string& title) {
  if (!title.empty()) {
    std::lock_guard lock(_core->mutex);
    _core->save_title = title;
  }
  auto paths = ask_user(_core, {GTK_FILE_CHOOSER_ACTION_SAVE, save_title(*_core), file_types,
                                default_name});
  if (!paths || paths->empty()) return std::nullopt;
  return SaveTarget{paths->front()};
}

int DesktopWindow::run(bool debug) {
  if (_core->window == nullptr) return 1;
  if (debug) webkit_settings_set_enable_developer_extras(_core->web_settings, TRUE);
  webkit_web_view_load_uri(_core->view, _core->page_uri.c_str());
  gtk_widget_show_all(_core->window);
  gtk_main();
  drain_dispatched_tasks();
  return 0;
}

bool DesktopWindow::wait_idle(std::chrono::milliseconds limit) {
  return !_core->pool || _core->pool->wait_idle(limit);
}

}  // namespace qiro::app
