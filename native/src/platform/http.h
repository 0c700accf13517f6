#pragma once
// HTTP client on libcurl: redirects followed here, the body read when asked for.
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
  // The whole exchange: every redirect, the final reply and the reading of its body.
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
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
  // Sent as "Authorization: Bearer ..."; never logged, and never sent to an origin
  // (scheme, host and port) other than the first request's.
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

struct Transfer;

// The final reply's status and headers, with its body still on the connection.
// Dropping a response whose body was not read closes that connection (unless the
// body had already come whole): it is never drained.
class Response {
 public:
  int status = 0;
  std::string url;  // the final URL after redirects
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case

  Response();
  ~Response();
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;

  std::optional<std::string> header(std::string_view name) const;

  // Reads the body to its end, within what is left of the client's time limit,
  // counted from the start of the request. A body error (connection lost, time
  // limit, more than 64 MiB) has no URL. The body can be read once; a second
  // read is a body error too.
  Result<std::string, Error> read_body();

 private:
  friend class Client;
  std::unique_ptr<Transfer> transfer_;
};

// A client with fixed settings. Requests sent through one client may share its
// connection; a fresh client shares nothing with any other. A client and the
// responses it gave are used by one thread at a time.
//
// Redirects: 301, 302 and 303 turn the request into a GET without a body or the
// body's headers; 307 and 308 repeat it unchanged. The Location is resolved
// against the URL it came from by the WHATWG URL Standard. A 3xx without a usable
// Location is the answer. The bearer is left off from the first hop that goes to
// another origin (scheme, host or port), and stays off for the rest of the chain.
class Client {
 public:
  explicit Client(Settings settings = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Answers as soon as the final reply's status and headers are in.
  Result<Response, Error> send(const Request& request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The standard reason phrase ("OK", "Not Found"), or "<unknown status code>".
std::string reason_phrase(int status);

}  // namespace qv::http
