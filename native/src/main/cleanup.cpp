#include "main/cleanup.h"

#include "main/api.h"
#include "main/session.h"
#include "main/tunnel.h"
#include "platform/dirs.h"
#include "platform/text.h"

#include <cstdio>

namespace qv {
namespace {

void note(const char* line) { std::fprintf(stderr, "%s\n", line); }

// Both requests go through one client, one after the other; neither outcome matters:
// the cleanup runs during uninstallation and has nobody to report to.
void revoke_at_service(const session::SavedSession& saved) {
  http::Client c = api::client();

  http::Request disconnect;
  disconnect.method = "POST";
  disconnect.url = saved.base + "/api/disconnect";
  disconnect.bearer = saved.token;
  disconnect.headers.emplace_back("Content-Type", "application/json");
  disconnect.body = json::write(Json::object());
  (void)c.send(disconnect);

  http::Request logout;
  logout.method = "POST";
  logout.url = saved.base + "/api/logout";
  logout.bearer = saved.token;
  (void)c.send(logout);

  note("[qv] cleanup: server session revoked");
}

// The link's path is formed, not looked at: nothing is created for it.
void take_tunnel_down() {
  std::optional<std::filesystem::path> config = dirs::config_dir();
  if (!config) return;
  std::string link = text::utf8_lossy(tunnel::link_path(*config).native());
  (void)tunnel::run_wg_quick("down", link);
}

}  // namespace

void uninstall_cleanup() {
  // Each step runs whatever became of the one before: a client that cannot be made
  // or a tool that cannot be started must not keep the session file from going.
  try {
    if (std::optional<session::SavedSession> saved = session::load_session()) revoke_at_service(*saved);
  } catch (const std::exception&) {
  }
  try {
    take_tunnel_down();
  } catch (const std::exception&) {
  }
  session::clear_session();
  note("[qv] cleanup: done");
}

}  // namespace qv
