#pragma once
// The async runtime: every task runs on a worker thread of its own choosing, so a
// task that blocks on a child process or a slow request never delays another.
#include <functional>

namespace qv::tasks {

// Starts fn on a worker. Idle workers are reused; when none is idle a new one is
// started, so the number of running tasks is never capped.
void spawn(std::function<void()> fn);

}  // namespace qv::tasks
