/*
 * Serves a fake of the account and tunnel HTTP API, in process or as a program, so tests can drive
 * and inspect it. Service forwards to Impl, which runs an httplib server on its own thread. Every
 * request goes through serve: it is recorded, then checked against injected faults (a delay, a
 * redirect chain, a canned status or a held body), and otherwise dispatched through a regex route
 * table to a member handler. One mutex, mu, guards all mutable state, which handlers and the
 * Service test calls share. The constructor starts listening and waits for the accept loop to
 * begin; the destructor marks stopping, wakes every waiter, stops the server and joins the thread.
 */
#include "stand_in.h"

#include "catalog.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

namespace standin {
namespace {

using json = nlohmann::json;

// upload_avatar answers 413 for bodies above this size.
constexpr std::size_t kMaxPicture = 512 * 1024;
// Measured with code_points, so a name of 64 two-byte UTF-8 letters still fits.
constexpr std::size_t kMaxNameLength = 64;  // code points
// Paths under this prefix are redirect hops that next_hop answers before any fault or route is
// checked.
constexpr const char* kRedirectPrefix = "/__redirect/";

// Gives two hex digits per byte, so random_hex(32) gives 64 characters. It throws when OpenSSL
// cannot supply random bytes.
std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    throw std::runtime_error("no random bytes for a token");
  }
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return out;
}

