// The page's costs against the floor (bare GTK + WebKitGTK programs, bench/floor),
// each from one run:
//  - start: from starting the client's executable, with a saved session, to its
//    first service call (the restore's request reaching the stand-in), beside
//    floor_blank, the blank window: a bare window showing a one-line page, whose
//    first script posts a message;
//  - memory after sign-in: proportional and resident set of all the client's
//    processes (window, web and network process) on the main view after a
//    restore, beside floor_page: a bare window showing the client's own page
//    files, as the client serves them, written to a directory and loaded by file
//    URI (the content-security policy the scheme sends as a header is an element
//    of the document's head, so the same loads are refused), whose stub bridge
//    answers each command with the reply the client's page got. The floor's page
//    so builds the same main view from the same data, with WebKitGTK's defaults
//    around it: no page scheme, data manager, bridge script or settings of ours;
//    and beside the blank window once its page has loaded;
//  - CPU while connected and idle: the client's page connected (fake pkexec on
//    PATH, exit known, timer ticking) against the stand-in, CPU time of all its
//    processes over a span, beside floor_ticker rewriting one text a second and
//    beside the blank window, idle over the same span.
// Prints client, floor and ratio for each; sets no threshold.
//   page_bench [IDLE_SECONDS] [STARTS]
#include "home.h"
#include "stats.h"
#include "app/app_context.h"
#include "main/dispatch.h"
#include "main/geo.h"
#include "main/session.h"
#include "main/state.h"
#include "shell/shell.h"
#include "shell/testing.h"
#include "stand_in.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

#ifndef QV_APP_BINARY
#error "QV_APP_BINARY must name the client's executable"
#endif

namespace {

using qv::bench::Clock;
using qv::bench::median;
using qv::bench::ms_since;

namespace fs = std::filesystem;
namespace shell = qv::shell;

constexpr const char* child_flag = "--client-child";
constexpr const char* geo_variable = "QV_BENCH_GEO_URL";
constexpr const char* row_variable = "QV_BENCH_ROW_TITLE";
constexpr const char* reply_variable = "QV_BENCH_REPLY_DIR";

// The main view after a restore, with the location list drawn: where both the
// client's page and the floor's are measured.
constexpr const char* signed_in_condition =
    R"JS(!document.getElementById("view-app").classList.contains("hidden") && )JS"
    R"JS(document.querySelectorAll(".loc").length > 0)JS";

/* ---------- the client's page, run as a child ---------- */

const std::string page_prelude = R"JS(
const until = async (f, ms) => {
  const end = Date.now() + ms;
  while (!f()) {
    if (Date.now() > end) throw new Error("timed out waiting for " + f);
    await new Promise((r) => setTimeout(r, 50));
  }
};
const q = (id) => document.getElementById(id);
)JS";

bool in_page(shell::Window& window, const std::string& body) {
  auto done = shell::testing::call_in_page(window, page_prelude + body, std::chrono::seconds(90));
  if (!done) std::fprintf(stderr, "page_bench child: %s\n", done.error().c_str());
  return done.ok();
}

