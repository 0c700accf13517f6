// The HTTP client against small servers on the loopback interface: plain HTTP
// servers, a TLS server with a certificate made for the test, a recording proxy and
// a raw socket server for replies no well-behaved server would send.
#include "platform/http.h"
#include "platform/url.h"

#include "stand_in.h"
#include "support/loopback.h"
#include "support/service_fixtures.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using qv::http::Client;
using qv::http::ErrorKind;
using qv::http::Request;
using qv::http::Response;
using qv::http::Settings;
using qv::test::closed_port;
using namespace std::chrono_literals;

namespace {

// Runs an httplib server on 127.0.0.1 on a port of the system's choosing.
class Served {
 public:
  // The server binds before the listening thread starts, so `port()` is valid at once. The loop
  // that follows waits until the server runs, so a test's first request cannot arrive before it
  // listens.
  explicit Served(std::unique_ptr<httplib::Server> server) : server_(std::move(server)) {
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Served() : Served(std::make_unique<httplib::Server>()) {}
  // `stop()` must come first: `listen_after_bind` only returns once the server is stopped, and
  // only then can the thread be joined.
  ~Served() {
    server_->stop();
    thread_.join();
  }
  httplib::Server& operator*() { return *server_; }
  httplib::Server* operator->() { return server_.get(); }
  int port() const { return port_; }
  // The `host` argument lets a test reach the same server under another name, such as `localhost`.
  // The client then sees it as a different host.
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
};

// A listening socket that answers each connection with a script of its own: it
// reads the request head, records it, then hands the socket to the script.
class RawServer {
 public:
  using Script = std::function<void(int fd)>;

  // Port 0 lets the system pick a free loopback port; `getsockname` then reads back which one it
  // chose. A bind or listen failure is reported as a test failure, not thrown.
  explicit RawServer(Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 8) != 0) {
      ADD_FAILURE() << "raw server: cannot listen";
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting down the listener makes the blocked `accept` in `serve()` fail, which ends its loop.
  // After that the thread can be joined.
  ~RawServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Returns a copy under the lock, because the serving thread appends to `heads_` concurrently.
  std::vector<std::string> heads() {
    std::lock_guard lock(mutex_);
    return heads_;
  }

  // `send` may write only part of the data, so the loop continues from where it stopped.
  // `MSG_NOSIGNAL` turns a peer that has gone away into an error return instead of a signal. On
  // error the rest of the data is dropped silently.
  static void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Waits until the client gives up and closes its end.
  static void hold(int fd) {
    char buf[256];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }

 private:
  // Connections are handled one after another on a single thread. The head is read in 1024-byte
  // blocks until a blank line appears or the peer stops sending, so it may include the start of a
  // request body. After the script returns, the socket is closed; for scripts that only write,
  // that close ends the reply.
  void serve() {
    for (;;) {
      int fd = ::accept(listener_, nullptr, nullptr);
      // The failure of `accept` that follows the destructor's shutdown of the listener is what
      // ends the loop.
      if (fd < 0) return;
      std::string head;
      char buf[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        heads_.push_back(head);
      }
      script_(fd);
      ::close(fd);
    }
  }

  Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> heads_;
};

// What a server saw of one request.
struct Seen {
  std::string method;
  std::string target;
  std::string body;
  httplib::Headers headers;
  int remote_port = 0;
  // `count` and `get` look headers up in httplib's header map. `get` returns `"<absent>"` for a
  // missing header, so expectations can compare a single string.
  size_t count(const std::string& name) const { return headers.count(name); }
  std::string get(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "<absent>" : it->second;
  }
};

// Collects what each request carried. The list is guarded by a mutex because httplib runs handlers
// on its worker threads.
class Recorder {
 public:
  // The handler notes the request before setting its status and body, so the request is recorded
  // before the reply is sent.
  httplib::Server::Handler handler(int status = 200, std::string body = "ok") {
    return [this, status, body](const httplib::Request& req, httplib::Response& res) {
      note(req);
      res.status = status;
      res.set_content(body, "text/plain");
    };
  }
  void note(const httplib::Request& req) {
    std::lock_guard lock(mutex_);
    seen_.push_back({req.method, req.target, req.body, req.headers, req.remote_port});
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Returns an empty `Seen` when nothing was recorded. The expectations that follow then fail on
  // their comparisons instead of reading past the end.
  Seen last() {
    auto all = seen();
    return all.empty() ? Seen{} : all.back();
  }

 private:
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

// The proxy and certificate variables the client reads from the environment. Clearing them in both
// SetUp and TearDown keeps the machine's own settings out of every test.
const char* const kEnvVars[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                                "all_proxy",  "NO_PROXY",   "no_proxy",    "SSL_CERT_FILE", "SSL_CERT_DIR"};

// Every test starts and ends with no proxy or certificate variables, whatever the
// machine running the tests has set.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_env(); }
  void TearDown() override { clear_env(); }
  static void clear_env() {
    for (const char* name : kEnvVars) ::unsetenv(name);
  }

  // Builds a request with only the URL set; all other fields keep `Request`'s defaults.
  static Request get(std::string url) {
    Request r;
    r.url = std::move(url);
    return r;
  }
  // On failure this records the error text as a test failure and returns a default `Response`. The
  // test goes on and fails on its own expectations.
  static Response send_ok(Client& client, const Request& request) {
    auto result = client.send(request);
    EXPECT_TRUE(result.ok()) << "error: " << (result.ok() ? "" : result.error().text());
    if (!result.ok()) return Response{};
    return std::move(result).value();
  }
  // The whole body, which the test expects to read without an error.
  static std::string body_of(Response& response) {
    auto body = response.read_body();
    EXPECT_TRUE(body.ok()) << "body error: " << (body.ok() ? "" : body.error().text());
    return body.ok() ? body.value() : "<body error>";
  }
  // This overload takes a temporary, so a response returned by `send_ok` can be read in the same
  // expression.
  static std::string body_of(Response&& response) { return body_of(response); }
  // The error of reading the body, which the test expects to fail.
  static std::string body_error(Response& response) {
    // The size in the failure message is streamed only when the expectation fails, that is, only
    // when the read succeeded and `value()` holds a body.
    auto body = response.read_body();
    EXPECT_FALSE(body.ok()) << "body read: " << body.value().size() << " bytes";
    return body.ok() ? "<no error>" : body.error().text();
  }
  // Returns the text of the expected send failure. If the send unexpectedly succeeds, the status
  // is recorded and `"<no error>"` is returned.
  static std::string send_error(Client& client, const Request& request) {
    auto result = client.send(request);
    EXPECT_FALSE(result.ok()) << "unexpected status " << (result.ok() ? result->status : 0);
    return result.ok() ? std::string("<no error>") : result.error().text();
  }
};

// Header lookup ignores case, and values lose their surrounding spaces and tabs, so `"  spaced
// value\t"` reads back as `"spaced value"`. A missing header gives `nullopt`, and every stored
// header name is lower case.
TEST_F(HttpTest, StatusBodyAndFinalHeaders) {
  Served server;
  server->Get("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.status = 201;
    res.set_header("X-Thing", "  spaced value\t");
    res.set_content("hi there", "text/plain");
  });
  Client client;
  Response r = send_ok(client, get(server.url("/hello")));
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(body_of(r), "hi there");
  EXPECT_EQ(r.url, server.url("/hello"));
  EXPECT_EQ(r.header("x-thing"), "spaced value");
  EXPECT_EQ(r.header("X-THING"), "spaced value");
  EXPECT_EQ(r.header("Content-Type"), "text/plain");
  EXPECT_EQ(r.header("x-missing"), std::nullopt);
  for (const auto& [name, value] : r.headers) {
    for (char c : name) EXPECT_FALSE(c >= 'A' && c <= 'Z') << "header name not lower case: " << name;
  }
}

// A folded continuation line is joined to its header with a single space. A repeated header keeps
// both entries, and `header()` returns the first. The trailer sent after the chunked body does not
// appear among the headers.
TEST_F(HttpTest, FoldedLinesJoinedTrailersLeftOut) {
  RawServer raw([](int fd) {
    RawServer::write_all(fd,
                         "HTTP/1.1 200 OK\r\nX-Folded: first\r\n   second\r\nX-Twice: one\r\nX-Twice: two\r\n"
                         "Transfer-Encoding: chunked\r\nTrailer: X-Late\r\n\r\n"
                         "5\r\nhello\r\n0\r\nX-Late: after body\r\n\r\n");
  });
  Client client;
  Response r = send_ok(client, get(raw.url("/fold")));
  EXPECT_EQ(body_of(r), "hello");
  EXPECT_EQ(r.header("x-folded"), "first second");
  EXPECT_EQ(r.header("x-twice"), "one");
  EXPECT_EQ(std::count_if(r.headers.begin(), r.headers.end(), [](const auto& h) { return h.first == "x-twice"; }), 2);
  EXPECT_EQ(r.header("x-late"), std::nullopt);
}

TEST_F(HttpTest, DefaultHeadersAndBearer) {
  Served server;
  Recorder rec;
  server->Get("/who", rec.handler());
  Client client;
  Request req = get(server.url("/who"));
  req.bearer = "tok-123";
  send_ok(client, req);
  Seen seen = rec.last();
  EXPECT_EQ(seen.count("User-Agent"), 0u);
  EXPECT_EQ(seen.get("Accept"), "*/*");
  EXPECT_EQ(seen.get("Authorization"), "Bearer tok-123");
  EXPECT_EQ(seen.count("Content-Type"), 0u);
  EXPECT_EQ(seen.count("Expect"), 0u);
  EXPECT_EQ(seen.body, "");
}

// A caller's own `Accept` header replaces the default; the server sees exactly one `Accept`
// header. Without a bearer there is no `Authorization` header.
TEST_F(HttpTest, CallerAcceptReplacesTheDefault) {
  Served server;
  Recorder rec;
  server->Get("/geo", rec.handler());
  Client client;
  Request req = get(server.url("/geo"));
  req.headers = {{"Accept", "application/json"}};
  send_ok(client, req);
  Seen seen = rec.last();
  EXPECT_EQ(seen.count("Accept"), 1u);
  EXPECT_EQ(seen.get("Accept"), "application/json");
  EXPECT_EQ(seen.count("Authorization"), 0u);
}

// `Content-Length` is absent for a GET or DELETE with no body, but a POST with no body sends
// `"0"`. The binary body is built with an explicit length of 12, so its embedded zero byte and the
// bytes after it are sent. The caller's `Content-Type` is passed through unchanged, and none is
// added when the caller gives none.
TEST_F(HttpTest, MethodsAndBodies) {
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::optional<std::string> content_type;
    std::string want_length;  // "<absent>" when no body is sent at all
  };
  const std::vector<Case> cases = {
      {"GET", std::nullopt, std::nullopt, "<absent>"},
      {"DELETE", std::nullopt, std::nullopt, "<absent>"},
      {"POST", std::string(R"({"a":1})"), "application/json", "7"},
      {"PUT", std::string(R"({"name":"x"})"), "application/json", "12"},
      {"POST", std::string("\x89PNG\r\n\x1a\n\0raw", 12), "application/octet-stream", "12"},
      {"POST", std::nullopt, std::nullopt, "0"},
      {"PUT", std::string("plain"), std::nullopt, "5"},
  };
  Served server;
  Recorder rec;
  server->Get("/m", rec.handler());
  server->Post("/m", rec.handler());
  server->Put("/m", rec.handler());
  server->Delete("/m", rec.handler());
  // Each case uses a new client, so no connection state carries from one case to the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body.value_or("<no body>"));
    Client client;
    Request req = get(server.url("/m"));
    req.method = c.method;
    req.body = c.body;
    if (c.content_type) req.headers = {{"Content-Type", *c.content_type}};
    send_ok(client, req);
    Seen seen = rec.last();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.body, c.body.value_or(""));
    EXPECT_EQ(seen.get("Content-Length"), c.want_length);
    EXPECT_EQ(seen.get("Content-Type"), c.content_type.value_or("<absent>"));
  }
}

