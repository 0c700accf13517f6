#pragma once
#include <string>

namespace qv {

// The system's message for an error number followed by " (os error N)".
std::string os_error_text(int err);

}  // namespace qv
