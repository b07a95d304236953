#include "core/log.hpp"

#include <gtest/gtest.h>

namespace dovize {
namespace {

TEST(Log, CaptureSeesLinesOfAllLevelsWhileItLives) {
  {
    log::ScopedCapture capture;
    log::debug("[Config] loaded {} keys", 3);
    log::warn("[AudioThread] device gone");
    EXPECT_TRUE(capture.contains("[Config] loaded 3 keys"));
    EXPECT_TRUE(capture.contains("[AudioThread] device gone"));
    EXPECT_EQ(capture.lines().size(), 2u);
  }
  log::ScopedCapture later;
  log::info("[Setup] again");
  EXPECT_EQ(later.lines().size(), 1u);
}

}  // namespace
}  // namespace dovize
