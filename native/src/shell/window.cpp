/*
 * Builds and runs the application window: a GTK toplevel holding one WebKit view whose context has
 * its own data directories and serves the page scheme, and whose content manager injects the
 * bridge script into the origin's top frames and routes its messages to the command handler.
 * open_window makes the directories, then the content manager and the context, and only then the
 * window, because the view is constructed from both. The signal handlers share the heap Impl: the
 * policy handler keeps navigation on the origin, the load handlers count loads and keep the last
 * error, and the destroy handler marks the window closed and clears its pointers.
 */
#include "platform/dirs.h"
#include "platform/os_error.h"
#include "shell/bridge.h"
#include "shell/origin.h"
#include "shell/scheme.h"
#include "shell/window_impl.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace qv::shell {
namespace {

namespace fs = std::filesystem;

// XDG_CACHE_HOME when absolute, else ~/.cache: where the web view keeps its caches.
std::optional<fs::path> cache_dir() {
  // A relative XDG_CACHE_HOME is ignored, as if it were unset.
  if (const char* value = std::getenv("XDG_CACHE_HOME"); value != nullptr && fs::path(value).is_absolute()) {
    return fs::path(value);
  }
  auto home = dirs::home_dir();
  if (!home) return std::nullopt;
  return *home / ".cache";
}

struct DataDirs {
  fs::path data;
  fs::path cache;
};

Result<DataDirs> make_data_dirs(const std::string& identifier) {
  auto data_root = dirs::data_dir();
  auto cache_root = cache_dir();
  if (!data_root || !cache_root) return fail("no home directory to keep the web view's data in");
  DataDirs dirs{*data_root / identifier, *cache_root / identifier};
  std::error_code ec;
  fs::create_directories(dirs.data, ec);
  // An existing directory leaves ec clear, so opening again with the same identifier succeeds; the
  // cache directory is not created here.
  if (ec) return fail("cannot create the data directory " + dirs.data.string() + ": " + os_error_text(ec.value()));
  return dirs;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  auto responder = make_reply_responder(reply);
  const char* uri = impl->view != nullptr ? webkit_web_view_get_uri(impl->view) : nullptr;
  // The address is read at the time of each message, so a page that has moved off the origin, for
  // example through load_foreign_html, is refused.
  if (uri == nullptr || !uri_has_origin(uri, impl->origin)) {
    responder->reject("command calls are accepted only from the application's own pages");
    return TRUE;
  }
  auto name = read_name(message);
  if (!name) {
    responder->reject(name.error());
    return TRUE;
  }
  // The arguments are read only when the handler asks, during this signal: a
  // call that no command takes is declined unread.
  const PayloadReader read = [message, &name] { return read_message_payload(message, *name); };
  bool taken = false;
  try {
    // An empty handler counts as declining, so every call then ends in the not-found rejection.
    taken = impl->handler && impl->handler(*name, read, responder);
  } catch (const std::exception& e) {
    responder->reject(e.what());
    return TRUE;
  } catch (...) {
    responder->reject("command " + *name + " failed");
    return TRUE;
  }
  // Every path returns TRUE, keeping the reply for the responder: when the handler took the call
  // it answers, otherwise the reply is rejected here.
  if (!taken) responder->reject("Command " + *name + " not found");
  return TRUE;
}

// The page may only ever show our own origin: any navigation or new window aimed
// elsewhere is dropped, so a link or a redirect cannot put a foreign page next to
// the bridge.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* impl = static_cast<Window::Impl*>(data);
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string target = uri != nullptr ? uri : "";
  // The exemption covers one ordinary navigation to exactly that address and is cleared on use, so
  // a later navigation there is judged by origin again; new-window requests never use it.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && !impl->permitted_once.empty() &&
      target == impl->permitted_once) {
    impl->permitted_once.clear();
    return FALSE;
  }
  // Allowed targets return FALSE for WebKit's default decision; others are ignored, and TRUE stops
  // further handlers.
  if (uri_has_origin(target, impl->origin)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // Only the finished event is counted, so each load adds one however many earlier events it
  // raised.
  if (event == WEBKIT_LOAD_FINISHED) ++static_cast<Window::Impl*>(data)->loads_finished;
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  // Only the most recent failure is kept; returning FALSE lets other handlers and WebKit's default
  // handling run.
  static_cast<Window::Impl*>(data)->last_load_error = std::string(uri) + ": " + error->message;
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  // After destroy the widgets are gone, so the pointers are cleared; the destructor and the test
  // helpers check them before use.
  impl->closed = true;
  impl->window = nullptr;
  impl->view = nullptr;
}

Result<Unit> set_icon(GtkWindow* window, const Icon& icon) {
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4) {
    return fail("the window icon's pixels do not match its size");
  }
  // The pixels are referenced, not copied; the span must stay valid as long as GTK keeps the icon,
  // which holds for pixels fixed when the program is built.
  GBytes* bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
  gtk_window_set_icon(window, pixbuf);
  g_object_unref(pixbuf);
  g_bytes_unref(bytes);
  return Unit{};
}

