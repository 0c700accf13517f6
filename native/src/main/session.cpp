#include "main/session.h"

#include "platform/dirs.h"
#include "platform/json.h"
#include "platform/os_error.h"
#include "platform/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

namespace qv::session {
namespace {

namespace fs = std::filesystem;

constexpr const char* app_dir_name = "quorbit-vpn";
constexpr const char* session_file_name = "session.json";

bool is_dir(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p with the umask applied to 0777. Returns 0 or the errno of the step that
// failed; a path that exists as a directory (made by a concurrent caller, say) is fine.
int make_dirs(const fs::path& p) {
  if (p.empty()) return 0;
  if (::mkdir(p.c_str(), 0777) == 0) return 0;
  int err = errno;
  if (err != ENOENT) return is_dir(p) ? 0 : err;
  fs::path parent = p.parent_path();
  if (parent.empty() || parent == p) return err;
  if (int perr = make_dirs(parent); perr != 0) return perr;
  if (::mkdir(p.c_str(), 0777) == 0) return 0;
  err = errno;
  return is_dir(p) ? 0 : err;
}

std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return bytes;
}

bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The file holds a bearer token, so it is never readable by anyone else and never
// seen half written: the new content goes to a private temporary file in the same
// directory (mkstemp creates it 0600), reaches the disk, and is then renamed over
// the old file in one step. An older file with a wider mode is replaced, not reused.
bool replace_file(const fs::path& target, const std::string& bytes) {
  std::string tmp = (target.parent_path() / ".session.json.XXXXXX").string();
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0600) == 0 && write_all(fd, bytes) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(tmp.c_str(), target.c_str()) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  // Make the rename itself durable; failing here loses nothing already visible.
  int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace

Result<fs::path> app_dir() {
  std::optional<fs::path> config = dirs::config_dir();
  if (!config) return fail("no config dir");
  fs::path dir = *config / app_dir_name;
  if (int err = make_dirs(dir); err != 0) return fail(os_error_text(err));
  return dir;
}

Result<fs::path> session_path() {
  auto dir = app_dir();
  if (!dir) return fail(dir.error());
  return *dir / session_file_name;
}

std::optional<SavedSession> load_session() {
  auto path = session_path();
  if (!path) return std::nullopt;
  std::optional<std::string> bytes = read_whole(*path);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  std::optional<Json> value = json::parse(*bytes);
  if (!value || !value->is_object()) return std::nullopt;
  SavedSession s;
  for (auto [key, field] : {std::pair{"base", &s.base}, std::pair{"username", &s.username},
                            std::pair{"token", &s.token}}) {
    auto it = value->find(key);
    if (it == value->end() || !it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return s;
}

std::string serialise(const SavedSession& s) {
  Json object = Json::object();
  object["base"] = s.base;
  object["username"] = s.username;
  object["token"] = s.token;
  return json::write(object);
}

void save_session(const std::string& base, const std::string& username, const std::string& token) {
  // Without a path there is nowhere to save; sign-in has already succeeded and a
  // later restore simply finds no session.
  auto path = session_path();
  if (!path) return;
  std::string bytes;
  try {
    bytes = serialise(SavedSession{base, username, token});
  } catch (const std::exception&) {
    return;  // text that is not UTF-8 cannot be written as JSON
  }
  replace_file(*path, bytes);
}

void clear_session() {
  auto path = session_path();
  if (!path) return;
  ::unlink(path->c_str());
}

}  // namespace qv::session