// From these cases: spaces become `%20`, and dot segments are removed, including the encoded
// `%2e%2E` form. `...` and encoded slashes stay as they are. The query keeps its dot segments, and
// an empty query keeps its `?`. The fragment is not sent, and UTF-8 is percent-encoded. A single
// quote is encoded in the query but not in the path.
TEST_F(HttpTest, UrlIsParsedBeforeSending) {
  // The request line must carry the parsed URL's path and query exactly: libcurl
  // may not resolve, encode or drop anything further.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/api/profiles/my box/../b?x=1 2", "/api/profiles/b?x=1%202"},
      {"//double//slash", "//double//slash"},
      {"/a/%2e%2E/b", "/b"},
      {"/a/.../b", "/a/.../b"},
      {"/a/b%2F..%2Fc", "/a/b%2F..%2Fc"},
      {"/q?path=/x/../y/./z", "/q?path=/x/../y/./z"},
      {"/empty-query?", "/empty-query?"},
      {"/frag#not-sent", "/frag"},
      {"/caf\xC3\xA9?k=\xE2\x82\xAC", "/caf%C3%A9?k=%E2%82%AC"},
      {"/sq'uote?a='b'", "/sq'uote?a=%27b%27"},
  };
  RawServer raw([](int fd) { RawServer::write_all(fd, "HTTP/1.1 204 No Content\r\n\r\n"); });
  for (const auto& [path, want] : cases) {
    Client client;
    EXPECT_EQ(send_ok(client, get(raw.url(path))).status, 204) << path;
    // The last recorded head belongs to this case. The raw server handles connections one at a
    // time, and this client has already had its reply.
    std::string head = raw.heads().back();
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET " + want + " HTTP/1.1") << path;
  }
}

