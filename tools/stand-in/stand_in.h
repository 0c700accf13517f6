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

// The account that Options::demo_account creates.
inline constexpr const char* kDemoUser = "demo";
inline constexpr const char* kDemoPassword = "demo-password";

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
  std::map<std::string, std::string> headers;  // names in lower case; repeats joined by ", "
  std::string body;
};

// A fault answered instead of the normal reply, for requests whose path matches.
// The path is compared with the request's path as received (before
// percent-decoding) and, failing that, with its decoded form; the query is not
// part of it.
struct Fault {
  int status = 500;  // 0: the normal reply (after the delay, or at the chain's end)
  std::string body;  // sent as is
  std::string content_type = "application/json";
  std::string location;  // sent as the Location header when not empty
  std::chrono::milliseconds delay{0};  // before the reply starts
  // The reply's status and headers go out at once, its body (the fault's or the
  // normal one) only after release_held_bodies() or when the service stops. A body
  // needs at least one byte to be held.
  bool hold_body = false;
  // > 0: answer with a chain of this many 302s, each to a fresh path on this server
  // and the last back to the original target, which then gets its normal reply.
  // The whole chain counts as one application of the fault.
  int redirects = 0;
  int times = -1;  // how many requests it applies to; -1: until cleared
  std::string method;  // empty: any method; else only requests with this method
};

// One location the service offers, as its list names it.
struct LocationInfo {
  std::string city;  // the identifier sent back in a connect request
  std::string kind;  // "res" or "dc"
  std::string label;
  std::string exit_ip;
};

class Service {
 public:
  // Binds and starts serving before it returns; throws std::runtime_error when the
  // address cannot be bound or the certificate cannot be loaded.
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
  // Also takes back an earlier release_held_bodies().
  void clear_faults();
  // Lets every held body go out, and any held later, until the faults are cleared.
  void release_held_bodies();

  // WireGuard configuration served for a profile; defaults to a harmless one.
  // Setting one makes the profile known to every account.
  void set_wireguard_conf(const std::string& profile, std::string body, std::string content_type);
  // The harmless configuration served for profiles without one of their own.
  static std::string default_wireguard_conf();

  // The address the geolocation endpoint reports.
  void set_geo_ip(const std::string& ip);

  // The locations every account is offered, in list order.
  static std::vector<LocationInfo> locations();
  // The profile the service holds a tunnel for on behalf of this user, if any.
  std::optional<std::string> tunnel_of(const std::string& username) const;

  std::vector<Recorded> requests() const;
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A self-signed certificate for 127.0.0.1, ::1 and localhost, made with the openssl
// command-line tool; the certificate file also serves as the CA file that trusts it.
struct Certificate {
  std::string cert_file;
  std::string key_file;
};
// Writes "cert.pem" and "key.pem" into the existing directory `dir`; throws
// std::runtime_error when openssl fails.
Certificate make_test_certificate(const std::string& dir);

}  // namespace standin
