#include "platform/http.h"

#include "platform/casing.h"
#include "platform/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <mutex>

namespace qv::http {
namespace {

// A reply larger than this is cut off and reported as a body error, so a broken or
// hostile server cannot make us hold an unbounded body in memory.
constexpr std::size_t kBodyCap = 64u * 1024u * 1024u;

bool global_init() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

using casing::ascii_lower;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string_view trim_ows(std::string_view s) {
  auto is_ows = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
  return s;
}

// A header name must be an HTTP token; anything else could split or smuggle lines.
bool is_token(std::string_view s) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kExtra.find(c) != std::string_view::npos;
  });
}

// A header value may not hold a line break or NUL: a token or a name read from
// elsewhere must never be able to add headers of its own.
bool is_field_value(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

std::string env_value(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

struct ProxyChoice {
  std::string proxy;
  std::string no_proxy;
};

// libcurl honours only the lower-case http_proxy, so the environment is read here,
// both cases of every variable, upper case first.
ProxyChoice proxy_from_env(std::string_view scheme) {
  ProxyChoice choice;
  choice.proxy = scheme == "https" ? env_value({"HTTPS_PROXY", "https_proxy"}) : env_value({"HTTP_PROXY", "http_proxy"});
  if (choice.proxy.empty()) choice.proxy = env_value({"ALL_PROXY", "all_proxy"});
  choice.no_proxy = env_value({"NO_PROXY", "no_proxy"});
  return choice;
}

using Clock = std::chrono::steady_clock;

// What the callbacks collect during one exchange. Only the final response counts:
// interim 1xx answers are dropped as they pass.
struct Exchange {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  bool block_done = false;     // the current response's header block has ended
  bool final_arrived = false;  // ... and that response is not an interim one
  std::string body;
};

int parse_status_line(std::string_view line) {
  auto space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  std::string_view rest = line.substr(space + 1);
  int code = 0;
  int digits = 0;
  while (digits < 3 && digits < static_cast<int>(rest.size()) && rest[digits] >= '0' && rest[digits] <= '9') {
    code = code * 10 + (rest[digits] - '0');
    ++digits;
  }
  return digits == 3 ? code : 0;
}

void on_header_line(Exchange& ex, std::string_view raw) {
  if (ex.final_arrived) return;  // trailers after a chunked body are not headers of ours
  std::string_view line = raw;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.substr(0, 5) == "HTTP/") {
    ex.status = parse_status_line(line);
    ex.headers.clear();
    ex.block_done = false;
    ex.body.clear();
    return;
  }
  if (line.empty()) {
    ex.block_done = true;
    ex.final_arrived = ex.status >= 200;
    return;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !ex.headers.empty()) {
    std::string& value = ex.headers.back().second;
    std::string_view more = trim_ows(line);
    if (!more.empty()) value += (value.empty() ? "" : " ") + std::string(more);
    return;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string name = ascii_lower(trim_ows(line.substr(0, colon)));
  ex.headers.emplace_back(std::move(name), std::string(trim_ows(line.substr(colon + 1))));
}

size_t header_callback(char* data, size_t size, size_t count, void* user) {
  on_header_line(*static_cast<Exchange*>(user), std::string_view(data, size * count));
  return size * count;
}

size_t write_callback(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  size_t n = size * count;
  if (ex.body.size() + n > kBodyCap) return 0;  // aborts the transfer as a write error
  ex.body.append(data, n);
  return n;
}

struct HeaderList {
  curl_slist* list = nullptr;
  bool failed = false;
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(list); }
  void add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) {
      failed = true;
      return;
    }
    list = next;
  }
};

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