// A request that cannot go out names its URL whenever that URL parsed.
TEST_F(HttpTest, BuilderErrors) {
  Served server;
  Recorder rec;
  server->Get(".*", rec.handler());
  struct Case {
    std::string name;
    Request request;
    std::string want;
  };
  // Starts from a request to `/x` that would succeed and changes one field, so the case that fails
  // is known to fail because of that field.
  auto with = [&](auto change) {
    Request r = get(server.url("/x"));
    change(r);
    return r;
  };
  const std::string for_x = "builder error for url (" + server.url("/x") + ")";
  // libcurl takes no URL longer than 8,000,000 bytes; ours parses it.
  const std::string too_long = server.url("/x?") + std::string(8'000'001, 'q');
  const std::vector<Case> cases = {
      {"not a url", get("not a url"), "builder error"},
      {"empty", get(""), "builder error"},
      {"no host", get("http://"), "builder error"},
      {"other scheme", get("FTP://127.0.0.1:21/a/../file"), "builder error for url (ftp://127.0.0.1/file)"},
      {"file scheme", get("file:///etc/passwd"), "builder error for url (file:///etc/passwd)"},
      {"refused by libcurl", get(too_long), "builder error for url (" + too_long + ")"},
      {"line break in token", with([](Request& r) { r.bearer = "tok\r\nX-Injected: 1"; }), for_x},
      {"line break in value", with([](Request& r) { r.headers = {{"X-A", "v\nX-Injected: 1"}}; }), for_x},
      {"bad header name", with([](Request& r) { r.headers = {{"Bad Name", "v"}}; }), for_x},
      {"unknown method", with([](Request& r) { r.method = "PATCH"; }), for_x},
  };
  for (const Case& c : cases) {
    Client client;
    auto result = client.send(c.request);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().kind, ErrorKind::builder) << c.name;
    EXPECT_TRUE(result.error().text() == c.want) << c.name << ": " << result.error().text().substr(0, 200);
  }
  // None of the refused requests reached the server.
  EXPECT_TRUE(rec.seen().empty());
}

// `closed_port()` yields a port with nothing listening. The connection failure is reported as a
// sending error that names the URL.
TEST_F(HttpTest, UnreachablePortIsASendError) {
  int port = closed_port();
  Client client;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  EXPECT_EQ(send_error(client, get(url)), "error sending request for url (" + url + ")");
}

TEST_F(HttpTest, ErrorUrlIsTheParsedSerialisation) {
  int port = closed_port();
  Client client;
  std::string typed = "HTTP://127.0.0.1:" + std::to_string(port) + "/a/./b c";
  std::string want = "http://127.0.0.1:" + std::to_string(port) + "/a/b%20c";
  EXPECT_EQ(send_error(client, get(typed)), "error sending request for url (" + want + ")");
}

// The route matches `/r/<digits>`, so a request for `/r/N` takes N redirects before `/r/0` answers
// `"done"`.
class RedirectTest : public HttpTest {
 protected:
  void SetUp() override {
    HttpTest::SetUp();
    // /r/N redirects to /r/N-1; /r/0 answers.
    server_->Get(R"(/r/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      // `matches[1]` is the captured digit run, and `stoi` turns it into the number of remaining
      // hops.
      int n = std::stoi(req.matches[1]);
      if (n == 0) {
        res.set_content("done", "text/plain");
        return;
      }
      res.set_redirect("/r/" + std::to_string(n - 1));
      res.set_content("redirect body", "text/plain");
    });
  }
  Served server_;
};

// `/r/10` needs exactly ten redirects. The final URL is `/r/0`, and there is no `location` header,
// because the status and headers are those of the last reply.
TEST_F(RedirectTest, TenRedirectsAreFollowed) {
  Client client;
  Response r = send_ok(client, get(server_.url("/r/10")));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(body_of(r), "done");
  EXPECT_EQ(r.url, server_.url("/r/0"));
  EXPECT_EQ(r.header("location"), std::nullopt) << "headers must be the final response's";
}

// From `/r/11`, ten redirects lead to `/r/1`. Its redirect would be the eleventh, so it is
// refused, and the error names `/r/1`.
TEST_F(RedirectTest, ElevenRedirectsFail) {
  Client client;
  EXPECT_EQ(send_error(client, get(server_.url("/r/11"))),
            "error following redirect for url (" + server_.url("/r/1") + ")");
}

// With `max_redirects` set to 2, `/r/2` arrives after two hops. From `/r/3`, the redirect at
// `/r/1` would be the third, so that is where the request fails.
TEST_F(RedirectTest, LimitComesFromSettings) {
  Settings settings;
  settings.max_redirects = 2;
  Client client(settings);
  EXPECT_EQ(body_of(send_ok(client, get(server_.url("/r/2")))), "done");
  EXPECT_EQ(send_error(client, get(server_.url("/r/3"))),
            "error following redirect for url (" + server_.url("/r/1") + ")");
}

// The Location `../c/./d?x=1` is resolved against `/a/b/start`. The directory `/a/b/` steps up to
// `/a/`, then `c/./d` gives `/a/c/d`, and the query is kept.
TEST_F(RedirectTest, RelativeLocationIsResolved) {
  Served server;
  Recorder rec;
  server->Get("/a/b/start", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("../c/./d?x=1"); });
  server->Get(".*", rec.handler(200, "landed"));
  Client client;
  Response r = send_ok(client, get(server.url("/a/b/start")));
  EXPECT_EQ(body_of(r), "landed");
  EXPECT_EQ(rec.last().target, "/a/c/d?x=1");
  EXPECT_EQ(r.url, server.url("/a/c/d?x=1"));
}

// A redirect to `ftp` is not followed as a new request. It ends in a sending error that names the
// `ftp` URL, not a redirect error.
TEST_F(RedirectTest, RedirectToAnotherSchemeIsNotFollowed) {
  Served server;
  server->Get("/away", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("ftp://127.0.0.1/x"); });
  Client client;
  EXPECT_EQ(send_error(client, get(server.url("/away"))), "error sending request for url (ftp://127.0.0.1/x)");
}

