// The temporary home of the tests removes itself only once the processes started
// under it have ended, since those (a window's WebKit processes above all) write
// into it on their way out.
#include "support/temp_home.h"

#include "support/child_process.h"
#include "support/processes_under.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A shell running a script with its standard input on a pipe that this process
// holds: a script that reads a line goes on only once release() closes the pipe.
ChildProcess shell(const std::string& script, char** env = nullptr) {
  return ChildProcess({"/bin/sh", "-c", script}, ChildSetup().environment(env).held_input());
}

// A process that writes into the home after its test is done with it: without the
// wait, the removal would come first and the write would make the home again.
TEST(TempHomeRemoval, IsRemovedOnlyOnceWhatWasStartedUnderItHasWritten) {
  std::optional<TempHome> home(std::in_place);
  const fs::path root = home->root();
  ChildProcess child = shell("read line; mkdir -p \"$HOME/written-late\"");
  ASSERT_TRUE(child.started());
  auto teardown = std::async(std::launch::async, [&] { home.reset(); });
  child.release();
  teardown.get();
  EXPECT_EQ(child.wait(), 0) << "the late write failed";
  EXPECT_FALSE(fs::exists(root)) << "the home was made again after its removal";
}

TEST(TempHomeRemoval, AProcessStillRunningAtTheDeadlineIsAFailureAndTheHomeIsRemovedAnyway) {
  std::optional<TempHome> home(std::in_place, 100ms);
  const fs::path root = home->root();
  ChildProcess child = shell("read line");
  ASSERT_TRUE(child.started());
  EXPECT_NONFATAL_FAILURE(home.reset(), "still ran after 100 ms of waiting for them to end: " +
                                            std::to_string(child.pid()) + " (sh)");
  EXPECT_FALSE(fs::exists(root));
}

// A process that has ended writes nothing more, even before its parent has reaped
// it; a test's own children often stay unreaped until its process ends.
TEST(TempHomeRemoval, AnEndedProcessNotYetReapedDoesNotHoldTheTeardown) {
  std::optional<TempHome> home(std::in_place, 100ms);
  const fs::path root = home->root();
  ChildProcess child = shell("exit 0");
  ASSERT_TRUE(child.ended_unreaped());
  home.reset();  // a wait for the zombie would end in a failure
  EXPECT_FALSE(fs::exists(root));
}

// The home counts for a variable that lists it among other paths, and not for one
// that names a longer path merely beginning with the same text.
TEST(TempHomeRemoval, OnlyTheHomeItselfInAnEnvironmentHoldsTheTeardown) {
  for (const auto& [suffix, holds] : std::vector<std::pair<std::string, bool>>{
           {"", true}, {"/x", true}, {":/usr/share", true}, {"-elsewhere", false}, {"x/y", false}}) {
    // One that does not hold is waited for only while its start is still under way.
    std::optional<TempHome> home(std::in_place, holds ? 100ms : 60000ms);
    std::string variable = "SOMEWHERE=/opt:" + home->root().string() + suffix;
    SCOPED_TRACE(variable);
    char* env[] = {variable.data(), nullptr};
    ChildProcess child = shell("read line", env);
    ASSERT_TRUE(child.started());
    if (holds) {
      EXPECT_NONFATAL_FAILURE(home.reset(), std::to_string(child.pid()) + " (sh)");
    } else {
      home.reset();  // a wait for this process would end in a failure
    }
  }
}

// A child run of the application leaves WebKit processes behind as it ends, and
// they write into the home after it has gone.
TEST(TempHomeRemoval, WhatAnEndedChildLeftRunningHoldsTheTeardown) {
  std::optional<TempHome> home(std::in_place);
  ChildProcess child = shell("exec 3<&0; (read line <&3) & exit 0");
  ASSERT_EQ(child.wait(), 0);
  EXPECT_EQ(processes_under(home->root().string()).size(), 1u) << "the subshell left running is not found";
  child.release();
  home.reset();  // it ends once released
}

}  // namespace
}  // namespace qv::test
