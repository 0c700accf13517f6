/* The floor for memory after sign-in: a bare window of the client's size showing
 * the client's own page files, loaded from a directory by file URI, with a stub
 * bridge that answers each command with a reply recorded beforehand. The page so
 * builds the same view from the same data as in the client, while everything
 * around it is WebKitGTK's defaults.
 *
 *   floor_page PAGE_DIR REPLY_DIR CONDITION
 *
 * PAGE_DIR holds index.html and the files it names. The stub answers command NAME
 * with the JSON text of REPLY_DIR/NAME.json, or rejects it with the text of
 * REPLY_DIR/NAME.error, or with "no reply for NAME" when neither exists. The page
 * script sees the stub as window.qvBridge.invoke(name, args), returning a promise.
 * Prints "ready" once the script expression CONDITION is true in the page, then
 * runs until killed. A line starting "floor_page:" on standard error says why a
 * run failed. */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char stub_bridge[] =
    "window.qvBridge = {"
    "  invoke: (name, args) => window.webkit.messageHandlers.floor.postMessage("
    "    {name: name, args: args === undefined ? {} : args})"
    "};";

typedef struct {
  const char *reply_dir;
  const char *condition;
  WebKitWebView *view;
  gboolean ready;
} Floor;

static gchar *read_reply(const Floor *floor, const char *name, const char *suffix) {
  gchar *file = g_strconcat(name, suffix, NULL);
  gchar *path = g_build_filename(floor->reply_dir, file, NULL);
  gchar *text = NULL;
  if (!g_file_get_contents(path, &text, NULL, NULL)) text = NULL;
  g_free(path);
  g_free(file);
  return text;
}

static gboolean on_message(WebKitUserContentManager *manager, JSCValue *message, WebKitScriptMessageReply *reply,
                           gpointer data) {
  (void)manager;
  const Floor *floor = data;
  JSCValue *name_value = jsc_value_object_get_property(message, "name");
  gchar *name = jsc_value_to_string(name_value);
  g_object_unref(name_value);
  gchar *json = NULL;
  gchar *error = NULL;
  /* A name is one path component: anything else has no reply. */
  if (strchr(name, '/') == NULL && name[0] != '.') {
    json = read_reply(floor, name, ".json");
    if (json == NULL) error = read_reply(floor, name, ".error");
  }
  JSCValue *value = json != NULL ? jsc_value_new_from_json(jsc_value_get_context(message), json) : NULL;
  if (value != NULL) {
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  } else if (json != NULL) {
    gchar *text = g_strconcat("the reply for ", name, " is not JSON", NULL);
    webkit_script_message_reply_return_error_message(reply, text);
    g_free(text);
  } else if (error != NULL) {
    webkit_script_message_reply_return_error_message(reply, error);
  } else {
    gchar *text = g_strconcat("no reply for ", name, NULL);
    webkit_script_message_reply_return_error_message(reply, text);
    g_free(text);
  }
  g_free(error);
  g_free(json);
  g_free(name);
  return TRUE;
}

static void on_condition(GObject *view, GAsyncResult *result, gpointer data) {
  Floor *floor = data;
  GError *error = NULL;
  JSCValue *value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value == NULL) {
    g_error_free(error);
    return;
  }
  if (!floor->ready && jsc_value_to_boolean(value)) {
    floor->ready = TRUE;
    printf("ready\n");
    fflush(stdout);
  }
  g_object_unref(value);
}

/* Asks the page every 50 ms until the condition holds; the asking ends with it. */
static gboolean poll_condition(gpointer data) {
  Floor *floor = data;
  if (floor->ready) return G_SOURCE_REMOVE;
  webkit_web_view_evaluate_javascript(floor->view, floor->condition, -1, NULL, NULL, NULL, on_condition, floor);
  return G_SOURCE_CONTINUE;
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  if (argc != 4) {
    fprintf(stderr, "floor_page: usage: floor_page PAGE_DIR REPLY_DIR CONDITION\n");
    return 2;
  }
  Floor floor = {argv[2], argv[3], NULL, FALSE};
  gchar *index = g_build_filename(argv[1], "index.html", NULL);
  gchar *uri = g_filename_to_uri(index, NULL, NULL);
  if (uri == NULL) {
    fprintf(stderr, "floor_page: %s is not an absolute path\n", index);
    return 2;
  }

  WebKitUserContentManager *content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::floor", G_CALLBACK(on_message), &floor);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "floor", NULL);
  WebKitUserScript *script = webkit_user_script_new(stub_bridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 960, 620);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  GtkWidget *view = webkit_web_view_new_with_user_content_manager(content);
  floor.view = WEBKIT_WEB_VIEW(view);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(floor.view, uri);
  gtk_widget_show_all(window);
  g_timeout_add(50, poll_condition, &floor);
  gtk_main();
  g_free(uri);
  g_free(index);
  return 0;
}
