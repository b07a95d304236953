// Bookkeeping for keycodes that have no symbols and are borrowed to type
// characters the keyboard map lacks.
//
// A client translates a key event with the keyboard map it holds when it gets
// round to the event, which may be after a later map change has reached it.
// So a borrowed keycode is never given a new symbol while an event sent with
// it may still be waiting at a client: the events are flushed and the server
// has processed them (mark_delivered), then `settle` has passed and
// `rest_rounds` further rounds were delivered (a round is what goes out
// between two mark_delivered calls). With one round of rest, a round remaps
// only keycodes that the round before did not use, so a client that is a
// round behind still reads the symbols its events were sent with. A keycode
// that already carries the wanted symbol is reused at once, and the least
// recently used settled keycode is the one given a new symbol.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace dovize::platform {

class SpareKeyPool {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Symbol = uint32_t;  // 0 = none

  SpareKeyPool(std::vector<uint8_t> keycodes, std::chrono::nanoseconds settle, unsigned rest_rounds = 0);

  // Starts planning a round that gives at most `max_remaps` keycodes a new
  // symbol (reuse of a symbol already mapped is not counted).
  void begin_round(size_t max_remaps = SIZE_MAX);

  struct Lease {
    uint8_t keycode;
    bool remap;  // the keycode must first be given the symbol
  };
  // A keycode for `symbol`, or nothing when every candidate is still busy.
  // The keycode counts as sent from here on.
  std::optional<Lease> acquire(Symbol symbol, TimePoint now);
  // An event with `keycode` was sent (not yet known to be processed).
  void mark_sent(uint8_t keycode);
  // The server has processed everything sent so far.
  void mark_delivered(TimePoint now);
  // When a keycode can next be given a new symbol as far as `settle` goes
  // (resting rounds pass by delivering); nothing when only undelivered
  // events block (deliver first).
  std::optional<TimePoint> next_free_at() const;
  // Stops using a keycode that someone else gave symbols.
  void retire(uint8_t keycode);
  // The symbol the pool believes `keycode` has (0 = none), if it is a member.
  std::optional<Symbol> symbol_of(uint8_t keycode) const;

  struct Slot {
    uint8_t keycode = 0;
    Symbol symbol = 0;
    bool in_flight = false;
    std::optional<TimePoint> delivered_at{};
    uint64_t delivered_round = 0;  // rounds_ when its last events were delivered
    uint64_t last_use = 0;         // order of use, for least-recently-used choice
    bool retired = false;
  };
  const std::vector<Slot>& slots() const { return slots_; }
  size_t size() const;

 private:
  bool settled(const Slot& s, TimePoint now) const;
  std::vector<Slot> slots_;
  std::chrono::nanoseconds settle_;
  unsigned rest_rounds_;
  uint64_t uses_ = 0;
  uint64_t rounds_ = 0;
  size_t remaps_left_ = SIZE_MAX;
};

}  // namespace dovize::platform
