#pragma once
// FOR TESTS ONLY: drives an open window from the test's own thread (which is the
// main thread) by running the event loop until something has happened. Nothing in
// the application calls these.
#include "platform/json.h"
#include "platform/result.h"
#include "shell/shell.h"

#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace qv::shell::testing {

using std::chrono::milliseconds;

// Runs the event loop until done() holds or the time is up; returns done().
bool run_loop_until(const std::function<bool()>& done, milliseconds timeout);

// Waits until `count` page loads have finished since the window was opened.
bool wait_for_loads(Window& window, int count, milliseconds timeout);
int finished_loads(Window& window);
std::string last_load_error(Window& window);

// Runs `body` as the body of an async function in the page's own script world,
// waits for its promise and returns the settled value as JSON, or the error's text.
Result<Json> call_in_page(Window& window, std::string_view body, milliseconds timeout = milliseconds(10000));

// Loads markup whose document claims base_uri as its address, letting that one
// navigation past the rule that keeps the web view on the application's origin.
void load_foreign_html(Window& window, std::string_view html, std::string_view base_uri);

// The web view's current address.
std::string page_uri(Window& window);

// The GTK window, for looking at its title, icon and size; nullptr once closed.
GtkWindow* native_window(Window& window);

// Closes the window as the user would; the window then reports closed().
void close(Window& window);

}  // namespace qv::shell::testing
