/* The blank window: a bare window of the client's size showing a one-line page,
 * with WebKitGTK's defaults and nothing else. The page's first script posts a
 * message to the native side; on that message the program prints "ready", then
 * runs until killed. It is the floor for start-up (the time to that line) and the
 * plainest floor for memory and idle CPU. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

static const char page[] =
    "<!DOCTYPE html><html><head><meta charset=\"UTF-8\"><title>blank</title></head>"
    "<body><p>blank</p><script>window.webkit.messageHandlers.floor.postMessage(\"first\");</script></body></html>";

static void on_message(WebKitUserContentManager *manager, WebKitJavascriptResult *result, gpointer data) {
  (void)manager;
  (void)result;
  (void)data;
  printf("ready\n");
  fflush(stdout);
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  WebKitUserContentManager *content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::floor", G_CALLBACK(on_message), NULL);
  webkit_user_content_manager_register_script_message_handler(content, "floor");
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 960, 620);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  GtkWidget *view = webkit_web_view_new_with_user_content_manager(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
