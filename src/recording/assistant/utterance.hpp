// One assistant utterance on its way through the pipeline: what recognition
// handed over, the pending record, the run's result and the delivery's
// outcome, kept together until the record is completed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/run_api.hpp"
#include "config/outgoing_records.hpp"
#include "core/clock.hpp"
#include "history/transcription_output.hpp"
#include "ai/assistant_model/model_config.hpp"
#include "recording/session.hpp"

namespace dovize::recording {

// How one reply was delivered, owned by the pipeline until the record
// completion consumes it.
struct AssistantDeliveryOutcome {
  std::string status = "success";
  std::optional<std::string> error_message;
  std::string output_mode;
  std::string generated_text;
  std::string text_delivery;
  std::vector<history::OutputAttachmentInput> attachments;
  std::string attachment_delivery;
  std::optional<std::string> user_notice;
  std::uint64_t attachment_count = 0;
  // Set by the bundle delivery: its text step let the attachment step run;
  // the paste shortcut for the attachments was sent.
  bool text_ready = false;
  bool attachment_paste_triggered = false;
};

struct AssistantTurn {
  std::string transcript;
  std::optional<std::string> default_command;
  Samples samples;
  Instant received;  // when the pipeline received the recognition result
  std::uint64_t asr_duration_ms = 0;
  std::optional<std::string> asr_provider, asr_model;
  std::optional<std::string> recognition_trace;
  std::optional<std::string> pending_id;

  // The run.
  ai::AssistantModelConfig config;
  Instant run_started;
  agent::AgentRunOutcome result;
  std::optional<config::TokenUsage> usage;
  AssistantDeliveryOutcome delivery;

  // The instruction: the default command when the pipeline chose it.
  const std::string& instruction() const { return default_command ? *default_command : transcript; }
};

// The wire name of an output mode ("paste_at_cursor", ...) and its variant
// name ("PasteAtCursor", ...).
std::string output_mode_variant(agent::AgentOutputMode mode);

// The retained-output candidates of a run: its generated files, then the
// bundle's attachments by reference.
std::vector<history::OutputAttachmentInput> describe_run_outputs(const std::vector<agent::GeneratedOutput>& outputs,
                                                                 const std::optional<agent::ReplyBundle>& bundle);

// The usage a history record keeps: each count clamped to 32 bits, the
// total saturating; nothing when both counts are 0.
std::optional<config::TokenUsage> record_token_usage(const agent::SessionUsage& usage);

// Nothing when the two windows are the same target, else the reason.
std::optional<std::string> check_reply_bundle_target(const std::optional<FocusInfo>& original,
                                                     const std::optional<FocusInfo>& current);

// "The image was generated, but ..." when `failed`.
std::optional<std::string> image_copy_notice(bool failed);

}  // namespace dovize::recording