// Both servers record into the same `Recorder`, so `last()` shows the landing request wherever it
// went.
TEST_F(HttpTest, AuthorizationStaysWithTheFirstHost) {
  Served target;
  Recorder rec;
  target->Get("/land", rec.handler());
  Served origin;
  origin->Get("/land", rec.handler());
  struct Case {
    std::string name;
    std::string location;
    bool kept;
  };
  // A different port, or reaching the same address as `localhost`, counts as another host, and the
  // bearer is dropped. A relative or absolute Location on the same host and port keeps it.
  const std::vector<Case> cases = {
      {"same host and port", "/land", true},
      {"same host, absolute", origin.url("/land"), true},
      {"another port", target.url("/land"), false},
      {"another host name", origin.url("/land", "localhost"), false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string from = "/go" + std::to_string(i);
    // Each case registers its own `/goN` route, because the origin server and its earlier routes
    // stay alive across cases.
    origin->Get(from, [loc = c.location](const httplib::Request&, httplib::Response& res) { res.set_redirect(loc); });
    Client client;
    Request req = get(origin.url(from));
    req.bearer = "secret-token";
    Response r = send_ok(client, req);
    EXPECT_EQ(r.status, 200);
    Seen seen = rec.last();
    EXPECT_EQ(seen.target, "/land");
    if (c.kept) {
      EXPECT_EQ(seen.get("Authorization"), "Bearer secret-token");
    } else {
      EXPECT_EQ(seen.count("Authorization"), 0u);
    }
  }
}

// A door the test opens: a server's body waits behind it, so the test decides when
// the body may go out, and the headers are known to have gone before.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// "/held" answers 200 with a four-byte body that stays behind the gate; "/quick"
// answers at once. Both record the request with the port it came from.
class HeldBodyTest : public HttpTest {
 protected:
  void SetUp() override {
    HttpTest::SetUp();
    // The content provider waits at the gate before writing, so the status and the four-byte
    // `Content-Length` go out first. The gate is captured as a `shared_ptr`, so it stays alive as
    // long as the provider does.
    server_->Get("/held", [gate = gate_, this](const httplib::Request& req, httplib::Response& res) {
      rec_.note(req);
      res.set_content_provider(4, "text/plain", [gate](size_t, size_t, httplib::DataSink& sink) {
        gate->wait();
        return sink.write("held", 4);
      });
    });
    server_->Get("/quick", rec_.handler(200, "quick"));
  }
  // The server cannot stop while one of its workers still waits at the gate.
  void TearDown() override {
    gate_->open();
    HttpTest::TearDown();
  }

  // The client's answer, when it came within the test's patience while the body
  // was held. The gate opens afterwards either way, so a send that waits for the
  // body ends as well.
  std::optional<Response> answer_while_held(Client& client, const std::string& path) {
    // The lambda captures `client` and `path` by reference. This is valid because `pending.get()`
    // is called before this function returns.
    auto pending = std::async(std::launch::async, [&] { return client.send(get(server_.url(path))); });
    const bool answered = pending.wait_for(20s) == std::future_status::ready;
    if (!answered) gate_->open();
    auto result = pending.get();
    EXPECT_TRUE(answered) << "the answer waited for the body";
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().text());
    if (!answered || !result.ok()) return std::nullopt;
    return std::move(result).value();
  }

  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  Recorder rec_;
  Served server_;
};

// The send returned while the body was still held, so `read_body` fetches the body afterwards. A
// second read is refused because the body has already been consumed.
TEST_F(HeldBodyTest, AnswerComesWithTheHeadersBodyWhenRead) {
  Client client;
  std::optional<Response> r = answer_while_held(client, "/held");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("content-length"), "4");
  gate_->open();
  EXPECT_EQ(body_of(*r), "held");
  EXPECT_EQ(body_error(*r), "request or response body error") << "a body is read once";
}

// The first reply's body is never read. The second request still succeeds, and the two server-side
// remote ports differ, so it was sent on a new connection.
TEST_F(HeldBodyTest, UnreadBodyIsDroppedWithItsConnection) {
  Client client;
  ASSERT_TRUE(answer_while_held(client, "/held").has_value());
  // Draining the dropped body would wait at the closed gate; the next request
  // instead goes out at once, on a connection of its own.
  EXPECT_EQ(body_of(send_ok(client, get(server_.url("/quick")))), "quick");
  auto seen = rec_.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].remote_port, seen[1].remote_port);
}

// The loop waits until the whole two-second limit has passed since the request began. `read_body`
// must then fail faster than a fresh limit would allow.
TEST_F(HeldBodyTest, BodyTimeLimitCountsFromTheStartOfTheRequest) {
  Settings settings;
  settings.timeout = 2s;
  Client client(settings);
  const auto start = std::chrono::steady_clock::now();
  std::optional<Response> r = answer_while_held(client, "/held");
  ASSERT_TRUE(r.has_value());
  while (std::chrono::steady_clock::now() < start + settings.timeout) std::this_thread::sleep_for(10ms);
  // The whole limit has passed since the request began: the read gives up at
  // once instead of allowing itself a limit of its own.
  const auto read_start = std::chrono::steady_clock::now();
  EXPECT_EQ(body_error(*r), "request or response body error");
  EXPECT_LT(std::chrono::steady_clock::now() - read_start, settings.timeout);
}

// The redirect rule of the common clients, over loopback to the stand-in service,
// which records what each request carried to the redirect's target.
class RedirectRuleTest : public HttpTest {
 protected:
  // Answers the next request for `path` (with `method`, when given) with `status`
  // and this Location.
  static void redirect(standin::Service& service, const std::string& path, int status, const std::string& location,
                       const std::string& method = {}) {
    // The fault applies once and, when `method` is given, only to that method. Only the first
    // request to `path` is redirected, and the repeated request after a 307 or 308 is answered
    // normally.
    standin::Fault f = qv::test::fault(status, R"({"moved":true})");
    f.location = location;
    f.times = 1;
    f.method = method;
    service.inject(path, f);
  }
  void redirect(const std::string& path, int status, const std::string& location, const std::string& method = {}) {
    redirect(service_, path, status, location, method);
  }
  std::string url(const std::string& path) const { return service_.base_url() + path; }
  std::string authority() const { return "127.0.0.1:" + std::to_string(service_.port()); }
  static std::string header(const standin::Recorded& r, const std::string& name) {
    auto it = r.headers.find(name);
    return it == r.headers.end() ? "<absent>" : it->second;
  }

  standin::Service service_;
};

// After 301, 302 or 303, the request is repeated as a GET with no body. After 307 or 308, the same
// method and body are sent again with their `Content-Type` and `Content-Length`. In every case the
// bearer and the custom header go along to the same host.
TEST_F(RedirectRuleTest, MethodAndBodyAfterEachStatus) {
  const std::string body = R"({"display_name":"Zo\u00eb"})";
  struct Case {
    int status;
    bool repeated;  // the same method and body again, or a plain GET
  };
  const std::vector<Case> statuses = {{301, false}, {302, false}, {303, false}, {307, true}, {308, true}};
  // `/api/moved` answers 200 each time, so the second request always lands.
  service_.inject("/api/moved", qv::test::fault(200, "{}"));
  for (const std::string method : {"PUT", "POST", "DELETE"}) {
    for (const Case& c : statuses) {
      SCOPED_TRACE(method + " answered " + std::to_string(c.status));
      service_.clear_requests();
      redirect("/api/me", c.status, "/api/moved", method);
      Client client;
      Request req = get(url("/api/me"));
      req.method = method;
      req.headers = {{"Content-Type", "application/json"}, {"X-Trace", "kept"}};
      req.body = body;
      req.bearer = "tok";
      Response r = send_ok(client, req);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.url, url("/api/moved"));
      auto seen = service_.requests();
      ASSERT_EQ(seen.size(), 2u);
      EXPECT_EQ(seen[0].method, method);
      EXPECT_EQ(seen[0].body, body);
      const standin::Recorded& moved = seen[1];
      EXPECT_EQ(moved.path, "/api/moved");
      EXPECT_EQ(moved.method, c.repeated ? method : "GET");
      EXPECT_EQ(moved.body, c.repeated ? body : "");
      EXPECT_EQ(header(moved, "content-type"), c.repeated ? "application/json" : "<absent>");
      EXPECT_EQ(header(moved, "content-length"), c.repeated ? std::to_string(body.size()) : "<absent>");
      EXPECT_EQ(header(moved, "authorization"), "Bearer tok");
      EXPECT_EQ(header(moved, "x-trace"), "kept");
    }
  }
}

