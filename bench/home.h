#pragma once
// A benchmark's throw-away directory, removed only once every process started under
// it has ended: a window's WebKit processes write the page's storage into the home
// as they end, and would make it again after an early removal. Those of a window in
// this process end only once its main loop has handled the closed connections, so
// the loop turns while they are waited for.
#include "support/processes_under.h"
#include "support/temp_dir.h"

#include <glib.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace qv::bench {

class Home {
 public:
  explicit Home(const std::string& prefix) : dir_(prefix) { qv::test::adopt_orphans(); }
  // No estimate: they end within a fraction of a second; the limit only bounds the
  // wait for one that was left running.
  ~Home() {
    qv::test::wait_for_processes_under(dir_.path().string(), std::chrono::seconds(60), [] {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
    });
  }
  Home(const Home&) = delete;
  Home& operator=(const Home&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }
  void keep() { dir_.keep(); }

 private:
  qv::test::TempDir dir_;
};

}  // namespace qv::bench