std::string lower_ascii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A string made only of whitespace trims to empty.
std::string trim_ascii(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). For example, "é" takes two
// bytes and counts as one.
std::size_t code_points(const std::string& s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

void reply_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void reply_error(httplib::Response& res, int status, const std::string& text) {
  reply_json(res, status, json{{"error", text}});
}

// Parsing runs without exceptions. Malformed text gives a discarded value, and valid JSON that is
// not an object, such as an array, is also refused.
std::optional<json> parse_object(const std::string& body) {
  json value = json::parse(body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

std::string base64(const unsigned char* bytes, std::size_t n) {
  // Four output characters per three input bytes, rounded up: 32 bytes give 44 characters.
  std::string out(4 * ((n + 2) / 3), '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

struct KeyPair {
  std::string private_key;
  std::string public_key;
};

// A key pair derived from a fixed seed, so every run serves the same well-formed
// keys. They guard nothing: the configuration only reaches a test range.
KeyPair fixed_key_pair(const std::string& seed) {
  unsigned char priv[SHA256_DIGEST_LENGTH];
  // The seed's SHA-256 digest serves directly as the 32-byte X25519 private key, and the public
  // key is derived from it.
  SHA256(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), priv);
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, sizeof priv);
  unsigned char pub[32];
  std::size_t pub_len = sizeof pub;
  const bool ok = key && EVP_PKEY_get_raw_public_key(key, pub, &pub_len) == 1 && pub_len == 32;
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("cannot derive the stand-in's WireGuard key");
  return {base64(priv, sizeof priv), base64(pub, sizeof pub)};
}

// Only the leading signature bytes are checked. Anything else gives nullopt, which upload_avatar
// turns into 415.
std::optional<std::string> picture_type(const std::string& bytes) {
  if (bytes.rfind(std::string("\x89PNG\r\n\x1a\n", 8), 0) == 0) return "image/png";
  if (bytes.rfind("\xFF\xD8\xFF", 0) == 0) return "image/jpeg";
  return std::nullopt;
}

// The same "city:kind" form keys known_exits and fills a profile's "location" field.
std::string exit_key(const std::string& city, const std::string& kind) { return city + ":" + kind; }

json exit_geo_json(const catalog::Geo& g) {
  // The "org" field carries the Geo's isp, not its org.
  return json{{"city", g.city}, {"region", g.region}, {"country", g.country}, {"org", g.isp}};
}

struct Upload {
  std::string type;
  std::string bytes;
};

// An account has at most one tunnel. profile names the profile it is up on.
struct Tunnel {
  std::string profile;
  std::string city;
  std::string kind;
};

struct Account {
  std::string password;
  std::string display_name;
  std::string avatar = "ghost";
  // The upload is stored in Impl::uploads under this name.
  std::optional<std::string> upload;  // name of the uploaded picture
  std::map<std::string, std::string> profiles;  // name -> session
  std::optional<Tunnel> tunnel;
  // Set by login and cleared by logging out with that token or by revoke_all_tokens. issue_token
  // leaves it untouched.
  std::optional<std::string> last_token;
};

// A redirect chain in progress: total is the number of redirects, and path is the request path
// that the final hop lets through once.
struct Chain {
  std::string target;  // where the last redirect leads
  std::string path;
  int total = 0;
};

}  // namespace

struct Service::Impl {
  // match holds the route's captures in req.path, and both live only for the handler call. user
  // stays empty on routes without auth.
  struct Call {
    const httplib::Request& req;
    std::smatch match;
    std::string user;
  };
  using Handler = void (Impl::*)(const Call&, httplib::Response&);
  struct Route {
    std::string method;
    std::regex pattern;
    bool auth;
    Handler handler;
  };

  Options options;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  // Set when listen_after_bind returns, so start() stops waiting even if the accept loop never
  // ran.
  std::atomic<bool> listen_ended{false};
  int bound_port = 0;
  std::vector<Route> routes;

  // Guards every field below, including fields that Service methods reach through impl_.
  mutable std::mutex mu;
  std::condition_variable stop_cv;  // also told when held bodies are released
  bool stopping = false;
  // Once set, held bodies flow until clear_faults re-arms holding.
  bool bodies_released = false;
  std::map<std::string, Account> accounts;
  std::map<std::string, std::string> tokens;  // token -> user
  // Kept in insertion order; take_fault uses the first entry whose path and method fit.
  std::vector<std::pair<std::string, Fault>> faults;
  std::map<std::string, Chain> chains;
  // The count of requests on a path that skip fault matching, so a redirect chain's final request
  // reaches the real route.
  std::map<std::string, int> chain_ends;  // path -> requests to let through
  int next_chain = 1;
  // Overrides for the wireguard reply, by profile name: the body and a content type (empty means
  // none is set).
  std::map<std::string, std::pair<std::string, std::string>> confs;  // profile -> body, type
  std::map<std::string, Upload> uploads;
  // Exits whose address location_json reports even without a tunnel, marked stale.
  std::set<std::string> known_exits;
  std::optional<std::string> geo_ip;
  std::vector<Recorded> recorded;

  // Builds state only. Service's constructor calls start() afterwards. The demo account begins
  // with one profile, "laptop", with an empty session.
  explicit Impl(Options o) : options(std::move(o)) {
    for (const catalog::Exit& e : catalog::exits()) {
      if (e.known_at_start) known_exits.insert(exit_key(e.city, e.kind));
    }
    if (options.demo_account) {
      Account demo{kDemoPassword, "Demo", "ghost", std::nullopt, {{"laptop", ""}}, std::nullopt, std::nullopt};
      accounts.emplace(kDemoUser, std::move(demo));
    }
    add_routes();
  }

  // route tries entries in this order. Each pattern must match the whole path, and (.*) may
  // capture slashes, so DELETE /api/profiles/a/status reaches delete_profile with the name
  // "a/status".
  void add_routes() {
    const auto add = [this](const char* method, const char* pattern, bool auth, Handler h) {
      routes.push_back(Route{method, std::regex(pattern), auth, h});
    };
    add("POST", "/api/login", false, &Impl::login);
    add("GET", "/api/me", true, &Impl::me);
    add("PUT", "/api/me", true, &Impl::update_me);
    add("POST", "/api/avatar", true, &Impl::upload_avatar);
    add("DELETE", "/api/avatar", true, &Impl::delete_avatar);
    add("GET", "/api/profiles", true, &Impl::list_profiles);
    add("POST", "/api/profiles", true, &Impl::create_profile);
    add("GET", "/api/profiles/(.*)/status", true, &Impl::profile_status);
    add("DELETE", "/api/profiles/(.*)", true, &Impl::delete_profile);
    add("GET", "/api/providers", true, &Impl::list_providers);
    add("GET", "/api/locations", true, &Impl::list_locations);
    add("POST", "/api/connect", true, &Impl::connect);
    add("POST", "/api/disconnect", true, &Impl::disconnect);
    add("POST", "/api/logout", true, &Impl::logout);
    add("GET", "/api/my/devices/(.*)/wireguard", true, &Impl::wireguard);
    add("GET", "/geo", false, &Impl::geo);
    add("GET", "/flags/([a-z]{2})\\.(svg|png)", false, &Impl::flag);
    add("GET", "/avatars/([^/]+)", false, &Impl::avatar_image);
  }

  void start() {
    // A TLS write to a peer that has gone away raises SIGPIPE, which would end the
    // whole test program; the failed write is reported as an error instead.
    struct sigaction current {};
    // Only the default disposition is replaced, so a SIGPIPE handler installed by the test program
    // stays in place.
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) std::signal(SIGPIPE, SIG_IGN);

    // Either file turns TLS on, and then both are required.
    const bool tls = !options.cert_file.empty() || !options.key_file.empty();
    if (tls) {
      if (options.cert_file.empty() || options.key_file.empty()) {
        throw std::invalid_argument("HTTPS needs both a certificate and a key file");
      }
      server = std::make_unique<httplib::SSLServer>(options.cert_file.c_str(), options.key_file.c_str());
    } else {
      server = std::make_unique<httplib::Server>();
    }
    if (!server->is_valid()) throw std::runtime_error("cannot load the certificate or key for HTTPS");

    // Plenty of workers, so a delayed reply never holds up the others.
    server->new_task_queue = [] { return new httplib::ThreadPool(64); };
    // Headers and body go out as two small writes; without this the second waits
    // for the client's delayed acknowledgement, adding some 40 ms to every reply.
    server->set_tcp_nodelay(true);
    // Stopping waits for idle kept-alive connections to time out; a web view keeps
    // them open, so a short timeout keeps each stop short.
    server->set_keep_alive_timeout(1);
    // The server library's default shares the port (SO_REUSEPORT): a second service
    // on a fixed port would then bind beside the first and take half of its
    // connections. Only reuse after a previous service's connections linger.
    server->set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    const auto serve_fn = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
    // Catch-all handlers send every method into serve, which does its own matching; route treats
    // HEAD as GET.
    server->Get(".*", serve_fn);
    server->Post(".*", serve_fn);
    server->Put(".*", serve_fn);
    server->Delete(".*", serve_fn);
    server->Patch(".*", serve_fn);
    server->Options(".*", serve_fn);

    if (options.port == 0) {
      // bind_to_any_port answers the chosen port, or a negative value on failure, which the check
      // below turns into an exception.
      bound_port = server->bind_to_any_port(options.host);
    } else if (server->bind_to_port(options.host, options.port)) {
      bound_port = options.port;
    } else {
      bound_port = -1;
    }
    if (bound_port <= 0) {
      throw std::runtime_error("cannot listen on " + options.host + ":" + std::to_string(options.port));
    }
    thread = std::thread([this] {
      server->listen_after_bind();
      listen_ended = true;
    });
    // The server library's stop() does nothing until its accept loop has begun, so
    // a service stopped right after it started would never stop: wait for the loop.
    while (!server->is_running() && !listen_ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void stop() {
    {
      std::lock_guard lock(mu);
      // Setting stopping before the server stops makes delayed replies answer 503 and held bodies
      // abort right away, instead of running out their wait.
      stopping = true;
    }
    stop_cv.notify_all();
    if (server) server->stop();
    if (thread.joinable()) thread.join();
  }

  std::string base_url() const {
    std::string host = options.host;
    if (host == "0.0.0.0" || host.empty()) host = "127.0.0.1";
    if (host == "::") host = "::1";
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    const bool tls = !options.cert_file.empty();
    return std::string(tls ? "https://" : "http://") + host + ":" + std::to_string(bound_port);
  }

  // ---- the way in: record, then a fault or the normal reply ----

  void serve(const httplib::Request& req, httplib::Response& res) {
    // The path keeps the target's raw encoding. req.path is the decoded form, and take_fault
    // accepts a fault keyed by either one.
    const std::string path = req.target.substr(0, req.target.find('?'));
    // Recording comes first, so redirect hops and faulted requests all appear in requests().
    record(req, path);
    if (path.rfind(kRedirectPrefix, 0) == 0) {
      next_hop(path, res);
      return;
    }
    // A fault applies in this order: the delay, then a redirect chain (which ends the reply, so
    // status and body go unused), then either the canned status or the normal route, then holding
    // of the body.
    const std::optional<Fault> fault = take_fault(req.method, path, req.path);
    if (fault) {
      if (fault->delay.count() > 0 && !pause(fault->delay)) {
        reply_error(res, 503, "shutting down");
        return;
      }
      if (fault->redirects > 0) {
        start_chain(fault->redirects, req.target, path, res);
        return;
      }
    }
    if (fault && fault->status > 0) {
      res.status = fault->status;
      // 204 and 304 replies carry no body.
      if (fault->status != 204 && fault->status != 304) res.set_content(fault->body, fault->content_type);
      if (!fault->location.empty()) res.set_header("Location", fault->location);
    } else {
      route(req, res);
    }
    // Holding applies to canned fault replies and to normally routed replies alike.
    if (fault && fault->hold_body) hold_back(res);
  }

  // Turns the reply's body into one that is written only once released, so the
  // status line and headers reach the client while the body stays back.
  void hold_back(httplib::Response& res) {
    // An empty body has nothing to hold back, so the reply goes out at once.
    if (res.body.empty()) return;
    auto body = std::make_shared<std::string>(std::move(res.body));
    res.body.clear();
    const std::string type = res.get_header_value("Content-Type");
    // The type is handed to the content provider instead, so the header is not sent twice.
    res.headers.erase("Content-Type");
    // Each call of the provider waits until bodies are released or the service stops. Returning
    // false on stop abandons the write.
    res.set_content_provider(body->size(), type, [this, body](size_t offset, size_t length, httplib::DataSink& sink) {
      {
        std::unique_lock lock(mu);
        stop_cv.wait(lock, [this] { return stopping || bodies_released; });
        if (stopping) return false;
      }
      return sink.write(body->data() + offset, length);
    });
  }

  // Header names are lowercased, and repeated headers are joined with ", ".
  void record(const httplib::Request& req, const std::string& path) {
    Recorded r{req.method, path, req.target, {}, req.body};
    for (const auto& [name, value] : req.headers) {
      const std::string key = lower_ascii(name);
      // The server library files the peer's addresses among the headers.
      if (key == "remote_addr" || key == "remote_port" || key == "local_addr" || key == "local_port") continue;
      auto [it, fresh] = r.headers.emplace(key, value);
      if (!fresh) it->second += ", " + value;
    }
    std::lock_guard lock(mu);
    recorded.push_back(std::move(r));
  }

  std::optional<Fault> take_fault(const std::string& method, const std::string& path, const std::string& decoded) {
    std::lock_guard lock(mu);
    // A request counted in chain_ends uses up one pass and gets no fault, so the redirect does not
    // land on the same fault again.
    if (auto end = chain_ends.find(path); end != chain_ends.end()) {
      if (--end->second == 0) chain_ends.erase(end);
      return std::nullopt;
    }
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      Fault& f = it->second;
      if (!f.method.empty() && f.method != method) continue;
      if (it->first != path && it->first != decoded) continue;
      // The copy keeps the count from before the decrement. For example, with times 2 the first
      // take leaves 1 and the second removes the entry. A times of zero or less never runs out.
      Fault copy = f;
      if (f.times > 0 && --f.times == 0) faults.erase(it);
      return copy;
    }
    return std::nullopt;
  }

  // Waits, but gives way at once when the service stops.
  bool pause(std::chrono::milliseconds delay) {
    std::unique_lock lock(mu);
    // The predicate makes wait_for return true as soon as stopping is set. pause answers true only
    // when the whole delay has passed.
    return !stop_cv.wait_for(lock, delay, [this] { return stopping; });
  }

  void start_chain(int total, const std::string& target, const std::string& path, httplib::Response& res) {
    std::lock_guard lock(mu);
    // A single redirect points straight back at the original target and lets one request on that
    // path through.
    if (total == 1) {
      ++chain_ends[path];
      res.set_redirect(target, 302);
      return;
    }
    const std::string id = std::to_string(next_chain++);
    chains[id] = Chain{target, path, total};
    // Longer chains go through numbered hops. For example, a fault with 3 redirects sends the
    // original to /__redirect/7/1, hop 1 to /__redirect/7/2, and hop 2 to the target, since 2 + 1
    // ≥ 3.
    res.set_redirect(kRedirectPrefix + id + "/1", 302);
  }

  void next_hop(const std::string& path, httplib::Response& res) {
    static const std::regex hop("/__redirect/([0-9]+)/([0-9]+)");
    std::smatch m;
    std::lock_guard lock(mu);
    auto chain = std::regex_match(path, m, hop) ? chains.find(m[1].str()) : chains.end();
    // An unknown chain id, or one dropped by clear_faults or already finished, answers 404.
    if (chain == chains.end()) {
      reply_error(res, 404, "not found");
      return;
    }
    const int step = std::stoi(m[2].str());
    if (step + 1 >= chain->second.total) {
      // The chain ends here: the original path may pass once, and the chain is forgotten.
      ++chain_ends[chain->second.path];
      res.set_redirect(chain->second.target, 302);
      chains.erase(chain);
      return;
    }
    res.set_redirect(kRedirectPrefix + m[1].str() + "/" + std::to_string(step + 1), 302);
  }

  // The token is checked only after a route matches both path and method. A path that matched
  // under another method gives 405; otherwise the answer is 404.
  void route(const httplib::Request& req, httplib::Response& res) {
    const std::string method = req.method == "HEAD" ? "GET" : req.method;
    bool path_known = false;
    for (const Route& r : routes) {
      std::smatch m;
      if (!std::regex_match(req.path, m, r.pattern)) continue;
      path_known = true;
      if (r.method != method) continue;
      Call call{req, m, {}};
      if (r.auth) {
        std::optional<std::string> user = authenticate(req);
        if (!user) {
          reply_error(res, 401, "unauthorized");
          return;
        }
        call.user = *user;
      }
      (this->*r.handler)(call, res);
      return;
    }
    if (path_known) {
      reply_error(res, 405, "method not allowed");
    } else {
      reply_error(res, 404, "not found");
    }
  }

  static std::string bearer(const httplib::Request& req) {
    const std::string value = req.get_header_value("Authorization");
    // The prefix is case-sensitive; any other Authorization value gives an empty token.
    if (value.rfind("Bearer ", 0) != 0) return "";
    return value.substr(7);
  }

  std::optional<std::string> authenticate(const httplib::Request& req) const {
    const std::string token = bearer(req);
    std::lock_guard lock(mu);
    auto it = tokens.find(token);
    // Empty tokens are refused, and so are tokens whose account no longer exists.
    if (token.empty() || it == tokens.end() || !accounts.count(it->second)) return std::nullopt;
    return it->second;
  }

  // ---- replies; each takes the lock for itself ----

  std::vector<std::string> avatars_of(const Account& a) const {
    std::vector<std::string> names = catalog::avatar_names();
    if (a.upload) names.push_back(*a.upload);
    return names;
  }

  // The caller must hold mu. at() relies on the user existing, which authenticate checks.
  json identity(const std::string& user) const {
    const Account& a = accounts.at(user);
    return json{{"username", user}, {"display_name", a.display_name}, {"avatar", a.avatar}, {"avatars", avatars_of(a)}};
  }

  void login(const Call& c, httplib::Response& res) {
    const std::optional<json> body = parse_object(c.req.body);
    if (!body) return reply_error(res, 400, "invalid request body");
    const json user = body->value("username", json()), password = body->value("password", json());
    std::lock_guard lock(mu);
    auto it = user.is_string() ? accounts.find(user.get<std::string>()) : accounts.end();
    // An unknown user and a wrong password give the same 401.
    if (it == accounts.end() || !password.is_string() || password.get<std::string>() != it->second.password) {
      return reply_error(res, 401, "invalid credentials");
    }
    // Every login adds a new token, and earlier tokens stay valid.
    const std::string token = random_hex(32);
    tokens[token] = it->first;
    it->second.last_token = token;
    reply_json(res, 200, json{{"token", token}, {"username", it->first}});
  }

  void me(const Call& c, httplib::Response& res) {
    std::lock_guard lock(mu);
    reply_json(res, 200, identity(c.user));
  }

  void update_me(const Call& c, httplib::Response& res) {
    const std::optional<json> body = parse_object(c.req.body);
    if (!body) return reply_error(res, 400, "invalid request body");
    std::lock_guard lock(mu);
    Account& a = accounts.at(c.user);
    const bool has_name = body->contains("display_name"), has_avatar = body->contains("avatar");
    // Both fields are validated before either is changed, so a bad avatar also leaves the name
    // unchanged.
    if (!has_name && !has_avatar) return reply_error(res, 400, "nothing to update");
    if (has_name) {
      const json& name = (*body)["display_name"];
      if (!name.is_string()) return reply_error(res, 400, "display name must be text");
    }
    if (has_avatar) {
      const json& avatar = (*body)["avatar"];
      const std::vector<std::string> offered = avatars_of(a);
      if (!avatar.is_string() || std::find(offered.begin(), offered.end(), avatar.get<std::string>()) == offered.end()) {
        return reply_error(res, 400, "unknown avatar");
      }
    }
    if (has_name) a.display_name = (*body)["display_name"].get<std::string>();
    if (has_avatar) a.avatar = (*body)["avatar"].get<std::string>();
    reply_json(res, 200, identity(c.user));
  }

  void upload_avatar(const Call& c, httplib::Response& res) {
    const std::string& bytes = c.req.body;
    // These checks run before the lock is taken; they look only at the body.
    if (bytes.empty()) return reply_error(res, 400, "empty image");
    if (bytes.size() > kMaxPicture) return reply_error(res, 413, "image too large");
    const std::optional<std::string> type = picture_type(bytes);
    if (!type) return reply_error(res, 415, "unsupported image type");
    std::lock_guard lock(mu);
    Account& a = accounts.at(c.user);
    // The previous upload stops being served under its old name.
    if (a.upload) uploads.erase(*a.upload);
    // "u-" plus 12 hex digits. The new upload also becomes the current avatar.
    const std::string name = "u-" + random_hex(6);
    uploads[name] = Upload{*type, bytes};
    a.upload = name;
    a.avatar = name;
    reply_json(res, 200, identity(c.user));
  }

  void delete_avatar(const Call& c, httplib::Response& res) {
    std::lock_guard lock(mu);
    Account& a = accounts.at(c.user);
    if (a.upload) {
      uploads.erase(*a.upload);
      // The avatar falls back to "ghost" only when the upload was the chosen one. Without an
      // upload the call still succeeds.
      if (a.avatar == *a.upload) a.avatar = "ghost";
      a.upload.reset();
    }
    reply_json(res, 200, identity(c.user));
  }

  json profile_json(const Account& a, const std::string& name) const {
    json p{{"name", name}, {"session", a.profiles.at(name)}, {"status", "down"}, {"location", nullptr}};
    if (a.tunnel && a.tunnel->profile == name) {
      p["status"] = "up";
      p["location"] = exit_key(a.tunnel->city, a.tunnel->kind);
    }
    return p;
  }

  void list_profiles(const Call& c, httplib::Response& res) {
    std::lock_guard lock(mu);
    const Account& a = accounts.at(c.user);
    json list = json::array();
    // std::map keeps the profiles sorted by name.
    for (const auto& entry : a.profiles) list.push_back(profile_json(a, entry.first));
    reply_json(res, 200, json{{"profiles", list}});
  }

  void create_profile(const Call& c, httplib::Response& res) {
    const std::optional<json> body = parse_object(c.req.body);
    if (!body) return reply_error(res, 400, "invalid request body");
    // A missing name or session counts as empty text.
    const json name_v = body->value("name", json("")), session_v = body->value("session", json(""));
    if (!name_v.is_string() || !session_v.is_string()) return reply_error(res, 400, "name and session must be text");
    std::string name = name_v.get<std::string>();
    std::lock_guard lock(mu);
    Account& a = accounts.at(c.user);
    if (name.empty()) {
      // An empty name becomes "device-N": counting starts at the profile count plus one and skips
      // taken names. With only "laptop", this gives "device-2".
      for (int n = static_cast<int>(a.profiles.size()) + 1; name.empty() || a.profiles.count(name); ++n) {
        name = "device-" + std::to_string(n);
      }
    }
    // Generated names are checked too. The name is refused if it is longer than 64 code points or
    // contains '/' or a control byte below 0x20.
    const bool bad = code_points(name) > kMaxNameLength ||
                     std::any_of(name.begin(), name.end(), [](char ch) { return ch == '/' || static_cast<unsigned char>(ch) < 0x20; });
    if (bad) return reply_error(res, 400, "invalid profile name");
    if (a.profiles.count(name)) return reply_error(res, 409, "profile already exists");
    a.profiles[name] = session_v.get<std::string>();
    reply_json(res, 201, profile_json(a, name));
  }

  void delete_profile(const Call& c, httplib::Response& res) {
    const std::string name = c.match[1].str();
    std::lock_guard lock(mu);
    Account& a = accounts.at(c.user);
    if (!a.profiles.erase(name)) return reply_error(res, 404, "profile not found");
    // Deleting the profile the tunnel is up on also takes the tunnel down.
    if (a.tunnel && a.tunnel->profile == name) a.tunnel.reset();
    reply_json(res, 200, json{{"ok", true}});
  }

  void profile_status(const Call& c, httplib::Response& res) {
    const std::string name = c.match[1].str();
    std::lock_guard lock(mu);
    const Account& a = accounts.at(c.user);
    if (!a.profiles.count(name)) return reply_error(res, 404, "profile not found");
    json status = profile_json(a, name);
    status["exit_ip"] = nullptr;
    if (a.tunnel && a.tunnel->profile == name) {
      // The tunnel came from connect, which only accepts exits found in the catalog.
      status["exit_ip"] = catalog::find_exit(a.tunnel->city, a.tunnel->kind)->ip;
    }
    reply_json(res, 200, status);
  }

  void list_providers(const Call&, httplib::Response& res) {
    json list = json::array();
    for (const catalog::Provider& p : catalog::providers()) {
      list.push_back(json{{"id", p.id}, {"name", p.name}, {"kind", p.kind}, {"org", p.org}});
    }
    reply_json(res, 200, json{{"providers", list}});
  }

  json location_json(const catalog::Exit& e, const Account& a) const {
    json loc{{"city", e.city},       {"kind", e.kind},         {"label", e.label},
             {"flag", base_url() + "/flags/" + e.cc + ".svg"}, {"exit_ip", nullptr},
             {"exit_geo", nullptr},  {"exit_stale", false},    {"connected", false}};
    const bool up = a.tunnel && a.tunnel->city == e.city && a.tunnel->kind == e.kind;
    // Three cases: a connected exit shows its address with exit_stale false; a known exit without
    // a tunnel shows it with exit_stale true; any other exit shows nulls.
    if (up || known_exits.count(exit_key(e.city, e.kind))) {
      // Without a tunnel the service only knows the address the exit had last time.
      loc["exit_ip"] = e.ip;
      loc["exit_geo"] = exit_geo_json(e.geo);
      loc["exit_stale"] = !up;
    }
    loc["connected"] = up;
    return loc;
  }

  void list_locations(const Call& c, httplib::Response& res) {
    std::lock_guard lock(mu);
    const Account& a = accounts.at(c.user);
    json list = json::array();
    for (const catalog::Exit& e : catalog::exits()) list.push_back(location_json(e, a));
    reply_json(res, 200, json{{"locations", list}, {"kinds", {"res", "dc"}}});
  }

  void connect(const Call& c, httplib::Response& res) {
    const std::optional<json> body = parse_object(c.req.body);
    if (!body) return reply_error(res, 400, "invalid request body");
    const json city_v = body->value("city", json());
    // Whitespace is trimmed and the city lowercased, so "  Paris " looks up "paris".
    if (!city_v.is_string() || trim_ascii(city_v.get<std::string>()).empty()) return reply_error(res, 400, "city required");
    const std::string city = lower_ascii(trim_ascii(city_v.get<std::string>()));
    std::optional<std::string> kind;
    // A missing or null kind takes the city's default. Any other non-string is refused, like an
    // unknown string.
    const json kind_v = body->value("kind", json());
    if (kind_v.is_string()) {
      kind = kind_v.get<std::string>();
      if (kind != "res" && kind != "dc") return reply_error(res, 400, "unknown exit kind");
    } else if (!kind_v.is_null()) {
      return reply_error(res, 400, "unknown exit kind");
    } else {
      kind = catalog::default_kind(city);
    }
    const catalog::Exit* e = kind ? catalog::find_exit(city, *kind) : nullptr;
    if (!e) return reply_error(res, 404, "unknown location");

    std::lock_guard lock(mu);
    Account& a = accounts.at(c.user);
    // The profile is named "city-kind" and created with an empty session when absent. The new
    // tunnel replaces any earlier one.
    const std::string profile = e->city + "-" + e->kind;
    a.profiles.try_emplace(profile, "");
    a.tunnel = Tunnel{profile, e->city, e->kind};
    // From now on, location_json shows this exit's address even after a disconnect.
    known_exits.insert(exit_key(e->city, e->kind));
    reply_json(res, 200,
               json{{"profile", profile}, {"city", e->city}, {"kind", e->kind}, {"exit_ip", e->ip},
                    {"exit_geo", exit_geo_json(e->geo)}});
  }

  void disconnect(const Call& c, httplib::Response& res) {
    std::lock_guard lock(mu);
    // Succeeds whether or not a tunnel was up.
    accounts.at(c.user).tunnel.reset();
    reply_json(res, 200, json{{"ok", true}});
  }

  void logout(const Call& c, httplib::Response& res) {
    const std::string token = bearer(c.req);
    std::lock_guard lock(mu);
    // Only the token used for this request is removed; other logins stay valid.
    tokens.erase(token);
    Account& a = accounts.at(c.user);
    if (a.last_token == token) a.last_token.reset();
    reply_json(res, 200, json{{"ok", true}});
  }

  void wireguard(const Call& c, httplib::Response& res) {
    const std::string name = c.match[1].str();
    std::lock_guard lock(mu);
    // An override is served for this name even when the user has no such profile.
    if (auto it = confs.find(name); it != confs.end()) {
      res.status = 200;
      res.body = it->second.first;
      if (!it->second.second.empty()) res.set_header("Content-Type", it->second.second);
      return;
    }
    // Without an override, the name must be one of the caller's profiles.
    if (!accounts.at(c.user).profiles.count(name)) return reply_error(res, 404, "unknown device");
    res.status = 200;
    res.set_content(default_wireguard_conf(), "text/plain; charset=utf-8");
  }

  void geo(const Call& c, httplib::Response& res) {
    std::string ip;
    {
      std::lock_guard lock(mu);
      // An address set with set_geo_ip takes the place of the peer's own address. The route needs
      // no token.
      ip = geo_ip.value_or(c.req.remote_addr);
    }
    const catalog::Geo g = catalog::geo_for(ip);
    reply_json(res, 200,
               json{{"success", true},
                    {"ip", ip},
                    {"type", ip.find(':') == std::string::npos ? "IPv4" : "IPv6"},
                    {"city", g.city},
                    {"region", g.region},
                    {"country", g.country},
                    {"connection", {{"isp", g.isp}, {"org", g.org}}}});
  }

  void flag(const Call& c, httplib::Response& res) {
    // The route pattern has already limited the code to two lowercase letters and the type to svg
    // or png.
    const std::string cc = c.match[1].str();
    const bool svg = c.match[2].str() == "svg";
    const std::optional<std::string> image = svg ? catalog::flag_svg(cc) : catalog::flag_png(cc);
    if (!image) return reply_error(res, 404, "not found");
    res.status = 200;
    res.set_content(*image, svg ? "image/svg+xml" : "image/png");
  }

  void avatar_image(const Call& c, httplib::Response& res) {
    const std::string name = c.match[1].str();
    // Catalog avatars are checked first and need no lock; uploads are then looked up under mu.
    if (std::optional<std::string> png = catalog::avatar_png(name)) {
      res.status = 200;
      res.set_content(*png, "image/png");
      return;
    }
    std::lock_guard lock(mu);
    auto it = uploads.find(name);
    if (it == uploads.end()) return reply_error(res, 404, "not found");
    res.status = 200;
    res.set_content(it->second.bytes, it->second.type);
  }
};

// start() throws when it cannot load TLS files or bind, so a Service that exists is always
// listening.
Service::Service(Options options) : impl_(std::make_unique<Impl>(std::move(options))) { impl_->start(); }

Service::~Service() { impl_->stop(); }

int Service::port() const { return impl_->bound_port; }

std::string Service::base_url() const { return impl_->base_url(); }

void Service::add_account(const std::string& username, const std::string& password) {
  std::lock_guard lock(impl_->mu);
  // Creates the account if needed, or only replaces the password; an existing display name is
  // kept.
  Account& a = impl_->accounts[username];
  if (a.display_name.empty()) a.display_name = username;
  a.password = password;
}

std::optional<std::string> Service::token_of(const std::string& username) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->accounts.find(username);
  if (it == impl_->accounts.end()) return std::nullopt;
  // Only tokens from login are tracked here; issue_token does not set one.
  return it->second.last_token;
}

std::string Service::issue_token(const std::string& username) {
  std::lock_guard lock(impl_->mu);
  // The token works for an existing account as well, without touching its password.
  auto [it, fresh] = impl_->accounts.try_emplace(username);
  if (fresh) {
    // An account made this way has a password nobody knows.
    it->second.password = random_hex(16);
    it->second.display_name = username;
  }
  const std::string token = random_hex(32);
  impl_->tokens[token] = username;
  return token;
}

void Service::revoke_all_tokens() {
  std::lock_guard lock(impl_->mu);
  // Every token, including those from issue_token, stops working at once.
  impl_->tokens.clear();
  for (auto& entry : impl_->accounts) entry.second.last_token.reset();
}

void Service::inject(const std::string& path, Fault fault) {
  std::lock_guard lock(impl_->mu);
  auto& faults = impl_->faults;
  // A fault with the same path and method replaces any earlier one. A times of 0 only removes it;
  // a negative times stays until cleared.
  std::erase_if(faults, [&](const auto& f) { return f.first == path && f.second.method == fault.method; });
  if (fault.times != 0) faults.emplace_back(path, std::move(fault));
}

void Service::clear_faults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
  // Chains in flight are dropped too, so their remaining hops answer 404. The release of held
  // bodies is re-armed.
  impl_->chains.clear();
  impl_->chain_ends.clear();
  impl_->bodies_released = false;
}

