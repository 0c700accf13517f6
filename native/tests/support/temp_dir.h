#pragma once
// A fresh directory of a test's or a benchmark's own, removed with everything in it
// when it goes away, however the test ends. Header-only, so that the benchmarks
// share it without the tests' library.
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

namespace qv::test {

class TempDir {
 public:
  // <parent>/<prefix>-XXXXXX, by default under the system's temporary directory
  // (TMPDIR, else /tmp). Throws when it cannot be made.
  explicit TempDir(const std::string& prefix,
                   const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
    std::string pattern = (parent / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    path_ = pattern;
  }

  ~TempDir() {
    if (kept_) return;
    std::error_code ignored;
    // A test may have left its directory without write or search permission.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ignored);
    std::filesystem::remove_all(path_, ignored);
  }

  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Leaves the directory behind, for a failed run whose log is read there.
  void keep() { kept_ = true; }

 private:
  std::filesystem::path path_;
  bool kept_ = false;
};

}  // namespace qv::test
