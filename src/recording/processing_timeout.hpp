// The processing timeout: once a take has been recognising (or its
// assistant running) longer than its budget, it ends as timed out, its
// records settled and the session back to idle.
#pragma once

#include <cstdint>

#include "recording/session_context.hpp"
#include "recording/slot_records.hpp"

namespace dovize::recording {

class ProcessingTimeout : SessionPart {
 public:
  ProcessingTimeout(SessionContext& cx, SlotRecords& records) : SessionPart(cx), records_(records) {}

  // Arms the timeout anew: `seconds` from now (the one armed before is
  // disarmed).
  void rearm(std::uint64_t seconds);
  // Disarms the timeout armed, if any: it no longer ends the take. One that
  // already fired runs to its end.
  void disarm() { disarm(*s_); }
  // The same over the session's state alone, for the context's reset of its
  // slots.
  static void disarm(config::AppState& state) {
    if (auto t = state.processing_timeout->take()) t->abort();
  }

 private:
  Task<void> run(std::uint64_t seconds);

  SlotRecords& records_;
};

}  // namespace dovize::recording
