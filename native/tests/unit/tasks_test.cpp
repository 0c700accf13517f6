#include "platform/tasks.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// Polls cond for up to limit; the tasks finish on other threads.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 5000ms) {
  auto end = clock_type::now() + limit;
  while (clock_type::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

TEST(TasksTest, ManyBlockingTasksRunTogether) {
  constexpr int kTasks = 50;
  std::atomic<int> done{0};
  auto start = clock_type::now();
  for (int i = 0; i < kTasks; ++i) {
    qv::tasks::spawn([&done] {
      std::this_thread::sleep_for(300ms);
      ++done;
    });
  }
  ASSERT_TRUE(eventually([&] { return done == kTasks; }));
  // Run one after another they would need 15 s.
  EXPECT_LT(clock_type::now() - start, 3s);
}

TEST(TasksTest, BlockedTaskDoesNotDelayANewOne) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<bool> blocked_done{false};
  qv::tasks::spawn([gate, &blocked_done] {
    gate.wait();
    blocked_done = true;
  });
  std::promise<void> second_ran;
  auto second = second_ran.get_future();
  qv::tasks::spawn([&second_ran] { second_ran.set_value(); });
  EXPECT_EQ(second.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(blocked_done);
  release.set_value();
  EXPECT_TRUE(eventually([&] { return blocked_done.load(); }));
}

// Lets every worker of earlier tests run out, then keeps new ones for a while.
void start_with_no_workers() {
  qv::tasks::detail::set_idle_timeout(300ms);
  ASSERT_TRUE(eventually([] { return qv::tasks::detail::worker_count() == 0; }));
  qv::tasks::detail::set_idle_timeout(10s);
}

// Runs fn on the pool and returns the thread that ran it.
std::thread::id thread_of(std::function<void()> fn) {
  std::promise<std::thread::id> ran;
  auto id = ran.get_future();
  qv::tasks::spawn([&ran, fn = std::move(fn)] {
    ran.set_value(std::this_thread::get_id());
    fn();
  });
  return id.get();
}

// With the thrower's worker the only one, the next task can only run on it if it
// survived the exception and went back to waiting.
TEST(TasksTest, ExceptionDoesNotKillTheWorker) {
  struct Case {
    std::function<void()> thrower;
    std::string written;
  };
  const std::vector<Case> cases = {
      {[] { throw std::runtime_error("boom"); }, "[qv] task failed: boom\n"},
      {[] { throw 7; }, "[qv] task failed: unknown exception\n"},
  };
  for (const Case& c : cases) {
    start_with_no_workers();
    testing::internal::CaptureStderr();
    const auto thrower = thread_of(c.thrower);
    const bool back_to_waiting = eventually([] {
      return qv::tasks::detail::worker_count() == 1 && qv::tasks::detail::idle_count() == 1;
    });
    const auto next = back_to_waiting ? thread_of([] {}) : std::thread::id();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(back_to_waiting) << c.written << "workers: " << qv::tasks::detail::worker_count();
    EXPECT_EQ(next, thrower) << c.written;
    EXPECT_EQ(qv::tasks::detail::worker_count(), 1u) << c.written;
    EXPECT_NE(err.find(c.written), std::string::npos) << err;
  }
}

// A finished worker watches for the next task only briefly: an idle pool then
// sleeps and costs no processor time.
TEST(TasksTest, IdleWorkerStopsSpinning) {
  start_with_no_workers();
  std::promise<clockid_t> clock;
  auto worker_clock = clock.get_future();
  qv::tasks::spawn([&clock] {
    clockid_t id{};
    pthread_getcpuclockid(pthread_self(), &id);
    clock.set_value(id);
  });
  const clockid_t id = worker_clock.get();
  ASSERT_TRUE(eventually([] { return qv::tasks::detail::idle_count() == 1; }));
  auto cpu_ms = [id] {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
  };
  const double before = cpu_ms();
  std::this_thread::sleep_for(300ms);  // a window to measure over, not a wait for anything
  const double spent = cpu_ms() - before;
  EXPECT_LT(spent, 50.0) << "the idle worker used " << spent << " ms of processor time in 300 ms";
  EXPECT_EQ(qv::tasks::detail::worker_count(), 1u);
}

TEST(TasksTest, IdleWorkersAreReusedAndEndAfterAWhile) {
  qv::tasks::detail::set_idle_timeout(300ms);
  // Let every worker from earlier tests run out.
  ASSERT_TRUE(eventually([] { return qv::tasks::detail::worker_count() == 0; }));

  // Sequential tasks with pauses shorter than the idle time share one worker.
  qv::tasks::detail::set_idle_timeout(2s);
  std::vector<std::thread::id> ids;
  for (int i = 0; i < 5; ++i) {
    std::promise<std::thread::id> p;
    auto f = p.get_future();
    qv::tasks::spawn([&p] { p.set_value(std::this_thread::get_id()); });
    ids.push_back(f.get());
    // The next task goes out only once the worker waits again, however slowly a
    // busy machine schedules it back.
    ASSERT_TRUE(eventually([] { return qv::tasks::detail::idle_count() == 1; }));
  }
  for (const auto& id : ids) EXPECT_EQ(id, ids.front());
  EXPECT_EQ(qv::tasks::detail::worker_count(), 1u);

  // Ten tasks at once need ten workers; all of them end once idle.
  qv::tasks::detail::set_idle_timeout(300ms);
  std::atomic<int> done{0};
  for (int i = 0; i < 10; ++i) {
    qv::tasks::spawn([&done] {
      std::this_thread::sleep_for(100ms);
      ++done;
    });
  }
  EXPECT_GE(qv::tasks::detail::worker_count(), 10u);
  ASSERT_TRUE(eventually([&] { return done == 10; }));
  EXPECT_TRUE(eventually([] { return qv::tasks::detail::worker_count() == 0; }, 3000ms));
  qv::tasks::detail::set_idle_timeout(10s);
}

}  // namespace
