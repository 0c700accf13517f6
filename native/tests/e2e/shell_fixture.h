#pragma once
// A window of the real shell, in this process, showing the small test page
// (native/tests/e2e/pages) under a temporary home, with a command handler whose
// commands exercise the bridge. Tests drive the page through shell/testing.h.
#include "app/app_context.h"
#include "platform/json.h"
#include "platform/process.h"
#include "shell/shell.h"
#include "shell/testing.h"
#include "support/processes_under.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {

// How long a test lets a window load its page, or a script run in it, before it
// calls the window hung. This is no estimate of how long either takes: a loaded
// machine has taken more than 30 s for a first load. It only ends a test that would
// never end, well inside the test runner's own limit of ten minutes.
inline constexpr std::chrono::seconds hang_deadline{180};

namespace detail {

// Why the window's web process ended, while a load is waited for; empty while it runs.
inline void note_web_process_end(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* ended = static_cast<std::string*>(data);
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: *ended = "crashed"; break;
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: *ended = "exceeded its memory limit"; break;
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: *ended = "was terminated"; break;
    default: *ended = "ended"; break;
  }
}

inline WebKitWebView* web_view_of(shell::Window& window) {
  GtkWindow* native = shell::testing::native_window(window);
  GtkWidget* child = native != nullptr ? gtk_bin_get_child(GTK_BIN(native)) : nullptr;
  return child != nullptr && WEBKIT_IS_WEB_VIEW(child) ? WEBKIT_WEB_VIEW(child) : nullptr;
}

}  // namespace detail

// Waits until the window has finished `count` page loads since it opened. Returns
// an empty text, or what the window showed when the wait ended without them: a
// web process that ended, a load that failed, or one still running at the deadline.
inline std::string wait_for_page(shell::Window& window, int count = 1,
                                 std::chrono::milliseconds deadline = hang_deadline) {
  WebKitWebView* view = detail::web_view_of(window);
  if (view == nullptr) return "the window is closed";
  std::string ended;
  const gulong handler =
      g_signal_connect(view, "web-process-terminated", G_CALLBACK(detail::note_web_process_end), &ended);
  const auto start = std::chrono::steady_clock::now();
  shell::testing::run_loop_until(
      [&] { return shell::testing::finished_loads(window) >= count || !ended.empty(); }, deadline);
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  if (detail::web_view_of(window) == view) g_signal_handler_disconnect(view, handler);
  if (shell::testing::finished_loads(window) >= count && ended.empty()) return "";

  std::string seen = "after " + std::to_string(waited.count()) + " s, " +
                     std::to_string(shell::testing::finished_loads(window)) + " of " + std::to_string(count) +
                     " page loads had finished";
  if (!ended.empty()) seen += "; the web process " + ended;
  if (detail::web_view_of(window) != view) return seen + "; the window closed";
  seen += "; address \"" + shell::testing::page_uri(window) + "\"";
  seen += webkit_web_view_is_loading(view) ? "; still loading, " + std::to_string(static_cast<int>(
                                                 webkit_web_view_get_estimated_load_progress(view) * 100)) + "% done"
                                           : "; not loading";
  const std::string error = shell::testing::last_load_error(window);
  seen += error.empty() ? "; no load failed" : "; a load failed: " + error;
  return seen;
}

const shell::PageFiles& shell_test_pages();

inline constexpr const char* test_app_id = "test.quorbit.shell";
inline constexpr const char* test_policy = "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'";

// The application's own window settings, with the test page and policy.
inline shell::AppConfig test_config() {
  auto ctx = app::build_app_context(shell_test_pages());
  if (!ctx) throw std::runtime_error(ctx.error());
  shell::AppConfig config = ctx->config;
  config.identifier = test_app_id;
  config.content_policy = test_policy;
  return config;
}

// Commands of the test page:
//   echo    answers {"args": <the JSON args>} or {"bytes": [..]} for a byte payload
//   fail    rejects with args.text, or with the bytes that args.text lists
//   later   answers args.value from another thread after args.ms milliseconds
//   now     answers args.value at once
//   silent  drops its responder without answering
//   twice   answers 1, then 2, then rejects: only the first may count
//   throws  throws from the handler itself
class TestCommands {
 public:
  ~TestCommands() {
    for (auto& t : threads_) t.join();
  }

  CommandHandler handler() {
    return [this](const std::string& name, const PayloadReader& read_payload, std::shared_ptr<Responder> reply) {
      return take(name, read_payload, std::move(reply));
    };
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(m_);
    return calls_;
  }

