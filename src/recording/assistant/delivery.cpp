// The voice assistant's reply on its way out: pasted into the field that had
// the focus, shown as a notification, or delivered as a reply bundle (text
// and attachment files) into the original target; then the session returns
// to idle and the record is completed.
#include "recording/assistant/voice_assistant.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/unicode.hpp"
#include "input/delivery_way.hpp"
#include "recording/assistant/assistant_services.hpp"
#include "recording/assistant/utterance.hpp"

namespace dovize::recording {

namespace {

// Raced against the clipboard copy of the attachments; when this runs out first, the copy counts
// as failed.
constexpr auto kAttachmentCopyLimit = std::chrono::seconds(8);
// Waited between the finished copy and the paste shortcut; the target is checked again after it.
constexpr auto kAttachmentPastePause = std::chrono::milliseconds(120);

constexpr const char* kPasteFailedNotice = "Automatic paste failed; the reply was kept on the clipboard when possible.";
// A hex escape takes in every hex digit that follows it, so the space after \x94 is needed to end
// the dash's last byte.
constexpr const char* kPasteFailedBodyTail =
    "\n\n(Auto-paste failed; the text has been copied to the clipboard \xE2\x80\x94 paste it manually.)";
constexpr const char* kBundleNotPrepared =
    "The knowledge attachment could not be prepared safely. No text was pasted and nothing was sent. Please try "
    "again.";
constexpr const char* kBundleTargetChanged =
    "The original input target changed or could not be verified. To avoid pasting into the wrong window, no text "
    "or attachment was inserted and nothing was sent. Return to the original field and try again.";
constexpr const char* kBundleTextOnClipboard =
    "The reply text could not be pasted automatically, so it was copied to the clipboard. To avoid overwriting it, "
    "the attachment group was not prepared. Paste the text manually, then try again. Nothing has been sent.";
constexpr const char* kBundleTextLost =
    "The reply text could not be pasted and the clipboard fallback also failed. The attachment group was not "
    "prepared and nothing was sent. Please try again.";
constexpr const char* kAttachmentCopyFailedAfterText =
    "The reply text was filled in, but the attachment group could not be copied to the clipboard. Nothing has been "
    "sent; please try the attachments again.";
constexpr const char* kAttachmentCopyFailed =
    "The attachment group could not be copied to the clipboard. Nothing has been sent; please try again.";
constexpr const char* kAttachmentPasted =
    "Automatic paste was triggered for the reply text and attachments; nothing has been sent";

// Replaces each "{}" in the template by the argument. The argument is appended whole and not
// scanned again, so a display name that itself contains "{}" comes through unchanged. fill("{}
// attachments", "3") gives "3 attachments".
std::string fill(std::string_view tmpl, const std::string& arg) {
  std::string out;
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '}') {
      out += arg;
      ++i;
    } else {
      out += tmpl[i];
    }
  }
  return out;
}

// One attachment is named by its display name, or by a generic phrase when it has none; otherwise
// the count is given. An empty bundle would read "0 attachments", but the delivery returns before
// it uses the label in that case.
std::string attachment_label(const PreparedReplyBundle& bundle) {
  if (bundle.attachments.size() == 1) {
    const auto& name = bundle.attachments.front().display_name;
    return name ? *name : "knowledge attachment";
  }
  return fill("{} attachments", std::to_string(bundle.attachments.size()));
}

// An empty id means the run has none, and it becomes nullopt so that events are not sent with a
// blank id.
std::optional<std::string> run_id_of(const agent::AgentRunOutcome& r) {
  if (r.run_id.empty()) return std::nullopt;
  return r.run_id;
}

}  // namespace

// Looks in the session's focus first and then in the current session. It does not fall back to the
// window in front, so an empty result tells the caller that no target was recorded.
std::optional<FocusInfo> VoiceAssistant::recorded_target_focus() {
  if (auto focus = s_->session_focus->get()) return focus;
  if (auto session = s_->current_session->get()) return session->focus;
  return std::nullopt;
}

// Adds the window now in front as a last resort. That suits the correction capture but not a
// target check, which would then compare the front window with itself; the checks use
// recorded_target_focus instead.
std::optional<FocusInfo> VoiceAssistant::delivery_focus() {
  if (auto focus = recorded_target_focus()) return focus;
  return svc_.ui->capture_focus_info();
}

