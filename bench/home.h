#pragma once
// A benchmark's throw-away home, removed only once every process started under it
// has ended: a window's WebKit processes write the page's storage into the home as
// they end, and would make it again after an early removal. Those of a window in
// this process end only once its main loop has handled the closed connections.
#include "support/processes_under.h"

#include <glib.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace qv::bench {

inline void remove_home(const std::filesystem::path& root) {
  // No estimate: they end within a fraction of a second; this only bounds the wait
  // for one that was left running.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!qv::test::processes_under(root.string()).empty() && std::chrono::steady_clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}

}  // namespace qv::bench
