#pragma once
// The async runtime: every task runs on a worker thread of its own choosing, so a
// task that blocks on a child process or a slow request never delays another.
#include <chrono>
#include <cstddef>
#include <functional>

namespace qv::tasks {

// Starts fn on a worker. Idle workers are reused; when none is idle a new one is
// started, so the number of running tasks is never capped. An exception that
// escapes fn is written to standard error; the worker carries on.
void spawn(std::function<void()> fn);

namespace detail {

// How long a worker waits for new work before it ends (some seconds by default).
// Tests shorten it to watch workers come and go.
void set_idle_timeout(std::chrono::milliseconds timeout);

// Workers alive right now, busy or idle.
std::size_t worker_count();

// Workers waiting for work right now, spinning or asleep.
std::size_t idle_count();

// How long a worker that has just finished keeps looking for the next task before
// it sleeps (a millisecond by default; zero: never).
void set_spin_time(std::chrono::microseconds time);

}  // namespace detail
}  // namespace qv::tasks
