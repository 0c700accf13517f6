// The floor under the bridge's two figures: a bare GTK window whose web view posts to
// a script-message-with-reply handler that answers on the main thread, inside the
// signal, with nothing of ours in between.
//
//   floor_echo calls N        the page makes N sequential calls of {name, args} and
//                             the handler echoes each message back; prints
//                             "mean_ms M", the mean time between two arrivals.
//   floor_echo string KB RUNS the page posts one string of KB kilobytes (code units
//                             0 to 255, as a byte string is) RUNS times, each timed
//                             from the native side's request until the page has
//                             its answer (a rejection, as the client's); prints
//                             "median_ms M".
//   floor_echo members N RUNS the page posts the JSON text of arguments of N small
//                             members RUNS times, and the handler reads it; each
//                             timed as in string mode; prints "median_ms M".
//   floor_echo list N RUNS    the same with the JSON text of a plain array of N
//                             pseudo-random numbers 0 to 255.
// The client's benchmark (bench/bridge_bench.cpp) runs this program and prints the
// ratio. A line starting "floor_echo:" on standard error says why a run failed.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define WARM_UP 50

enum { MODE_CALLS, MODE_STRING, MODE_MEMBERS, MODE_LIST };

typedef struct {
  int mode;
  GArray* arrivals;  // gint64 microseconds, one per call in calls mode
  gboolean done;
  gboolean loaded;
  gboolean called;
  char* failure;
} Floor;

static gboolean on_message(WebKitUserContentManager* manager, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  (void)manager;
  Floor* floor = data;
  if (floor->mode != MODE_CALLS) {
    // Read the text as a native handler must, then answer at once.
    char* text = jsc_value_to_string(message);
    g_free(text);
    webkit_script_message_reply_return_error_message(reply, "not logged in");
    return TRUE;
  }
  if (jsc_value_is_string(message)) {
    floor->done = TRUE;
    webkit_script_message_reply_return_value(reply, message);
    return TRUE;
  }
  gint64 now = g_get_monotonic_time();
  g_array_append_val(floor->arrivals, now);
  webkit_script_message_reply_return_value(reply, message);
  return TRUE;
}

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  if (event == WEBKIT_LOAD_FINISHED) ((Floor*)data)->loaded = TRUE;
}

static void on_called(GObject* source, GAsyncResult* result, gpointer data) {
  Floor* floor = data;
  GError* error = NULL;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value == NULL) {
    floor->failure = g_strdup(error != NULL ? error->message : "the page's script failed");
    g_clear_error(&error);
  } else {
    g_object_unref(value);
  }
  floor->called = TRUE;
}

// Runs a script in the page and waits for its promise; returns FALSE on failure.
static gboolean call_in_page(WebKitWebView* view, Floor* floor, const char* body) {
  floor->called = FALSE;
  webkit_web_view_call_async_javascript_function(view, body, -1, NULL, NULL, NULL, NULL, on_called, floor);
  while (!floor->called) g_main_context_iteration(NULL, TRUE);
  return floor->failure == NULL;
}

static WebKitWebView* open_view(Floor* floor, GtkWidget** window) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::floor", G_CALLBACK(on_message), floor);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "floor", NULL);
  WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, NULL));
  g_object_unref(content);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), floor);
  *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(*window), 960, 620);
  gtk_container_add(GTK_CONTAINER(*window), GTK_WIDGET(view));
  gtk_widget_show_all(*window);
  return view;
}

static void wait_for_load(WebKitWebView* view, Floor* floor, const char* html) {
  webkit_web_view_load_html(view, html, "https://floor.invalid/");
  while (!floor->loaded) g_main_context_iteration(NULL, TRUE);
}

static int run_calls(WebKitWebView* view, Floor* floor, int calls) {
  wait_for_load(view, floor, "<!DOCTYPE html><p>floor</p>");
  char body[512];
  snprintf(body, sizeof body,
           "const h = window.webkit.messageHandlers.floor;"
           "for (let i = 0; i < %d; i++) await h.postMessage({name: \"vpn_active\", args: {}});"
           "await h.postMessage(\"done\"); return null;",
           WARM_UP + calls + 1);
  if (!call_in_page(view, floor, body)) return 1;
  GArray* a = floor->arrivals;
  if (!floor->done || a->len != (guint)(WARM_UP + calls + 1)) {
    fprintf(stderr, "floor_echo: calls went missing\n");
    return 1;
  }
  gint64 first = g_array_index(a, gint64, WARM_UP);
  gint64 last = g_array_index(a, gint64, a->len - 1);
  printf("mean_ms %.4f\n", (double)(last - first) / 1000.0 / calls);
  return 0;
}

