// The history view's commands on a record's output history:
//   get_transcription_output_detail   (recordId)                   the delivery detail, or null
//   get_transcription_output_asset    (recordId, assetId, variant) a preview, at most two at once
//   reveal_transcription_output_asset (recordId, assetId)          shows the file in its folder
// Each resolves the data folder and does its file work on a task thread.
#pragma once

#include "commands/command_table.hpp"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

namespace dovize::history {

void register_transcription_output_commands(commands::CommandTable& table);

// The process-wide preview limiter: two permits, served in arrival order.
class PreviewLimiter {
 public:
  explicit PreviewLimiter(unsigned permits) : free_(permits) {}
  // False when the limiter is closed.
  bool acquire();
  void release();
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  unsigned free_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;  // the oldest ticket still waiting
  bool closed_ = false;
};
PreviewLimiter& preview_limiter();

// Test seam: told "start" when a preview holds its permit and "end" when it
// has finished, before the permit goes back.
void set_preview_observer(std::function<void(std::string_view phase)> observer);

}  // namespace dovize::history
