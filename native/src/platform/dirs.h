#pragma once
// The user's standard directories.
#include <filesystem>
#include <optional>

namespace qv::dirs {

// HOME when set and not empty, else the password database's entry.
std::optional<std::filesystem::path> home_dir();

// XDG_CONFIG_HOME when absolute, else <home>/.config.
std::optional<std::filesystem::path> config_dir();

// XDG_DATA_HOME when absolute, else <home>/.local/share.
std::optional<std::filesystem::path> data_dir();

}  // namespace qv::dirs