static int compare_doubles(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

// Runs the body RUNS times after three to warm up, each timed from the request
// until the page has its answer, and prints "median_ms M".
static int timed_runs(WebKitWebView* view, Floor* floor, const char* body, int runs) {
  double* ms = g_new(double, runs);
  for (int i = 0; i < runs + 3; i++) {
    gint64 start = g_get_monotonic_time();
    if (!call_in_page(view, floor, body)) {
      g_free(ms);
      return 1;
    }
    if (i >= 3) ms[i - 3] = (double)(g_get_monotonic_time() - start) / 1000.0;
  }
  qsort(ms, runs, sizeof *ms, compare_doubles);
  printf("median_ms %.3f\n", ms[(runs - 1) / 2]);
  g_free(ms);
  return 0;
}

static int run_string(WebKitWebView* view, Floor* floor, int kilobytes, int runs) {
  wait_for_load(view, floor, "<!DOCTYPE html><p>floor</p>");
  char setup[512];
  // Pseudo-random code units 0..255, so the string is what a byte string is.
  snprintf(setup, sizeof setup,
           "let x = 7, parts = [];"
           "for (let i = 0; i < %d; i += 1024) {"
           "  const c = new Array(Math.min(1024, %d - i));"
           "  for (let j = 0; j < c.length; j++) { x = (x * 1103515245 + 12345) >>> 0; c[j] = x >>> 24; }"
           "  parts.push(String.fromCharCode.apply(null, c));"
           "}"
           "window.s = parts.join(\"\"); return window.s.length;",
           kilobytes * 1024, kilobytes * 1024);
  if (!call_in_page(view, floor, setup)) return 1;
  const char* body =
      "try { await window.webkit.messageHandlers.floor.postMessage(window.s); } catch (e) { return e.message; }"
      "return null;";
  return timed_runs(view, floor, body, runs);
}

// Posts the JSON text of window.m, which `setup` makes.
static int run_json_text(WebKitWebView* view, Floor* floor, const char* setup, int runs) {
  wait_for_load(view, floor, "<!DOCTYPE html><p>floor</p>");
  if (!call_in_page(view, floor, setup)) return 1;
  const char* body =
      "try { await window.webkit.messageHandlers.floor.postMessage(JSON.stringify(window.m)); }"
      "catch (e) { return e.message; } return null;";
  return timed_runs(view, floor, body, runs);
}

// The same small members as the client's benchmark sends.
static int run_members(WebKitWebView* view, Floor* floor, int members, int runs) {
  char setup[256];
  snprintf(setup, sizeof setup,
           "window.m = {}; for (let i = 0; i < %d; i++) window.m['k' + i] = i %% 2 ? i : 'v' + i;"
           "return %d;",
           members, members);
  return run_json_text(view, floor, setup, runs);
}

// The same pseudo-random bytes as the client's benchmark sends, in a plain array.
static int run_list(WebKitWebView* view, Floor* floor, int count, int runs) {
  char setup[256];
  snprintf(setup, sizeof setup,
           "let x = 7; window.m = new Array(%d);"
           "for (let i = 0; i < %d; i++) { x = (x * 1103515245 + 12345) >>> 0; window.m[i] = x >>> 24; }"
           "return %d;",
           count, count, count);
  return run_json_text(view, floor, setup, runs);
}

int main(int argc, char** argv) {
  int mode = -1;
  if (argc == 3 && strcmp(argv[1], "calls") == 0) mode = MODE_CALLS;
  if (argc == 4 && strcmp(argv[1], "string") == 0) mode = MODE_STRING;
  if (argc == 4 && strcmp(argv[1], "members") == 0) mode = MODE_MEMBERS;
  if (argc == 4 && strcmp(argv[1], "list") == 0) mode = MODE_LIST;
  if (mode < 0) {
    fprintf(stderr,
            "usage: floor_echo calls N | floor_echo string KB RUNS | floor_echo members N RUNS | floor_echo list N RUNS\n");
    return 2;
  }
  if (!gtk_init_check(NULL, NULL)) {
    fprintf(stderr, "floor_echo: cannot open the display\n");
    return 1;
  }
  Floor floor = {mode, g_array_new(FALSE, FALSE, sizeof(gint64)), FALSE, FALSE, FALSE, NULL};
  GtkWidget* window = NULL;
  WebKitWebView* view = open_view(&floor, &window);
  int status = mode == MODE_CALLS    ? run_calls(view, &floor, atoi(argv[2]))
               : mode == MODE_STRING  ? run_string(view, &floor, atoi(argv[2]), atoi(argv[3]))
               : mode == MODE_MEMBERS ? run_members(view, &floor, atoi(argv[2]), atoi(argv[3]))
                                      : run_list(view, &floor, atoi(argv[2]), atoi(argv[3]));
  if (floor.failure != NULL) fprintf(stderr, "floor_echo: %s\n", floor.failure);
  fflush(stdout);
  // Leave at once: tearing the web view down measures nothing.
  _exit(status);
}
