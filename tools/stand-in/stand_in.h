#pragma once
// The stand-in service: our own small implementation of the service's HTTP API, the
// geolocation endpoint and the flag images, for tests and the demo run. Accounts
// and state live in memory.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace standin {

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  // HTTPS when both are set (PEM files).
  std::string cert_file;
  std::string key_file;
  bool demo_account = true;  // creates user "demo" with password "demo-password"
};

// A request as the service received it.
struct Recorded {
  std::string method;
  std::string path;    // path as received, before percent-decoding, without query
  std::string target;  // the whole request target (path and query)
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// A fault answered instead of the normal reply, for requests whose path matches.
struct Fault {
  int status = 500;
  std::string body;  // sent as is
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // before the reply starts
  int redirects = 0;  // > 0: answer with a chain of this many 302s before the reply
  int times = -1;     // how many requests it applies to; -1: until cleared
};

class Service {
 public:
  explicit Service(Options options = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  int port() const;
  std::string base_url() const;  // "http://127.0.0.1:PORT" or "https://..."

  void add_account(const std::string& username, const std::string& password);
  // The token the service issued for this user at its last sign-in.
  std::optional<std::string> token_of(const std::string& username) const;
  // A token the service accepts without a sign-in.
  std::string issue_token(const std::string& username);
  void revoke_all_tokens();

  void inject(const std::string& path, Fault fault);
  void clear_faults();

  // WireGuard configuration served for a profile; defaults to a harmless one.
  void set_wireguard_conf(const std::string& profile, std::string body, std::string content_type);

  // The address the geolocation endpoint reports.
  void set_geo_ip(const std::string& ip);

  std::vector<Recorded> requests() const;
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace standin
