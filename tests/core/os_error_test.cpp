/*
 * Checks that an errno value or a std::error_code becomes the system's message followed by its
 * number, as in "(os error 2)" for ENOENT.
 */
#include "core/os_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace dovize {
namespace {

TEST(OsError, TextEndsWithTheCode) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EEXIST), "File exists (os error 17)");
  EXPECT_EQ(os_error_text(std::error_code(ENOTDIR, std::system_category())), "Not a directory (os error 20)");
  EXPECT_EQ(os_error_text(std::make_error_code(std::errc::permission_denied)), "Permission denied (os error 13)");
  // Set right before the call, as other library calls may change errno.
  errno = EACCES;
  EXPECT_EQ(last_os_error_text(), "Permission denied (os error 13)");
  EXPECT_EQ(os_error_text(999999), "Unknown error 999999 (os error 999999)");
}

}  // namespace
}  // namespace dovize
