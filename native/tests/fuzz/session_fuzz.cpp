// The session loader: the input is the whole content of session.json, in a
// temporary configuration directory of its own. The loader answers all or nothing:
// the three texts exactly when the file is UTF-8 JSON, no deeper than the JSON
// reader allows, holding an object whose "base", "username" and "token" are
// strings; nothing otherwise. The model reads the file with nlohmann's parser
// directly and measures the nesting itself.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "main/session.h"
#include "platform/json.h"

namespace {

namespace fs = std::filesystem;
using qv::fuzz::literal;

fs::path& temp_root() {
  static fs::path root;
  return root;
}

void remove_temp_root() {
  std::error_code ignored;
  if (!temp_root().empty()) fs::remove_all(temp_root(), ignored);
}

// Containers inside containers, the outermost counting one; counted without
// recursion, since the input can nest as deep as it is long.
int nesting(const qv::Json& value) {
  int deepest = 0;
  std::vector<std::pair<const qv::Json*, int>> pending{{&value, 1}};
  while (!pending.empty()) {
    auto [v, depth] = pending.back();
    pending.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, depth);
    for (const qv::Json& child : *v) pending.emplace_back(&child, depth + 1);
  }
  return deepest;
}

std::optional<qv::session::SavedSession> expected_session(std::string_view content) {
  if (!qv::fuzz::is_utf8(content)) return std::nullopt;
  qv::Json value = qv::Json::parse(content.begin(), content.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || nesting(value) > qv::json::max_depth || !value.is_object()) return std::nullopt;
  qv::session::SavedSession s;
  for (auto [key, field] :
       {std::pair{"base", &s.base}, std::pair{"username", &s.username}, std::pair{"token", &s.token}}) {
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern = (fs::temp_directory_path() / "qv-session-fuzz-XXXXXX").string();
  FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr, "no temporary directory");
  temp_root() = pattern;
  std::atexit(remove_temp_root);
  ::setenv("HOME", pattern.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (temp_root() / "config").c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);
  auto path = qv::session::session_path();
  FUZZ_CHECK(path.ok(), "no session path in the temporary home");
  {
    std::ofstream out(path.value(), std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    FUZZ_CHECK(out.good(), "cannot write the session file");
  }
  std::optional<qv::session::SavedSession> loaded = qv::session::load_session();
  std::optional<qv::session::SavedSession> expected = expected_session(content);
  FUZZ_CHECK(loaded.has_value() == expected.has_value(),
             std::string(loaded ? "loaded" : "refused") + " the file " + literal(content));
  if (loaded) {
    FUZZ_CHECK(
        loaded->base == expected->base && loaded->username == expected->username && loaded->token == expected->token,
        "loaded other texts than the file holds: " + literal(content));
  }
  return 0;
}
