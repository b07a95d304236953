/*
 * Scores how far a frame differs from the one last compared under the same key. The store trims
 * the key, finds or makes its comparer and hands that to the comparison, which shrinks the frame,
 * hashes the copy and measures it against the comparer's state. That state is then overwritten, so
 * results depend on the order of calls.
 */
#include "veziz_avovaz/frame_compare.hpp"

#include <highwayhash/sip_hash.h>

#include <algorithm>
#include <cstring>

#include "core/unicode.hpp"

namespace dovize::veziz_avovaz {

uint64_t frame_hash_of(std::span<const uint8_t> bytes) {
  // The hasher may read up to the next multiple of 8 bytes: pad the copy.
  std::vector<char> buffer(8 + bytes.size() + 8, '\0');
  // Written low byte first by shifts, so the hash doesn't depend on the host's byte order: size
  // 258 gives 2, 1, then six zeros.
  uint64_t n = bytes.size();
  for (int i = 0; i < 8; ++i) buffer[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  if (!bytes.empty()) std::memcpy(buffer.data() + 8, bytes.data(), bytes.size());
  const highwayhash::HH_U64 key[2] = {0, 0};
  return highwayhash::SipHash13(key, buffer.data(), 8 + bytes.size());
}

FrameComparison frame_changed(FrameComparer& c, const platform::RgbaImage& frame, double threshold) {
  const uint32_t divisor = std::max<uint32_t>(c.divisor, 1);
  const uint32_t w = std::max<uint32_t>(frame.width / divisor, 1);
  const uint32_t h = std::max<uint32_t>(frame.height / divisor, 1);
  std::vector<uint8_t> reduced(static_cast<size_t>(w) * h * 4);
  // Nearest neighbour: the source pixel under each target pixel's top-left.
  const bool empty = frame.width == 0 || frame.height == 0 ||
                     frame.pixels.size() < static_cast<size_t>(frame.width) * frame.height * 4;
  // An empty or short pixel buffer isn't read; the reduced copy stays all zero and is still hashed
  // and kept.
  if (!empty) {
    for (uint32_t y = 0; y < h; ++y) {
      const uint32_t sy = static_cast<uint32_t>(static_cast<uint64_t>(y) * frame.height / h);
      const uint8_t* row = frame.pixels.data() + static_cast<size_t>(sy) * frame.width * 4;
      uint8_t* out = reduced.data() + static_cast<size_t>(y) * w * 4;
      for (uint32_t x = 0; x < w; ++x) {
        const uint32_t sx = static_cast<uint32_t>(static_cast<uint64_t>(x) * frame.width / w);
        std::memcpy(out + static_cast<size_t>(x) * 4, row + static_cast<size_t>(sx) * 4, 4);
      }
    }
  }
  FrameComparison result;
  result.hash = frame_hash_of(reduced);
  if (!c.has_hash) {
    result.score = 1.0;
    result.changed = true;
  } else if (c.last_hash == result.hash) {
    result.score = 0.0;
    result.changed = false;
  } else if (c.last_pixels && w == c.last_width && h == c.last_height && c.last_pixels->size() == reduced.size()) {
    // Equal byte counts don't prove equal shape: 480x270 and 270x480 match in size.
    uint64_t sum = 0;
    const uint8_t* a = reduced.data();
    const uint8_t* b = c.last_pixels->data();
    for (size_t i = 0, n = reduced.size(); i < n; ++i)
      sum += static_cast<uint64_t>(a[i] > b[i] ? a[i] - b[i] : b[i] - a[i]);
    // Mean byte difference, alpha included: one pixel with a single channel off by 51 scores 51 /
    // (4 * 255) = 0.05. A score equal to the threshold is not a change.
    result.score = static_cast<double>(sum) / (static_cast<double>(reduced.size()) * 255.0);
    result.changed = threshold < result.score;
  } else {
    result.score = 1.0;
    result.changed = true;
  }
  c.has_hash = true;
  c.last_hash = result.hash;
  // Replaced even when unchanged, so slow drift is measured from frame to frame and doesn't add
  // up.
  c.last_pixels = std::move(reduced);
  c.last_width = w;
  c.last_height = h;
  return result;
}

FrameComparison FrameComparerStore::get(std::string_view raw_key, const platform::RgbaImage& frame, double threshold) {
  std::string key(unicode::trim(raw_key));
  if (key.empty()) key = "__unknown__";
  auto it = comparers_.find(key);
  if (it != comparers_.end()) {
    // Splicing moves the node without invalidating the iterator the map holds.
    recency_.splice(recency_.end(), recency_, it->second.second);
  } else {
    while (comparers_.size() >= kCapacity && !recency_.empty()) {
      // Erase before the pop, as the key is a reference into the front node.
      comparers_.erase(recency_.front());
      recency_.pop_front();
    }
    recency_.push_back(key);
    it = comparers_.emplace(key, std::make_pair(FrameComparer{}, std::prev(recency_.end()))).first;
  }
  return frame_changed(it->second.first, frame, threshold);
}

void FrameComparerStore::clear() {
  comparers_.clear();
  recency_.clear();
}

bool FrameComparerStore::contains(std::string_view raw_key) const {
  std::string key(unicode::trim(raw_key));
  if (key.empty()) key = "__unknown__";
  // Leaves the recency order as it is.
  return comparers_.count(key) != 0;
}

}  // namespace dovize::veziz_avovaz
