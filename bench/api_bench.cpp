// What one authenticated call costs the client: api_call + api_json for GET /api/me
// over HTTPS on loopback to the stand-in service, each on a fresh client (so each
// pays its own connection and TLS handshake, as the client does in use), beside
// the curl command making the same request. curl's figure includes starting a
// process; two baselines show that cost (curl --version, and curl refused by a
// closed port), and the ratio is printed with each taken off too. The same pair
// over plain HTTP follows, which shows the client's share without the handshake.
// No threshold.
//   api_bench [ITERATIONS]
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "stats.h"
#include "main/api.h"
#include "platform/process.h"
#include "stand_in.h"
#include "support/temp_dir.h"

namespace {

using qv::bench::Clock;
using qv::bench::median;
using qv::bench::ms_since;

namespace fs = std::filesystem;

// Times `once` `iterations` times; empty when one of them reports failure (the
// text then says why).
std::vector<double> time_runs(int iterations, const std::function<bool(std::string&)>& once,
                              std::string& failure) {
  std::vector<double> ms;
  for (int i = 0; i < iterations; ++i) {
    auto start = Clock::now();
    bool ok = once(failure);
    ms.push_back(ms_since(start));
    if (!ok) return {};
  }
  return ms;
}

// A loopback port that refuses connections for as long as the returned socket stays
// open: bound, so nobody else takes it, but not listening.
int closed_port(int& fd) {
  fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return -1;
  }
  return ntohs(address.sin_port);
}

// Medians of the client and of the curl command doing GET /api/me against `base`;
// curl trusts `ca_file` when it is not empty (the client reads SSL_CERT_FILE).
struct Pair {
  double client = 0;
  double curl = 0;
};
std::optional<Pair> measure_pair(const std::string& base, const std::string& token, const std::string& ca_file,
                                 int iterations, std::string& failure) {
  qv::AppState state;
  state.api_base.set(base);
  state.token.set(token);
  auto client_once = [&](std::string& why) {
    auto response = qv::api::api_call(state, "GET", "/api/me", std::nullopt);
    if (!response) {
      why = "api_call failed: " + response.error();
      return false;
    }
    auto me = qv::api::api_json(std::move(response).value());
    if (!me) {
      why = "api_json failed: " + me.error();
      return false;
    }
    return true;
  };
  std::vector<std::string> curl_argv = {"curl", "-sS", "--fail", "-H", "Authorization: Bearer " + token};
  if (!ca_file.empty()) curl_argv.insert(curl_argv.end(), {"--cacert", ca_file});
  curl_argv.push_back(base + "/api/me");
  auto curl_once = [&](std::string& why) {
    auto run = qv::process::run(curl_argv);
    if (!run.exited || run.exit_code != 0 || run.out.empty()) {
      why = "curl failed: " + run.error + run.err;
      return false;
    }
    return true;
  };

  // One untimed round each, so neither side pays for first-time loading.
  if (!client_once(failure) || !curl_once(failure)) return std::nullopt;
  std::vector<double> client_ms = time_runs(iterations, client_once, failure);
  if (!failure.empty()) return std::nullopt;
  std::vector<double> curl_ms = time_runs(iterations, curl_once, failure);
  if (!failure.empty()) return std::nullopt;
  return Pair{median(client_ms), median(curl_ms)};
}

// "n/a" when the baseline leaves nothing of curl's time to compare with.
void print_ratio(const char* label, double client, double curl, double baseline) {
  if (curl - baseline > 0) {
    std::printf("  %s: %.3f\n", label, client / (curl - baseline));
  } else {
    std::printf("  %s: n/a\n", label);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const qv::test::TempDir root_dir("qv-api-bench");
  const fs::path& root = root_dir.path();
  for (const char* proxy : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::unsetenv(proxy);
  }

  standin::Certificate cert = standin::make_test_certificate(root.string());
  ::setenv("SSL_CERT_FILE", cert.cert_file.c_str(), 1);
  standin::Options tls_options;
  tls_options.cert_file = cert.cert_file;
  tls_options.key_file = cert.key_file;
  standin::Service tls_service(tls_options);
  const std::string tls_token = tls_service.issue_token(standin::kDemoUser);
  standin::Service plain_service;
  const std::string plain_token = plain_service.issue_token(standin::kDemoUser);

  int refusing_fd = -1;
  const int refusing_port = closed_port(refusing_fd);
  if (refusing_port < 0) {
    std::cerr << "api_bench: no closed port to be refused by\n";
    return 1;
  }
  const std::string refused_url = "https://127.0.0.1:" + std::to_string(refusing_port) + "/api/me";

  auto curl_version_once = [&](std::string& why) {
    auto run = qv::process::run({"curl", "--version"});
    if (!run.exited || run.exit_code != 0) {
      why = "curl --version failed: " + run.error + run.err;
      return false;
    }
    return true;
  };
  auto curl_refused_once = [&](std::string& why) {
    auto run = qv::process::run({"curl", "-sS", "--cacert", cert.cert_file, "-H",
                                 "Authorization: Bearer " + tls_token, refused_url});
    // 7: could not connect, which is the point of this run.
    if (!run.exited || run.exit_code != 7) {
      why = "curl against the closed port did not fail to connect: " + run.error + run.err;
      return false;
    }
    return true;
  };

  std::string failure;
  std::optional<Pair> tls = measure_pair(tls_service.base_url(), tls_token, cert.cert_file, iterations, failure);
  std::vector<double> version_ms, refused_ms;
  if (failure.empty()) version_ms = time_runs(iterations, curl_version_once, failure);
  if (failure.empty()) refused_ms = time_runs(iterations, curl_refused_once, failure);
  std::optional<Pair> plain;
  if (failure.empty()) plain = measure_pair(plain_service.base_url(), plain_token, "", iterations, failure);
  ::close(refusing_fd);
  if (!failure.empty() || !tls || !plain) {
    std::cerr << "api_bench: " << failure << "\n";
    return 1;
  }

  const double version = median(version_ms);
  const double refused = median(refused_ms);
  std::printf("GET /api/me on loopback, %d requests each, fresh connection every time (medians)\n", iterations);
  std::printf(" HTTPS\n");
  std::printf("  client api_call+api_json   : %.3f ms\n", tls->client);
  std::printf("  curl command               : %.3f ms\n", tls->curl);
  std::printf("  curl --version (start only): %.3f ms\n", version);
  std::printf("  curl to a closed port      : %.3f ms\n", refused);
  print_ratio("ratio client/curl                      ", tls->client, tls->curl, 0);
  print_ratio("ratio client/(curl - curl --version)   ", tls->client, tls->curl, version);
  print_ratio("ratio client/(curl - closed-port curl) ", tls->client, tls->curl, refused);
  std::printf(" plain HTTP\n");
  std::printf("  client api_call+api_json   : %.3f ms\n", plain->client);
  std::printf("  curl command               : %.3f ms\n", plain->curl);
  print_ratio("ratio client/curl                      ", plain->client, plain->curl, 0);
  print_ratio("ratio client/(curl - curl --version)   ", plain->client, plain->curl, version);
  print_ratio("ratio client/(curl - closed-port curl) ", plain->client, plain->curl, refused);
  return 0;
}
