#pragma once
// The real page (src/index.html, styles.css, app.js, embedded as the application
// embeds them, with its API base at a fixed loopback origin) in a window of the real
// shell, its command calls going to the client's own dispatcher, against the
// stand-in service on that origin, under a temporary home and with the recording
// fake pkexec first on PATH.
//
// A test drives the page in this process (open(), page()), or runs it in a child
// process for a later "run of the application" (run_child()): the webview keeps
// its local storage per process, so only a fresh process shows what outlasts a run.
#include "app/app_context.h"
#include "main/dispatch.h"
#include "main/geo.h"
#include "main/state.h"
#include "page_test_settings.h"
#include "platform/http.h"
#include "platform/json.h"
#include "shell/shell.h"
#include "shell/testing.h"
#include "shell_fixture.h"
#include "stand_in.h"
#include "support/fake_pkexec.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {

const shell::PageFiles& page_test_pages();

// The application's own configuration with the test copy of the page and the
// policy that names the test origin.
inline shell::AppConfig page_config() {
  auto ctx = app::build_app_context(page_test_pages());
  if (!ctx) throw std::runtime_error(ctx.error());
  shell::AppConfig config = ctx->config;
  config.content_policy = std::string(page_settings::content_policy);
  return config;
}

// Wires the dispatcher as the executable does.
inline CommandHandler app_handler(const std::shared_ptr<AppState>& state) {
  return [state](const std::string& name, const PayloadReader& read_payload, std::shared_ptr<Responder> reply) {
    return dispatch_command(state, name, read_payload, std::move(reply));
  };
}

// Counts the calls still unanswered. The application ends its process with its
// window, so nothing there answers a page that is gone; a test that opens one
// window after another must let the first one's calls finish before closing it.
class CountingResponder : public Responder {
 public:
  CountingResponder(std::shared_ptr<Responder> inner, std::shared_ptr<std::atomic<int>> open)
      : inner_(std::move(inner)), open_(std::move(open)) {
    ++*open_;
  }
  ~CountingResponder() override { finish(); }
  void resolve(Json value) override {
    inner_->resolve(std::move(value));
    finish();
  }
  void reject(std::string message) override {
    inner_->reject(std::move(message));
    finish();
  }

 private:
  void finish() {
    if (!done_.exchange(true)) --*open_;
  }
  std::shared_ptr<Responder> inner_;
  std::shared_ptr<std::atomic<int>> open_;
  std::atomic<bool> done_{false};
};

inline CommandHandler counting_handler(const std::shared_ptr<AppState>& state,
                                       const std::shared_ptr<std::atomic<int>>& open) {
  return [state, open](const std::string& name, const PayloadReader& read_payload, std::shared_ptr<Responder> reply) {
    return dispatch_command(state, name, read_payload, std::make_shared<CountingResponder>(std::move(reply), open));
  };
}

// Helpers put in front of every script a test runs in the page: `until(f, ms)`
// polls f() every 50 ms and returns its first truthy value, or throws naming f;
// `q(id)` is getElementById; `txt(id)` an element's text; `click(id)`.
inline const std::string page_prelude = R"JS(
const until = async (f, ms = 120000) => {
  const end = Date.now() + ms;
  for (;;) {
    let v = false;
    try { v = f(); } catch (_) { v = false; }
    if (v) return v;
    if (Date.now() > end) throw new Error("timed out waiting for " + f);
    await new Promise((r) => setTimeout(r, 50));
  }
};
const q = (id) => document.getElementById(id);
const txt = (id) => q(id).textContent;
const click = (id) => q(id).click();
const visible = (id) => !q(id).classList.contains("hidden");
const signIn = (user, pass) => {
  q("in-user").value = user;
  q("in-pass").value = pass;
  click("btn-login");
};
)JS";

inline constexpr const char* page_phase_variable = "QV_PAGE_TEST_STEPS";

// Child mode: opens the page, runs each script of the JSON array in the variable in
// turn, prints the array of their values (or {"error": text}) and closes the window.
// A child that cannot get that far says why on its standard error.
inline int run_page_steps(const char* steps_json) {
  auto steps = json::parse(steps_json);
  if (!steps || !steps->is_array()) return 2;
  if (auto ok = shell::init(); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().c_str());
    return 3;
  }
  geo::url() = std::string(page_settings::origin) + "/geo";
  auto state = std::make_shared<AppState>();
  auto window = shell::open_window(page_config(), app_handler(state));
  if (!window) {
    std::fprintf(stderr, "the window did not open: %s\n", window.error().c_str());
    return 4;
  }
  if (const std::string trouble = wait_for_page(**window); !trouble.empty()) {
    std::fprintf(stderr, "the page did not load: %s\n", trouble.c_str());
    return 4;
  }
  Json out = Json::array();
  for (const Json& step : *steps) {
    auto value = shell::testing::call_in_page(**window, page_prelude + step.get<std::string>(), hang_deadline);
    out.push_back(value ? *value : Json{{"error", value.error()}});
    if (!value) break;
  }
  std::printf("%s\n", json::write(out).c_str());
  shell::testing::close(**window);
  shell::run_until_closed(**window);
  std::fflush(nullptr);
  return 0;
}

