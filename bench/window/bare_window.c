/* The baseline of the window start-up benchmark: the least a WebKitGTK window needs to show
 * a page and run its start-up script, with nothing of the application around it. It loads
 * the page given as its argument in a window of the application's size, evaluates the same
 * start-up script on load and prints "Start-up script evaluated" when WebKit has run it. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

static const char* STARTUP =
    "window.startApp && window.startApp(); window.scanDevices && window.scanDevices();\n;void 0";

static void on_evaluated(GObject* view, GAsyncResult* result, gpointer data) {
  (void)data;
  GError* error = NULL;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) g_object_unref(value);
  if (error) {
    fprintf(stderr, "start-up script failed: %s\n", error->message);
    g_error_free(error);
  }
  fprintf(stderr, "Start-up script evaluated\n");
  fflush(stderr);
}

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)data;
  if (event != WEBKIT_LOAD_FINISHED) return;
  webkit_web_view_evaluate_javascript(view, STARTUP, -1, NULL, NULL, NULL, on_evaluated, NULL);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: bench_bare_window PAGE.html\n");
    return 2;
  }
  if (!gtk_init_check(NULL, NULL)) return 1;
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, NULL));
  g_object_unref(context);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1240, 840);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  char* uri = g_filename_to_uri(argv[1], NULL, NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  g_free(uri);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