void Service::release_held_bodies() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->bodies_released = true;
  }
  // Wakes every held body; they stay released until clear_faults.
  impl_->stop_cv.notify_all();
}

void Service::set_wireguard_conf(const std::string& profile, std::string body, std::string content_type) {
  std::lock_guard lock(impl_->mu);
  // Applies to every account that asks for this profile name.
  impl_->confs[profile] = {std::move(body), std::move(content_type)};
}

std::string Service::default_wireguard_conf() {
  // Built once per process. The fixed seeds give the same keys on every run.
  static const std::string conf = [] {
    const KeyPair client = fixed_key_pair("quorbit stand-in client");
    const KeyPair server = fixed_key_pair("quorbit stand-in server");
    // Routes only a private test range to a peer on loopback: bringing it up on a
    // real desktop changes nothing else (no default route, no DNS, no hooks).
    return "# stand-in test tunnel: reaches nothing outside 10.213.0.0/24\n"
           "[Interface]\n"
           "PrivateKey = " + client.private_key + "\n"
           "Address = 10.213.0.2/32\n"
           "\n"
           "[Peer]\n"
           "PublicKey = " + server.public_key + "\n"
           "AllowedIPs = 10.213.0.0/24\n"
           "Endpoint = 127.0.0.1:51820\n"
           "PersistentKeepalive = 25\n";
  }();
  return conf;
}

void Service::set_geo_ip(const std::string& ip) {
  std::lock_guard lock(impl_->mu);
  // The override stays in place for every later /geo request.
  impl_->geo_ip = ip;
}

std::vector<LocationInfo> Service::locations() {
  std::vector<LocationInfo> out;
  // Read straight from the fixed catalog, so no lock is taken.
  for (const catalog::Exit& e : catalog::exits()) out.push_back(LocationInfo{e.city, e.kind, e.label, e.ip});
  return out;
}

std::optional<std::string> Service::tunnel_of(const std::string& username) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->accounts.find(username);
  if (it == impl_->accounts.end() || !it->second.tunnel) return std::nullopt;
  return it->second.tunnel->profile;
}

std::vector<Recorded> Service::requests() const {
  std::lock_guard lock(impl_->mu);
  // Hands back a copy, so callers can read it while requests keep arriving.
  return impl_->recorded;
}

void Service::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->recorded.clear();
}

}  // namespace standin
