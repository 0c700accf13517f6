// The body decoder: whatever the label and the bytes, the text it returns is
// well-formed UTF-8, and a well-formed UTF-8 body without a Content-Type comes back
// unchanged but for a leading byte-order mark. The input's first line (up to the first line feed) is the
// Content-Type header's value; the rest is the body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "platform/encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::size_t cut = bytes.find('\n');
  std::string_view content_type = cut == std::string_view::npos ? std::string_view() : bytes.substr(0, cut);
  std::string_view body = cut == std::string_view::npos ? bytes : bytes.substr(cut + 1);
  std::string text = qv::encoding::decode_body(body, content_type);
  std::size_t fault = qv::fuzz::utf8_fault(text);
  FUZZ_CHECK(fault == std::string_view::npos, "decoding " + qv::fuzz::literal(body) + " as " +
                                                  qv::fuzz::literal(content_type) + " gives ill-formed UTF-8 at byte " +
                                                  std::to_string(fault) + ": " + qv::fuzz::literal(text));
  if (content_type.empty() && qv::fuzz::is_utf8(body)) {
    std::string_view expected = body.substr(0, 3) == "\xEF\xBB\xBF" ? body.substr(3) : body;
    FUZZ_CHECK(text == expected, "UTF-8 body " + qv::fuzz::literal(body) + " comes back as " + qv::fuzz::literal(text));
  }
  return 0;
}
