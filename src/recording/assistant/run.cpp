// The voice assistant's utterance after recognition: its pending record,
// the model configuration, one agent run with the context of the moment the
// voice key was pressed (focus, recent activity, a screenshot), and the
// endings without a reply (not configured, failed, cancelled).
#include "recording/assistant/voice_assistant.hpp"

#include "agent/cancel.hpp"
#include "agent/context_window.hpp"
#include "agent/context/system_prompt.hpp"
#include "agent/tool_api.hpp"
#include "agent/tool_context.hpp"
#include "ai/correction/request.hpp"
#include "audio/audio_utils.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/unicode.hpp"
#include "input/triggers.hpp"
#include "recording/assistant/assistant_services.hpp"
#include "recording/assistant/utterance.hpp"

namespace dovize::recording {

namespace {
// The timeout warning in await_eager_screenshot spells out 3s as text, so a change here has to be
// made there too.
constexpr auto kEagerScreenshotWait = std::chrono::seconds(3);
constexpr auto kAgentLogHideDelay = std::chrono::milliseconds(1200);
constexpr const char* kScreenshotLabel = "current screen at voice-key press";
constexpr const char* kNoRunner = "Agent runner is not available in this build";

// Wall-clock time, not a steady clock: the value leaves this file as an absolute moment, for the
// activity lookup and the anchor in the tool context.
std::int64_t unix_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

// The slot is created here and is used later without a null test, so it has to exist from
// construction on.
VoiceAssistant::VoiceAssistant(SessionContext& cx, SlotRecords& records, ProcessingTimeout& timeout)
    : SessionPart(cx),
      records_(records),
      timeout_(timeout),
      screenshot_prefetch_(std::make_shared<agent::ScreenCaptureSlot>()) {}

// The header only declares this type. The defaults describe "no picture", so an early return of an
// untouched shot is already a valid answer; image and status are filled together once a capture
// has succeeded.
struct VoiceAssistant::EagerShot {
  std::optional<std::string> image;
  std::optional<std::string> saved_path;
  agent::ScreenContextStatus status = agent::ScreenContextStatus::NoScreenshot;
};

// Only raises a flag and tells the windows; it does not wait for the run. run_voice_assistant
// reads the same kind of token once the runner has returned and does the ending there. Without a
// token in the session state the events still go out.
void VoiceAssistant::cancel_agent_run(const std::string& reason) {
  if (auto token = s_->agent_cancel_requested->get()) token->store(true);
  log::info("[Agent] Cancel requested by user ({})", reason);
  svc_.ui->emit("agent-cancel-requested", nullptr);
  const auto status = agent::agent_event_to_json(agent::event::StatusChange{agent::SessionStatus::cancelled},
                                                 agent::AgentEventProfile::voice_assistant, std::nullopt);
  // The event passes through its text form to become the Json that emit takes.
  svc_.ui->emit(std::string(agent::kAgentEventName), Json::parse(status.dump()));
}

void VoiceAssistant::prefetch_recording_start_screenshot(const std::string& trigger, std::optional<FocusInfo> focus) {
  // Every start aborts a capture left from an earlier session.
  if (auto old = s_->screenshot_prefetch->take()) old->abort();
  // Both slots are emptied before any of the checks below, so a session that wants no screenshot
  // also cannot leave an older picture for a later run to pick up.
  if (auto old = screenshot_prefetch_->take()) old->abort();
  const auto settings = s_->config_copy();
  // Screenshots are on unless the setting says otherwise: a missing ai section, input_assistant
  // section or value each leaves this true. run_voice_assistant applies the same default.
  bool use_screenshot = true;
  if (settings.ai && settings.ai->input_assistant && settings.ai->input_assistant->use_screenshot)
    use_screenshot = *settings.ai->input_assistant->use_screenshot;
  if (!use_screenshot || !is_assistant_trigger(trigger) || !svc_.assistant) return;
  auto dir = config_dir();
  if (!dir) {
    log::warn("[AI Chat] Failed to resolve config dir for recording-start screenshot prefetch: {}", dir.error());
    return;
  }
  // The task outlives this call, so it owns its service pointer, directory and focus instead of
  // referring to locals.
  auto capture = [svc = svc_.assistant, data_dir = std::move(*dir), focus = std::move(focus)]() {
    return svc->capture_chat_screenshot(data_dir, focus);
  };
  screenshot_prefetch_->put(rt_->spawn(std::move(capture)));
  log::info("[AI Chat] Recording-start screenshot prefetch started");
}

// Settles the pending record first, then the model configuration, then hands over to the run. A
// turn without any record still goes on: pending_id stays empty and the later steps skip their
// record work.
Task<void> VoiceAssistant::assistant_path(std::shared_ptr<AssistantTurn> turn) {
  // The utterance's audio and a "processing" record come first, so that the
  // request shows at once and its audio outlives whatever the run does: the
  // record written at the take's stop takes the request, else one is
  // written now.
  if (auto early = cx_.take_records.take_untold_assistant(current_take())) {
    const std::string id = record_id(*early);
    // The job refers to locals of this coroutine. That holds because the coroutine stays
    // suspended, with its frame alive, until blocking() has finished the job.
    auto job = [this, &id, &turn] {
      return svc_.history->describe_assistant_request(id, turn->transcript, turn->asr_provider, turn->asr_model,
                                                      turn->asr_duration_ms);
    };
    auto described = co_await blocking(job);
    if (described) {
      turn->pending_id = id;
      // The id is also published in the session state, where a cancel can find the record. The
      // endings below compare against this slot before they clear it.
      s_->pending_assistant_record_id->set(turn->pending_id);
      svc_.ui->emit("transcription-added", *described);
    } else {
      log::error("[AI Chat] Failed to give the voice assistant record {} its request: {}", id, described.error());
      // The record that could not take the request is removed, and pending_id is still empty, so
      // the block below writes a fresh record in its place.
      co_await records_.remove_take_record(id);
    }
  }
  if (!turn->pending_id) {
    std::vector<std::uint8_t> wav;
    if (auto encoded = audio::samples_to_wav(turn->samples, kSampleRate))
      wav = std::move(*encoded);
    else
      log::error("[AI Chat] Failed to convert audio to WAV for pending record: {}", encoded.error());
    // An empty buffer means the encoding failed; no record is created then, and the turn
    // continues.
    if (!wav.empty()) {
      auto focus = s_->session_focus->get();
      auto job = [this, &wav, &turn, &focus] {
        return svc_.history->create_voice_assistant_processing_record(wav, turn->transcript, turn->asr_provider,
                                                                      turn->asr_model, turn->asr_duration_ms, focus);
      };
      auto created = co_await blocking(job);
      if (!created) {
        log::error("[AI Chat] Failed to create voice assistant pending record: {}", created.error());
      } else {
        turn->pending_id = record_id(*created);
        s_->pending_assistant_record_id->set(turn->pending_id);
        svc_.ui->emit("transcription-added", *created);
      }
    }
  }

  const config::AppConfig settings = s_->config_copy();
  auto resolved = ai::resolve_assistant_model_config(&settings, s_->session_token->get());
  if (auto* failure = std::get_if<ai::AssistantFailure>(&resolved)) {
    // The final true selects the not-configured notification; failures after the run has begun
    // pass false and get the chat error one.
    co_await end_assistant_with_failure(turn->pending_id, failure->kind, failure->message, true);
    co_return;
  }
  turn->config = std::get<ai::AssistantModelConfig>(std::move(resolved));
  co_await run_voice_assistant(turn);
}

// True means the log window is open and has its task_start event. The caller passes the negation
// on as show_log_window, so after a failure here the run is still asked to show it. An absent
// debug_mode counts as off.
bool VoiceAssistant::show_agent_log_window_early(const std::string& transcript) {
  if (!s_->config_copy().debug_mode.value_or(false)) return false;
  if (!svc_.assistant) return false;
  if (auto st = svc_.assistant->show_agent_log_window(); !st) {
    log::warn("[Agent] Failed to show agent log window early: {}", st.error());
    return false;
  }
  emit_agent_event("task_start", transcript, std::nullopt);
  return true;
}

// Takes the capture out of the context's slot and reports each failure as an empty shot with
// NoScreenshot, so a missing picture does not stop the run. The result is unwrapped in three
// layers: the race, the task's join, then the capture itself.
Task<VoiceAssistant::EagerShot> VoiceAssistant::await_eager_screenshot(std::shared_ptr<agent::ToolContext> context) {
  EagerShot shot;
  shot.status = agent::ScreenContextStatus::NoScreenshot;
  auto pending = context->screenshot_prefetch->take();
  if (!pending) co_return shot;
  auto joined = co_await detail::race(pending->async_join(), svc_.timers->sleep(kEagerScreenshotWait));
  // An empty race result means that the sleep finished first; the capture is aborted, as its
  // picture would no longer be used.
  if (!joined) {
    log::warn("[Agent] Eager screenshot prefetch timed out (3s)");
    pending->abort();
    co_return shot;
  }
  if (!*joined) {
    log::warn("[Agent] Eager screenshot task join failed: {}", joined->error());
    co_return shot;
  }
  auto& captured = **joined;
  if (!captured) {
    log::warn("[Agent] Eager screenshot capture failed: {}", captured.error());
    co_return shot;
  }
  shot.image = captured->image_base64;
  shot.saved_path = captured->saved_path;
  shot.status = captured->full_screen ? agent::ScreenContextStatus::FullScreenScreenshot
                                      : agent::ScreenContextStatus::WindowScreenshot;
  co_return shot;
}

// Gathers the context, runs the agent and chooses one of three endings: cancelled, failed or
// delivered. The configuration must already be in the turn, since cfg refers to it throughout.
Task<void> VoiceAssistant::run_voice_assistant(std::shared_ptr<AssistantTurn> turn) {
  const ai::AssistantModelConfig& cfg = turn->config;
  const std::uint64_t budget = ai::assistant_time_budget_secs(cfg.provider);
  // The time limit depends on the provider, so it can be set only now that the configuration is
  // resolved.
  timeout_.rearm(budget);
  log::info("[AI Chat] Processing timeout set to {}s for provider={}", budget, cfg.provider);
  log::info("[AI Chat] Request params: endpoint={}, model={}", cfg.endpoint, cfg.model);
  turn->run_started = now();
  log::info("[Agent] Starting agent loop");
  // Prepared before the slow steps, so that a cancel during the screenshot wait is still seen:
  // this one token goes into the request and is read again after the run.
  const agent::CancelToken cancel = agent::prepare_cancel_token(s_.get());
  const bool log_window_open = show_agent_log_window_early(turn->transcript);

  auto registry = agent::build_voice_agent_registry();
  registry->configure_output_limits(cfg.model);
  const platform::AppHandle app = svc_.assistant ? svc_.assistant->app_handle() : platform::AppHandle();
  auto made = agent::new_tool_context(app);
  if (!made) {
    log::error("[Agent] Failed to create tool context: {}", made.error());
    auto failure = ai::map_assistant_run_error(cfg.provider, "Agent init failed: " + made.error());
    co_await end_assistant_with_failure(turn->pending_id, failure.kind, failure.message, false);
    co_return;
  }
  auto context = std::make_shared<agent::ToolContext>(std::move(*made));
  // The limit for file reads follows the model's context window, so it changes with the configured
  // model.
  context->read_file_max_output_chars = agent::read_char_budget_for_window(agent::model_context_window(cfg.model));
  const config::AppConfig settings = s_->config_copy();
  bool screenshots = true;
  if (settings.ai && settings.ai->input_assistant && settings.ai->input_assistant->use_screenshot)
    screenshots = *settings.ai->input_assistant->use_screenshot;
  context->screenshot_enabled = screenshots;
  // The instruction may be a default command, while request.task below keeps the spoken
  // transcript. With the transcript "shorter" and a default command "summarise", user_request and
  // request_text are "summarise" and task is "shorter".
  context->user_request = turn->instruction();
  context->voice_assistant_run = true;
  std::optional<FocusInfo> focus = s_->session_focus->get();
  // The focus recorded for the session wins; the cached one stands in only when the session has
  // none.
  if (!focus) focus = input::get_cached_focus_info();
  std::filesystem::path data_dir;
  // On failure the path stays empty and the run goes on without a data directory.
  if (auto dir = config_dir()) data_dir = std::move(*dir);
  // Read once, so that the activity lookup and the anchor speak of the same moment.
  const std::int64_t capture_ms = unix_ms_now();

  std::optional<agent::PromptActivity> activity;
  if (screenshots && svc_.assistant) {
    // Three outcomes: an error is logged and ignored, an empty result adds nothing, and a hit
    // registers the extra tool together with the anchor and the prompt's activity. The tool is
    // thus offered only when there is context for it.
    auto found = svc_.assistant->focus_info_for_recording(data_dir, capture_ms, focus);
    if (!found) {
      log::warn("[Agent] Veziz Avovaz context preflight failed: {}", found.error());
    } else if (*found) {
      agent::add_recent_context_tool(*registry);
      context->veziz_avovaz_anchor = agent::VezizAvovazAnchor{focus, static_cast<std::uint64_t>(capture_ms)};
      activity = **found;
    }
  }

  if (auto stale = s_->screenshot_prefetch->take()) stale->abort();
  // Taken even when screenshots are off, because the setting is read anew here and may have
  // changed since the recording started; the capture is then aborted below.
  auto prefetch = screenshot_prefetch_->take();
  if (screenshots) {
    if (prefetch) {
      log::info("[AI Chat] Reusing recording-start screenshot prefetch");
      // Moved into the context's slot, which is where await_eager_screenshot looks for it.
      context->screenshot_prefetch->put(std::move(*prefetch));
    } else if (svc_.assistant) {
      // No capture was started with the recording, for instance because the setting was still off
      // then, so one starts now and shows the present screen.
      auto capture = [svc = svc_.assistant, data_dir, focus]() {
        return svc->capture_chat_screenshot(data_dir, focus);
      };
      context->screenshot_prefetch->put(rt_->spawn(std::move(capture)));
    }
  } else {
    if (prefetch) prefetch->abort();
    log::info("[AI Chat] Screenshot disabled by input-assistant toggle, skipping prefetch");
  }

  EagerShot shot;
  if (screenshots)
    shot = co_await await_eager_screenshot(context);
  else
    shot.status = agent::ScreenContextStatus::ScreenOff;
  // Attached before the agent runs, so the record has its picture even if the run then fails or is
  // cancelled.
  if (turn->pending_id) co_await attach_eager_screenshot(*turn->pending_id, shot.saved_path);
  log::info("[Agent] Eager screenshot: {}", shot.image ? "attached" : "unavailable");

  agent::AgentRunRequest request;
  if (shot.image) {
    request.context_images.push_back(agent::ContextImage{*shot.image, kScreenshotLabel, shot.saved_path});
    request.screenshot = shot.image;
    request.screenshot_path = shot.saved_path;
  }
  // The prompt is told the screenshot's status, which separates a switched-off screen (ScreenOff)
  // from a capture that failed or timed out (NoScreenshot).
  request.system_prompt = agent::build_agent_system_prompt(data_dir, focus, shot.status, activity);
  log::info("[Agent] Request params: endpoint={}, model={}, provider={}", cfg.endpoint, cfg.model, cfg.provider);
  log::info("[Agent] System prompt: {} chars", unicode::code_point_count(request.system_prompt));
  request.trace_id = ai::member_trace_id(cfg.provider, turn->recognition_trace);
  request.request_text = turn->instruction();
  request.task = turn->transcript;
  request.model = cfg.model;
  request.provider = cfg.provider;
  request.endpoint = cfg.endpoint;
  // A configuration without a key is sent as an empty string, not refused here.
  request.api_key = cfg.api_key.value_or("");
  request.service_tier = cfg.service_tier;
  request.openrouter_route = cfg.openrouter_route;
  request.codex_auth_mode = cfg.codex_auth_mode;
  request.codex_reasoning_effort = cfg.reasoning_effort;
  request.show_log_window = !log_window_open;
  request.wrap_visual_context = true;
  request.event_profile = agent::AgentEventProfile::voice_assistant;
  request.app = app;
  request.registry = registry;
  request.tool_context = context;
  request.cancel = cancel;

  // Starts as an error, so that a missing service or runner falls through to the ordinary failure
  // ending below.
  Result<agent::AgentRunOutcome> result = Error{kNoRunner};
  if (svc_.assistant && svc_.assistant->run_agent) result = co_await svc_.assistant->run_agent(std::move(request));
  // Tested before the result: a cancelled run may come back with an error or with a finished
  // reply, and neither may reach the user.
  if (cancel->load()) {
    // The cancel owns the ending: nothing is delivered or recorded now.
    log::info("[Agent] Run cancelled, nothing delivered");
    timeout_.disarm();
    co_await end_cancelled_run(turn);
    co_return;
  }
  if (!result) {
    // Turns the raw error into the kind and message that both the record's text and the
    // notification are built from.
    auto failure = ai::map_assistant_run_error(cfg.provider, result.error());
    co_await end_assistant_with_failure(turn->pending_id, failure.kind, failure.message, false);
    co_return;
  }
  turn->result = std::move(*result);
  const auto& r = turn->result;
  turn->usage = record_token_usage(r.usage);
  const std::string variant = output_mode_variant(r.output_mode);
  log::info("[Agent] Completed: {} chars, {} tool calls, tokens={}/{}, mode={}, screenshot={}", r.text.size(),
            r.usage.tool_calls, r.usage.input_tokens, r.usage.output_tokens, variant,
            r.screenshot_path.value_or("<none>"));
  log::info("[AI Chat] Got response: {} chars, mode={}", r.text.size(), variant);
  // The run is over, so its time limit must not go on counting through the delivery.
  timeout_.disarm();
  co_await deliver_assistant_reply(turn);
}

Task<void> VoiceAssistant::end_cancelled_run(std::shared_ptr<AssistantTurn> turn) {
  // Normally the cancel has finalised the record already; a cancel that
  // only stopped the run leaves it to this ending.
  std::optional<std::string> id;
  s_->pending_assistant_record_id->with([&](std::optional<std::string>& slot) {
    // Compared and cleared in one step under the slot's accessor, so the record is finalised by
    // whoever empties the slot. If the slot holds this turn's id, it moves to id and is finalised
    // below; if it is empty or holds another turn's id, id stays empty and the record is left
    // alone.
    if (turn->pending_id && slot == turn->pending_id) id = std::exchange(slot, std::nullopt);
  });
  if (id) {
    auto job = [this, &id] {
      return svc_.history->finalize_voice_assistant_record(*id, "cancelled", "ZI Vavev was cancelled");
    };
    auto r = co_await blocking(job);
    if (!r)
      log::warn("[AI Chat] Failed to finalize voice assistant record {} as cancelled: {}", *id, r.error());
    else if (*r)
      svc_.ui->emit("transcription-updated", **r);
  }
  // exchange returns the old value, so the idle event is sent only by the party that really
  // switched processing off. If the cancel has done so already, nothing is sent twice.
  if (idle_owned() && s_->is_processing->exchange(false)) {
    svc_.ui->emit("recording-status-changed", "idle");
    if (svc_.ui->window_exists("overlay")) svc_.ui->park_overlay();
  }
  if (svc_.assistant) svc_.assistant->hide_agent_log_window();
}

// Without a saved path there is nothing to attach. A failure is only logged, as the run can do
// without the link; the windows are told only when the call hands back a record.
Task<void> VoiceAssistant::attach_eager_screenshot(const std::string& id, const std::optional<std::string>& path) {
  if (!path) co_return;
  auto job = [this, &id, &path] { return svc_.history->attach_eager_screenshot(id, *path); };
  auto r = co_await blocking(job);
  if (!r) {
    log::warn("[Agent] Failed to attach eager screenshot to voice assistant record {}: {}", id, r.error());
    co_return;
  }
  if (r->record) svc_.ui->emit("transcription-updated", *r->record);
}

// Finalises the record first, whoever owns the session by then, and touches the overlay, the
// processing flag and the notification only if idle_owned() holds. The parameter record_id hides
// the function of that name used in assistant_path.
Task<void> VoiceAssistant::end_assistant_with_failure(std::optional<std::string> record_id, std::string kind,
                                                      std::optional<std::string> message, bool not_configured) {
  if (not_configured) log::warn("[AI Chat] AI chat config not available, showing {} notification", kind);
  if (record_id) {
    const std::string text = ai::assistant_failure_text(kind, message);
    auto job = [this, &record_id, &text] {
      return svc_.history->finalize_voice_assistant_record(*record_id, "error", text);
    };
    auto r = co_await blocking(job);
    if (!r)
      log::warn("[AI Chat] Failed to finalize voice assistant record {} as error: {}", *record_id, r.error());
    else if (*r)
      svc_.ui->emit("transcription-updated", **r);
    // Cleared even when finalising failed, but only while the slot still names this record, so
    // that another turn's id is kept.
    s_->pending_assistant_record_id->with([&](std::optional<std::string>& slot) {
      if (slot == record_id) slot.reset();
    });
  }
  if (!idle_owned()) co_return;
  (void)svc_.ui->position_overlay();
  // The flag drops before the event goes out, so a listener that reacts to "idle" finds processing
  // already off.
  s_->is_processing->store(false);
  svc_.ui->emit("recording-status-changed", "idle");
  // Detached, so the turn ends without waiting for the notification; the strings are moved into
  // the new coroutine, which outlives this frame.
  if (not_configured)
    spawn_detached(show_ai_not_configured(std::move(kind)));
  else
    spawn_detached(show_ai_chat_error(std::move(kind), std::move(message)));
}

Task<void> VoiceAssistant::show_ai_not_configured(std::string kind) {
  // Nobody awaits this coroutine, so it keeps its own hold while it uses members across the
  // suspension.
  auto self = hold();
  auto job = [this, &kind] { return svc_.ui->show_notification_at_overlay(kind, std::nullopt); };
  auto st = co_await blocking(job);
  if (!st) log::error("[AI Chat] Failed to show not-configured notification: {}", st.error());
  // A new recording may have begun while the notification was up; the overlay belongs to it then
  // and is not parked.
  if (!s_->is_recording->load() && svc_.ui->window_exists("overlay")) svc_.ui->park_overlay();
}

Task<void> VoiceAssistant::show_ai_chat_error(std::string kind, std::optional<std::string> message) {
  auto self = hold();
  auto job = [this, &kind, &message] { return svc_.ui->show_notification_at_overlay(kind, message); };
  auto st = co_await blocking(job);
  if (!st) log::error("[AI Chat] Failed to show error notification: {}", st.error());
  if (!s_->is_recording->load() && svc_.ui->window_exists("overlay")) svc_.ui->park_overlay();
  // Only the failed-run path needs this: the not-configured ending comes before
  // run_voice_assistant, where the log window is opened.
  co_await hide_agent_log_later();
}

// The delay leaves the log readable for 1.2 s after the error. It relies on the caller's hold to
// keep the object alive during the sleep.
Task<void> VoiceAssistant::hide_agent_log_later() {
  co_await svc_.timers->sleep(kAgentLogHideDelay);
  if (svc_.assistant) svc_.assistant->hide_agent_log_window();
}

}  // namespace dovize::recording
