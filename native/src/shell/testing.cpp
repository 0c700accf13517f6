/*
 * Test helpers that drive a window by spinning the GLib default main context until a condition
 * holds or a one-shot timer fires, and that read the counters and error text the window's load
 * handlers leave in its Impl. call_in_page starts a script through WebKit's async function call
 * and waits for on_called to fill a heap state; load_foreign_html sets the one-time navigation
 * exemption that the window's policy handler consumes.
 */
#include "shell/testing.h"

#include "shell/window_impl.h"

namespace qv::shell::testing {

bool run_loop_until(const std::function<bool()>& done, milliseconds timeout) {
  bool timed_out = false;
  // The timer writes into a local flag; it removes itself when it fires and is removed below
  // otherwise, so it never outlives this frame.
  guint timer = g_timeout_add(
      static_cast<guint>(timeout.count()),
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &timed_out);
  while (!done() && !timed_out) g_main_context_iteration(nullptr, TRUE);
  if (!timed_out) g_source_remove(timer);
  // done() is asked once more, so a condition that turned true in the same iteration in which the
  // timer fired still counts as success.
  return done();
}

bool wait_for_loads(Window& window, int count, milliseconds timeout) {
  auto& impl = window.impl();
  return run_loop_until([&] { return impl.loads_finished >= count; }, timeout);
}

int finished_loads(Window& window) { return window.impl().loads_finished; }

std::string last_load_error(Window& window) { return window.impl().last_load_error; }

namespace {

struct Pending {
  bool done = false;
  Result<Json> result = fail("no result");
};

void on_called(GObject* source, GAsyncResult* res, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
  if (value == nullptr) {
    pending->result = fail(std::string(error != nullptr ? error->message : "script failed"));
    if (error != nullptr) g_error_free(error);
  } else if (jsc_value_is_undefined(value)) {
    // A body that returns nothing settles to undefined, which is mapped to a default Json instead
    // of being serialised.
    pending->result = Json();
  } else {
    char* text = jsc_value_to_json(value, 0);
    auto parsed = json::parse(text != nullptr ? text : "");
    g_free(text);
    pending->result = parsed ? Result<Json>(std::move(*parsed)) : Result<Json>(fail("the result is not JSON"));
  }
  if (value != nullptr) g_object_unref(value);
  pending->done = true;
}

}  // namespace

Result<Json> call_in_page(Window& window, std::string_view body, milliseconds timeout) {
  auto& impl = window.impl();
  if (impl.view == nullptr) return fail("the window is closed");
  // The state outlives a timed-out call: the callback may still come later.
  auto* pending = new Pending;
  std::string text(body);
  webkit_web_view_call_async_javascript_function(impl.view, text.c_str(), static_cast<gssize>(text.size()), nullptr,
                                                 nullptr, nullptr, nullptr, on_called, pending);
  if (!run_loop_until([&] { return pending->done; }, timeout)) return fail("the page did not answer in time");
  Result<Json> result = std::move(pending->result);
  delete pending;
  return result;
}

void load_foreign_html(Window& window, std::string_view html, std::string_view base_uri) {
  auto& impl = window.impl();
  // Stored before the load starts because the policy handler compares the navigation's address to
  // it and clears it on first use.
  impl.permitted_once = std::string(base_uri);
  webkit_web_view_load_html(impl.view, std::string(html).c_str(), impl.permitted_once.c_str());
}

std::string page_uri(Window& window) {
  auto& impl = window.impl();
  const char* uri = impl.view != nullptr ? webkit_web_view_get_uri(impl.view) : nullptr;
  return uri != nullptr ? uri : "";
}

GtkWindow* native_window(Window& window) {
  return window.impl().window != nullptr ? GTK_WINDOW(window.impl().window) : nullptr;
}

void close(Window& window) {
  if (window.impl().window != nullptr) gtk_widget_destroy(window.impl().window);
}

}  // namespace qv::shell::testing
