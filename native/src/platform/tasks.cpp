#include "platform/tasks.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace qv::tasks {
namespace {

// Every queued task is owed a worker: one spinning, one waiting or one just
// started. spawn keeps that true by starting a thread whenever the queue outgrows
// the idle workers, so a task never sits behind a busy one.
//
// Waking a sleeping thread costs tens of microseconds, as much as the rest of a
// page call's trip together; so one worker that has just finished keeps looking
// for new work for a short while before it sleeps, and the next call of a burst
// finds it awake.
class Pool {
 public:
  void spawn(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
    queued_.store(queue_.size(), std::memory_order_release);
    if (queue_.size() <= spinning_) return;
    if (queue_.size() <= spinning_ + waiting_) {
      wake_.notify_one();
      return;
    }
    try {
      std::thread([this] { work(); }).detach();
      ++workers_;
    } catch (const std::system_error& e) {
      // The task stays queued and runs when a worker frees up.
      std::fprintf(stderr, "[qv] could not start a worker: %s\n", e.what());
    }
  }

  void set_idle_timeout(std::chrono::milliseconds timeout) {
    std::lock_guard lock(mutex_);
    idle_timeout_ = timeout;
    wake_.notify_all();
  }

  std::size_t worker_count() {
    std::lock_guard lock(mutex_);
    return workers_;
  }

  void set_spin_time(std::chrono::microseconds time) {
    std::lock_guard lock(mutex_);
    spin_time_ = time;
  }

  std::size_t idle_count() {
    std::lock_guard lock(mutex_);
    return waiting_ + spinning_;
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (queue_.empty() && !spin_for_work(lock) && !wait_for_work(lock)) break;
      std::function<void()> fn = std::move(queue_.front());
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_release);
      lock.unlock();
      run(fn);
      fn = nullptr;  // captured state is released outside the lock, before waiting
      lock.lock();
    }
    --workers_;
  }

  // One worker at a time watches the queue without the lock for spin_time_,
  // yielding its processor to anyone else who wants it, then looks again under the
  // lock. The others go straight to sleep.
  bool spin_for_work(std::unique_lock<std::mutex>& lock) {
    if (spinning_ > 0 || spin_time_.count() <= 0) return false;
    ++spinning_;
    const auto until = std::chrono::steady_clock::now() + spin_time_;
    lock.unlock();
    while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    lock.lock();
    --spinning_;
    return !queue_.empty();
  }

  // The deadline is read again on every wake-up, so a changed idle time also
  // applies to workers that are waiting already.
  bool wait_for_work(std::unique_lock<std::mutex>& lock) {
    ++waiting_;
    const auto since = std::chrono::steady_clock::now();
    while (queue_.empty() && std::chrono::steady_clock::now() < since + idle_timeout_) {
      wake_.wait_until(lock, since + idle_timeout_);
    }
    --waiting_;
    return !queue_.empty();
  }

  static void run(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[qv] task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "[qv] task failed: unknown exception\n");
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::atomic<std::size_t> queued_{0};  // queue_.size(), for the spinning worker
  std::size_t spinning_ = 0;
  std::size_t waiting_ = 0;
  std::size_t workers_ = 0;
  std::chrono::milliseconds idle_timeout_{10000};
  std::chrono::microseconds spin_time_{1000};
};

// Never destroyed: detached workers may still be finishing while static objects
// are torn down at exit.
Pool& pool() {
  static Pool* instance = new Pool;
  return *instance;
}

}  // namespace

void spawn(std::function<void()> fn) { pool().spawn(std::move(fn)); }

namespace detail {

void set_idle_timeout(std::chrono::milliseconds timeout) { pool().set_idle_timeout(timeout); }

std::size_t worker_count() { return pool().worker_count(); }

std::size_t idle_count() { return pool().idle_count(); }

void set_spin_time(std::chrono::microseconds time) { pool().set_spin_time(time); }

}  // namespace detail
}  // namespace qv::tasks
