/* The floor for a page that idles with a clock: a bare window of the client's
 * size showing a page whose script rewrites one text once a second, and nothing
 * else. Prints "ready" once the page has loaded, then runs until killed. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

static const char page[] =
    "<!DOCTYPE html><html><head><meta charset=\"UTF-8\"><title>ticker</title></head>"
    "<body><p id=\"t\">0:00</p><script>"
    "\"use strict\";"
    "const t = document.getElementById(\"t\");"
    "const since = Date.now();"
    "setInterval(() => {"
    "  const s = Math.floor((Date.now() - since) / 1000);"
    "  t.textContent = Math.floor(s / 60) + \":\" + String(s % 60).padStart(2, \"0\");"
    "}, 1000);"
    "</script></body></html>";

static void on_load_changed(WebKitWebView *view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
  if (event != WEBKIT_LOAD_FINISHED) return;
  printf("ready\n");
  fflush(stdout);
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 960, 620);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  GtkWidget *view = webkit_web_view_new();
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
