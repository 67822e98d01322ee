// Linux: the GTK 3 clipboard, loaded at run time so that builds and runs without a desktop
// (the RPC mode, servers, CI) need neither the library nor a display. Other non-Apple POSIX
// systems have no clipboard support.
#if !defined(__APPLE__)
#include "clipboard.hpp"

#if defined(__linux__)
#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#else
#include <sys/utsname.h>

#include <cctype>
#endif

namespace qiro::app {

#if defined(__linux__)

std::string_view platform_id() {
  return "linux";
}

namespace {

// The few GTK, GDK and GLib entry points the copy needs, with their C signatures.
struct GtkApi {
  using gboolean = int;
  using GSourceFunc = gboolean (*)(void*);
  using GDestroyNotify = void (*)(void*);

  gboolean (*init_check)(int*, char***) = nullptr;
  void* (*atom_intern)(const char*, gboolean) = nullptr;
  void* (*clipboard_get)(void*) = nullptr;
  void (*clipboard_set_text)(void*, const char*, int) = nullptr;
  void (*clipboard_store)(void*) = nullptr;
  void* (*main_context_default)() = nullptr;
  gboolean (*main_context_acquire)(void*) = nullptr;
  void (*main_context_release)(void*) = nullptr;
  void (*main_context_invoke_full)(void*, int, GSourceFunc, void*, GDestroyNotify) = nullptr;
};

struct GtkLoad {
  GtkApi api;
  std::string error;  // empty when every entry point was found
};

template <typename F>
bool bind(void* library, const char* name, F& slot, std::string& error) {
  slot = reinterpret_cast<F>(::dlsym(library, name));
  if (slot == nullptr && error.empty()) error = std::string("GTK 3 symbol missing: ") + name;
  return slot != nullptr;
}

// Loaded once and kept for the life of the process: GTK cannot be unloaded.
const GtkLoad& gtk() {
  static const GtkLoad load = [] {
    GtkLoad result;
    void* library = ::dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* why = ::dlerror();
      result.error = why != nullptr ? why : "libgtk-3.so.0 cannot be loaded";
      return result;
    }
    // dlsym on the GTK handle also searches the libraries GTK depends on (GDK, GLib).
    GtkApi& api = result.api;
    bind(library, "gtk_init_check", api.init_check, result.error);
    bind(library, "gdk_atom_intern", api.atom_intern, result.error);
    bind(library, "gtk_clipboard_get", api.clipboard_get, result.error);
    bind(library, "gtk_clipboard_set_text", api.clipboard_set_text, result.error);
    bind(library, "gtk_clipboard_store", api.clipboard_store, result.error);
    bind(library, "g_main_context_default", api.main_context_default, result.error);
    bind(library, "g_main_context_acquire", api.main_context_acquire, result.error);
    bind(library, "g_main_context_release", api.main_context_release, result.error);
    bind(library, "g_main_context_invoke_full", api.main_context_invoke_full, result.error);
    return result;
  }();
  return load;
}

// Runs on the thread that owns GTK's main context.
ClipboardResult copy_on_gtk_thread(const GtkApi& api, const std::string& text) {
  // Without a display GTK does not initialise and there is no clipboard to take.
  if (!api.init_check(nullptr, nullptr)) return {false, "GTK clipboard unavailable", {}};
  void* clipboard = api.clipboard_get(api.atom_intern("CLIPBOARD", 0));
  if (clipboard == nullptr) return {false, "GTK clipboard unavailable", {}};
  api.clipboard_set_text(clipboard, text.data(), static_cast<int>(text.size()));
  // Hands the text to a clipboard manager, if one runs, so it outlives this process.
  api.clipboard_store(clipboard);
  return {true, {}, {}};
}

// A copy handed to the GTK thread; shared so a waiter that gives up leaves it valid.
struct GtkTask {
  const GtkApi* api;
  std::string text;
  std::mutex mutex;  // guards done and result
  std::condition_variable finished;
  bool done = false;
  ClipboardResult result;
};

int run_gtk_task(void* data) {
  auto& task = **static_cast<std::shared_ptr<GtkTask>*>(data);
  ClipboardResult result = copy_on_gtk_thread(*task.api, task.text);
  {
    std::lock_guard lock(task.mutex);
    task.result = std::move(result);
    task.done = true;
  }
  task.finished.notify_all();
  return 0;  // run once
}

void free_gtk_task(void* data) {
  delete static_cast<std::shared_ptr<GtkTask>*>(data);
}

// GTK is not thread-safe: copies made on page-call threads, when no GTK loop runs, take turns.
std::mutex direct_copy_mutex;  // guards every GTK call made outside a running GTK loop

}  // namespace

ClipboardResult copy_text_to_clipboard(const std::string& text) {
  const GtkLoad& load = gtk();
  if (!load.error.empty()) {
    return {false, load.error, "Linux GTK clipboard copy failed: " + load.error};
  }
  const GtkApi& api = load.api;
  void* context = api.main_context_default();

  {
    std::lock_guard lock(direct_copy_mutex);
    // Acquiring GTK's main context succeeds unless a GTK loop owns it on another thread.
    if (api.main_context_acquire(context)) {
      ClipboardResult result = copy_on_gtk_thread(api, text);
      api.main_context_release(context);
      return result;
    }
  }

  constexpr auto GTK_THREAD_WAIT = std::chrono::seconds(5);
  auto task = std::make_shared<GtkTask>();
  task->api = &api;
  task->text = text;
  api.main_context_invoke_full(context, /*G_PRIORITY_DEFAULT*/ 0, run_gtk_task,
                               new std::shared_ptr<GtkTask>(task), free_gtk_task);
  std::unique_lock lock(task->mutex);
  if (!task->finished.wait_for(lock, GTK_THREAD_WAIT, [&] { return task->done; })) {
    const std::string error = "GTK main loop did not run the clipboard copy in time";
    return {false, error, "Linux GTK clipboard copy failed: " + error};
  }
  return task->result;
}

#else  // another POSIX system

std::string_view platform_id() {
  static const std::string name = [] {
    utsname info{};
    std::string text = ::uname(&info) == 0 ? info.sysname : "unknown";
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }();
  return name;
}

ClipboardResult copy_text_to_clipboard(const std::string&) {
  return {false, "Unsupported platform: " + std::string(platform_id()), {}};
}

#endif

}  // namespace qiro::app
#endif
