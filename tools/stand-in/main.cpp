// The stand-in service as a program, for the demo run and the window tests:
//   stand-in --port N [--host H] [--cert FILE --key FILE]
// It prints one line with its base URL and the demo account, then serves until
// SIGINT or SIGTERM. With --port 0 it takes any free port; the line names it.
#include "stand_in.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

int usage(const char* why) {
  std::cerr << "stand-in: " << why << "\nusage: stand-in --port N [--host H] [--cert FILE --key FILE]\n";
  return 2;
}

bool parse_port(const std::string& text, int& port) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < 0 || value > 65535) return false;
  port = static_cast<int>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  standin::Options options;
  bool have_port = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage(("missing value after " + arg).c_str());
    const std::string value = argv[++i];
    if (arg == "--port") {
      if (!parse_port(value, options.port)) return usage("bad port");
      have_port = true;
    } else if (arg == "--host") {
      options.host = value;
    } else if (arg == "--cert") {
      options.cert_file = value;
    } else if (arg == "--key") {
      options.key_file = value;
    } else {
      return usage(("unknown option " + arg).c_str());
    }
  }
  if (!have_port) return usage("--port is required");

  // Block the stop signals before the server starts its threads, so that only
  // sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    standin::Service service(options);
    std::cout << "stand-in serving " << service.base_url() << " user " << standin::kDemoUser << " password "
              << standin::kDemoPassword << std::endl;
    int sig = 0;
    sigwait(&stop_signals, &sig);
  } catch (const std::exception& e) {
    std::cerr << "stand-in: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