// A type other than "task_start" and "completed" is sent as an error event. The payload passes
// through its text form to become the Json value that emit is given.
void VoiceAssistant::emit_agent_event(const std::string& type, const std::string& value,
                                      const std::optional<std::string>& run_id) {
  agent::AgentEvent event;
  if (type == "task_start")
    event = agent::event::TaskStart{value};
  else if (type == "completed")
    event = agent::event::Completed{value};
  else
    event = agent::event::Error{value};
  const auto payload = agent::agent_event_to_json(event, agent::AgentEventProfile::voice_assistant, run_id);
  svc_.ui->emit(std::string(agent::kAgentEventName), Json::parse(payload.dump()));
}

// The parameters are taken by value so that they live in the coroutine frame while the blocking
// job, which holds references to two of them, runs. A notification that cannot be shown is logged
// with the given line as prefix and does not stop the delivery.
Task<void> VoiceAssistant::notify(std::string kind, std::optional<std::string> message, std::string line) {
  auto job = [this, &kind, &message] { return svc_.ui->show_notification_at_overlay(kind, message); };
  auto st = co_await blocking(job);
  if (!st) log::warn("{}{}", line, st.error());
}

// Fills turn->delivery with starting states taken from the run's outcome, then acts on the output
// mode, which overwrites those states as things succeed or fail. The switch is left by break, so
// finish_assistant_delivery runs after a failed delivery too. The turn is held by value, which
// keeps the references into it valid across the suspensions.
Task<void> VoiceAssistant::deliver_assistant_reply(std::shared_ptr<AssistantTurn> turn) {
  const auto& r = turn->result;
  auto& o = turn->delivery;
  const auto& bundle = r.reply_bundle;
  const auto& outputs = r.generated_outputs;
  const auto run_id = run_id_of(r);
  o.status = "success";
  o.output_mode = agent::wire_name(r.output_mode);
  const bool any_image = std::any_of(outputs.begin(), outputs.end(), [](const auto& g) { return g.is_image; });
  // A bundle's text comes first, whatever the mode. Without a bundle, a run that made an image
  // records no text, and otherwise the run's final text is taken.
  o.generated_text = bundle ? bundle->text : any_image ? std::string() : r.text;
  // Blank text has nothing to deliver. Text of a bundle with had_visible_writes set starts as
  // already delivered, and other text as not attempted until a branch below pastes it or puts it
  // on the clipboard.
  if (unicode::is_blank(o.generated_text))
    o.text_delivery = "not_applicable";
  else
    o.text_delivery = bundle && bundle->had_visible_writes ? "already_delivered" : "not_attempted";
  o.attachments = describe_run_outputs(outputs, bundle);
  // An image counts as failed only when a copy was tried and did not end on the clipboard; one
  // that was never tried is not a failure.
  const bool image_copy_failed = std::any_of(outputs.begin(), outputs.end(), [](const auto& g) {
    return g.is_image && g.clipboard_attempted && !g.on_clipboard;
  });
  // The order of the cases matters: a failed image copy outranks a successful one, so two images
  // of which one reached the clipboard give "failed" and not "clipboard_ready".
  if (o.attachments.empty() && (!bundle || bundle->attachments.empty()))
    o.attachment_delivery = "not_applicable";
  else if (image_copy_failed)
    o.attachment_delivery = "failed";
  else if (std::any_of(outputs.begin(), outputs.end(), [](const auto& g) { return g.on_clipboard; }))
    o.attachment_delivery = "clipboard_ready";
  else
    o.attachment_delivery = "not_attempted";
  o.user_notice = image_copy_notice(image_copy_failed);
  // Counts the bundle's attachments alone, while o.attachments also lists the generated outputs.
  o.attachment_count = bundle ? bundle->attachments.size() : 0;

  switch (r.output_mode) {
    case agent::AgentOutputMode::paste_at_cursor: {
      std::string paste = r.text;
      if (svc_.assistant)
        if (auto joined = svc_.assistant->join_text_parts(r.text)) paste = std::move(*joined);
      // The check reads the joined text, but the notification and the event carry the run's text
      // as it came. The text state stays as set above, since nothing is pasted.
      if (svc_.assistant && svc_.assistant->sanitize_agent_reply(paste)) {
        log::info("[Agent] Paste response looked like status/analysis; routing to notify");
        co_await notify("agent-notify", r.text, "[Agent] Failed to show guarded notify notification: ");
        emit_agent_event("completed", r.text, run_id);
        break;
      }
      // An unset option counts as off, which makes restore true.
      const bool restore = !s_->config_copy().save_transcription_to_clipboard.value_or(false);
      // Read before the paste, so the correction capture is given the window the reply was meant
      // for even if another comes to the front meanwhile.
      const auto focus = delivery_focus();
      // A run can take many minutes: with a recorded target, the reply is
      // pasted only while that window is still in front.
      Status pasted;
      // Read once and used both for the target check and for choosing the delivery way, so the two
      // judge the same window.
      const std::optional<FocusInfo> front = svc_.ui->capture_focus_info();
      if (auto target = recorded_target_focus()) {
        if (auto reason = check_reply_bundle_target(target, front))
          pasted = err("the original input target is no longer in front (" + *reason + ")");
      }
      if (pasted) {
        // The way the window in front reads text: a terminal gets the reply
        // as one line, which never runs as a command; a paste it never read
        // is a failure, and the reply goes to the clipboard instead.
        const input::DeliveryWay way = input::delivery_way_for(front ? front->window_class : std::nullopt);
        auto job = [this, &paste, way, restore] {
          return svc_.text->deliver_to_window(paste, way, restore, [](const input::DeliveryOutcome&) {});
        };
        pasted = co_await blocking(job);
      }
      if (pasted) {
        log::info("[AI Chat] Successfully injected response");
        o.text_delivery = "paste_triggered";
        svc_.correction->trigger_paste_capture(focus, "voice_assistant_paste");
        break;
      }
      // Reached both when the target is no longer in front and when the paste itself failed. In
      // either case the reply goes to the clipboard and a notification shows its text, while
      // o.status stays "success".
      log::error("[AI Chat] Failed to inject response: {}", pasted.error());
      auto write = [this, &paste] { return svc_.text->write_clipboard_text(paste); };
      if (auto st = co_await blocking(write); !st) {
        log::warn("[AI Chat] Fallback clipboard write also failed: {}", st.error());
        o.text_delivery = "failed";
      } else {
        o.text_delivery = "clipboard_ready";
      }
      o.user_notice = kPasteFailedNotice;
      co_await notify("agent-notify", paste + kPasteFailedBodyTail,
                      "[AI Chat] Failed to show inject-failure notification: ");
      break;
    }
    case agent::AgentOutputMode::reply_bundle:
      co_await deliver_reply_bundle(turn);
      break;
    // This mode shows no notification; the completed event alone carries the text.
    case agent::AgentOutputMode::notify:
      log::info("[Agent] Successful notify mode: silent");
      emit_agent_event("completed", r.text, run_id);
      break;
    case agent::AgentOutputMode::notify_warning:
    case agent::AgentOutputMode::notify_error: {
      log::info("[Agent] Warning/error notify mode: not injecting text");
      const char* kind =
          r.output_mode == agent::AgentOutputMode::notify_warning ? "agent-notify-warning" : "agent-notify-error";
      co_await notify(kind, r.text, "[Agent] Failed to show notify notification: ");
      emit_agent_event("completed", r.text, run_id);
      break;
    }
  }
  co_await finish_assistant_delivery(turn);
}

