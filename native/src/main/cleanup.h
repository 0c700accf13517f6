#pragma once

namespace qv {

// The whole work of "--uninstall-cleanup": releases the service's tunnel and session,
// takes the local tunnel down and deletes the saved session. Never fails.
void uninstall_cleanup();

}  // namespace qv