// On a 303 the request turns into a body-less GET. Every header that described the body is dropped
// with it, including ones the caller set explicitly; unrelated headers stay.
TEST_F(RedirectRuleTest, BodyHeadersAreDroppedWithTheBody) {
  service_.inject("/api/moved", qv::test::fault(200, "{}"));
  redirect("/api/me", 303, "/api/moved");
  Client client;
  Request req = get(url("/api/me"));
  req.method = "PUT";
  req.headers = {{"Content-Type", "application/json"}, {"Content-Length", "2"}, {"Content-Encoding", "identity"},
                 {"Transfer-Encoding", "identity"}, {"X-Trace", "kept"}};
  req.body = "{}";
  Response r = send_ok(client, req);
  auto seen = service_.requests();
  ASSERT_EQ(seen.size(), 2u) << "status " << r.status;
  for (const char* name : {"content-type", "content-length", "content-encoding", "transfer-encoding"}) {
    EXPECT_EQ(header(seen[1], name), "<absent>") << name;
  }
  EXPECT_EQ(header(seen[1], "x-trace"), "kept");
}

// Resolution against `/a/b/start`: `..` segments stop at the root, so `../../../../up` becomes
// `/up`. A bare query keeps the path. Backslashes count as slashes. Spaces and UTF-8 are
// percent-encoded. The fragment is not sent, and the check compares `r.url` with any fragment cut
// off. Absolute, uppercase-scheme and scheme-relative forms on the same authority are also
// resolved.
TEST_F(RedirectRuleTest, LocationIsResolvedAgainstTheRequestUrl) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"next", "/a/b/next"},
      {"../c/./d?x=1", "/a/c/d?x=1"},
      {"../../../../up", "/up"},
      {"/top/../x", "/x"},
      {"/%2e%2E/z", "/z"},
      {"?only=query", "/a/b/start?only=query"},
      {"sp ace/caf\xC3\xA9", "/a/b/sp%20ace/caf%C3%A9"},
      {"\\back\\slash", "/back/slash"},
      {"next#fragment", "/a/b/next"},
      {"http://" + authority() + "/absolute", "/absolute"},
      {"HTTP://" + authority() + "/upper/./case", "/upper/case"},
      {"//" + authority() + "/scheme-relative", "/scheme-relative"},
  };
  for (const auto& [location, target] : cases) {
    SCOPED_TRACE(location);
    service_.clear_requests();
    redirect("/a/b/start", 302, location);
    Client client;
    Response r = send_ok(client, get(url("/a/b/start")));
    auto seen = service_.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].target, target);
    EXPECT_EQ(r.url.substr(0, r.url.find('#')), url(target));
  }
}

// These answers are returned as final, with a single request made. They are a 302 with an empty
// Location, a 301 whose Location does not parse, and 300, 304, 305 and 306 even with a usable
// Location.
TEST_F(RedirectRuleTest, OtherAnswersAreFinal) {
  struct Case {
    int status;
    std::string location;
  };
  const std::vector<Case> cases = {
      {302, ""}, {301, "http://[::1"}, {300, "/elsewhere"}, {304, "/elsewhere"}, {305, "/elsewhere"}, {306, "/elsewhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " to [" + c.location + "]");
    service_.clear_requests();
    redirect("/api/me", c.status, c.location);
    Client client;
    Response r = send_ok(client, get(url("/api/me")));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.url, url("/api/me"));
    EXPECT_EQ(service_.requests().size(), 1u);
  }
}

// A chain of ten hops takes eleven requests, the first plus ten redirects. With eleven hops the
// eleventh redirect is not followed, so there are still eleven requests, and the error names the
// last URL that was requested.
TEST_F(RedirectRuleTest, TenHopsAreFollowedTheEleventhIsNot) {
  service_.inject("/geo", qv::test::redirect_chain(10));
  Client client;
  Response r = send_ok(client, get(url("/geo")));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.url, url("/geo"));
  EXPECT_EQ(service_.requests().size(), 11u);

  service_.clear_requests();
  service_.inject("/geo", qv::test::redirect_chain(11));
  Client again;
  std::string error = send_error(again, get(url("/geo")));
  auto seen = service_.requests();
  ASSERT_EQ(seen.size(), 11u) << "the eleventh redirect is not followed";
  EXPECT_EQ(error, "error following redirect for url (" + url(seen.back().target) + ")");
}

