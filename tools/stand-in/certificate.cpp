// A throw-away certificate for serving HTTPS on loopback in tests.
#include "stand_in.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace standin {
namespace {

// Runs a program with its arguments (no shell, so the directory name cannot change
// the command) and answers its exit status, or -1 when it could not run.
int run_quietly(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

Certificate make_test_certificate(const std::string& dir) {
  Certificate cert{dir + "/cert.pem", dir + "/key.pem"};
  const int status = run_quietly({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                  "ec_paramgen_curve:prime256v1", "-nodes", "-days", "7", "-subj",
                                  "/CN=127.0.0.1", "-addext",
                                  "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost", "-keyout",
                                  cert.key_file, "-out", cert.cert_file});
  if (status != 0) {
    throw std::runtime_error("openssl could not make a test certificate in " + dir + " (status " +
                             std::to_string(status) + ")");
  }
  return cert;
}

}  // namespace standin
