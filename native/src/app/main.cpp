// The quorbit-vpn executable: the uninstall mode, or the window with the page,
// whose command calls go to the client's dispatcher.
#include "app/app_context.h"
#include "main/cleanup.h"
#include "main/dispatch.h"
#include "main/startup.h"
#include "main/state.h"
#include "shell/shell.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string_view>
#include <vector>

namespace {

// Commands may still be blocked in a request or a child process when the window
// closes; nothing of theirs is needed any more, so the process ends without
// waiting for them or running destructors under their feet.
[[noreturn]] void leave(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

// A launcher may start us with a standard descriptor closed (`quorbit-vpn 2>&-`).
// The next file opened would take its number: the display connection, say, as
// descriptor 2, and then every diagnostic line goes into the X protocol stream and
// the window freezes. Each closed one is held on the null device before anything
// else can open a file.
void hold_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened < 0 || opened == fd) continue;
    ::dup2(opened, fd);
    ::close(opened);
  }
}

}  // namespace

int main(int argc, char** argv) {
  hold_standard_descriptors();
  // A launcher's ignored SIGCHLD survives its exec and would have the system reap
  // our tools, losing their exit status; restore it before any thread or child.
  std::signal(SIGCHLD, SIG_DFL);
  // A line written to a pipe whose reader has gone (`--uninstall-cleanup 2>&1 | true`,
  // a package front end that closed its end) must fail as a write, not end the
  // process halfway through the cleanup. The tools we start get the default back.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string_view> args(argv, argv + argc);
  if (qv::has_uninstall_flag(args)) {
    qv::uninstall_cleanup();
    leave(0);
  }

  auto state = std::make_shared<qv::AppState>();
  qv::CommandHandler handler = [state](const std::string& name, const qv::PayloadReader& read_payload,
                                       std::shared_ptr<qv::Responder> reply) {
    return qv::dispatch_command(state, name, read_payload, std::move(reply));
  };

  auto context = qv::app::build_app_context(qv::app::page_files());
  if (!context) {
    std::cerr << context.error() << "\n" << "creating the application context failed\n";
    leave(101);
  }
  auto ran = qv::shell::run(context->config, std::move(handler));
  if (!ran) {
    std::cerr << "running the application failed: " << ran.error() << "\n";
    leave(101);
  }
  leave(0);
}
