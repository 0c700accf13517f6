#include "main/startup.h"

#include <algorithm>

namespace qv {

bool has_uninstall_flag(const std::vector<std::string_view>& args) {
  // Byte for byte and whole: no prefix, no "=value", no case folding. The program
  // name counts like any other argument.
  return std::any_of(args.begin(), args.end(),
                     [](std::string_view arg) { return arg == uninstall_flag; });
}

}  // namespace qv
