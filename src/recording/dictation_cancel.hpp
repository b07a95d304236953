// Cancelling a dictation: the two branches of a cancel (while capturing,
// while processing), the 3-second undo window that keeps a plain
// dictation's audio, its expiry into a "cancelled" record, and the undo that
// recognises the kept audio again.
#pragma once

#include <memory>
#include <string>

#include "recording/processing_timeout.hpp"
#include "recording/recognition.hpp"
#include "recording/session_context.hpp"
#include "recording/slot_records.hpp"

namespace dovize::recording {

class DictationCancel : SessionPart {
 public:
  DictationCancel(SessionContext& cx, SlotRecords& records, ProcessingTimeout& timeout, Recognition& recognition)
      : SessionPart(cx), records_(records), timeout_(timeout), recognition_(recognition) {}

  // Cancels whatever runs; a plain dictation with audio keeps it for the
  // undo window. Never fails.
  Task<void> cancel_recording();
  // Resumes the cancelled dictation, or "Undo has expired".
  Task<Status> undo_cancel_task();
  // Stores a cancelled dictation's audio as a "cancelled" record.
  Task<void> finalize_cancelled_undo_record(std::shared_ptr<PendingCancel> snapshot);

 private:
  bool cancel_with_undo_window(Samples samples, std::string trigger_source);
  Task<void> undo_window_expiry_task();
  Task<void> undo_reprocess_task(BatchRequest request);
  Task<void> cancel_ai_draft();
  // Raises the cancel flag of the agent run in progress, if any.
  void stop_agent_run_quietly();

  SlotRecords& records_;
  ProcessingTimeout& timeout_;
  Recognition& recognition_;
};

}  // namespace dovize::recording
