// The bridge's costs, in a real window:
//  - the round trip of a page call through the bridge to a trivial command
//    (vpn_active through the client's dispatcher) and back, over sequential calls:
//    median and 99th percentile;
//  - the time from starting a process to the page's first script running.
// Prints the figures; sets no threshold.
//   bridge_bench [CALLS] [STARTS]
#include "stats.h"
#include "app/app_context.h"
#include "main/dispatch.h"
#include "main/state.h"
#include "shell/shell.h"
#include "shell/testing.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace qv::bench {
const shell::PageFiles& bench_pages();
}

namespace {

using qv::bench::Clock;
using qv::bench::ms_since;
using qv::bench::percentile;

namespace fs = std::filesystem;
namespace shell = qv::shell;
constexpr const char* child_flag = "--first-script-child";

shell::AppConfig bench_config() {
  auto ctx = qv::app::build_app_context(qv::bench::bench_pages());
  if (!ctx) {
    std::fprintf(stderr, "%s\n", ctx.error().c_str());
    std::exit(1);
  }
  ctx->config.identifier = "bench.quorbit.bridge";
  return ctx->config;
}

// The child of one start-up measurement: opens the window and, when the page's
// first script calls in, writes one byte to standard output and ends at once.
int run_child() {
  if (auto ok = shell::init(); !ok) return 1;
  auto handler = [](const std::string& name, qv::Payload, std::shared_ptr<qv::Responder>) {
    if (name != "first_script") return false;
    (void)!write(STDOUT_FILENO, "!", 1);
    std::_Exit(0);
  };
  auto window = shell::open_window(bench_config(), handler);
  if (!window) return 1;
  shell::run_until_closed(**window);
  return 1;
}

// Milliseconds from posix_spawn to the child's byte, or a negative value.
double measure_start(const std::string& self) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> argv = {const_cast<char*>(self.c_str()), const_cast<char*>(child_flag), nullptr};
  pid_t pid = 0;
  auto start = Clock::now();
  int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return -1;
  }
  char byte = 0;
  ssize_t got = read(fds[0], &byte, 1);
  double ms = ms_since(start);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return got == 1 ? ms : -1;
}

// The page makes its calls one after the other, each as soon as the one before has
// answered, so the time between two arrivals at the native side is one whole round
// trip (page to native, the command, the answer back, the page's next call). Timed
// here rather than in the page, whose clock is coarsened to a millisecond.
bool round_trips(int calls) {
  constexpr int warm_up = 50;
  auto state = std::make_shared<qv::AppState>();
  std::vector<Clock::time_point> arrivals;  // main thread only
  auto handler = [state, &arrivals](const std::string& name, qv::Payload args,
                                    std::shared_ptr<qv::Responder> reply) {
    if (name == "vpn_active") arrivals.push_back(Clock::now());
    return qv::dispatch_command(state, name, std::move(args), std::move(reply));
  };
  auto window = shell::open_window(bench_config(), handler);
  if (!window || !shell::testing::wait_for_loads(**window, 1, std::chrono::seconds(30))) {
    std::fprintf(stderr, "bridge_bench: the page did not load\n");
    return false;
  }
  std::string body = "for (let i = 0; i < " + std::to_string(warm_up + calls + 1) +
                     "; i++) await window.qvBridge.invoke(\"vpn_active\"); return null;";
  auto result = shell::testing::call_in_page(**window, body, std::chrono::minutes(5));
  if (!result || arrivals.size() != static_cast<std::size_t>(warm_up + calls + 1)) {
    std::fprintf(stderr, "bridge_bench: %s\n", result ? "calls went missing" : result.error().c_str());
    return false;
  }
  std::vector<double> times;
  for (std::size_t i = warm_up + 1; i < arrivals.size(); ++i) {
    times.push_back(std::chrono::duration<double, std::milli>(arrivals[i] - arrivals[i - 1]).count());
  }
  double sum = 0;
  for (double t : times) sum += t;
  std::printf("bridge round trip (vpn_active through the dispatcher), %zu sequential calls: "
              "median %.3f ms, p99 %.3f ms, mean %.3f ms\n",
              times.size(), percentile(times, 0.5), percentile(times, 0.99), sum / static_cast<double>(times.size()));
  return true;
}

bool start_times(int starts) {
  std::vector<double> times;
  std::string self = fs::read_symlink("/proc/self/exe").string();
  for (int i = 0; i < starts; ++i) {
    double ms = measure_start(self);
    if (ms < 0) {
      std::fprintf(stderr, "bridge_bench: a start-up run failed\n");
      return false;
    }
    times.push_back(ms);
  }
  std::printf("process start to the page's first script, %d starts: median %.1f ms, min %.1f ms, max %.1f ms\n",
              starts, percentile(times, 0.5), *std::min_element(times.begin(), times.end()),
              *std::max_element(times.begin(), times.end()));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == child_flag) return run_child();
  int calls = argc > 1 ? std::atoi(argv[1]) : 1000;
  int starts = argc > 2 ? std::atoi(argv[2]) : 5;
  if (calls <= 0 || starts <= 0) {
    std::fprintf(stderr, "usage: bridge_bench [CALLS] [STARTS]\n");
    return 2;
  }

  // A throw-away home, so the web view's data lands nowhere that matters.
  std::string root = (fs::temp_directory_path() / "qv-bench-XXXXXX").string();
  if (mkdtemp(root.data()) == nullptr) return 1;
  setenv("HOME", root.c_str(), 1);
  setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);

  bool ok = start_times(starts);
  if (ok) {
    if (auto init = shell::init(); !init) {
      std::fprintf(stderr, "bridge_bench: %s\n", init.error().c_str());
      ok = false;
    } else {
      ok = round_trips(calls);
    }
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  std::fflush(nullptr);
  std::_Exit(ok ? 0 : 1);
}
