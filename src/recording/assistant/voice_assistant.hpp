// The voice assistant's turn after its recognised utterance: the pending
// record, the model configuration, one agent run with the context of the
// moment the voice key was pressed (focus, recent activity, a screenshot),
// the reply's delivery and the record's completion, and the endings without
// a reply (not configured, failed, cancelled). The run is in run.cpp, the
// delivery in delivery.cpp, the record in record.cpp.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "history/transcription_output.hpp"
#include "recording/processing_timeout.hpp"
#include "recording/session_context.hpp"
#include "recording/slot_records.hpp"

namespace dovize::agent {
struct ToolContext;
class ScreenCaptureSlot;
}  // namespace dovize::agent

namespace dovize::recording {

struct AssistantTurn;

class VoiceAssistant : SessionPart {
 public:
  VoiceAssistant(SessionContext& cx, SlotRecords& records, ProcessingTimeout& timeout);

  // The turn of one recognised utterance, to its end.
  Task<void> assistant_path(std::shared_ptr<AssistantTurn> turn);
  // The screen capture an assistant session will want, started with it.
  void prefetch_recording_start_screenshot(const std::string& trigger, std::optional<FocusInfo> focus);
  // Tells the running agent run to stop: raises its cancel flag, logs the
  // reason and tells the windows.
  void cancel_agent_run(const std::string& reason);
  // The screen capture an assistant session started with its recording;
  // the assistant run takes it (every start drops the one before).
  const std::shared_ptr<agent::ScreenCaptureSlot>& screenshot_prefetch() const { return screenshot_prefetch_; }

 private:
  Task<void> run_voice_assistant(std::shared_ptr<AssistantTurn> turn);
  bool show_agent_log_window_early(const std::string& transcript);
  // The eager screenshot: the capture awaited at most 3 s.
  struct EagerShot;
  Task<EagerShot> await_eager_screenshot(std::shared_ptr<agent::ToolContext> context);
  Task<void> attach_eager_screenshot(const std::string& record_id, const std::optional<std::string>& path);
  // A session that ends without a reply; `not_configured` for a failure of
  // the model configuration, else a failed run.
  Task<void> end_assistant_with_failure(std::optional<std::string> record_id, std::string kind,
                                        std::optional<std::string> message, bool not_configured);
  Task<void> end_cancelled_run(std::shared_ptr<AssistantTurn> turn);
  Task<void> show_ai_not_configured(std::string kind);
  Task<void> show_ai_chat_error(std::string kind, std::optional<std::string> message);
  Task<void> hide_agent_log_later();

  // The delivery (delivery.cpp).
  Task<void> deliver_assistant_reply(std::shared_ptr<AssistantTurn> turn);
  Task<void> deliver_reply_bundle(std::shared_ptr<AssistantTurn> turn);
  Task<void> finish_assistant_delivery(std::shared_ptr<AssistantTurn> turn);
  // The notification of a delivery step; a failure is logged with `line`.
  Task<void> notify(std::string kind, std::optional<std::string> message, std::string line);
  void emit_agent_event(const std::string& type, const std::string& message, const std::optional<std::string>& run_id);
  // The target the session recorded, and the window in front now.
  std::optional<FocusInfo> recorded_target_focus();
  std::optional<FocusInfo> delivery_focus();

  // The record (record.cpp).
  Task<void> complete_assistant_record(std::shared_ptr<AssistantTurn> turn, std::string record_text,
                                       history::OutputHistoryInput description);

  SlotRecords& records_;
  ProcessingTimeout& timeout_;
  std::shared_ptr<agent::ScreenCaptureSlot> screenshot_prefetch_;
};

}  // namespace dovize::recording
