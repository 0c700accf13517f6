/*
 * Checks that os_error_text gives the system's message for an errno value followed by "(os error
 * N)", and still names numbers that have no message.
 */
#include "platform/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

// The expected wording is the platform's own message text, so these comparisons hold only where
// the system library words them this way.
TEST(OsErrorTextTest, SystemMessageFollowedByTheNumber) {
  EXPECT_EQ(qv::os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(qv::os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(qv::os_error_text(EEXIST), "File exists (os error 17)");
  EXPECT_EQ(qv::os_error_text(ENOSPC), "No space left on device (os error 28)");
  EXPECT_EQ(qv::os_error_text(EROFS), "Read-only file system (os error 30)");
}

TEST(OsErrorTextTest, UnknownNumberStillNamesIt) {
  EXPECT_EQ(qv::os_error_text(4242), "Unknown error 4242 (os error 4242)");
}

}  // namespace
