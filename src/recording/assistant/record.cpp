// The voice assistant's history record after the delivery, and the small
// rules the run and the delivery share: output modes, the retained outputs,
// the recorded token usage and the target check of a reply bundle.
#include "recording/assistant/voice_assistant.hpp"

#include <algorithm>
#include <limits>

#include "audio/audio_utils.hpp"
#include "core/log.hpp"
#include "recording/assistant/utterance.hpp"

namespace dovize::recording {

// The switch has no default, so a compiler can point out a mode that is added but not handled; the
// return after it covers a value outside the enum.
std::string output_mode_variant(agent::AgentOutputMode mode) {
  switch (mode) {
    case agent::AgentOutputMode::paste_at_cursor:
      return "PasteAtCursor";
    case agent::AgentOutputMode::reply_bundle:
      return "ReplyBundle";
    case agent::AgentOutputMode::notify:
      return "Notify";
    case agent::AgentOutputMode::notify_warning:
      return "NotifyWarning";
    case agent::AgentOutputMode::notify_error:
      return "NotifyError";
  }
  return "PasteAtCursor";
}

// Generated outputs come first and the bundle's attachments after them. The size of this combined
// list is what the record's "Generated {} output attachment(s)" line reports.
std::vector<history::OutputAttachmentInput> describe_run_outputs(const std::vector<agent::GeneratedOutput>& outputs,
                                                                 const std::optional<agent::ReplyBundle>& bundle) {
  std::vector<history::OutputAttachmentInput> out;
  for (const auto& g : outputs)
    out.push_back({g.display_name, g.media_type, "image", history::GeneratedFile{g.path}, g.size_bytes});
  if (bundle) {
    for (const auto& a : bundle->attachments) {
      // The history keeps a knowledge attachment by its place in the
      // knowledge folder, as the note names it.
      const std::string& where = a.stored_path.empty() ? a.summary.attachment_ref : a.stored_path;
      out.push_back({a.summary.display_name, a.summary.media_type, a.summary.kind, history::KnowledgeAsset{where},
                     a.summary.size_bytes});
    }
  }
  return out;
}

// No tokens on either side means no usage is recorded, rather than a record of zeros. The 64-bit
// counts are capped to 32 bits and do not wrap: 5,000,000,000 input tokens are stored as
// 4,294,967,295.
std::optional<config::TokenUsage> record_token_usage(const agent::SessionUsage& usage) {
  if (usage.input_tokens == 0 && usage.output_tokens == 0) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  config::TokenUsage out;
  out.prompt_tokens = static_cast<std::uint32_t>(std::min(usage.input_tokens, kMax));
  out.completion_tokens = static_cast<std::uint32_t>(std::min(usage.output_tokens, kMax));
  // Added in 64 bits before the cap. In 32 bits, a capped prompt count plus 100 completion tokens
  // would wrap round to 99.
  out.total_tokens = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::uint64_t{out.prompt_tokens} + out.completion_tokens, kMax));
  return out;
}

// Returns nullopt when nothing failed, which leaves the notice free for a later error message.
std::optional<std::string> image_copy_notice(bool failed) {
  if (!failed) return std::nullopt;
  return std::string(
      "The image was generated, but it could not be copied to the clipboard. Retained output is available in this "
      "record's details.");
}

// Returns nullopt when both describe the same window, else the reason to skip the delivery. A
// missing focus on either side is a refusal, since the target cannot then be verified.
std::optional<std::string> check_reply_bundle_target(const std::optional<FocusInfo>& original,
                                                     const std::optional<FocusInfo>& current) {
  if (!original || !current)
    return std::string("ReplyBundle delivery skipped because the original target focus could not be verified");
  const FocusInfo& a = *original;
  const FocusInfo& b = *current;
  // A value missing on either side does not count against the match, so an application known by
  // name alone can still pass; the names themselves must be equal.
  const auto both_equal = [](const std::optional<std::string>& x, const std::optional<std::string>& y) {
    return !x || !y || *x == *y;
  };
  bool same = a.app_name == b.app_name && both_equal(a.app_bundle_id, b.app_bundle_id) &&
              both_equal(a.app_executable, b.app_executable);
  if (same) {
    // With a recorded window id, the id decides and the title is not looked at, so a window whose
    // title changed during the run still matches.
    if (a.window_id) {
      same = b.window_id && *a.window_id == *b.window_id;
    } else {
      // Without an id the evidence must be stronger: the current window must lack one too and the
      // process must be the same. Then equal, non-empty titles are needed, and the window class
      // stands in only when a title is missing. Process 42 with "Notes" on both sides matches;
      // "Notes" against "Inbox" does not, even if the classes agree.
      same = !b.window_id && a.app_pid && b.app_pid && *a.app_pid == *b.app_pid;
      if (same) {
        if (a.window_title && b.window_title)
          same = !a.window_title->empty() && *a.window_title == *b.window_title;
        else
          same = a.window_class && b.window_class && !a.window_class->empty() && *a.window_class == *b.window_class;
      }
    }
  }
  if (same) return std::nullopt;
  return std::string("ReplyBundle delivery skipped because the target window changed");
}

