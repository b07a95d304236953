/*
 * Checks that a ScopedCapture collects formatted log lines of different levels only while it
 * lives, and that captures can be made and dropped while four other threads keep logging.
 */
#include "core/log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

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

namespace dovize {
namespace {

TEST(Log, CapturesComeAndGoWhileOtherThreadsLog) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i)
    writers.emplace_back([&stop, i] {
      while (!stop) log::debug("[Test] writer {}", i);
    });
  for (int round = 0; round < 200; ++round) {
    // The writers' lines may land in this capture too, so the check looks for the round's own line
    // and not for a count.
    log::ScopedCapture capture;
    log::info("[Test] round {}", round);
    EXPECT_TRUE(capture.contains("[Test] round " + std::to_string(round)));
  }
  // Must come before the joins: each writer loops until it sees the flag.
  stop = true;
  for (auto& t : writers) t.join();
}

}  // namespace
}  // namespace dovize