void make_content(Window::Impl& impl) {
  impl.content = webkit_user_content_manager_new();
  // The detailed signal name selects messages sent on the bridge channel only.
  std::string signal = std::string("script-message-with-reply-received::") + bridge_channel;
  g_signal_connect(impl.content, signal.c_str(), G_CALLBACK(on_message), &impl);
  webkit_user_content_manager_register_script_message_handler_with_reply(impl.content, bridge_channel, nullptr);
  std::string pattern = impl.origin + "/*";
  // The bridge script goes only into top frames whose address is the origin followed by any path.
  const char* allow[] = {pattern.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(bridge_script().data(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(impl.content, script);
  webkit_user_script_unref(script);
}

void make_context(Window::Impl& impl, const DataDirs& dirs) {
  WebKitWebsiteDataManager* manager =
      webkit_website_data_manager_new("base-data-directory", dirs.data.c_str(), "base-cache-directory",
                                      dirs.cache.c_str(), nullptr);
  impl.context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // Registered on the new context before any view exists, so the first load of the start page
  // already finds the scheme.
  register_page_scheme(impl.context, impl.config.scheme, *impl.config.pages, impl.config.content_policy);
}

void make_window(Window::Impl& impl) {
  const WindowConfig& wc = impl.config.window;
  impl.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(impl.window);
  gtk_window_set_title(window, wc.title.c_str());
  gtk_window_set_default_size(window, wc.width, wc.height);
  if (wc.min_width || wc.min_height) {
    GdkGeometry hints{};
    hints.min_width = wc.min_width.value_or(0);
    hints.min_height = wc.min_height.value_or(0);
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(window, wc.resizable);
  gtk_window_set_decorated(window, wc.decorations);
  if (wc.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  g_signal_connect(impl.window, "destroy", G_CALLBACK(on_destroy), &impl);

  impl.view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.context, "user-content-manager", impl.content, nullptr));
  // A single small page of text and lists gains nothing from GPU compositing, whose
  // GL buffers cost the web process over 130 MB, a quarter of the application's
  // resident memory; painted on the CPU the page looks the same and shows as soon.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(impl.view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(impl.view, "decide-policy", G_CALLBACK(on_decide_policy), &impl);
  g_signal_connect(impl.view, "load-changed", G_CALLBACK(on_load_changed), &impl);
  g_signal_connect(impl.view, "load-failed", G_CALLBACK(on_load_failed), &impl);
  gtk_container_add(GTK_CONTAINER(impl.window), GTK_WIDGET(impl.view));
}

}  // namespace

// Handlers are disconnected before the window is destroyed, so on_destroy does not write into this
// Impl while it is being torn down; the message handler is unregistered before the content
// manager's reference is dropped.
Window::Impl::~Impl() {
  if (content != nullptr) {
    g_signal_handlers_disconnect_by_data(content, this);
    webkit_user_content_manager_unregister_script_message_handler(content, bridge_channel);
  }
  if (window != nullptr) {
    g_signal_handlers_disconnect_by_data(window, this);
    if (view != nullptr) g_signal_handlers_disconnect_by_data(view, this);
    gtk_widget_destroy(window);
  }
  if (content != nullptr) g_object_unref(content);
  if (context != nullptr) g_object_unref(context);
}

Window::Window(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Window::~Window() = default;
bool Window::closed() const { return impl_->closed; }

Result<Unit> init() {
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  return Unit{};
}

Result<std::unique_ptr<Window>> open_window(const AppConfig& config, CommandHandler handler) {
  if (config.pages == nullptr) return fail("the application has no page files");
  auto dirs = make_data_dirs(config.identifier);
  if (!dirs) return fail(dirs.error());

  auto impl = std::make_unique<Window::Impl>();
  impl->config = config;
  impl->handler = std::move(handler);
  impl->origin = config.scheme + "://localhost";
  make_content(*impl);
  make_context(*impl, *dirs);
  make_window(*impl);
  if (config.icon) {
    // A bad icon fails the call; the partly built Impl is released by its destructor, which
    // destroys the window.
    if (auto icon = set_icon(GTK_WINDOW(impl->window), *config.icon); !icon) return fail(icon.error());
  }

  std::string start = impl->origin + "/" + config.window.url;
  webkit_web_view_load_uri(impl->view, start.c_str());
  if (config.window.visible) {
    gtk_widget_show_all(impl->window);
    if (config.window.focus) {
      gtk_window_present(GTK_WINDOW(impl->window));
      gtk_widget_grab_focus(GTK_WIDGET(impl->view));
    }
  }
  return std::make_unique<Window>(std::move(impl));
}

// Each iteration blocks until an event; closed() turns true when on_destroy runs.
void run_until_closed(Window& window) {
  while (!window.closed()) g_main_context_iteration(nullptr, TRUE);
}

Result<Unit> run(const AppConfig& config, CommandHandler handler) {
  if (auto ok = init(); !ok) return ok;
  auto window = open_window(config, std::move(handler));
  if (!window) return fail(window.error());
  run_until_closed(**window);
  return Unit{};
}

}  // namespace qv::shell
