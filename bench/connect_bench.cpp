// The client's connect overhead: api_connect from the call to its answer against
// the stand-in service on loopback (no added latency) with a pkexec that exits at
// once, beside connect_bench.sh doing the same download, file write, link and tool
// run with curl. Prints both and their ratio; sets no threshold.
//   connect_bench [ITERATIONS]
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "stats.h"
#include "main/commands.h"
#include "platform/process.h"
#include "stand_in.h"
#include "support/temp_dir.h"

#ifndef QV_BENCH_SCRIPT
#error "QV_BENCH_SCRIPT must name connect_bench.sh"
#endif

namespace {

using qv::bench::Clock;
using qv::bench::median;
using qv::bench::ms_since;

namespace fs = std::filesystem;

// A temporary home and a pkexec that only exits, first on PATH, for as long as
// the benchmark runs.
fs::path prepare(const fs::path& root) {
  fs::create_directories(root / "bin");
  fs::create_directories(root / "home");
  {
    std::ofstream script(root / "bin" / "pkexec");
    script << "#!/bin/sh\nexit 0\n";
  }
  ::chmod((root / "bin" / "pkexec").c_str(), 0755);
  const char* path = ::getenv("PATH");
  std::string new_path = (root / "bin").string() + ":" + (path ? path : "/usr/bin:/bin");
  ::setenv("PATH", new_path.c_str(), 1);
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "home" / ".config").c_str(), 1);
  for (const char* proxy : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::unsetenv(proxy);
  }
  return root / "home" / ".config" / "quorbit-vpn";
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const qv::test::TempDir root_dir("qv-connect-bench");
  const fs::path& root = root_dir.path();
  const fs::path app_dir = prepare(root);

  standin::Service service;
  qv::AppState state;
  state.api_base.set(service.base_url());
  const std::string token = service.issue_token("demo");
  state.token.set(token);
  const auto where = standin::Service::locations().front();

  // The client's diagnostic lines would drown the report; they still get written.
  std::fflush(stderr);
  int saved_stderr = ::dup(2);
  int null_fd = ::open("/dev/null", O_WRONLY);
  ::dup2(null_fd, 2);
  std::vector<double> client_ms;
  bool client_ok = true;
  for (int i = 0; i < iterations && client_ok; ++i) {
    auto start = Clock::now();
    auto reply = qv::commands::api_connect(state, where.city, where.kind);
    client_ms.push_back(ms_since(start));
    client_ok = reply.ok();
  }
  ::dup2(saved_stderr, 2);
  ::close(null_fd);
  ::close(saved_stderr);
  if (!client_ok) {
    std::cerr << "connect_bench: api_connect failed\n";
    return 1;
  }

  fs::create_directories(app_dir);
  auto start = Clock::now();
  auto script = qv::process::run({"bash", QV_BENCH_SCRIPT, service.base_url(), token, where.city, where.kind,
                                  app_dir.string(), std::to_string(iterations)});
  const double script_total = ms_since(start);
  if (!script.exited || script.exit_code != 0) {
    std::cerr << "connect_bench: the curl script failed: " << script.err << "\n";
    return 1;
  }

  double client_total = 0;
  for (double v : client_ms) client_total += v;
  const double client_mean = client_total / iterations;
  const double script_mean = script_total / iterations;
  std::printf("connect overhead, %d connects each (stand-in on loopback, pkexec exiting at once)\n", iterations);
  std::printf("  client api_connect : mean %.3f ms, median %.3f ms\n", client_mean, median(client_ms));
  std::printf("  curl shell script  : mean %.3f ms\n", script_mean);
  std::printf("  ratio client/script: %.3f\n", client_mean / script_mean);

  return 0;
}
