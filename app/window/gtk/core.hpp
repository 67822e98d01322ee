// What the desktop window's GTK callbacks, its workers and its methods share: the core of
// one window, the GTK thread's task queue, and the callbacks the window connects. Only the
// files of app/window/gtk include it (and through it GTK and WebKit).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "log.hpp"
#include "window/call_pool.hpp"
#include "window/dialog_rendezvous.hpp"
#include "window/gtk/desktop_window.hpp"
#include "window/window_events.hpp"

namespace qiro::app {

struct DesktopWindow::Core : std::enable_shared_from_this<DesktopWindow::Core> {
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

  // A close the user asked for (the title bar's button) waits for the page's answer: set
  // while the page is asked; each ask has its number, so a late answer to an older one is
  // dropped. GTK thread only.
  bool close_asking = false;
  unsigned close_ask = 0;
  guint close_timer = 0;  // the source that gives up waiting for the page's answer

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
    // A notification made only of page-function calls: those calls as JSON array elements,
    // read and written by the thread that posted it, so that the GTK thread only joins texts.
    std::optional<std::string> page_calls;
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

namespace gtk {

using Core = DesktopWindow::Core;
using Json = nlohmann::ordered_json;

inline auto logger() {
  return module_logger("window");
}

// Notifications that come in a burst reach the page together, at most 20 times a second: a
// flood of log lines then costs the page one script run per batch, not one per line, and
// leaves its frames time to paint. A notification after a quiet spell goes at once.
constexpr std::chrono::milliseconds NOTIFICATION_BATCH_PERIOD{50};

// How long a close waits for the page to say whether it may close; a page that does not
// answer in time (busy, broken, not loaded) does not keep the window open.
constexpr std::chrono::milliseconds CLOSE_ANSWER_TIMEOUT{1500};

// The dialogs' titles until the page gives its translations.
inline constexpr const char* OPEN_DIALOG_TITLE = "Open firmware image";
inline constexpr const char* SAVE_DIALOG_TITLE = "Save file";

// main_loop.cpp: runs a task on the GTK thread, later (after `delay_ms`, or as soon as the
// loop is idle), from any thread; the main loop owns the task. And, once the loop has ended,
// runs (and so frees) every task dispatched so far: each finds the window gone.
void dispatch(std::function<void()> task, unsigned delay_ms = 0);
void drain_dispatched_tasks();

// script_bridge.cpp: the script giving the page window.qiroBridge, the channel's handler,
// and the evaluation of the scripts that gathered for the GTK thread.
extern const char* const BRIDGE_CHANNEL;
std::string bridge_script(const std::vector<std::string>& operations);
gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data);
void drain_scripts(const std::shared_ptr<Core>& core);

// navigation.cpp: the page shows only itself; its loaded event; closing.
std::string without_fragment(const std::string& uri);
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data);
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer);
void on_view_close(WebKitWebView*, gpointer data);
gboolean on_window_delete(GtkWidget*, GdkEvent*, gpointer data);
void on_window_destroy(GtkWidget*, gpointer data);
void forget_open_window(const Window* w);
void remember_open_window(const Window* w);
std::vector<const Window*> open_window_list();

// file_dialogs.cpp and downloads.cpp: the open and save dialogs, and saving downloads.
std::string save_title(Core& core);
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data);

// automation.cpp: a WebDriver session drives this window's view.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data);

}  // namespace gtk
}  // namespace qiro::app
