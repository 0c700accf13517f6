#include "platform/http.h"

#include "platform/casing.h"
#include "platform/url.h"

#include <curl/curl.h>

#include <algorithm>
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

// What the callbacks collect during one exchange. Only the final response counts:
// interim 1xx answers and redirects that libcurl follows are dropped as they pass.
struct Exchange {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  bool has_location = false;
  bool block_done = false;     // the current response's header block has ended
  bool final_arrived = false;  // ... and that response is the one we answer with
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
    ex.has_location = false;
    ex.block_done = false;
    ex.body.clear();
    return;
  }
  if (line.empty()) {
    bool interim = ex.status < 200;
    bool redirect = ex.status >= 300 && ex.status < 400 && ex.has_location;
    ex.block_done = true;
    ex.final_arrived = !interim && !redirect;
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
  if (name == "location") ex.has_location = true;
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

bool has_header(const Request& request, std::string_view name) {
  return std::any_of(request.headers.begin(), request.headers.end(),
                     [&](const auto& h) { return iequals(h.first, name); });
}

// Builds the request's header lines. False when a name or value is not sendable.
bool build_headers(const Request& request, HeaderList& out) {
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name) || !is_field_value(value)) return false;
    // "Name:" alone would tell libcurl to drop the header; "Name;" sends it empty.
    std::string_view v = trim_ows(value);
    out.add(v.empty() ? name + ";" : name + ": " + std::string(v));
  }
  if (request.bearer) {
    if (!is_field_value(*request.bearer)) return false;
    out.add("Authorization: Bearer " + *request.bearer);
  }
  // libcurl would otherwise add headers of its own: a form content type to every
  // body and "Expect: 100-continue" to large ones. Bodies go out exactly as given.
  if (!has_header(request, "Content-Type")) out.add("Content-Type:");
  if (!has_header(request, "Expect")) out.add("Expect:");
  return !out.failed;
}

bool known_method(std::string_view m) { return m == "GET" || m == "POST" || m == "PUT" || m == "DELETE"; }

// The URL libcurl last worked on, in the WHATWG serialisation.
std::string current_url(CURL* easy, const std::string& requested) {
  long redirects = 0;
  curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects);
  if (redirects == 0) return requested;
  char* effective = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) != CURLE_OK || effective == nullptr) {
    return requested;
  }
  auto parsed = url::parse(effective);
  return parsed ? parsed->href() : std::string(effective);
}

Error builder_error() { return Error{ErrorKind::builder, std::nullopt}; }

}  // namespace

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

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

struct Client::Impl {
  Settings settings;
  CURL* easy = nullptr;
};

Client::Client(Settings settings) : impl_(std::make_unique<Impl>()) {
  impl_->settings = settings;
  if (global_init()) impl_->easy = curl_easy_init();
}

Client::~Client() {
  if (impl_ && impl_->easy != nullptr) curl_easy_cleanup(impl_->easy);
}

namespace {

// Sets every option of one exchange; false when libcurl refuses one.
bool configure(CURL* easy, const Settings& settings, const Request& request, const std::string& href,
               const std::string& scheme, HeaderList& headers, Exchange& ex) {
  bool ok = true;
  auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK; };

  // CURLOPT_PATH_AS_IS stays off: the parsed URL holds no dot segments, so libcurl's
  // own clean-up changes nothing in it, and that clean-up is what resolves "../"
  // in a redirect's relative Location.
  set(CURLOPT_URL, href.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(settings.timeout.count()));
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, settings.max_redirects);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // Certificate locations from the environment, the way OpenSSL programs read them.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') set(CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') set(CURLOPT_CAPATH, dir);

  // Both are always set, even when empty, so libcurl never consults the
  // environment on its own.
  ProxyChoice proxy = settings.env_proxy ? proxy_from_env(scheme) : ProxyChoice{};
  set(CURLOPT_PROXY, proxy.proxy.c_str());
  set(CURLOPT_NOPROXY, proxy.no_proxy.c_str());
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  // A POST goes out as libcurl's own POST, so its redirect rules apply; any other
  // method is named explicitly. Only POST and PUT send a body when none is given.
  bool sends_body = request.body.has_value() || request.method == "POST" || request.method == "PUT";
  if (sends_body) {
    static const char kEmpty[] = "";
    const char* data = request.body ? request.body->data() : kEmpty;
    curl_off_t size = request.body ? static_cast<curl_off_t>(request.body->size()) : 0;
    set(CURLOPT_POSTFIELDSIZE_LARGE, size);
    set(CURLOPT_POSTFIELDS, data);
    if (request.method != "POST") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  set(CURLOPT_HTTPHEADER, headers.list);
  set(CURLOPT_HEADERFUNCTION, header_callback);
  set(CURLOPT_HEADERDATA, &ex);
  set(CURLOPT_WRITEFUNCTION, write_callback);
  set(CURLOPT_WRITEDATA, &ex);
  return ok;
}

}  // namespace

Result<Response, Error> Client::send(const Request& request) {
  CURL* easy = impl_->easy;
  if (easy == nullptr) return fail(builder_error());
  auto parsed = url::parse(request.url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return fail(builder_error());
  if (!known_method(request.method)) return fail(builder_error());
  std::string href = parsed->href();

  HeaderList headers;
  if (!build_headers(request, headers)) return fail(builder_error());

  // Options are cleared between exchanges; the connection cache stays with the handle.
  curl_easy_reset(easy);
  Exchange ex;
  if (!configure(easy, impl_->settings, request, href, parsed->scheme, headers, ex)) return fail(builder_error());

  CURLcode code = curl_easy_perform(easy);
  std::string at = current_url(easy, href);

  // libcurl reports success for a connection that closed in the middle of the
  // header block; no response arrived then.
  if (code == CURLE_OK && !ex.block_done) code = CURLE_RECV_ERROR;
  if (code != CURLE_OK && !ex.final_arrived) {
    ErrorKind kind = code == CURLE_TOO_MANY_REDIRECTS ? ErrorKind::redirect : ErrorKind::request;
    return fail(Error{kind, at});
  }

  Response response;
  response.status = ex.status;
  response.url = at;
  response.headers = std::move(ex.headers);
  response.body = std::move(ex.body);
  if (code != CURLE_OK) response.body_error = Error{ErrorKind::body, std::nullopt};
  return response;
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