bool has_header(const HeaderFields& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

// Whether every header and the bearer can go out without splitting a line.
bool sendable(const Request& request) {
  bool fields_ok = std::all_of(request.headers.begin(), request.headers.end(),
                               [](const auto& h) { return is_token(h.first) && is_field_value(h.second); });
  return fields_ok && (!request.bearer || is_field_value(*request.bearer));
}

// Builds the header lines of a request already found sendable.
void build_headers(const HeaderFields& headers, const std::optional<std::string>& bearer, HeaderList& out) {
  for (const auto& [name, value] : headers) {
    // "Name:" alone would tell libcurl to drop the header; "Name;" sends it empty.
    std::string_view v = trim_ows(value);
    out.add(v.empty() ? name + ";" : name + ": " + std::string(v));
  }
  if (bearer) out.add("Authorization: Bearer " + *bearer);
  // libcurl would otherwise add headers of its own: a form content type to every
  // body and "Expect: 100-continue" to large ones. Bodies go out exactly as given.
  if (!has_header(headers, "Content-Type")) out.add("Content-Type:");
  if (!has_header(headers, "Expect")) out.add("Expect:");
}

bool known_method(std::string_view m) { return m == "GET" || m == "POST" || m == "PUT" || m == "DELETE"; }

bool is_http(const url::Url& u) { return u.scheme == "http" || u.scheme == "https"; }

// A request that cannot go out names its URL whenever that URL parsed.
Error builder_error(std::optional<std::string> url = std::nullopt) { return Error{ErrorKind::builder, std::move(url)}; }

// One request of a redirect chain, as it goes out.
struct Hop {
  std::string method;
  url::Url url;
  HeaderFields headers;
  std::optional<std::string> body;
  std::optional<std::string> bearer;
};

// Scheme, host and port, as the Fetch Standard compares origins. The parser leaves
// out a default port, so "https://h" and "https://h:443" are one origin; only http
// and https are ever sent, whose origins are never opaque.
bool same_origin(const url::Url& a, const url::Url& b) { return a.origin() == b.origin(); }

bool is_followed(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// The next hop's request. 307 and 308 promise that the same request may be sent
// again; after 301, 302 and 303 every common client asks with a plain GET, so the
// body and the headers that describe it are dropped. The bearer belongs to the
// first request's origin: once a hop leaves it, no later hop gets the bearer back,
// so another origin cannot send an authorised request to a path of its choosing,
// and a hop to plain HTTP on the same host and port cannot carry it in clear text.
void follow(Hop& hop, int status, url::Url next, const url::Url& first) {
  if (status == 301 || status == 302 || status == 303) {
    hop.method = "GET";
    hop.body.reset();
    std::erase_if(hop.headers, [](const auto& h) {
      return iequals(h.first, "Content-Type") || iequals(h.first, "Content-Length") ||
             iequals(h.first, "Content-Encoding") || iequals(h.first, "Transfer-Encoding");
    });
  }
  if (!same_origin(next, first)) hop.bearer.reset();
  hop.url = std::move(next);
}

}  // namespace

// The connection cache of one client. Transfers keep it alive, since a response may
// outlive the client that sent it.
struct Connections {
  CURLSH* share = nullptr;
  Connections() {
    share = curl_share_init();
    if (share != nullptr && curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) {
      curl_share_cleanup(share);
      share = nullptr;
    }
  }
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;
  ~Connections() {
    if (share != nullptr) curl_share_cleanup(share);
  }
};

// One exchange on its own multi handle, so that it is driven only while someone
// waits for it: first until its header block is in, later, if asked, to the end of
// its body. Removing an unfinished exchange closes its connection.
struct Transfer {
  std::shared_ptr<Connections> connections;  // declared first: released last
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  HeaderList header_lines;
  std::optional<std::string> body;  // libcurl reads the request body from here
  std::string href;
  Exchange ex;
  Clock::time_point deadline;
  bool done = false;
  CURLcode result = CURLE_OK;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy != nullptr) {
      if (multi != nullptr) curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
    }
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  void stop(CURLcode code) {
    done = true;
    result = code;
  }

  void collect() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) stop(msg->data.result);
    }
  }

  // Runs the exchange until `enough` holds, it ends, or the time limit is reached.
  // libcurl enforces the limit too, but only while it is driven; the check here
  // covers a body that is read long after the headers came.
  template <class Enough>
  void drive(Enough enough) {
    while (!done && !enough()) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) return stop(CURLE_RECV_ERROR);
      collect();
      if (done || enough()) return;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return stop(CURLE_OPERATION_TIMEDOUT);
      int wait_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1000));
      if (curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr) != CURLM_OK) return stop(CURLE_RECV_ERROR);
    }
  }
};

std::string Error::text() const {
  std::string out;
  switch (kind) {
    case ErrorKind::builder: out = "builder error"; break;
    case ErrorKind::request: out = "error sending request"; break;
    case ErrorKind::redirect: out = "error following redirect"; break;
    case ErrorKind::body: out = "request or response body error"; break;
    case ErrorKind::decode: out = "error decoding response body"; break;
  }
  if (url) out += " for url (" + *url + ")";
  return out;
}

Response::Response() = default;
Response::~Response() = default;
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

Result<std::string, Error> Response::read_body() {
  std::unique_ptr<Transfer> transfer = std::move(transfer_);
  if (!transfer) return fail(Error{ErrorKind::body, std::nullopt});
  transfer->drive([] { return false; });
  if (transfer->result != CURLE_OK) return fail(Error{ErrorKind::body, std::nullopt});
  return std::move(transfer->ex.body);
}

struct Client::Impl {
  Settings settings;
  std::shared_ptr<Connections> connections;
};

Client::Client(Settings settings) : impl_(std::make_unique<Impl>()) {
  impl_->settings = settings;
  if (!global_init()) return;
  auto connections = std::make_shared<Connections>();
  if (connections->share != nullptr) impl_->connections = std::move(connections);
}