// `by_name` reaches the same service through `localhost`, and the client treats it as another
// host. The case "away and back" shows that once the bearer is dropped, it stays dropped, even
// when the chain returns to the first host.
TEST_F(RedirectRuleTest, BearerStaysWithTheFirstHostAndPort) {
  standin::Service other;
  const std::string by_name = "http://localhost:" + std::to_string(service_.port());
  struct Case {
    std::string name;
    std::vector<std::string> hops;  // each hop's Location, in order
    std::vector<bool> carried;      // whether each request, the first included, had the bearer
  };
  const std::vector<Case> cases = {
      {"same host, relative", {"/hop1"}, {true, true}},
      {"same host, absolute", {url("/hop1")}, {true, true}},
      {"same host, two hops", {"/hop1", url("/hop2")}, {true, true, true}},
      {"another host name", {by_name + "/hop1"}, {true, false}},
      {"another port", {other.base_url() + "/hop1"}, {true, false}},
      {"away and back", {by_name + "/hop1", url("/hop2")}, {true, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.clear_requests();
    other.clear_requests();
    // Each hop's redirect is registered on both services, because a hop may land on either one.
    for (std::size_t i = 0; i < c.hops.size(); ++i) {
      const std::string from = i == 0 ? "/start" : "/hop" + std::to_string(i);
      redirect(service_, from, 302, c.hops[i]);
      redirect(other, from, 302, c.hops[i]);
    }
    Client client;
    Request req = get(url("/start"));
    req.bearer = "secret";
    send_ok(client, req);
    auto seen = service_.requests();
    // Requests from both services are counted together. The expectations follow from service
    // requests being listed before those of `other`.
    for (const auto& r : other.requests()) seen.push_back(r);
    ASSERT_EQ(seen.size(), c.carried.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(header(seen[i], "authorization"), c.carried[i] ? "Bearer secret" : "<absent>") << seen[i].target;
    }
    // The one-time faults registered on the service that was not reached are still pending, so
    // they are cleared before the next case.
    service_.clear_faults();
    other.clear_faults();
  }
}

TEST_F(RedirectRuleTest, EachHopTakesTheProxyOfItsScheme) {
  // Only `HTTPS_PROXY` is set. The plain first hop goes straight to the service, and the `https`
  // hop asks the proxy for a tunnel. The proxy refuses with 403, which surfaces as a sending error
  // naming the `https` URL.
  RawServer proxy([](int fd) { RawServer::write_all(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"); });
  ::setenv("HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  const std::string secure = "https://127.0.0.1:" + std::to_string(closed_port()) + "/secure";
  redirect("/start", 302, secure);
  Client client;
  EXPECT_EQ(send_error(client, get(url("/start"))), "error sending request for url (" + secure + ")");
  EXPECT_EQ(service_.requests().size(), 1u) << "the plain request went straight to the service";
  auto heads = proxy.heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].substr(0, heads[0].find("\r\n")), "CONNECT " + secure.substr(8, secure.find("/secure") - 8) + " HTTP/1.1");
}

TEST_F(RedirectRuleTest, TimeLimitCoversTheWholeChain) {
  // Each hop alone is well inside the limit; the two together are not.
  standin::Fault first = qv::test::fault(302, "");
  // Both hops take 400 ms each; together they take 800 ms, which is more than the 600 ms limit.
  // The error names `/slow2`, the request that was cut off.
  first.location = "/slow2";
  first.delay = 400ms;
  service_.inject("/slow1", first);
  standin::Fault second = qv::test::fault(200, "{}");
  second.delay = 400ms;
  service_.inject("/slow2", second);
  Settings settings;
  settings.timeout = 600ms;
  Client client(settings);
  EXPECT_EQ(send_error(client, get(url("/slow1"))), "error sending request for url (" + url("/slow2") + ")");
}

// `hold` sends nothing and keeps the connection open until the client closes it. The elapsed time
// must be near the 300 ms limit: at least 250 ms and well under 3 s.
TEST_F(HttpTest, SilentServerTimesOutBeforeHeaders) {
  RawServer raw([](int fd) { RawServer::hold(fd); });
  Settings settings;
  settings.timeout = std::chrono::milliseconds(300);
  Client client(settings);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(send_error(client, get(raw.url("/slow"))), "error sending request for url (" + raw.url("/slow") + ")");
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(250));
  EXPECT_LT(elapsed, std::chrono::seconds(3));
}

// The headers and part of a 100-byte body arrive, and then the server stalls. The send succeeds
// with the final headers, and the timeout surfaces later as a body error.
TEST_F(HttpTest, TimeLimitCoversTheBody) {
  RawServer raw([](int fd) {
    RawServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nX-Final: yes\r\n\r\nfirst part");
    RawServer::hold(fd);
  });
  Settings settings;
  settings.timeout = std::chrono::milliseconds(300);
  Client client(settings);
  Response r = send_ok(client, get(raw.url("/slow-body")));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("x-final"), "yes");
  auto body = r.read_body();
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().kind, ErrorKind::body);
  EXPECT_EQ(body.error().text(), "request or response body error");
}

// The 103 interim reply's `link` header does not appear in the final 502 headers. The body is cut
// off after 9 of its declared 50 bytes when the connection closes, which gives a body error.
TEST_F(HttpTest, CutBodyAfterInterimResponse) {
  RawServer raw([](int fd) {
    RawServer::write_all(fd,
                         "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n"
                         "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 50\r\nX-Final: yes\r\n\r\n<html>cut");
  });
  Client client;
  Response r = send_ok(client, get(raw.url("/cut")));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.header("link"), std::nullopt);
  EXPECT_EQ(r.header("x-final"), "yes");
  EXPECT_EQ(body_error(r), "request or response body error");
}

// A connection closed partway through the headers gives a sending error, not a body error.
TEST_F(HttpTest, ConnectionClosedBeforeHeadersIsASendError) {
  RawServer raw([](int fd) { RawServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Le"); });
  Client client;
  EXPECT_EQ(send_error(client, get(raw.url("/half"))), "error sending request for url (" + raw.url("/half") + ")");
}

// The provider writes 64 KiB at a time, never more than is asked for. A body one byte over the 64
// MiB cap fails to read, while a 1 MiB body on the same client still reads in full.
TEST_F(HttpTest, BodyOverTheCapIsABodyError) {
  constexpr size_t kCap = 64u * 1024u * 1024u;
  Served server;
  server->Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kCap + 1, "application/octet-stream",
                             [](size_t offset, size_t length, httplib::DataSink& sink) {
                               static const std::string chunk(1 << 16, 'x');
                               (void)offset;
                               return sink.write(chunk.data(), std::min(length, chunk.size()));
                             });
  });
  server->Get("/fits", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(1 << 20, 'y'), "application/octet-stream");
  });
  Client client;
  Response big = send_ok(client, get(server.url("/big")));
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(body_error(big), "request or response body error");
  EXPECT_EQ(body_of(send_ok(client, get(server.url("/fits")))).size(), size_t{1} << 20);
}

// Two requests from one client arrive from the same remote port, so the connection was reused. A
// new client uses a new connection.
TEST_F(HttpTest, OneClientReusesItsConnectionAFreshOneDoesNot) {
  Served server;
  Recorder rec;
  server->Get("/c", rec.handler());
  Client first;
  body_of(send_ok(first, get(server.url("/c"))));
  body_of(send_ok(first, get(server.url("/c"))));
  Client second;
  body_of(send_ok(second, get(server.url("/c"))));
  auto seen = rec.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].remote_port, seen[1].remote_port);
  EXPECT_NE(seen[1].remote_port, seen[2].remote_port);
}

// A temporary directory holding a self-signed certificate for 127.0.0.1.
class TlsTest : public HttpTest {
 protected:
  static void SetUpTestSuite() {
    temp_dir_.emplace("qv-http-tls");
    dir_ = temp_dir_->path();
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1"
                      " -addext subjectAltName=IP:127.0.0.1"
                      " -keyout " + (dir_ / "key.pem").string() + " -out " + (dir_ / "cert.pem").string() +
                      " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    fs::create_directory(dir_ / "certs");
    fs::copy_file(dir_ / "cert.pem", dir_ / "certs" / "test.pem");
    std::string rehash = "openssl rehash " + (dir_ / "certs").string() + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(rehash.c_str()), 0);
  }
  static void TearDownTestSuite() { temp_dir_.reset(); }

  // Each test gets a new TLS server that uses the suite's certificate and answers `/secure` with
  // `"secret"`.
  void SetUp() override {
    HttpTest::SetUp();
    server_ = std::make_unique<Served>(std::make_unique<httplib::SSLServer>((dir_ / "cert.pem").c_str(),
                                                                              (dir_ / "key.pem").c_str()));
    (*server_)->Get("/secure", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("secret", "text/plain");
    });
  }
  void TearDown() override {
    server_.reset();
    HttpTest::TearDown();
  }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(server_->port()) + path; }

  static inline std::optional<qv::test::TempDir> temp_dir_;
  static inline fs::path dir_;
  std::unique_ptr<Served> server_;
};

