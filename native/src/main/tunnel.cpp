#include "main/tunnel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <iostream>
#include <optional>

#include "main/api.h"
#include "main/session.h"
#include "platform/dirs.h"
#include "platform/encoding.h"
#include "platform/http.h"
#include "platform/os_error.h"
#include "platform/text.h"

namespace qv::tunnel {
namespace {

constexpr std::string_view missing_tool = "pkexec/wg-quick missing: install wireguard-tools";

void diag(const std::string& line) { std::cerr << (line + "\n") << std::flush; }

bool is_success(int status) { return status >= 200 && status <= 299; }

// The name is pasted into "quorbit-{}.conf" inside the application directory, so
// anything that would make that a different directory, a truncated C path or the
// fixed link itself is refused here, before the directory is even created.
std::optional<std::string> name_problem(const std::string& name) {
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos ||
      name == "." || name == "..") {
    return "invalid profile name: a profile's file name cannot hold \"/\" or NUL, or be \".\" or \"..\"";
  }
  if (name == "vpn") return "invalid profile name: \"vpn\" would name the tunnel link itself";
  return std::nullopt;
}

// Letter case folded as a case-insensitive match sees it: ASCII letters, and "ſ"
// (U+017F), which Unicode case folding maps to "s".
std::string fold_case(std::string_view key) {
  std::string folded;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key.substr(i, 2) == "\xC5\xBF") {
      folded.push_back('s');
      ++i;
      continue;
    }
    char c = key[i];
    folded.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return folded;
}

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The key of one configuration line as wg-quick reads it: before any "#", before
// the first "=", white space around it removed. Bash drops NUL bytes while
// reading, so they are dropped too. Plain ASCII lines, nearly all of them, take the
// quick way; the rest go through the full Unicode trim.
std::string line_key(std::string_view line) {
  line = line.substr(0, line.find('#'));
  line = line.substr(0, line.find('='));
  while (!line.empty() && is_ascii_space(line.front())) line.remove_prefix(1);
  while (!line.empty() && is_ascii_space(line.back())) line.remove_suffix(1);
  bool plain = std::all_of(line.begin(), line.end(), [](char c) { return c > 0 && c < 0x7F; });
  if (plain) return std::string(line);
  std::string clean;
  for (char c : line) {
    if (c != '\0') clean.push_back(c);
  }
  return text::trim_white_space(clean);
}

// The hook a configuration line sets, if any.
std::optional<std::string_view> hook_set_by(std::string_view line) {
  static constexpr std::array<std::string_view, 4> hooks = {"PreUp", "PostUp", "PreDown", "PostDown"};
  std::string key = line_key(line);
  if (key.size() < 5) return std::nullopt;
  key = fold_case(key);
  for (std::string_view hook : hooks) {
    if (key == fold_case(hook)) return hook;
  }
  return std::nullopt;
}

// Bash, which reads the file for wg-quick, uses the bytes 0x01 and 0x7F as escapes
// of its own, and a line such as "PreDown <0x01> " reaches wg-quick as the bare key
// "PreDown" although no key can be seen in the text. No WireGuard configuration
// needs a control character other than tab and the line ends, so rather than
// follow bash's quirks every other one is refused. Returns it as "U+XXXX".
std::optional<std::string> control_character_in(std::string_view line) {
  for (char c : line) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t' && byte != '\r') || byte == 0x7F) {
      static constexpr char digits[] = "0123456789ABCDEF";
      return std::string("U+00") + digits[byte >> 4] + digits[byte & 0xF];
    }
  }
  return std::nullopt;
}

// Creates the file private from its first byte, or makes an existing one private
// before its old content is replaced, so the key is never readable by others.
Result<Unit> write_private(const std::filesystem::path& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error_text(errno));
  auto close_with = [fd](int err) -> Result<Unit> {
    ::close(fd);
    if (err != 0) return fail(os_error_text(err));
    return Unit{};
  };
  if (::fchmod(fd, 0600) != 0 || ::ftruncate(fd, 0) != 0) return close_with(errno);
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return close_with(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return fail(os_error_text(errno));
  return Unit{};
}

