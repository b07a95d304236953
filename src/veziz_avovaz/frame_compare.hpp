// Whether a new frame of a conversation window shows anything new: one
// comparer per window key keeps a quarter-size copy of the last frame and
// scores the next one between 0 and 1, with a 64-bit hash of the copy.
#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/screen_capture.hpp"

namespace dovize::veziz_avovaz {

struct FrameComparison {
  double score = 0;
  uint64_t hash = 0;
  bool changed = false;
};

struct FrameComparer {
  bool has_hash = false;
  uint64_t last_hash = 0;
  std::optional<std::vector<uint8_t>> last_pixels;
  uint32_t last_width = 0;
  uint32_t last_height = 0;
  uint32_t divisor = 4;
};

class FrameComparerStore {
 public:
  static constexpr size_t kCapacity = 256;
  // The key's comparer (made, or the least recently used one evicted, as
  // needed) compares the frame.
  FrameComparison get(std::string_view key, const platform::RgbaImage& frame, double threshold);
  void clear();
  size_t size() const { return comparers_.size(); }
  bool contains(std::string_view key) const;

 private:
  std::list<std::string> recency_;  // least recently used first
  std::unordered_map<std::string, std::pair<FrameComparer, std::list<std::string>::iterator>> comparers_;
};

// SipHash-1-3 with the all-zero key over LE64(size) followed by the bytes.
uint64_t frame_hash_of(std::span<const uint8_t> bytes);
FrameComparison frame_changed(FrameComparer& comparer, const platform::RgbaImage& frame, double threshold);

}  // namespace dovize::veziz_avovaz
