#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/os_error.h"

extern char** environ;

namespace qv::process {
namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A pipe whose ends are close-on-exec, so a child started by another thread at the
// same moment never inherits them (it would hold our read side open forever). The
// ends are kept above 2 so that dup2 onto the child's standard descriptors always
// makes a fresh, inheritable copy.
bool make_pipe(Fd& read_end, Fd& write_end, std::string& error) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error = os_error_text(errno);
    return false;
  }
  for (int& fd : fds) {
    if (fd <= 2) {
      int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
      close(fd);
      fd = moved;
    }
  }
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  if (fds[0] < 0 || fds[1] < 0) {
    error = os_error_text(errno);
    return false;
  }
  return true;
}

// A descriptor that becomes readable when the child has exited. Called through
// syscall() because this C library's <sys/pidfd.h> declares pidfd_open without C
// linkage, which a C++ program cannot link against.
int open_pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Takes what the pipe holds at this moment, without waiting for more.
void take_pending(Fd& fd, std::string& sink) {
  int pending = 0;
  if (fd.get() >= 0 && ioctl(fd.get(), FIONREAD, &pending) == 0) {
    char buf[65536];
    while (pending > 0) {
      ssize_t n = read(fd.get(), buf, std::min(sizeof buf, static_cast<std::size_t>(pending)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sink.append(buf, static_cast<std::size_t>(n));
      pending -= static_cast<int>(n);
    }
  }
  fd.reset();
}

// Reads both pipes while the child runs, together so that a child filling one while
// we block on the other cannot stall. The pipes' end of file does not mark the
// child's end: a process it leaves behind, a daemon say, inherits them and may keep
// them open for as long as it lives. So the child's exit, which its pidfd reports,
// ends the reading, and what it wrote until then is taken from the pipes. Without a
// pidfd the pipes are read to their end, unless the child is known to be gone.
void collect(Fd& out_fd, Fd& err_fd, const Fd& exit_fd, bool ended, std::string& out, std::string& err) {
  char buf[65536];
  Fd* owners[2] = {&out_fd, &err_fd};
  std::string* sinks[2] = {&out, &err};
  while (!ended && (out_fd.get() >= 0 || err_fd.get() >= 0)) {
    pollfd fds[3] = {{out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}, {exit_fd.get(), POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        owners[i]->reset();
      }
    }
    ended = fds[2].revents != 0;
  }
  for (int i = 0; i < 2; ++i) take_pending(*owners[i], *sinks[i]);
}

void wait_for(pid_t pid, Result& result) {
  int status = 0;
  pid_t rc;
  do {
    rc = waitpid(pid, &status, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    result.error = os_error_text(errno);
    return;
  }
  result.waited = true;
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
}

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// The child starts with no blocked signals and SIGPIPE and SIGCHLD at their
// defaults, whatever this process (or the calling thread) has set for itself. An
// ignored SIGCHLD would survive the exec and make every wait of the child's own,
// for a shell's commands say, fail.
int prepare(SpawnSetup& s, int out_w, int err_w) {
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  int rc = posix_spawnattr_setsigmask(&s.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, out_w, 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, err_w, 2);
  return rc;
}

}  // namespace

Result run(const std::vector<std::string>& argv) {
  Result result;
  if (argv.empty() || argv[0].empty()) {
    result.error = os_error_text(ENOENT);
    return result;
  }
  Fd out_r, out_w, err_r, err_w;
  if (!make_pipe(out_r, out_w, result.error) || !make_pipe(err_r, err_w, result.error)) {
    return result;
  }
  SpawnSetup setup;
  if (int rc = prepare(setup, out_w.get(), err_w.get()); rc != 0) {
    result.error = os_error_text(rc);
    return result;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
  out_w.reset();
  err_w.reset();
  if (rc != 0) {
    result.error = os_error_text(rc);
    return result;
  }
  result.started = true;
  // A child that is already gone when asked for (reaped by the system, with SIGCHLD
  // ignored) has written all it will.
  Fd exit_fd(open_pidfd(pid));
  const bool gone = exit_fd.get() < 0 && errno == ESRCH;
  collect(out_r, err_r, exit_fd, gone, result.out, result.err);
  wait_for(pid, result);
  return result;
}

}  // namespace qv::process