// The child mode takes over before any test runs, once every static table (the
// command table among them) has been built: from a global test environment.
class PageChildMode : public ::testing::Environment {
 public:
  void SetUp() override {
    if (const char* steps = std::getenv(page_phase_variable)) std::_Exit(run_page_steps(steps));
  }
};

[[maybe_unused]] inline ::testing::Environment* const page_child_mode =
    ::testing::AddGlobalTestEnvironment(new PageChildMode);

class PageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    isolate_desktop(home_);
    start_service();
    ASSERT_TRUE(service_) << "the page tests need 127.0.0.1:" << page_settings::port
                          << " free (the test page's API base); it stayed taken: " << bind_error_;
    geo::url() = std::string(page_settings::origin) + "/geo";
    auto ok = shell::init();
    ASSERT_TRUE(ok.ok()) << ok.error();
  }

  void TearDown() override {
    close_window();
    service_.reset();
    let_web_processes_end(home_);
  }

  // Lets the page's calls in flight be answered and delivered, then closes it.
  void close_window() {
    if (!window_) return;
    shell::testing::run_loop_until([&] { return *open_calls_ == 0; }, hang_deadline);
    shell::testing::run_loop_until([] { return false; }, std::chrono::milliseconds(200));
    window_.reset();
  }

  // Another run of this build tree's page tests (a test program run by hand beside
  // the suite) may hold the port for a while: wait for it, up to a deadline that
  // only a port held for good reaches.
  void start_service() {
    standin::Options options;
    options.port = page_settings::port;
    const auto end = std::chrono::steady_clock::now() + hang_deadline;
    for (;;) {
      try {
        service_ = std::make_unique<standin::Service>(options);
        return;
      } catch (const std::exception& e) {
        bind_error_ = e.what();
      }
      if (std::chrono::steady_clock::now() > end) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }

  // Opens the real page in this process and waits for it to load. A window that
  // does not open or load is a fatal failure: callers stop through
  // ASSERT_NO_FATAL_FAILURE(open()).
  void open() {
    close_window();
    state_ = std::make_shared<AppState>();
    auto window = shell::open_window(page_config(), counting_handler(state_, open_calls_));
    ASSERT_TRUE(window.ok()) << window.error();
    window_ = std::move(*window);
    const std::string trouble = wait_for_page(*window_);
    ASSERT_TRUE(trouble.empty()) << "the page did not load: " << trouble;
  }

  // Runs a script (with the prelude) in the open page and returns its value.
  Json page(const std::string& body) {
    auto result = shell::testing::call_in_page(*window_, page_prelude + body, hang_deadline);
    EXPECT_TRUE(result.ok()) << body << "\n-> " << result.error();
    return result.ok() ? *result : Json("<script failed>");
  }

  // Runs the scripts in a fresh process with its own window on the same home, as a
  // later run of the application; returns their values in order.
  Json run_child(const std::vector<std::string>& steps) {
    home_.set_env(page_phase_variable, json::write(Json(steps)));
    auto result = run_self_until_its_output_ends();
    home_.set_env(page_phase_variable, std::nullopt);
    EXPECT_TRUE(result.exited && result.exit_code == 0)
        << "status " << result.exit_code << " signal " << result.signal << "\n" << result.err;
    // gtest's own banner comes first: the answer is the last line.
    std::string last = result.out;
    while (!last.empty() && last.back() == '\n') last.pop_back();
    if (auto nl = last.rfind('\n'); nl != std::string::npos) last = last.substr(nl + 1);
    auto value = json::parse(last);
    EXPECT_TRUE(value.has_value() && value->is_array() && value->size() == steps.size())
        << "printed: " << result.out << "\n" << result.err;
    return value && value->is_array() ? *value : Json::array();
  }

  // The service's own list of locations for the demo account, as the page gets it.
  Json service_locations() {
    http::Client client;
    http::Request request;
    request.url = std::string(page_settings::origin) + "/api/locations";
    request.bearer = service_->issue_token(standin::kDemoUser);
    auto response = client.send(request);
    EXPECT_TRUE(response.ok()) << (response.ok() ? "" : response.error().text());
    if (!response.ok()) return Json::array();
    auto text = response->read_body();
    EXPECT_TRUE(text.ok()) << (text.ok() ? "" : text.error().text());
    if (!text.ok()) return Json::array();
    auto body = json::parse(text.value());
    EXPECT_TRUE(body.has_value()) << text.value();
    return body ? (*body)["locations"] : Json::array();
  }

  // Signs in with the demo account through the form and waits for the main view
  // with its list of locations; a fatal failure when it does not come, so callers
  // stop through ASSERT_NO_FATAL_FAILURE(sign_in_demo()).
  void sign_in_demo() {
    ASSERT_EQ(page(std::string("signIn(") + json::write(Json(standin::kDemoUser)) + ", " +
                   json::write(Json(standin::kDemoPassword)) +
                   "); await until(() => visible(\"view-app\") && document.querySelectorAll(\".loc\").length > 0);"
                   " return true;"),
              true);
  }

  TempHome home_;
  FakePkexec pkexec_;
  std::unique_ptr<standin::Service> service_;
  std::string bind_error_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<std::atomic<int>> open_calls_ = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<shell::Window> window_;
};

}  // namespace qv::test
