// Both ends of the real-tunnel test, each run by tunnel_e2e.sh inside its own
// network namespace.
//
//   tunnel_e2e_driver serve API_HOST API_PORT GEO_HOST GEO_PORT CONF_FILE
//     The stand-in service on API_HOST, serving CONF_FILE as the WireGuard
//     configuration of every location's profile, and a second stand-in on
//     GEO_HOST (an address that exists only on the far end of the tunnel) whose
//     geolocation endpoint reports the caller's address. Prints "ready" once both
//     listen, then serves until SIGTERM or SIGINT.
//
//   tunnel_e2e_driver client API_BASE GEO_URL EXPECTED_EXIT_ADDRESS
//     Signs in, connects the first location through the real pkexec and wg-quick,
//     checks the file, the link, the interface and the geolocation reached through
//     the tunnel, disconnects and checks the interface is gone. Exit status 0 when
//     every check held; each failed check is printed.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "main/commands.h"
#include "main/geo.h"
#include "platform/dirs.h"
#include "platform/process.h"
#include "stand_in.h"

namespace {

namespace fs = std::filesystem;

int failures = 0;

void check(bool ok, const std::string& what) {
  std::cout << (ok ? "ok   " : "FAIL ") << what << std::endl;
  if (!ok) ++failures;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool interface_exists() { return qv::process::run({"ip", "link", "show", "dev", "quorbit-vpn"}).exit_code == 0; }

int serve(char** argv) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  standin::Options api_options;
  api_options.host = argv[2];
  api_options.port = std::stoi(argv[3]);
  standin::Service api(api_options);
  const std::string conf = read_all(argv[6]);
  for (const auto& where : standin::Service::locations()) {
    api.set_wireguard_conf(where.city + "-" + where.kind, conf, "text/plain; charset=utf-8");
  }
  standin::Options geo_options;
  geo_options.host = argv[4];
  geo_options.port = std::stoi(argv[5]);
  standin::Service geo(geo_options);
  std::cout << "ready" << std::endl;
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}

int client(char** argv) {
  const std::string base = argv[2];
  qv::geo::url() = argv[3];
  const std::string exit_address = argv[4];
  qv::geo::settings().timeout = std::chrono::seconds(5);
  qv::AppState state;

  auto before = qv::commands::api_geo();
  check(!before.ok(), "geolocation is unreachable before the tunnel is up");

  auto login = qv::commands::api_login(state, base, "demo", "demo-password");
  check(login.ok(), "signed in" + (login.ok() ? std::string() : ": " + login.error()));
  if (!login.ok()) return 1;

  const auto where = standin::Service::locations().front();
  auto reply = qv::commands::api_connect(state, where.city, where.kind);
  check(reply.ok(), "api_connect answered" + (reply.ok() ? std::string() : ": " + reply.error()));
  if (!reply.ok()) return 1;
  const std::string profile = reply.value().value("profile", "");
  check(!profile.empty(), "the reply names a profile: " + profile);

  const fs::path app = *qv::dirs::config_dir() / "quorbit-vpn";
  const fs::path file = app / ("quorbit-" + profile + ".conf");
  struct stat st{};
  check(::stat(file.c_str(), &st) == 0 && (st.st_mode & 07777) == 0600, "the profile file exists with mode 0600");
  std::error_code ec;
  check(fs::read_symlink(app / "quorbit-vpn.conf", ec) == file, "the link points at the profile file");
  check(interface_exists(), "interface quorbit-vpn is up");
  auto active = qv::commands::vpn_active(state);
  check(active.value() == std::optional<std::string>(profile), "vpn_active names the profile");

  auto geo = qv::commands::api_geo();
  check(geo.ok(), "geolocation answered through the tunnel" + (geo.ok() ? std::string() : ": " + geo.error()));
  if (geo.ok()) {
    const std::string ip = geo.value().value("ip", "");
    check(ip == exit_address, "the geolocation reports the tunnel's exit address " + exit_address + " (got " + ip + ")");
  }

  check(qv::commands::vpn_disconnect(state).ok(), "vpn_disconnect answered");
  check(!interface_exists(), "interface quorbit-vpn is gone");
  check(!qv::commands::vpn_active(state).value().has_value(), "vpn_active is null");
  check(!qv::commands::api_geo().ok(), "geolocation is unreachable again");
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 7) return serve(argv);
  if (mode == "client" && argc == 5) return client(argv);
  std::cerr << "usage: tunnel_e2e_driver serve API_HOST API_PORT GEO_HOST GEO_PORT CONF_FILE\n"
               "       tunnel_e2e_driver client API_BASE GEO_URL EXPECTED_EXIT_ADDRESS\n";
  return 2;
}
