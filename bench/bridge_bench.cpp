// The bridge's costs, in a real window:
//  - the time from starting a process to the page's first script running;
//  - the round trip of a page call through the bridge to a trivial command
//    (vpn_active through the client's dispatcher) and back, over sequential calls:
//    median, 99th percentile and mean, the mean beside floor_echo's window whose
//    handler echoes each call on the main thread;
//  - the same round trip with {} as the arguments, beside the same floor;
//  - a 512 KB picture (a Uint8Array, as the page sends it) through the bridge to
//    api_upload_avatar, beside floor_echo's window receiving a 700 KB string;
//  - the same 512 KB as a plain array of numbers, beside floor_echo's window whose
//    page posts its JSON text and whose handler reads it;
//  - arguments of 100,000 small members through the bridge to vpn_active, beside
//    floor_echo's window whose page posts their JSON text and whose handler reads
//    it.
// Prints the figures and the ratios to the floor; sets no threshold.
//   bridge_bench [CALLS] [STARTS] [ROUNDS]
#include "home.h"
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
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace qv::bench {
const shell::PageFiles& bench_pages();
}

namespace {

using qv::bench::Clock;
using qv::bench::ms_since;
using qv::bench::median;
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
  auto handler = [](const std::string& name, const qv::PayloadReader&, std::shared_ptr<qv::Responder>) {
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

// Runs a floor program (bench/floor) and reads the figure after `key` on its
// standard output; negative when it failed.
double floor_figure(const std::string& arguments, const std::string& key) {
  std::string command = std::string("'") + QV_FLOOR_DIR + "/floor_echo' " + arguments;
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return -1;
  char line[256];
  double value = -1;
  while (std::fgets(line, sizeof line, out) != nullptr) {
    std::string text(line);
    if (text.rfind(key + " ", 0) == 0) value = std::atof(text.c_str() + key.size() + 1);
  }
  if (pclose(out) != 0) return -1;
  return value;
}

struct Figures {
  std::vector<double> client;
  std::vector<double> floor;
};

void row(const char* what, const char* floor_what, const Figures& f) {
  const double client = median(f.client);
  const double floor = median(f.floor);
  std::printf("  %s\n    client %.3f ms, floor %.3f ms (%s), ratio %.2f\n", what, client, floor, floor_what,
              client / floor);
}

// The page makes its calls one after the other, each as soon as the one before has
// answered, so the time between two arrivals at the native side is one whole round
// trip (page to native, the command, the answer back, the page's next call). Timed
// here rather than in the page, whose clock is coarsened to a millisecond. Returns
// the mean in milliseconds, or a negative value.
// `args` is the script of the calls' arguments, "" for none.
double round_trips(shell::Window& window, std::vector<Clock::time_point>& arrivals, int calls, const std::string& args,
                   bool details) {
  constexpr int warm_up = 50;
  arrivals.clear();
  std::string body = "for (let i = 0; i < " + std::to_string(warm_up + calls + 1) +
                     "; i++) await window.qvBridge.invoke(\"vpn_active\"" + (args.empty() ? "" : ", " + args) +
                     "); return null;";
  auto result = shell::testing::call_in_page(window, body, std::chrono::minutes(5));
  if (!result || arrivals.size() != static_cast<std::size_t>(warm_up + calls + 1)) {
    std::fprintf(stderr, "bridge_bench: %s\n", result ? "calls went missing" : result.error().c_str());
    return -1;
  }
  std::vector<double> times;
  for (std::size_t i = warm_up + 1; i < arrivals.size(); ++i) {
    times.push_back(std::chrono::duration<double, std::milli>(arrivals[i] - arrivals[i - 1]).count());
  }
  double sum = 0;
  for (double t : times) sum += t;
  const double mean = sum / static_cast<double>(times.size());
  if (details) {
    std::printf("bridge round trip (vpn_active through the dispatcher%s), %zu sequential calls: "
                "median %.3f ms, p99 %.3f ms, mean %.3f ms\n",
                args.empty() ? "" : (", arguments " + args).c_str(), times.size(), percentile(times, 0.5),
                percentile(times, 0.99), mean);
  }
  return mean;
}

// Runs the body `runs` times after three to warm up, each timed from the native
// side's request to the page having the answer, which must be `expected`. Returns
// the median in milliseconds, or a negative value.
double timed_calls(shell::Window& window, const char* what, const std::string& body, const qv::Json& expected,
                   int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs + 3; ++i) {
    auto start = Clock::now();
    auto answer = shell::testing::call_in_page(window, body, std::chrono::minutes(1));
    const double ms = ms_since(start);
    if (!answer || *answer != expected) {
      std::fprintf(stderr, "bridge_bench: %s was answered %s\n", what,
                   answer ? answer->dump().c_str() : answer.error().c_str());
      return -1;
    }
    if (i >= 3) times.push_back(ms);
  }
  return median(times);
}

// A 512 KB picture (a PNG signature, then pseudo-random bytes) through
// api_upload_avatar while signed out: the arguments are read whole before the
// command answers "not logged in". Sent as the page sends it, a Uint8Array, or as a
// plain array of numbers, as a careless page might. Each call is timed from the
// native side's request to the page having the answer. Returns the median in
// milliseconds, or a negative value.
constexpr int picture_size = 524288;
constexpr int picture_runs = 20;

double picture_calls(shell::Window& window, bool plain) {
  auto made = shell::testing::call_in_page(window, R"(
    const bytes = new Uint8Array()" + std::to_string(picture_size) + R"();
    let x = 7;
    for (let i = 0; i < bytes.length; i++) { x = (x * 1103515245 + 12345) >>> 0; bytes[i] = x >>> 24; }
    bytes.set([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    window.picture = )" + std::string(plain ? "Array.from(bytes)" : "bytes") + R"(;
    return window.picture.length;)");
  if (!made || *made != qv::Json(picture_size)) {
    std::fprintf(stderr, "bridge_bench: the picture was not made\n");
    return -1;
  }
  return timed_calls(window, "the picture", R"(
    try { await window.qvBridge.invoke("api_upload_avatar", {data: window.picture}); return "answered"; }
    catch (e) { return e.message; })",
                     qv::Json("not logged in"), picture_runs);
}

// Arguments of many small members, as the floor's page makes them, through
// vpn_active, which reads none of them. Timed as the picture is; returns the median
// in milliseconds, or a negative value.
constexpr int member_count = 100000;
constexpr int member_runs = 20;

double member_calls(shell::Window& window) {
  auto made = shell::testing::call_in_page(
      window, "window.m = {}; for (let i = 0; i < " + std::to_string(member_count) +
                  "; i++) window.m['k' + i] = i % 2 ? i : 'v' + i; return Object.keys(window.m).length;");
  if (!made || *made != qv::Json(member_count)) {
    std::fprintf(stderr, "bridge_bench: the members were not made\n");
    return -1;
  }
  return timed_calls(window, "the members", "return await window.qvBridge.invoke('vpn_active', window.m);",
                     qv::Json(nullptr), member_runs);
}

// Client and floor in turn, `rounds` times; each row's figures are the medians.
bool against_the_floor(int calls, int rounds) {
  auto state = std::make_shared<qv::AppState>();
  std::vector<Clock::time_point> arrivals;  // main thread only
  auto handler = [state, &arrivals](const std::string& name, const qv::PayloadReader& read_payload,
                                    std::shared_ptr<qv::Responder> reply) {
    if (name == "vpn_active") arrivals.push_back(Clock::now());
    return qv::dispatch_command(state, name, read_payload, std::move(reply));
  };
  auto window = shell::open_window(bench_config(), handler);
  if (!window || !shell::testing::wait_for_loads(**window, 1, std::chrono::seconds(30))) {
    std::fprintf(stderr, "bridge_bench: the page did not load\n");
    return false;
  }
  Figures trips;
  Figures empty_trips;
  Figures picture;
  Figures list;
  Figures members;
  const std::string floor_calls = "calls " + std::to_string(calls);
  const std::string floor_string = "string 700 " + std::to_string(picture_runs);
  const std::string floor_list = "list " + std::to_string(picture_size) + " " + std::to_string(picture_runs);
  const std::string floor_members = "members " + std::to_string(member_count) + " " + std::to_string(member_runs);
  // Each figure beside its floor, measured one right after the other.
  int round = 0;
  const std::vector<std::pair<Figures*, std::function<std::pair<double, double>()>>> measures = {
      {&trips, [&] { return std::pair(round_trips(**window, arrivals, calls, "", round == 0),
                                      floor_figure(floor_calls, "mean_ms")); }},
      {&empty_trips, [&] { return std::pair(round_trips(**window, arrivals, calls, "{}", round == 0),
                                            floor_figure(floor_calls, "mean_ms")); }},
      {&picture, [&] { return std::pair(picture_calls(**window, false), floor_figure(floor_string, "median_ms")); }},
      {&list, [&] { return std::pair(picture_calls(**window, true), floor_figure(floor_list, "median_ms")); }},
      {&members, [&] { return std::pair(member_calls(**window), floor_figure(floor_members, "median_ms")); }},
  };
  for (round = 0; round < rounds; ++round) {
    for (const auto& [figures, measure] : measures) {
      const auto [client, floor] = measure();
      if (client < 0 || floor < 0) {
        std::fprintf(stderr, "bridge_bench: a run against the floor failed\n");
        return false;
      }
      figures->client.push_back(client);
      figures->floor.push_back(floor);
    }
  }
  std::printf("the bridge against the floor (median of %d rounds, client and floor in turn)\n", rounds);
  row("512 KB picture, a Uint8Array, through the bridge (api_upload_avatar answered 'not logged in'), median of 20",
      "a bare window's handler reading a 700 KB string", picture);
  row("the same 512 KB as a plain array of numbers, median of 20",
      "a bare window's page posting the array's JSON text, its handler reading it", list);
  row("arguments of 100,000 small members through the bridge (vpn_active), median of 20",
      "a bare window's page posting the same arguments' JSON text, its handler reading it", members);
  row(("bridge round trip, mean of " + std::to_string(calls) + " sequential vpn_active calls").c_str(),
      "a bare window's handler echoing on the main thread", trips);
  row(("bridge round trip with {} as the arguments, mean of " + std::to_string(calls) + " sequential calls").c_str(),
      "a bare window's handler echoing on the main thread", empty_trips);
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

// Everything but the child runs in a throw-away home, so the web view's data lands
// nowhere that matters.
bool run_in_throw_away_home(int calls, int starts, int rounds) {
  const qv::bench::Home home("qv-bench");
  const std::string root = home.path().string();
  setenv("HOME", root.c_str(), 1);
  setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
  if (!start_times(starts)) return false;
  if (auto init = shell::init(); !init) {
    std::fprintf(stderr, "bridge_bench: %s\n", init.error().c_str());
    return false;
  }
  return against_the_floor(calls, rounds);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == child_flag) return run_child();
  int calls = argc > 1 ? std::atoi(argv[1]) : 5000;
  int starts = argc > 2 ? std::atoi(argv[2]) : 5;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  if (calls <= 0 || starts <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: bridge_bench [CALLS] [STARTS] [ROUNDS]\n");
    return 2;
  }
  const bool ok = run_in_throw_away_home(calls, starts, rounds);
  std::fflush(nullptr);
  std::_Exit(ok ? 0 : 1);
}