// A line from standard input, without blocking the window's loop meanwhile. A
// short timer wakes the loop to look; it ends with the wait, so that it costs the
// idle figure nothing.
bool wait_for_line(const std::string& line) {
  ::fcntl(STDIN_FILENO, F_SETFL, ::fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
  const guint wake = g_timeout_add(50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  std::string got;
  bool arrived = false;
  shell::testing::run_loop_until(
      [&] {
        char c = 0;
        while (!arrived && ::read(STDIN_FILENO, &c, 1) == 1) {
          if (c != '\n') {
            got.push_back(c);
          } else if (got == line) {
            arrived = true;
          } else {
            got.clear();
          }
        }
        return arrived;
      },
      std::chrono::minutes(10));
  g_source_remove(wake);
  return arrived;
}

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

// Passes each answer on and keeps the first answer of each command in a directory,
// NAME.json for a value and NAME.error for a rejection, for the floor's stub bridge
// to give its page.
class RecordingResponder : public qv::Responder {
 public:
  RecordingResponder(fs::path dir, std::string name, std::shared_ptr<qv::Responder> next)
      : dir_(std::move(dir)), name_(std::move(name)), next_(std::move(next)) {}
  void resolve(qv::Json value) override {
    keep(".json", qv::json::write(value));
    next_->resolve(std::move(value));
  }
  void reject(std::string message) override {
    keep(".error", message);
    next_->reject(std::move(message));
  }

 private:
  void keep(const char* suffix, const std::string& text) {
    static std::mutex lock;
    std::lock_guard<std::mutex> hold(lock);
    if (fs::exists(dir_ / (name_ + ".json")) || fs::exists(dir_ / (name_ + ".error"))) return;
    std::ofstream(dir_ / (name_ + suffix), std::ios::binary) << text;
  }
  fs::path dir_;
  std::string name_;
  std::shared_ptr<qv::Responder> next_;
};

// The application's own window and page, restored from the saved session; on
// "connect" it connects to the row named in the environment and then idles.
int run_client_child() {
  if (!shell::init()) return 3;
  qv::geo::url() = std::getenv(geo_variable);
  auto state = std::make_shared<qv::AppState>();
  const fs::path replies = std::getenv(reply_variable);
  auto handler = [state, replies](const std::string& name, const qv::PayloadReader& read_payload,
                                  std::shared_ptr<qv::Responder> reply) {
    auto recording = std::make_shared<RecordingResponder>(replies, name, std::move(reply));
    return qv::dispatch_command(state, name, read_payload, std::move(recording));
  };
  auto ctx = qv::app::build_app_context(qv::app::page_files());
  if (!ctx) return 4;
  auto window = shell::open_window(ctx->config, handler);
  if (!window || !shell::testing::wait_for_loads(**window, 1, std::chrono::seconds(60))) return 5;
  if (!in_page(**window, std::string("await until(() => ") + signed_in_condition + ", 60000);")) {
    return 6;
  }
  say("signed-in");
  if (!wait_for_line("connect")) return 7;
  const std::string title = std::getenv(row_variable);
  if (!in_page(**window, "const title = " + qv::json::write(qv::Json(title)) + R"JS(;
    Array.from(document.querySelectorAll("#loc-list .loc")).find((r) => r.title === title).click();
    q("btn-toggle").click();
    await until(() => q("banner-title").textContent === "Protected" && !q("btn-toggle").disabled &&
                      IP_RE.test(q("cc-sub").textContent), 60000);
  )JS")) {
    return 8;
  }
  say("connected");
  shell::run_until_closed(**window);
  return 0;
}

/* ---------- processes ---------- */

struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input, when asked for
  int out = -1;  // its standard output
};

// Starts a program in a process group of its own (its web processes join it),
// with pipes on its standard input and output and its errors in `errors`.
std::optional<Child> start(const std::vector<std::string>& args, const fs::path& errors) {
  int to[2];
  int from[2];
  if (::pipe(to) != 0) return std::nullopt;
  if (::pipe(from) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  for (int fd : {to[0], to[1], from[0], from[1]}) posix_spawn_file_actions_addclose(&actions, fd);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Child child;
  const int rc = posix_spawn(&child.pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(to[0]);
  ::close(from[1]);
  if (rc != 0) {
    ::close(to[1]);
    ::close(from[0]);
    return std::nullopt;
  }
  child.in = to[1];
  child.out = from[0];
  return child;
}

void stop(Child& child) {
  if (child.pid <= 0) return;
  ::kill(-child.pid, SIGKILL);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  ::close(child.in);
  ::close(child.out);
  child.pid = -1;
}

// How a child that stopped early ended, for the report of a failed run.
std::string ending_of(const Child& child) {
  int status = 0;
  if (::waitpid(child.pid, &status, WNOHANG) != child.pid) return "still running";
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  return "signal " + std::to_string(WTERMSIG(status));
}

// Reads the child's output until `want` has arrived (a whole line, or any byte
// when `want` is empty); false at its end or when the time is up.
bool read_until(const Child& child, const std::string& want, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  std::string line;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{child.out, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char c = 0;
    if (::read(child.out, &c, 1) != 1) return false;
    if (want.empty()) return true;
    if (c != '\n') {
      line.push_back(c);
    } else if (line == want) {
      return true;
    } else {
      line.clear();
    }
  }
}

// The process and every process below it, from /proc.
std::vector<pid_t> tree_of(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc)) {
      const pid_t pid = std::atoi(entry->d_name);
      if (pid <= 0) continue;
      std::ifstream in("/proc/" + std::string(entry->d_name) + "/stat");
      std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      std::string state;
      pid_t parent = 0;
      rest >> state >> parent;
      children.emplace(parent, pid);
    }
    ::closedir(proc);
  }
  std::vector<pid_t> tree = {root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    auto [first, last] = children.equal_range(tree[i]);
    for (auto it = first; it != last; ++it) tree.push_back(it->second);
  }
  return tree;
}

