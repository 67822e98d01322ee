// What the view may show (its own page only; https links open in the user's browser), the
// page's loaded event, and the window's closing.
#include "window/gtk/core.hpp"

namespace qiro::app::gtk {

std::string without_fragment(const std::string& uri) {
  return uri.substr(0, uri.find('#'));
}

namespace {
// The windows that are open in this process, for the liveness rules of the bridge.
std::mutex open_windows_mutex;  // guards open_windows
std::vector<const Window*> open_windows;
}  // namespace

void forget_open_window(const Window* w) {
  std::lock_guard lock(open_windows_mutex);
  std::erase(open_windows, w);
}

void remember_open_window(const Window* w) {
  std::lock_guard lock(open_windows_mutex);
  open_windows.push_back(w);
}

std::vector<const Window*> open_window_list() {
  std::lock_guard lock(open_windows_mutex);
  return open_windows;
}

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
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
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

// The web process that showed the page has ended (it crashed or outgrew its memory): the
// view is blank until it is reloaded, and an automation session on it has ended with it.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "it crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                        ? "it exceeded its memory limit"
                        : "it was terminated";
  logger()->warn("The page's web process ended: {}", why);
}

// The page (window.close()) or an automation session closed the view: close the window.
void on_view_close(WebKitWebView*, gpointer data) {
  auto& core = *static_cast<Core*>(data);
  if (core.window != nullptr) gtk_widget_destroy(core.window);
}

namespace {
// Asks the page whether the window may close: true closes it; false means the page asks the
// user itself and closes the window (window.close()) once the user agrees.
constexpr const char* CONFIRM_CLOSE_FUNCTION =
    "return typeof window.confirmClose === 'function' ? !!(await window.confirmClose()) : true;";

// Ends one ask: the answer closes the window, or keeps it when the page said no.
void end_close_ask(Core& core, unsigned ask, bool close) {
  if (!core.close_asking || core.close_ask != ask) return;
  core.close_asking = false;
  if (core.close_timer != 0) g_source_remove(core.close_timer);
  core.close_timer = 0;
  if (close && core.window != nullptr) gtk_widget_destroy(core.window);
}

struct CloseAsk {
  std::weak_ptr<Core> core;
  unsigned ask;
};

void on_close_answer(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<CloseAsk> ask(static_cast<CloseAsk*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  bool close = true;
  if (value != nullptr) {
    close = jsc_value_to_boolean(value) != 0;
    g_object_unref(value);
  }
  if (error != nullptr) {
    logger()->debug("The page gave no answer to the close: {}", error->message);
    g_error_free(error);
  }
  if (auto core = ask->core.lock()) end_close_ask(*core, ask->ask, close);
}
}  // namespace

// The user closes the window: the page is asked first (a batch or a firmware transfer may
// be running), and the window stays while it is asked.
gboolean on_window_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto core = static_cast<Core*>(data)->shared_from_this();
  if (core->view == nullptr) return FALSE;
  if (core->close_asking) return TRUE;
  core->close_asking = true;
  const unsigned ask = ++core->close_ask;
  webkit_web_view_call_async_javascript_function(core->view, CONFIRM_CLOSE_FUNCTION, -1, nullptr,
                                                 nullptr, nullptr, nullptr, on_close_answer,
                                                 new CloseAsk{core, ask});
  auto on_timeout = [](gpointer d) -> gboolean {
    auto* timed_out = static_cast<CloseAsk*>(d);
    if (auto c = timed_out->core.lock()) {
      c->close_timer = 0;  // this source ends as it returns
      logger()->debug("The page did not answer the close in time; closing");
      end_close_ask(*c, timed_out->ask, true);
    }
    return G_SOURCE_REMOVE;
  };
  auto free_ask = [](gpointer d) { delete static_cast<CloseAsk*>(d); };
  core->close_timer =
      g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(CLOSE_ANSWER_TIMEOUT.count()),
                         on_timeout, new CloseAsk{core, ask}, free_ask);
  return TRUE;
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
  core->close_asking = false;
  if (core->close_timer != 0) g_source_remove(core->close_timer);
  core->close_timer = 0;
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

}  // namespace qiro::app::gtk
