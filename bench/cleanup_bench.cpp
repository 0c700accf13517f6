// How long "quorbit-vpn --uninstall-cleanup" takes as an uninstaller sees it: the
// real executable started fresh each time, with a saved session pointing at the
// stand-in service on loopback and a pkexec that exits at once. The session file
// is written again before every run, since the cleanup deletes it. Beside it, the
// same executable with no saved session (no requests, only the start-up and the
// tunnel step) shows how much of the time the service round trips take. Prints
// the median, 90th percentile and fastest run of each; sets no threshold.
//   cleanup_bench [ITERATIONS]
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
#include "main/session.h"
#include "platform/process.h"
#include "stand_in.h"
#include "support/temp_dir.h"

#ifndef QV_APP_BINARY
#error "QV_APP_BINARY must name the quorbit-vpn executable"
#endif

namespace {

using qv::bench::Clock;
using qv::bench::ms_since;
using qv::bench::percentile;

namespace fs = std::filesystem;

// A temporary home and a pkexec that only exits, first on PATH. The child inherits
// all of it.
void prepare(const fs::path& root) {
  fs::create_directories(root / "bin");
  fs::create_directories(root / "home" / ".config");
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
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const qv::test::TempDir root_dir("qv-cleanup-bench");
  const fs::path& root = root_dir.path();
  prepare(root);

  standin::Service service;
  auto session_file = qv::session::session_path();
  if (!session_file) {
    std::cerr << "cleanup_bench: no session path: " << session_file.error() << "\n";
    return 1;
  }

  std::vector<double> runs_ms, bare_ms;
  std::string failure;
  for (int i = 0; i < 2 * iterations && failure.empty(); ++i) {
    // Alternating, so a drift in the machine's load touches both alike.
    const bool with_session = i % 2 == 0;
    // A fresh token each time: the previous run signed the last one out.
    if (with_session) {
      qv::session::save_session(service.base_url(), standin::kDemoUser, service.issue_token(standin::kDemoUser));
    }
    service.clear_requests();

    auto start = Clock::now();
    auto run = qv::process::run({QV_APP_BINARY, "--uninstall-cleanup"});
    (with_session ? runs_ms : bare_ms).push_back(ms_since(start));

    // A run that did not do the whole job would measure something else.
    if (!run.started) {
      failure = "could not start " + std::string(QV_APP_BINARY) + ": " + run.error;
    } else if (!run.exited || run.exit_code != 0) {
      failure = "the cleanup did not exit with 0: " + run.err;
    } else if (const std::size_t expected = with_session ? 2 : 0; service.requests().size() != expected) {
      failure = "the service saw " + std::to_string(service.requests().size()) + " requests, not " +
                std::to_string(expected);
    } else if (fs::exists(session_file.value())) {
      failure = "the session file is still there";
    }
  }
  if (!failure.empty()) {
    std::cerr << "cleanup_bench: " << failure << "\n";
    return 1;
  }

  std::printf("uninstall cleanup, %d runs of the executable each (stand-in on loopback, pkexec exiting at once)\n",
              iterations);
  for (auto& [label, ms] : {std::pair<const char*, std::vector<double>&>{"with a saved session", runs_ms},
                            std::pair<const char*, std::vector<double>&>{"no saved session    ", bare_ms}}) {
    std::sort(ms.begin(), ms.end());
    std::printf("  %s: median %.3f ms, p90 %.3f ms, min %.3f ms\n", label, percentile(ms, 0.5), percentile(ms, 0.9),
                ms.front());
  }
  return 0;
}