// Works in stages: check the bundle, verify the target, insert the text, copy the files to the
// clipboard, verify the target again and trigger the paste. A stage that fails records its message
// in the delivery, shows a notification, emits an error event and ends the work, so later stages
// do not run. Returning early is fine because the caller still finishes the delivery.
Task<void> VoiceAssistant::deliver_reply_bundle(std::shared_ptr<AssistantTurn> turn) {
  auto& o = turn->delivery;
  const auto run_id = run_id_of(turn->result);
  const auto fail = [&](const char* message) {
    o.status = "error";
    o.error_message = message;
  };

  // Starts as an error, so a run in bundle mode that brought no bundle is rejected by the same
  // branch as one whose check failed.
  Result<PreparedReplyBundle> prepared = Error{"Agent returned ReplyBundle mode without bundle data"};
  if (turn->result.reply_bundle) {
    if (auto dir = config_dir(); !dir)
      prepared = Error{dir.error()};
    else if (!svc_.assistant)
      prepared = Error{"ReplyBundle delivery is not available in this build"};
    else
      prepared = svc_.assistant->prepare_reply_bundle(*dir, turn->result.text, *turn->result.reply_bundle);
  }
  if (!prepared) {
    log::error("[Agent] ReplyBundle preflight rejected delivery: {}", prepared.error());
    fail(kBundleNotPrepared);
    o.attachment_delivery = "failed";
    co_await notify("agent-notify-error", std::string(kBundleNotPrepared),
                    "[Agent] Failed to show ReplyBundle preflight error: ");
    emit_agent_event("error", kBundleNotPrepared, run_id);
    co_return;
  }
  const bool has_text = !unicode::is_blank(prepared->text);
  const std::string label = attachment_label(*prepared);
  // Tells whether the attachment stage may run. It stays true when the target matches and the text
  // was inserted or there was none to insert.
  bool armed = true;

  // Kept for the second check after the copy, so both compare the window in front with the same
  // recorded target and not with each other.
  const auto original = recorded_target_focus();
  // Checked before anything is inserted or copied, so a changed target leaves both the field and
  // the clipboard as they were.
  if (auto reason = check_reply_bundle_target(original, svc_.ui->capture_focus_info())) {
    log::warn("[Agent] ReplyBundle delivery skipped before text injection: {}", *reason);
    armed = false;
    fail(kBundleTargetChanged);
    co_await notify("agent-notify-warning", std::string(kBundleTargetChanged),
                    "[Agent] Failed to show ReplyBundle focus warning: ");
    emit_agent_event("error", kBundleTargetChanged, run_id);
  } else if (has_text) {
    const bool restore = !s_->config_copy().save_transcription_to_clipboard.value_or(false);
    auto job = [this, &prepared, restore] { return svc_.text->insert_text(prepared->text, restore); };
    if (auto st = co_await blocking(job); st) {
      log::info("[Agent] ReplyBundle text injected successfully");
      o.text_delivery = "paste_triggered";
    } else {
      log::error("[Agent] ReplyBundle text injection failed: {}", st.error());
      // The attachments share the clipboard with the fallback text and would replace it, so their
      // stage is given up whether or not the text could be kept.
      armed = false;
      auto write = [this, &prepared] { return svc_.text->write_clipboard_text(prepared->text); };
      const bool kept = static_cast<bool>(co_await blocking(write));
      o.text_delivery = kept ? "clipboard_ready" : "failed";
      const char* message = kept ? kBundleTextOnClipboard : kBundleTextLost;
      fail(message);
      co_await notify(kept ? "agent-notify-warning" : "agent-notify-error", std::string(message),
                      "[Agent] Failed to show ReplyBundle text fallback: ");
      emit_agent_event("error", message, run_id);
    }
  }
  // Also true for a bundle without text: it says that the way is clear for the attachments, not
  // that text was inserted.
  o.text_ready = armed;
  if (!armed) co_return;

  std::vector<AttachmentCopyEntry> entries;
  for (const auto& a : prepared->attachments) entries.push_back({a.file_path, a.kind});
  std::optional<std::string> copy_error;
  // A bundle without attachments ends as a failed copy here, even if its text was already
  // inserted.
  if (entries.empty()) {
    copy_error = "Attachment bundle is empty";
  } else {
    // The race gives two layers: an empty outer value means the sleep ended first, and the inner
    // status tells how the copy itself went. The services pointer is set at this point, because
    // without it the bundle would not have been prepared.
    auto copied = co_await detail::race(svc_.assistant->validate_attachment_bundle(std::move(entries)),
                                        svc_.timers->sleep(kAttachmentCopyLimit));
    if (!copied)
      copy_error = "Copying the attachment to the clipboard timed out. Please try again.";
    else if (!*copied)
      copy_error = copied->error();
  }
  if (copy_error) {
    o.attachment_delivery = "failed";
    log::error("[Agent] ReplyBundle attachment clipboard write failed");
    // The wording depends on whether text has already reached the field, since the user then has
    // to repeat only the attachments.
    const char* message = has_text ? kAttachmentCopyFailedAfterText : kAttachmentCopyFailed;
    fail(message);
    co_await notify("agent-notify-error", std::string(message), "[Agent] Failed to show attachment clipboard error: ");
    emit_agent_event("error", message, run_id);
    co_return;
  }
  // Set before the paste is tried, so it already describes the state correctly if the paste is
  // skipped or fails below.
  o.attachment_delivery = "clipboard_ready";
  co_await svc_.timers->sleep(kAttachmentPastePause);
  // The user may have switched windows during the copy or the pause, and the shortcut would go to
  // whatever is in front. A failed check and a failed shortcut share one reason, so both end in
  // the manual-paste message below.
  auto reason = check_reply_bundle_target(original, svc_.ui->capture_focus_info());
  if (!reason) {
    auto job = [this] { return svc_.text->simulate_key_combo("cmd+v"); };
    if (auto st = co_await blocking(job); !st) reason = "Attachment paste shortcut failed: " + st.error();
  }
  if (!reason) {
    // The run's delivery note depends on this flag: without it the bundle is noted as failed even
    // if its text arrived.
    o.attachment_paste_triggered = true;
    o.attachment_delivery = "paste_triggered";
    log::info("[Agent] ReplyBundle attachment paste shortcut triggered");
    emit_agent_event("completed", kAttachmentPasted, run_id);
    co_return;
  }
  log::warn("[Agent] ReplyBundle attachment auto-paste skipped or failed: {}", *reason);
  // The quotation marks are UTF-8 bytes written as hex escapes, and the characters right after
  // them, a brace and a space, are not hex digits and so end the escapes.
  const std::string message = fill(
      "Attachment group \xE2\x80\x9C{}\xE2\x80\x9D could not be pasted automatically and remains on the clipboard. Put "
      "the cursor back in the original field and paste it manually. Nothing has been sent.",
      label);
  o.status = "error";
  o.error_message = message;
  co_await notify("agent-notify-warning", message, "[Agent] Failed to show attachment auto-paste fallback: ");
  emit_agent_event("error", message, run_id);
}

