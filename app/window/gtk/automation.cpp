// WebDriver automation (--automation): a session drives this window's real view.
#include "window/gtk/core.hpp"

#include <cstdio>

namespace qiro::app::gtk {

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

}  // namespace qiro::app::gtk
