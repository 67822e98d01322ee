// The open and save dialogs: GTK's native file chooser with the page's filters and titles,
// shown on the GTK thread while the calling worker waits for the answer.
#include "window/file_types.hpp"
#include "window/gtk/core.hpp"

namespace qiro::app::gtk {
namespace {
// "GBL Firmware (*.gbl;*.bin)" -> a filter of that name matching *.gbl and *.bin.
GtkFileFilter* file_filter(const std::string& file_type) {
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, file_type.c_str());
  std::vector<std::string> patterns = file_type_patterns(file_type);
  if (patterns.empty()) patterns.push_back("*");
  for (auto& pattern : patterns) {
    // "*.*" means every file, also those without a dot.
    if (pattern == "*.*") pattern = "*";
    gtk_file_filter_add_pattern(filter, pattern.c_str());
  }
  return filter;
}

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

std::string save_title(Core& core) {
  std::lock_guard lock(core.mutex);
  return core.save_title.empty() ? std::string(SAVE_DIALOG_TITLE) : core.save_title;
}

}  // namespace qiro::app::gtk

namespace qiro::app {

using namespace gtk;

std::optional<std::vector<std::string>> DesktopWindow::create_file_dialog_impl(
    const std::vector<std::string>& file_types, const std::string& title) {
  return ask_user(_core, {GTK_FILE_CHOOSER_ACTION_OPEN,
                          title.empty() ? std::string(OPEN_DIALOG_TITLE) : title,
                          file_types,
                          {}});
}

std::optional<SaveTarget> DesktopWindow::save_file_dialog_impl(
    const std::string& default_name, const std::vector<std::string>& file_types,
    const std::string& title) {
  if (!title.empty()) {
    std::lock_guard lock(_core->mutex);
    _core->save_title = title;
  }
  auto paths =
      ask_user(_core, {GTK_FILE_CHOOSER_ACTION_SAVE, save_title(*_core), file_types, default_name});
  if (!paths || paths->empty()) return std::nullopt;
  return SaveTarget{paths->front()};
}

}  // namespace qiro::app