// With no certificate variables set, the self-signed certificate is not trusted, and the handshake
// failure is reported as a sending error.
TEST_F(TlsTest, UntrustedCertificateIsASendError) {
  Client client;
  EXPECT_EQ(send_error(client, get(url("/secure"))), "error sending request for url (" + url("/secure") + ")");
}

TEST_F(TlsTest, CertificateFileFromTheEnvironment) {
  ::setenv("SSL_CERT_FILE", (dir_ / "cert.pem").c_str(), 1);
  Client client;
  Response r = send_ok(client, get(url("/secure")));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(body_of(r), "secret");
}

TEST_F(TlsTest, CertificateDirectoryFromTheEnvironment) {
  ::setenv("SSL_CERT_DIR", (dir_ / "certs").c_str(), 1);
  Client client;
  EXPECT_EQ(body_of(send_ok(client, get(url("/secure")))), "secret");
}

// The certificate is trusted, but `localhost` does not match its IP-only name, so the request
// fails.
TEST_F(TlsTest, HostNameIsVerified) {
  ::setenv("SSL_CERT_FILE", (dir_ / "cert.pem").c_str(), 1);
  Client client;
  std::string by_name = "https://localhost:" + std::to_string(server_->port()) + "/secure";
  EXPECT_EQ(send_error(client, get(by_name)), "error sending request for url (" + by_name + ")");
}

// The proxy's 403 in reply to `CONNECT` ends the request with a sending error. After `HTTPS_PROXY`
// is unset, a new client reaches the server directly.
TEST_F(TlsTest, HttpsProxyFromTheEnvironmentIsAsked) {
  RawServer proxy([](int fd) { RawServer::write_all(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"); });
  ::setenv("SSL_CERT_FILE", (dir_ / "cert.pem").c_str(), 1);
  ::setenv("HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  Client client;
  EXPECT_EQ(send_error(client, get(url("/secure"))), "error sending request for url (" + url("/secure") + ")");
  auto heads = proxy.heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].rfind("CONNECT 127.0.0.1:" + std::to_string(server_->port()) + " HTTP/1.1\r\n", 0), 0u)
      << heads[0];

  ::unsetenv("HTTPS_PROXY");
  Client direct;
  EXPECT_EQ(body_of(send_ok(direct, get(url("/secure")))), "secret");
}

// One loopback port serves HTTPS (the stand-in) and the plain-HTTP hops go to a
// recording proxy, so a redirect can change only the scheme of host and port, and
// the proxy sees just what would have crossed the wire in clear text. Hop i has
// the path "/hopI" and redirects to the next URL of its case.
TEST_F(TlsTest, BearerStaysWithItsOrigin) {
  standin::Options options;
  options.cert_file = (dir_ / "cert.pem").string();
  options.key_file = (dir_ / "key.pem").string();
  standin::Service secure(options);
  std::mutex mutex;
  std::map<std::string, std::string> proxy_redirects;  // path -> Location
  std::vector<std::pair<std::string, std::string>> proxied;  // path, Authorization
  Served proxy;
  // The proxy gets absolute-form targets, so it parses them and keeps only the path. It records
  // the bearer it saw and redirects when this case has registered a next hop.
  proxy->Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string path = qv::url::parse(req.target).value_or(qv::url::Url{}).path;
    std::lock_guard lock(mutex);
    auto auth = req.headers.find("Authorization");
    proxied.emplace_back(path, auth == req.headers.end() ? "<absent>" : auth->second);
    auto next = proxy_redirects.find(path);
    if (next == proxy_redirects.end()) {
      res.set_content("landed", "text/plain");
    } else {
      res.status = 302;
      res.set_header("Location", next->second);
    }
  });
  ::setenv("SSL_CERT_FILE", options.cert_file.c_str(), 1);
  ::setenv("HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);

  const std::string tls = "https://127.0.0.1:" + std::to_string(secure.port());
  const std::string plain = "http://127.0.0.1:" + std::to_string(secure.port());
  struct Case {
    std::string name;
    int status;                      // of the service's redirects
    std::vector<std::string> hops;   // the first request's URL, then each Location
    std::vector<bool> carried;       // whether each request had the bearer
  };
  // The host name `service.invalid` can only be reached through the proxy. Writing out the default
  // port `:80` keeps the same origin, while `:8080` or a change of scheme drops the bearer, and it
  // stays dropped after the scheme changes back.
  const std::vector<Case> cases = {
      {"https, same origin", 307, {tls + "/hop0", tls + "/hop1"}, {true, true}},
      {"https to http, 307", 307, {tls + "/hop0", plain + "/hop1"}, {true, false}},
      {"https to http, 302", 302, {tls + "/hop0", plain + "/hop1"}, {true, false}},
      {"http to https", 302, {plain + "/hop0", tls + "/hop1"}, {true, false}},
      {"away by scheme and back", 307, {tls + "/hop0", plain + "/hop1", tls + "/hop2"}, {true, false, false}},
      {"default port written out", 302, {"http://service.invalid/hop0", "http://service.invalid:80/hop1"}, {true, true}},
      {"another port", 302, {"http://service.invalid/hop0", "http://service.invalid:8080/hop1"}, {true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    secure.clear_requests();
    secure.clear_faults();
    {
      std::lock_guard lock(mutex);
      proxied.clear();
      proxy_redirects.clear();
      // Each hop except the last redirects to the next URL. The redirect is registered on both the
      // proxy and the TLS service, because the hop's scheme decides which one it lands on.
      for (std::size_t i = 0; i + 1 < c.hops.size(); ++i) {
        const std::string path = "/hop" + std::to_string(i);
        proxy_redirects[path] = c.hops[i + 1];
        standin::Fault f = qv::test::fault(c.status, "");
        f.location = c.hops[i + 1];
        secure.inject(path, f);
      }
    }
    Client client;
    Request req = get(c.hops[0]);
    req.bearer = "secret";
    send_ok(client, req);

    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& r : secure.requests()) {
      auto auth = r.headers.find("authorization");
      seen.emplace_back(r.path, auth == r.headers.end() ? "<absent>" : auth->second);
    }
    {
      std::lock_guard lock(mutex);
      seen.insert(seen.end(), proxied.begin(), proxied.end());
    }
    // Sorting by path restores hop order across the two recorders. This works because there are
    // fewer than ten hops, so lexical order matches numeric order.
    std::sort(seen.begin(), seen.end());
    ASSERT_EQ(seen.size(), c.carried.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].first, "/hop" + std::to_string(i));
      EXPECT_EQ(seen[i].second, c.carried[i] ? "Bearer secret" : "<absent>") << seen[i].first;
    }
  }
}

