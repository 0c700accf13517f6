#include "main/api.h"
#include "main/commands.h"
#include "main/geo.h"

#include <optional>
#include <string>
#include <string_view>

namespace qv::geo {

std::string& url() {
  static std::string value = QV_GEO_URL;
  return value;
}

http::Settings& settings() {
  static http::Settings value = [] {
    http::Settings s;
    s.timeout = std::chrono::seconds(20);
    // The point of the request is to learn the address this machine's own traffic
    // leaves from, so a proxy would only measure the proxy.
    s.env_proxy = false;
    return s;
  }();
  return value;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// 0 to 255 in one to three digits, "0" being the only number that starts with 0.
bool is_decimal_octet(std::string_view s) {
  if (s.empty() || s.size() > 3) return false;
  int value = 0;
  for (char c : s) {
    if (!is_digit(c)) return false;
    value = value * 10 + (c - '0');
  }
  return (s.size() == 1 || s[0] != '0') && value <= 255;
}

bool is_ipv4(std::string_view s) {
  int parts = 0;
  for (;;) {
    const auto dot = s.find('.');
    if (!is_decimal_octet(s.substr(0, dot))) return false;
    ++parts;
    if (dot == std::string_view::npos) return parts == 4;
    s.remove_prefix(dot + 1);
  }
}

bool is_hex_group(std::string_view s) {
  if (s.empty() || s.size() > 4) return false;
  for (char c : s) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

// The number of 16-bit groups in a run of groups separated by single colons; an
// IPv4 address, allowed only as the run's last piece, counts as two. Nothing for a
// run that is not well formed.
std::optional<int> count_groups(std::string_view run, bool ipv4_tail) {
  if (run.empty()) return 0;
  int groups = 0;
  for (;;) {
    const auto colon = run.find(':');
    const auto piece = run.substr(0, colon);
    if (colon == std::string_view::npos && ipv4_tail &&
        piece.find('.') != std::string_view::npos) {
      if (!is_ipv4(piece)) return std::nullopt;
      return groups + 2;
    }
    if (!is_hex_group(piece)) return std::nullopt;
    ++groups;
    if (colon == std::string_view::npos) return groups;
    run.remove_prefix(colon + 1);
  }
}

bool is_ipv6(std::string_view s) {
  const auto gap = s.find("::");
  if (gap == std::string_view::npos) {
    const auto groups = count_groups(s, true);
    return groups && *groups == 8;
  }
  if (s.find("::", gap + 1) != std::string_view::npos) return false;
  const auto head = count_groups(s.substr(0, gap), false);
  const auto tail = count_groups(s.substr(gap + 2), true);
  // "::" stands for at least one group of zeros.
  return head && tail && *head + *tail <= 7;
}

// The member "ip" when the reply is an object and the member a text, else "".
std::string reported_ip(const Json& reply) {
  if (!reply.is_object()) return {};
  const auto it = reply.find("ip");
  if (it == reply.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool reports_failure(const Json& reply) {
  if (!reply.is_object()) return false;
  const auto it = reply.find("success");
  return it != reply.end() && it->is_boolean() && !it->get<bool>();
}

}  // namespace

bool is_ip_address(std::string_view text) { return is_ipv4(text) || is_ipv6(text); }

}  // namespace qv::geo

namespace qv::commands {

Result<Json> api_geo() {
  http::Client client(geo::settings());
  http::Request request;
  request.url = geo::url();
  request.headers = {{"Accept", "application/json"}};

  auto sent = client.send(request);
  if (!sent) return fail(sent.error().text());
  http::Response& response = sent.value();

  // The body is read before the status is looked at, so an error page that is not
  // JSON reports the decoding failure rather than the status.
  auto reply = api::read_json(response);
  if (!reply) return fail(reply.error());
  if (response.status < 200 || response.status > 299) {
    return fail("geo endpoint returned HTTP " + std::to_string(response.status));
  }
  if (geo::reports_failure(reply.value())) return fail("geo endpoint reported failure");
  if (!geo::is_ip_address(geo::reported_ip(reply.value()))) {
    return fail("geo endpoint returned no valid IP");
  }
  return reply;
}

}  // namespace qv::commands
