#pragma once
// HTTP client on libcurl: one exchange at a time, the body read whole.
#include "platform/result.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::http {

struct Settings {
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};  // whole exchange, body included
  long max_redirects = 10;
  bool env_proxy = true;  // false: no proxy at all, whatever the environment says
};

struct Request {
  // "GET", "POST", "PUT" or "DELETE"; anything else is a builder error. POST and PUT
  // always send a body (empty when none is given); GET and DELETE only a given one.
  std::string method = "GET";
  std::string url;  // any text; parsed by the WHATWG URL Standard before sending
  // Sent as given, after the client's own "Accept: */*" (a caller's Accept replaces
  // it). A name that is not an HTTP token, or a value holding a line break, is a
  // builder error. No Content-Type is added: a caller with a body names its own.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // Sent as "Authorization: Bearer ..."; never logged, and left off a redirect to
  // another host or port.
  std::optional<std::string> bearer;
};

enum class ErrorKind { builder, request, redirect, body, decode };

struct Error {
  ErrorKind kind;
  std::optional<std::string> url;  // serialised URL, when known
  // "builder error", "error sending request", "error following redirect",
  // "request or response body error", "error decoding response body", followed by
  // " for url (URL)" when the URL is known.
  std::string text() const;
};

struct Response {
  int status = 0;
  std::string url;  // the final URL after redirects
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  // Set when the status and headers arrived but the body could not be read whole
  // (connection lost, time limit, more than 64 MiB); body then holds what arrived.
  std::optional<Error> body_error;

  std::optional<std::string> header(std::string_view name) const;
};

// A client with fixed settings. Requests sent through one client may share its
// connection; a fresh client shares nothing with any other. One thread at a time.
class Client {
 public:
  explicit Client(Settings settings = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Result<Response, Error> send(const Request& request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The standard reason phrase ("OK", "Not Found"), or "<unknown status code>".
std::string reason_phrase(int status);

}  // namespace qv::http
