#pragma once
#include <functional>

namespace qv::shell {

// Runs fn on the main thread's event loop (the GLib default context), ahead of
// idle work. Callable from any thread; fn must not throw.
void post_to_main(std::function<void()> fn);

}  // namespace qv::shell