// Completes the record that was opened for this turn when there is one; otherwise it saves a new
// one from the turn's audio samples.
Task<void> VoiceAssistant::complete_assistant_record(std::shared_ptr<AssistantTurn> turn, std::string record_text,
                                                     history::OutputHistoryInput description) {
  const auto& r = turn->result;
  const auto& o = turn->delivery;
  // Both spans end here, after the delivery, so the time spent on pasting and notifications is
  // counted in them.
  const auto ai_ms = whole_ms(now() - turn->run_started);
  const auto asr_ms = whole_ms(now() - turn->received);
  const std::optional<std::string> run_id = r.run_id.empty() ? std::nullopt : std::optional(r.run_id);
  // This path writes failed deliveries too, with their status and error message, unlike the one
  // for a new record below.
  if (turn->pending_id) {
    AssistantCompletion q;
    q.record_id = *turn->pending_id;
    q.text = record_text;
    q.status = o.status;
    q.error_message = o.error_message;
    q.ai_duration_ms = ai_ms;
    q.asr_duration_ms = asr_ms;
    q.ai_token_usage = turn->usage;
    q.ai_model = turn->config.model;
    q.asr_provider = turn->asr_provider;
    q.asr_model = turn->asr_model;
    q.screenshot_path = r.screenshot_path;
    q.agent_run_id = run_id;
    q.output = std::move(description);
    auto written = co_await svc_.history->complete_voice_assistant_record(std::move(q));
    // There are three results: an error, a success without a record, which emits nothing, and the
    // updated record.
    if (!written) {
      log::error("[AI Chat] Failed to finalize voice assistant record: {}", written.error());
    } else if (*written) {
      svc_.ui->emit("transcription-updated", **written);
      log::info("[AI Chat] Voice assistant record finalized: {}", record_id(**written));
    }
    // Cleared only while it still holds this turn's id, so an id stored by a later turn during the
    // write is not lost.
    s_->pending_assistant_record_id->with([&](std::optional<std::string>& slot) {
      if (slot == turn->pending_id) slot.reset();
    });
    co_return;
  }
  std::vector<std::uint8_t> wav;
  // A failed encoding leaves wav empty, and the function then returns without saving a record.
  if (auto encoded = audio::samples_to_wav(turn->samples, kSampleRate))
    wav = std::move(*encoded);
  else
    log::error("[AI Chat] Failed to convert audio to WAV: {}", encoded.error());
  if (o.status != "success") {
    log::warn("[AI Chat] Skipped fallback success record for failed desktop delivery");
    co_return;
  }
  if (wav.empty()) co_return;
  NewRecordRequest q;
  q.ai_duration_ms = ai_ms;
  q.asr_duration_ms = asr_ms;
  q.ai_token_usage = turn->usage;
  q.text = record_text;
  q.wav = std::move(wav);
  q.ai_model = turn->config.model;
  q.asr_provider = turn->asr_provider;
  q.asr_model = turn->asr_model;
  q.focus = s_->session_focus->get();
  q.record_type = "voice_assistant";
  q.voice_instruction = turn->transcript;
  q.screenshot_path = r.screenshot_path;
  q.agent_run_id = run_id;
  // The job refers to q, which stays alive in the coroutine frame until the awaited call is done.
  auto job = [this, &q] { return svc_.history->save_transcription_record(q); };
  auto saved = co_await blocking(job);
  if (!saved) {
    log::error("[AI Chat] Failed to save transcription: {}", saved.error());
    co_return;
  }
  svc_.ui->emit("transcription-added", *saved);
  log::info("[AI Chat] Voice assistant record saved: {}", record_id(*saved));
}

}  // namespace dovize::recording