// User and system CPU time of each process of the tree, in clock ticks.
std::map<pid_t, long long> cpu_ticks(pid_t root) {
  std::map<pid_t, long long> ticks;
  for (pid_t pid : tree_of(root)) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string f; rest >> f;) fields.push_back(f);
    // Fields 14 and 15 of stat; the list starts at field 3.
    if (fields.size() > 12) ticks[pid] = std::stoll(fields[11]) + std::stoll(fields[12]);
  }
  return ticks;
}

// Percent of one CPU used by the tree between two samples `seconds` apart.
double cpu_percent(const std::map<pid_t, long long>& before, const std::map<pid_t, long long>& after,
                   double seconds) {
  long long used = 0;
  for (const auto& [pid, t] : after) {
    auto it = before.find(pid);
    used += t - (it == before.end() ? 0 : it->second);
  }
  return 100.0 * static_cast<double>(used) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds;
}

// A "Name:  N kB" line of a /proc file, in kB, or 0.
long long kb_field(const std::string& file, const std::string& name) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name, 0) == 0) return std::atoll(line.c_str() + name.size());
  }
  return 0;
}

struct Memory {
  double pss_mib = 0;
  double rss_mib = 0;
};

Memory memory_of(pid_t root) {
  Memory m;
  for (pid_t pid : tree_of(root)) {
    const std::string dir = "/proc/" + std::to_string(pid);
    m.pss_mib += static_cast<double>(kb_field(dir + "/smaps_rollup", "Pss:")) / 1024.0;
    m.rss_mib += static_cast<double>(kb_field(dir + "/status", "VmRSS:")) / 1024.0;
  }
  return m;
}

