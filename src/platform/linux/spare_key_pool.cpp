#include "platform/linux/spare_key_pool.hpp"

namespace dovize::platform {

SpareKeyPool::SpareKeyPool(std::vector<uint8_t> keycodes, std::chrono::nanoseconds settle, unsigned rest_rounds)
    : settle_(settle), rest_rounds_(rest_rounds) {
  for (uint8_t k : keycodes) slots_.push_back(Slot{k});
}

void SpareKeyPool::begin_round(size_t max_remaps) { remaps_left_ = max_remaps; }

size_t SpareKeyPool::size() const {
  size_t n = 0;
  for (const auto& s : slots_) n += !s.retired;
  return n;
}

bool SpareKeyPool::settled(const Slot& s, TimePoint now) const {
  if (s.in_flight) return false;
  if (!s.delivered_at) return true;
  return now >= *s.delivered_at + settle_ && rounds_ - s.delivered_round > rest_rounds_;
}

std::optional<SpareKeyPool::Lease> SpareKeyPool::acquire(Symbol symbol, TimePoint now) {
  for (auto& s : slots_)
    if (!s.retired && s.symbol == symbol && symbol != 0) {
      s.last_use = ++uses_;
      s.in_flight = true;
      return Lease{s.keycode, false};
    }
  if (remaps_left_ == 0) return std::nullopt;
  Slot* best = nullptr;
  for (auto& s : slots_) {
    if (s.retired || !settled(s, now)) continue;
    // Never-used keycodes first, then the least recently used.
    if (!best || (s.symbol == 0) > (best->symbol == 0) ||
        ((s.symbol == 0) == (best->symbol == 0) && s.last_use < best->last_use))
      best = &s;
  }
  if (!best) return std::nullopt;
  best->symbol = symbol;
  best->last_use = ++uses_;
  best->in_flight = true;  // taken for an event about to be sent
  if (remaps_left_ != SIZE_MAX) --remaps_left_;
  return Lease{best->keycode, true};
}

void SpareKeyPool::mark_sent(uint8_t keycode) {
  for (auto& s : slots_)
    if (s.keycode == keycode) s.in_flight = true;
}

void SpareKeyPool::mark_delivered(TimePoint now) {
  for (auto& s : slots_)
    if (s.in_flight) {
      s.in_flight = false;
      s.delivered_at = now;
      s.delivered_round = rounds_;
    }
  ++rounds_;
}

std::optional<SpareKeyPool::TimePoint> SpareKeyPool::next_free_at() const {
  std::optional<TimePoint> best;
  for (const auto& s : slots_) {
    if (s.retired || s.in_flight) continue;
    TimePoint t = s.delivered_at ? *s.delivered_at + settle_ : TimePoint::min();
    if (!best || t < *best) best = t;
  }
  return best;
}

void SpareKeyPool::retire(uint8_t keycode) {
  for (auto& s : slots_)
    if (s.keycode == keycode) s.retired = true;
}

std::optional<SpareKeyPool::Symbol> SpareKeyPool::symbol_of(uint8_t keycode) const {
  for (const auto& s : slots_)
    if (s.keycode == keycode && !s.retired) return s.symbol;
  return std::nullopt;
}

}  // namespace dovize::platform
