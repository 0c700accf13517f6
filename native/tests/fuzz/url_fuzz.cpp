// The URL parser: whatever it accepts, its serialisation is ASCII and parses again,
// without a base, into the same record. The input is the text to parse; when it
// holds a byte 0xFF, the text after the first one is parsed first and serves as
// the base.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "platform/url.h"

namespace {

using qv::fuzz::literal;
using qv::url::Url;

std::string shown(const std::string& s) { return literal(s); }

std::string shown(const std::optional<std::string>& s) { return s ? literal(*s) : "(none)"; }

std::string shown(const std::optional<std::uint16_t>& port) { return port ? std::to_string(*port) : "(none)"; }

std::string shown(bool flag) { return flag ? "true" : "false"; }

#define SAME_COMPONENT(field)                                                     \
  FUZZ_CHECK(url.field == again->field, #field " changes when " + literal(href) + \
                                            " is parsed again: " + shown(url.field) + " then " + shown(again->field))

void check_round_trip(const Url& url) {
  std::string href = url.href();
  for (char c : href) {
    FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80, "serialisation is not ASCII: " + literal(href));
  }
  std::optional<Url> again = qv::url::parse(href);
  FUZZ_CHECK(again.has_value(), "serialisation does not parse again: " + literal(href));
  SAME_COMPONENT(scheme);
  SAME_COMPONENT(username);
  SAME_COMPONENT(password);
  SAME_COMPONENT(host);
  SAME_COMPONENT(port);
  SAME_COMPONENT(path);
  SAME_COMPONENT(opaque_path);
  SAME_COMPONENT(query);
  SAME_COMPONENT(fragment);
  FUZZ_CHECK(again->href() == href,
             "serialisation changes when parsed again: " + literal(href) + " then " + literal(again->href()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::size_t cut = bytes.find('\xFF');
  std::optional<Url> base;
  if (cut != std::string_view::npos) {
    base = qv::url::parse(bytes.substr(cut + 1));
    if (base) check_round_trip(*base);
  }
  std::optional<Url> url = qv::url::parse(bytes.substr(0, cut), base ? &*base : nullptr);
  if (url) check_round_trip(*url);
  return 0;
}
