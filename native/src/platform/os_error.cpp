#include "platform/os_error.h"

#include <cstring>

namespace qv {
namespace {

// strerror_r comes in two shapes depending on the feature macros: the GNU one
// returns the message (which may or may not live in buf), the XSI one returns 0
// and fills buf. Overloading on the return type takes whichever is declared.
[[maybe_unused]] const char* message_of(const char* gnu_result, const char*) {
  return gnu_result;
}

[[maybe_unused]] const char* message_of(int xsi_result, const char* buf) {
  return xsi_result == 0 ? buf : nullptr;
}

}  // namespace

std::string os_error_text(int err) {
  char buf[256] = {};
  const char* msg = message_of(strerror_r(err, buf, sizeof buf), buf);
  std::string text = msg != nullptr && *msg != '\0' ? msg : "Unknown error " + std::to_string(err);
  return text + " (os error " + std::to_string(err) + ")";
}

}  // namespace qv