Client::~Client() = default;

namespace {

// Sets every option of one hop; false when libcurl refuses one.
bool configure(Transfer& t, const Settings& settings, const Hop& hop, std::chrono::milliseconds budget) {
  CURL* easy = t.easy;
  bool ok = true;
  auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK; };

  // The URL went through our own parser; libcurl must send it exactly as it is.
  set(CURLOPT_URL, t.href.c_str());
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_SHARE, t.connections->share);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(budget.count()));
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // Certificate locations from the environment, the way OpenSSL programs read them.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') set(CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') set(CURLOPT_CAPATH, dir);

  // Chosen for each hop, as a redirect may change the scheme. Both are always set,
  // even when empty, so libcurl never consults the environment on its own.
  ProxyChoice proxy = settings.env_proxy ? proxy_from_env(hop.url.scheme) : ProxyChoice{};
  set(CURLOPT_PROXY, proxy.proxy.c_str());
  set(CURLOPT_NOPROXY, proxy.no_proxy.c_str());
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  // Only POST and PUT send a body when none is given.
  bool sends_body = hop.body.has_value() || hop.method == "POST" || hop.method == "PUT";
  if (sends_body) {
    t.body = hop.body.value_or(std::string());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body->size()));
    set(CURLOPT_POSTFIELDS, t.body->data());
    if (hop.method != "POST") set(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else if (hop.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    set(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }

  set(CURLOPT_HTTPHEADER, t.header_lines.list);
  set(CURLOPT_HEADERFUNCTION, header_callback);
  set(CURLOPT_HEADERDATA, &t.ex);
  set(CURLOPT_WRITEFUNCTION, write_callback);
  set(CURLOPT_WRITEDATA, &t.ex);
  return ok;
}

// Sends one hop and waits for its final header block.
Result<std::unique_ptr<Transfer>, Error> exchange(const Settings& settings, const std::shared_ptr<Connections>& connections,
                                                  const Hop& hop, Clock::time_point deadline) {
  auto t = std::make_unique<Transfer>();
  t->connections = connections;
  t->deadline = deadline;
  t->href = hop.url.href();
  auto budget = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (budget.count() <= 0) return fail(Error{ErrorKind::request, t->href});

  build_headers(hop.headers, hop.bearer, t->header_lines);
  t->multi = curl_multi_init();
  t->easy = curl_easy_init();
  if (t->multi == nullptr || t->easy == nullptr || t->header_lines.failed || !configure(*t, settings, hop, budget) ||
      curl_multi_add_handle(t->multi, t->easy) != CURLM_OK) {
    return fail(builder_error(t->href));
  }
  t->drive([&ex = t->ex] { return ex.final_arrived; });
  // A connection that closes in the middle of the header block is reported by
  // libcurl as a success; no response arrived then either.
  if (!t->ex.final_arrived) return fail(Error{ErrorKind::request, t->href});
  return t;
}

// Where a reply sends us next, if it is a redirect we follow. An empty or
// unparsable Location leaves the reply as the answer.
std::optional<url::Url> redirect_target(const Response& response, const url::Url& from) {
  if (!is_followed(response.status)) return std::nullopt;
  std::optional<std::string> location = response.header("location");
  if (!location || location->empty()) return std::nullopt;
  return url::parse(*location, &from);
}

}  // namespace

Result<Response, Error> Client::send(const Request& request) {
  auto parsed = url::parse(request.url);
  if (!parsed) return fail(builder_error());
  if (!impl_->connections || !is_http(*parsed) || !known_method(request.method) || !sendable(request)) {
    return fail(builder_error(parsed->href()));
  }

  const Settings& settings = impl_->settings;
  const Clock::time_point deadline = Clock::now() + settings.timeout;
  const url::Url first = *parsed;
  Hop hop{request.method, std::move(*parsed), request.headers, request.body, request.bearer};
  for (long redirects = 0;; ++redirects) {
    auto sent = exchange(settings, impl_->connections, hop, deadline);
    if (!sent) return fail(sent.error());
    Response response;
    response.transfer_ = std::move(sent).value();
    response.status = response.transfer_->ex.status;
    response.headers = std::move(response.transfer_->ex.headers);
    response.url = response.transfer_->href;

    std::optional<url::Url> next = redirect_target(response, hop.url);
    if (!next) return response;
    if (redirects >= settings.max_redirects) return fail(Error{ErrorKind::redirect, response.url});
    if (!is_http(*next)) return fail(Error{ErrorKind::request, next->href()});
    // The redirect's own body is not wanted: dropping the response closes its
    // connection unless the body has already arrived whole.
    follow(hop, response.status, std::move(*next), first);
  }
}

std::string reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

}  // namespace qv::http
