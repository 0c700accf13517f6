#pragma once
#include <string_view>
#include <vector>

namespace qv {

inline constexpr std::string_view uninstall_flag = "--uninstall-cleanup";

// True when any argument, the program name included, is exactly the flag.
bool has_uninstall_flag(const std::vector<std::string_view>& args);

}  // namespace qv