void settle(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// A floor can measure nothing: the blank window may idle for a whole span without
// one clock tick of CPU time. Its ratio is then not a number worth printing.
void row(const char* what, const char* unit, double client, double floor) {
  std::printf("  %-66s client %9.2f %-4s floor %9.2f %-4s ", what, client, unit, floor, unit);
  if (floor > 0) {
    std::printf("ratio %.2f\n", client / floor);
  } else {
    std::printf("ratio n/a\n");
  }
}

/* ---------- the figures ---------- */

struct Bench {
  fs::path root;
  fs::path errors;
  fs::path pages;    // the client's page files, as its scheme serves them
  fs::path replies;  // the first answer to each of the client's page's commands
  std::string self;
  standin::Service& service;
};

// A floor program's path: floor_NAME.
std::string floor_program(const char* name) { return std::string(QV_FLOOR_DIR) + "/floor_" + name; }

// Milliseconds from starting the client's executable to the stand-in's first
// request, and from starting the blank window to its first script's message.
bool start_times(Bench& b, int starts, std::vector<double>& client, std::vector<double>& floor) {
  // The first start of each only warms the disk cache and is not counted.
  for (int i = -1; i < starts; ++i) {
    auto begun = Clock::now();
    auto bare = start({floor_program("blank")}, b.errors);
    if (!bare) return false;
    const bool posted = read_until(*bare, "", std::chrono::seconds(60));
    const double floor_ms = ms_since(begun);
    stop(*bare);
    if (!posted) return false;
    if (i >= 0) floor.push_back(floor_ms);

    b.service.clear_requests();
    begun = Clock::now();
    auto app = start({QV_APP_BINARY}, b.errors);
    if (!app) return false;
    const auto end = begun + std::chrono::seconds(60);
    while (b.service.requests().empty() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double ms = ms_since(begun);
    stop(*app);
    if (b.service.requests().empty()) return false;
    if (i >= 0) client.push_back(ms);
  }
  return true;
}

// Starts a program and reads its output until `line`; nothing, after saying `what`
// went wrong, when the line does not come.
std::optional<Child> start_until(const std::vector<std::string>& args, const std::string& line, const char* what,
                                 const Bench& b) {
  auto child = start(args, b.errors);
  if (child && read_until(*child, line, std::chrono::seconds(120))) return child;
  std::fprintf(stderr, "page_bench: %s (see %s)\n", what, b.errors.c_str());
  if (child) stop(*child);
  return std::nullopt;
}

// The memory of all of a started program's processes once it has settled; the
// program is stopped.
Memory settled_memory(Child& child) {
  settle(3);
  const Memory memory = memory_of(child.pid);
  stop(child);
  return memory;
}

int run(Bench& b, double idle_seconds, int starts) {
  std::vector<double> start_client;
  std::vector<double> start_floor;
  if (!start_times(b, starts, start_client, start_floor)) {
    std::fprintf(stderr, "page_bench: a start-up run failed (see %s)\n", b.errors.c_str());
    return 1;
  }

  // Each alone, so that none shares its libraries' pages with another. The client
  // goes first: its page's answers are what the same-page floor's stub gives.
  auto client = start_until({b.self, child_flag}, "signed-in", "the client's page did not sign in", b);
  if (!client) return 1;
  const Memory client_memory = settled_memory(*client);
  auto page = start_until({floor_program("page"), b.pages.string(), b.replies.string(), signed_in_condition},
                          "ready", "the floor's page did not reach the main view", b);
  if (!page) return 1;
  const Memory page_memory = settled_memory(*page);
  auto blank = start_until({floor_program("blank")}, "ready", "the blank window's page did not load", b);
  if (!blank) return 1;
  const Memory blank_memory = settled_memory(*blank);

  client = start_until({b.self, child_flag}, "signed-in", "the client's page did not sign in", b);
  if (!client) return 1;
  // All idle at the same time, so that the machine's load falls on all alike.
  if (::write(client->in, "connect\n", 8) != 8 || !read_until(*client, "connected", std::chrono::seconds(120))) {
    std::fprintf(stderr, "page_bench: the client's page did not connect, %s (see %s)\n", ending_of(*client).c_str(),
                 b.errors.c_str());
    stop(*client);
    return 1;
  }
  auto ticker = start_until({floor_program("ticker")}, "ready", "the ticker's page did not load", b);
  blank = ticker ? start_until({floor_program("blank")}, "ready", "the blank window's page did not load", b)
                 : std::nullopt;
  if (!ticker || !blank) {
    stop(*client);
    if (ticker) stop(*ticker);
    return 1;
  }
  settle(3);
  const auto client_before = cpu_ticks(client->pid);
  const auto ticker_before = cpu_ticks(ticker->pid);
  const auto blank_before = cpu_ticks(blank->pid);
  const auto begun = Clock::now();
  settle(idle_seconds);
  const auto client_after = cpu_ticks(client->pid);
  const auto ticker_after = cpu_ticks(ticker->pid);
  const auto blank_after = cpu_ticks(blank->pid);
  const double span = ms_since(begun) / 1000.0;
  stop(*client);
  stop(*ticker);
  stop(*blank);

  const double client_cpu = cpu_percent(client_before, client_after, span);
  const std::string idle = "CPU connected and idle over " + std::to_string(static_cast<int>(span)) + " s";
  std::printf("the page against the floor (one run; all processes of each: window, web and network process)\n");
  row(("start to first service call vs blank window, median of " + std::to_string(starts)).c_str(), "ms",
      median(start_client), median(start_floor));
  row("memory after sign-in vs same page, PSS", "MiB", client_memory.pss_mib, page_memory.pss_mib);
  row("memory after sign-in vs same page, RSS", "MiB", client_memory.rss_mib, page_memory.rss_mib);
  row("memory after sign-in vs blank window, PSS", "MiB", client_memory.pss_mib, blank_memory.pss_mib);
  row("memory after sign-in vs blank window, RSS", "MiB", client_memory.rss_mib, blank_memory.rss_mib);
  // The connected page repaints once a second by design, so its comparable floor is
  // the blank window rewriting one text a second; the blank window at rest is shown
  // for scale.
  row((idle + " vs blank window ticking one text").c_str(), "%", client_cpu,
      cpu_percent(ticker_before, ticker_after, span));
  row((idle + " vs blank window at rest").c_str(), "%", client_cpu, cpu_percent(blank_before, blank_after, span));
  return 0;
}

// An HTML document with its content-security policy as the first element of its
// head, where a page loaded from a file takes the policy that the client's scheme
// sends as a header; empty when the document has no head.
std::string with_policy_element(const std::string& html, const std::string& policy) {
  const auto head = html.find("<head>");
  if (head == std::string::npos) return {};
  std::string attribute;
  for (char c : policy) {
    if (c == '&') {
      attribute += "&amp;";
    } else if (c == '"') {
      attribute += "&quot;";
    } else {
      attribute += c;
    }
  }
  std::string out = html;
  out.insert(head + 6, "\n<meta http-equiv=\"Content-Security-Policy\" content=\"" + attribute + "\">");
  return out;
}

// The client's page files, each as its scheme serves it, under their paths in
// `dir`; an HTML document carries its policy in an element.
bool write_page_files(const fs::path& dir) {
  auto ctx = qv::app::build_app_context(qv::app::page_files());
  if (!ctx) return false;
  for (const auto& file : ctx->config.pages->slots) {
    if (file.key.empty()) continue;
    auto served = shell::serve_page_file(*ctx->config.pages, ctx->config.content_policy, file.key);
    if (!served || served->key != file.key) return false;
    std::string body = served->body;
    if (served->content_policy) body = with_policy_element(body, *served->content_policy);
    if (body.empty()) return false;
    const fs::path path = dir / fs::path(file.key).relative_path();
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << body;
    if (!out.flush()) return false;
  }
  return true;
}

// A throw-away home holding a saved session for the stand-in, and a pkexec that
// only exits, first on PATH.
void prepare(const fs::path& r) {
  fs::create_directories(r / "bin");
  {
    std::ofstream script(r / "bin" / "pkexec");
    script << "#!/bin/sh\nexit 0\n";
  }
  ::chmod((r / "bin" / "pkexec").c_str(), 0755);
  const char* path = std::getenv("PATH");
  const std::string new_path = (r / "bin").string() + ":" + (path ? path : "/usr/bin:/bin");
  ::setenv("PATH", new_path.c_str(), 1);
  ::setenv("HOME", r.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (r / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (r / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (r / "cache").c_str(), 1);
  ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
  for (const char* proxy : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::unsetenv(proxy);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == child_flag) std::_Exit(run_client_child());
  const double idle_seconds = argc > 1 ? std::atof(argv[1]) : 20;
  const int starts = argc > 2 ? std::atoi(argv[2]) : 5;
  if (idle_seconds <= 0 || starts <= 0) {
    std::fprintf(stderr, "usage: page_bench [IDLE_SECONDS] [STARTS]\n");
    return 2;
  }
  int status = 1;
  {
    qv::bench::Home home("qv-page-bench");
    const fs::path& root = home.path();
    prepare(root);
    standin::Service service;
    qv::session::save_session(service.base_url(), standin::kDemoUser, service.issue_token(standin::kDemoUser));
    ::setenv(geo_variable, (service.base_url() + "/geo").c_str(), 1);
    for (const auto& l : standin::Service::locations()) {
      if (l.city == "paris" && l.kind == "res") {
        const std::string title = "Connect to " + l.label + " (residential)";
        ::setenv(row_variable, title.c_str(), 1);
      }
    }
    Bench b{root, root / "errors.log", root / "page", root / "replies", fs::read_symlink("/proc/self/exe").string(),
            service};
    fs::create_directories(b.replies);
    ::setenv(reply_variable, b.replies.c_str(), 1);
    if (write_page_files(b.pages)) {
      status = run(b, idle_seconds, starts);
    } else {
      std::fprintf(stderr, "page_bench: cannot write the page files to %s\n", b.pages.c_str());
    }
    if (status != 0) home.keep();  // the failure names its log there
  }
  std::fflush(nullptr);
  std::_Exit(status);
}
