#include "platform/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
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

TEST(TasksTest, ExceptionDoesNotKillTheWorker) {
  qv::tasks::detail::set_idle_timeout(10s);
  std::promise<std::thread::id> thrower;
  auto thrower_id = thrower.get_future();
  testing::internal::CaptureStderr();
  qv::tasks::spawn([&thrower] {
    thrower.set_value(std::this_thread::get_id());
    throw std::runtime_error("boom");
  });
  qv::tasks::spawn([] { throw 7; });
  const auto first = thrower_id.get();
  // Tasks that come afterwards still run, and the thrower's worker is among the
  // ones that take them.
  std::mutex m;
  std::vector<std::thread::id> seen;
  bool reused = false;
  for (int i = 0; i < 50 && !reused; ++i) {
    std::promise<void> ran;
    auto f = ran.get_future();
    qv::tasks::spawn([&] {
      std::lock_guard lock(m);
      seen.push_back(std::this_thread::get_id());
      ran.set_value();
    });
    ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
    std::lock_guard lock(m);
    reused = seen.back() == first;
    std::this_thread::sleep_for(20ms);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(reused);
  EXPECT_NE(err.find("[qv] task failed: boom\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[qv] task failed: unknown exception\n"), std::string::npos) << err;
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