 private:
  // Records the calls taken with readable arguments.
  bool take(const std::string& name, const PayloadReader& read_payload, std::shared_ptr<Responder> reply) {
    static const std::set<std::string> commands = {"echo", "fail", "later", "now", "silent", "twice", "throws"};
    if (commands.count(name) == 0) return false;
    auto read = read_payload();
    if (!read) {
      reply->reject(read.error());
      return true;
    }
    const Payload& args = *read;
    {
      std::lock_guard lock(m_);
      calls_.push_back(name);
    }
    const Json* json = std::get_if<Json>(&args);
    if (name == "echo") {
      if (json != nullptr) {
        reply->resolve(Json{{"args", *json}});
      } else {
        reply->resolve(Json{{"bytes", std::get<std::vector<unsigned char>>(args)}});
      }
    } else if (name == "fail") {
      // A list of bytes stands for a text that no page string can hold.
      const Json& text = json->at("text");
      reply->reject(text.is_binary() ? std::string(text.get_binary().begin(), text.get_binary().end())
                                     : text.get<std::string>());
    } else if (name == "later") {
      auto delay = std::chrono::milliseconds(json->at("ms").get<int>());
      threads_.emplace_back([reply, delay, value = json->at("value")] {
        std::this_thread::sleep_for(delay);
        reply->resolve(value);
      });
    } else if (name == "now") {
      reply->resolve(json->at("value"));
    } else if (name == "silent") {
      // The responder goes away unanswered when the last copy is dropped.
    } else if (name == "twice") {
      reply->resolve(1);
      reply->resolve(2);
      reply->reject("too late");
    } else if (name == "throws") {
      throw std::runtime_error("handler broke");
    }
    return true;
  }

  mutable std::mutex m_;
  std::vector<std::string> calls_;
  std::vector<std::thread> threads_;  // touched on the main thread only
};

// Keeps a window's process and its web processes to the temporary home: caches
// there, and no desktop session bus, accessibility bus or system bus shared with
// other tests running at the same time on the same display.
inline void isolate_desktop(TempHome& home) {
  home.set_env("XDG_CACHE_HOME", (home.home() / ".cache").string());
  std::filesystem::create_directories(home.home() / ".cache");
  home.set_env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.root() / "no-session-bus").string());
  // The tunnel test starts and stops this machine's system bus; a web process that
  // had connected to it crashes when it goes away ("AddMatch(): The connection is
  // closed"). No window needs the system bus.
  home.set_env("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (home.root() / "no-system-bus").string());
  home.set_env("NO_AT_BRIDGE", "1");
  // No test reads a shader cache; without one a web process has less to write into
  // the home while the home's teardown waits for it to end.
  home.set_env("MESA_SHADER_CACHE_DISABLE", "true");
}

// Turns the main loop until no process started under the home still runs. A closed
// window's WebKit processes end only once this process's loop has handled the
// closing of their connections, and they write the page's storage into the home as
// they go; the home's removal would wait for them in vain.
inline void let_web_processes_end(const TempHome& home) {
  const auto left = home.wait_for_processes(hang_deadline, [] {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  });
  if (!left.empty()) {
    ADD_FAILURE() << "processes started under the temporary home still ran after the window had closed: "
                  << joined(left);
  }
}

// Runs this test program again as a later run of the application, and returns
// once its standard output has reached its end, not merely once it has exited:
// WebKit's network process, which writes the page's storage out as the window's
// process goes, inherits that output and ends a moment later. So the next run never
// meets the storage still open. cat reads the output to its end; bash's pipefail
// keeps the run's own exit status.
inline process::Result run_self_until_its_output_ends() {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  return process::run({"bash", "-c", "set -o pipefail; \"$0\" | cat", self});
}

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    isolate_desktop(home_);
    auto ok = shell::init();
    ASSERT_TRUE(ok.ok()) << ok.error();
  }

  void TearDown() override {
    window_.reset();
    let_web_processes_end(home_);
  }

  // Opens the window on the test page and waits until the page has loaded. A window
  // that does not open or load is a fatal failure: callers stop through
  // ASSERT_NO_FATAL_FAILURE(open()).
  void open() {
    auto window = shell::open_window(test_config(), commands_.handler());
    ASSERT_TRUE(window.ok()) << window.error();
    window_ = std::move(*window);
    watch_web_process();
    const std::string trouble = wait_for_page(*window_);
    ASSERT_TRUE(trouble.empty()) << "the test page did not load: " << trouble;
  }

  // Remembers why the window's web process ended, if it does, so that a script
  // that fails afterwards says so instead of only naming WebKit's reply.
  void watch_web_process() {
    web_process_end_.clear();
    if (WebKitWebView* view = detail::web_view_of(*window_)) {
      g_signal_connect(view, "web-process-terminated", G_CALLBACK(detail::note_web_process_end), &web_process_end_);
    }
  }

  // Runs the body of an async function in the page and returns its value.
  Json page(const std::string& body) {
    auto result = shell::testing::call_in_page(*window_, body, hang_deadline);
    EXPECT_TRUE(result.ok()) << body << "\n-> " << result.error()
                             << (web_process_end_.empty() ? "" : "; the web process " + web_process_end_);
    return result.ok() ? *result : Json("<script failed>");
  }

  // Invokes a command through the bridge; a rejection comes back as
  // {"rejected": message, "isError": whether the reason was an Error}.
  Json invoke(const std::string& name, const std::string& args_js = "undefined") {
    return invoke_js(json::write(name), args_js);
  }

  // The same with the name written in script, for names that no UTF-8 text holds.
  Json invoke_js(const std::string& name_js, const std::string& args_js = "undefined") {
    return page("try { return {resolved: await window.qvBridge.invoke(" + name_js + ", " + args_js +
                ")}; } catch (e) { return {rejected: e.message, isError: e instanceof Error}; }");
  }

  static Json rejected(const std::string& message) { return Json{{"rejected", message}, {"isError", true}}; }
  static Json resolved(Json value) { return Json{{"resolved", std::move(value)}}; }

  TempHome home_;
  TestCommands commands_;
  std::unique_ptr<shell::Window> window_;
  std::string web_process_end_;
};

}  // namespace qv::test