// A forward proxy for plain HTTP: it receives absolute-form requests and answers
// them itself, so a test can tell from the body which way a request went.
class ProxyTest : public HttpTest {
 protected:
  void SetUp() override {
    HttpTest::SetUp();
    proxy_->Get(".*", proxy_rec_.handler(200, "via proxy"));
    direct_->Get(".*", direct_rec_.handler(200, "direct"));
  }
  std::string proxy_url() const { return "http://127.0.0.1:" + std::to_string(proxy_.port()); }
  std::string dead_url() const { return "http://127.0.0.1:" + std::to_string(closed_port()); }

  Served proxy_;
  Recorder proxy_rec_;
  Served direct_;
  Recorder direct_rec_;
};

// For `http` URLs, the uppercase variable wins over the lowercase one, and `HTTP_PROXY` wins over
// `ALL_PROXY`. `HTTPS` proxies are not used. The last request through the proxy carries the
// absolute URL as its target and the destination as its `Host`.
TEST_F(ProxyTest, HttpUrlsTakeTheHttpProxyInEitherCase) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string want;
  };
  const std::string proxy = proxy_url();
  const std::string dead = dead_url();
  const std::vector<Case> cases = {
      {{{"HTTP_PROXY", proxy}}, "via proxy"},
      {{{"http_proxy", proxy}}, "via proxy"},
      {{{"HTTP_PROXY", proxy}, {"http_proxy", dead}}, "via proxy"},
      {{{"ALL_PROXY", proxy}}, "via proxy"},
      {{{"all_proxy", proxy}}, "via proxy"},
      {{{"HTTP_PROXY", proxy}, {"ALL_PROXY", dead}}, "via proxy"},
      {{{"HTTPS_PROXY", dead}, {"https_proxy", dead}}, "direct"},
      {{}, "direct"},
  };
  for (const Case& c : cases) {
    clear_env();
    std::string trace;
    for (const auto& [name, value] : c.env) {
      ::setenv(name.c_str(), value.c_str(), 1);
      trace += name + "=" + value + " ";
    }
    SCOPED_TRACE(trace);
    Client client;
    Response r = send_ok(client, get(direct_.url("/p?q=1")));
    EXPECT_EQ(body_of(r), c.want);
  }
  Seen seen = proxy_rec_.last();
  EXPECT_EQ(seen.target, direct_.url("/p?q=1"));
  EXPECT_EQ(seen.get("Host"), "127.0.0.1:" + std::to_string(direct_.port()));
}

TEST_F(ProxyTest, NoProxyIsHonouredInEitherCase) {
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    SCOPED_TRACE(name);
    clear_env();
    ::setenv("HTTP_PROXY", proxy_url().c_str(), 1);
    ::setenv(name, "example.invalid,127.0.0.1", 1);
    Client client;
    EXPECT_EQ(body_of(send_ok(client, get(direct_.url("/n")))), "direct");
  }
  clear_env();
  ::setenv("HTTP_PROXY", proxy_url().c_str(), 1);
  ::setenv("NO_PROXY", "example.invalid", 1);
  Client client;
  EXPECT_EQ(body_of(send_ok(client, get(direct_.url("/n")))), "via proxy");

  // The upper-case name wins when both are set, as for the proxies themselves.
  ::setenv("NO_PROXY", "127.0.0.1", 1);
  ::setenv("no_proxy", "example.invalid", 1);
  Client both;
  EXPECT_EQ(body_of(send_ok(both, get(direct_.url("/n")))), "direct");
}

// With `env_proxy` off, the dead proxies are ignored and the request goes direct. A client with
// default settings uses them and fails.
TEST_F(ProxyTest, ProxiesOffIgnoresTheEnvironment) {
  for (const char* name : {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) ::setenv(name, dead_url().c_str(), 1);
  Settings settings;
  settings.env_proxy = false;
  Client client(settings);
  EXPECT_EQ(body_of(send_ok(client, get(direct_.url("/off")))), "direct");
  EXPECT_TRUE(proxy_rec_.seen().empty());

  Client with_proxy;
  EXPECT_EQ(send_error(with_proxy, get(direct_.url("/off"))),
            "error sending request for url (" + direct_.url("/off") + ")");
}

// The host can only be reached through the proxy. The bearer travels inside the proxied request,
// so the proxy sees it together with the absolute target.
TEST_F(ProxyTest, BearerGoesToTheServerThroughTheProxy) {
  ::setenv("http_proxy", proxy_url().c_str(), 1);
  Client client;
  Request req = get("http://service.invalid/api/me");
  req.bearer = "tok";
  EXPECT_EQ(body_of(send_ok(client, req)), "via proxy");
  Seen seen = proxy_rec_.last();
  EXPECT_EQ(seen.target, "http://service.invalid/api/me");
  EXPECT_EQ(seen.get("Authorization"), "Bearer tok");
}

// Each kind has a fixed phrase. When a URL is present, it is appended as `" for url (<url>)"`.
TEST(HttpErrorText, EachKindWithAndWithoutUrl) {
  struct Case {
    ErrorKind kind;
    std::string phrase;
  };
  const std::vector<Case> cases = {
      {ErrorKind::builder, "builder error"},
      {ErrorKind::request, "error sending request"},
      {ErrorKind::redirect, "error following redirect"},
      {ErrorKind::body, "request or response body error"},
      {ErrorKind::decode, "error decoding response body"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ((qv::http::Error{c.kind, std::nullopt}.text()), c.phrase);
    EXPECT_EQ((qv::http::Error{c.kind, "https://h.example/a?b"}.text()), c.phrase + " for url (https://h.example/a?b)");
  }
}

// Unassigned codes, including 306 and numbers outside 100–599, give `"<unknown status code>"`.
TEST(HttpReasonPhrase, StandardPhrasesAndUnknownCodes) {
  const std::vector<std::pair<int, std::string>> cases = {
      {100, "Continue"},
      {200, "OK"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {308, "Permanent Redirect"},
      {401, "Unauthorized"},
      {404, "Not Found"},
      {418, "I'm a teapot"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {502, "Bad Gateway"},
      {511, "Network Authentication Required"},
      {0, "<unknown status code>"},
      {99, "<unknown status code>"},
      {306, "<unknown status code>"},
      {499, "<unknown status code>"},
      {512, "<unknown status code>"},
      {599, "<unknown status code>"},
      {1000, "<unknown status code>"},
  };
  for (const auto& [status, phrase] : cases) EXPECT_EQ(qv::http::reason_phrase(status), phrase) << status;
}

}  // namespace
