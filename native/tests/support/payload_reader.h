#pragma once
// Arguments handed to a command handler as the shell hands them: read on demand.
#include "platform/invoke.h"

#include <utility>

namespace qv::test {

// A reader that gives these arguments, however often it is asked.
inline PayloadReader reader_of(Payload args) {
  return [args = std::move(args)] { return Result<Payload>(args); };
}

}  // namespace qv::test
