#pragma once
// The webview shell: one GTK window whose whole content is a WebKit view showing
// the page from the application's own URI scheme, with a bridge through which the
// page calls native commands. Knows nothing of what the commands do.
//
// Threads: everything here runs on the thread that called init() (the main
// thread). Command answers may come from any thread; the bridge moves them to the
// main thread.
#include "platform/invoke.h"
#include "platform/result.h"
#include "shell/config.h"

#include <memory>

namespace qv::shell {

// Initialises GTK on the calling thread; fails when there is no display.
Result<Unit> init();

class Window {
 public:
  struct Impl;
  explicit Window(std::unique_ptr<Impl> impl);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  bool closed() const;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Creates the window and its web view from the configuration and starts loading
// the start page. The web view's data directory is created first; when that fails
// no window is made and the error names the directory and the file system's error.
Result<std::unique_ptr<Window>> open_window(const AppConfig& config, CommandHandler handler);

// Runs the event loop until the window has been closed.
void run_until_closed(Window& window);

// init(), open_window() and run_until_closed(): returns once the window is closed,
// or the error that kept the application from running.
Result<Unit> run(const AppConfig& config, CommandHandler handler);

}  // namespace qv::shell
