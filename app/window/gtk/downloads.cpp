// Saving what the page offers as a download (a blob: link): where the user chooses in a
// save dialog titled in the page's language.
#include "window/gtk/core.hpp"

namespace qiro::app::gtk {

// Runs the chooser in a nested main loop and returns once the destination is set or the download
// cancelled; TRUE tells WebKit the choice was made here.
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
    // The chooser has already asked about replacing an existing file; without this, WebKit would
    // fail the download when the file exists.
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, uri);
    g_free(uri);
  } else {
    // Cancelling makes the download emit failed with CANCELLED_BY_USER, which on_download_failed
    // keeps out of the log.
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
  // data is the Core pointer from create; on_download_destination takes the parent window and the
  // title from it.
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_download_destination), data);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), data);
}

}  // namespace qiro::app::gtk