// Settles the last states, frees the session, and only then writes the run's delivery note and the
// history record. It reads turn->delivery as the branches left it, so it has to come after them.
Task<void> VoiceAssistant::finish_assistant_delivery(std::shared_ptr<AssistantTurn> turn) {
  auto& o = turn->delivery;
  const auto& r = turn->result;
  // The paste covers the bundle's files. If the run also generated an output that is not on the
  // clipboard, "paste_triggered" would claim too much: one pasted document beside one uncopied
  // image gives "partial".
  const bool bundle_mode = r.output_mode == agent::AgentOutputMode::reply_bundle;
  if (bundle_mode && o.attachment_delivery == "paste_triggered" &&
      std::any_of(r.generated_outputs.begin(), r.generated_outputs.end(),
                  [](const auto& g) { return !g.on_clipboard; }))
    o.attachment_delivery = "partial";
  // A notice set earlier, such as the one on a failed image copy, is kept; the error message fills
  // in only when there is none.
  if (!o.user_notice) o.user_notice = o.error_message;
  std::string record_text = o.generated_text;
  if (unicode::is_blank(o.generated_text) && !o.attachments.empty())
    record_text = fill("Generated {} output attachment(s)", std::to_string(o.attachments.size()));
  history::OutputHistoryInput description;
  description.generated_text = o.generated_text;
  description.output_mode = o.output_mode;
  description.text_delivery = o.text_delivery;
  description.attachment_delivery = o.attachment_delivery;
  description.send_verification = "unknown";
  description.attachments = o.attachments;
  description.user_notice = o.user_notice;

  // Cleared before the idle event and before the writes below, so the session is not held busy
  // while they run or when they fail.
  s_->is_processing->store(false);
  svc_.ui->emit("recording-status-changed", "idle");
  if (bundle_mode && !r.run_id.empty() && svc_.assistant) {
    if (auto dir = config_dir()) {
      // Success needs the attachment paste to have been triggered. A bundle whose text was pasted
      // but whose files stayed on the clipboard is noted as failed, with text_ready still true.
      const bool failed = !(o.status == "success" && o.attachment_paste_triggered);
      if (!svc_.assistant->update_agent_run_delivery(*dir, r.run_id, failed, o.attachment_count, o.text_ready))
        log::warn("[Agent] Failed to persist ReplyBundle delivery outcome");
    }
  }
  if (svc_.ui->window_exists("overlay")) svc_.ui->park_overlay();
  if (svc_.assistant) svc_.assistant->hide_agent_log_window();
  co_await complete_assistant_record(turn, std::move(record_text), std::move(description));
}

}  // namespace dovize::recording