// Points the fixed link at the profile file. Whatever sits at the link's path is
// unlinked first (a directory cannot be, and then the link cannot be made).
Result<Unit> repoint_link(const std::filesystem::path& link, const std::filesystem::path& target) {
  ::unlink(link.c_str());
  if (::symlink(target.c_str(), link.c_str()) != 0) return fail(os_error_text(errno));
  return Unit{};
}

}  // namespace

std::filesystem::path link_path(const std::filesystem::path& config_dir) {
  return config_dir / "quorbit-vpn" / "quorbit-vpn.conf";
}

process::Result run_wg_quick(const std::string& verb, const std::string& link) {
  process::Result result = process::run({"pkexec", "wg-quick", verb, link});
  result.out.clear();
  return result;
}

Result<Unit> screen_conf(std::string_view conf) {
  std::size_t number = 0;
  for (std::size_t start = 0; start <= conf.size(); ++number) {
    std::size_t end = std::min(conf.find('\n', start), conf.size());
    std::string_view line = conf.substr(start, end - start);
    start = end + 1;
    if (auto hook = hook_set_by(line)) {
      return fail("wireguard config refused: line " + std::to_string(number + 1) + " sets " +
                  std::string(*hook) + ", a shell command wg-quick would run as root");
    }
    if (auto control = control_character_in(line)) {
      return fail("wireguard config refused: line " + std::to_string(number + 1) +
                  " holds the control character " + *control + ", which no WireGuard configuration uses");
    }
  }
  return Unit{};
}

Result<std::filesystem::path> conf_path(const std::string& name) {
  if (auto problem = name_problem(name)) return fail(*problem);
  auto dir = session::app_dir();
  if (!dir) return fail(dir.error());
  return dir.value() / ("quorbit-" + name + ".conf");
}

Result<std::string> fetch_conf(const AppState& state, const std::string& name) {
  std::string base = state.api_base.get();
  std::string token = state.token.get();
  diag("[qv] fetch_conf: GET wireguard conf for " + name);
  http::Client c = api::client();
  http::Request request;
  request.method = "GET";
  request.url = base + "/api/my/devices/" + name + "/wireguard";
  request.bearer = std::move(token);
  auto response = c.send(request);
  if (!response) return fail(response.error().text());
  diag("[qv] fetch_conf: status " + api::status_line(response->status));
  if (!is_success(response->status)) return fail("could not fetch wireguard config");
  auto body = response->read_body();
  if (!body) return fail(body.error().text());
  std::string content_type = response->header("content-type").value_or("");
  return encoding::decode_body(body.value(), content_type);
}

Result<Unit> vpn_up_inner(AppState& state, const std::string& name) {
  auto conf = fetch_conf(state, name);
  if (!conf) return fail(conf.error());
  auto path = conf_path(name);
  if (!path) return fail(path.error());
  if (auto screened = screen_conf(conf.value()); !screened) return fail(screened.error());
  if (auto written = write_private(path.value(), conf.value()); !written) return fail(written.error());
  std::error_code ignored;
  std::filesystem::permissions(path.value(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace, ignored);

  auto config_dir = dirs::config_dir();
  if (!config_dir) return fail("no config dir");
  std::filesystem::path link = link_path(*config_dir);
  if (auto linked = repoint_link(link, path.value()); !linked) return fail(linked.error());

  process::Result tool = run_wg_quick("up", link.string());
  // A child whose end cannot be waited for left no outcome to report: it counts as
  // a tool that could not be run.
  if (!tool.started || !tool.waited) return fail(std::string(missing_tool));
  if (tool.exited && tool.exit_code == 0) {
    state.active_profile.set(name);
    return Unit{};
  }
  return fail(text::trim_white_space(text::utf8_lossy(tool.err)));
}

Result<Unit> vpn_down_inner(AppState& state) {
  // Without a configuration directory there is no link to name; the tear-down
  // still reports success and forgets the active profile, as its callers expect.
  if (auto config_dir = dirs::config_dir()) run_wg_quick("down", link_path(*config_dir).string());
  state.active_profile.set(std::nullopt);
  return Unit{};
}

}  // namespace qv::tunnel
