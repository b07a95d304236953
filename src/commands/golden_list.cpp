/*
 * Keeps a compile-time list of the expected commands, each with its run mode and payload keys, and
 * checks a filled CommandTable against it. The check walks both ways: from the registered entries
 * to the list, for unknown names and differing modes or keys, and from the list back to the table,
 * for built commands nobody registered. Differences come back as sorted sentences, so an empty
 * result means the two agree. Nothing here changes the table or holds mutable state, but the
 * comparison is only meaningful once the subsystems have registered their commands.
 */
#include "commands/golden_list.hpp"

#include <algorithm>
#include <array>

namespace dovize::commands {

namespace {
using Status = GoldenCommand::Status;

// Each row holds the name, the run mode, the payload keys in decode order and the status. Keys are
// separated by a bare comma, since split_keys does not trim: "source, event" would yield the key "
// event" and no longer match. An empty string stands for a command that decodes nothing from the
// payload. Arguments served from the managed state do not belong in the keys, because
// CommandEntry::payload_keys leaves them out. Argument types and whether a key is required are not
// recorded, so a change to those goes unnoticed by the comparison.
constexpr std::array kCommands = {
    GoldenCommand{"log_frontend_config_event", RunMode::task, "source,event", Status::built},
    GoldenCommand{"open_log_dir", RunMode::task, "", Status::built},
    GoldenCommand{"hide_notification_window", RunMode::task, "", Status::built},
    GoldenCommand{"show_notification_window", RunMode::task, "notificationType,deviceName", Status::built},
    GoldenCommand{"hide_agent_log_window", RunMode::task, "", Status::built},
    GoldenCommand{"quit_app", RunMode::task, "", Status::built},
    GoldenCommand{"set_dock_visibility", RunMode::task, "show", Status::built},
    GoldenCommand{"set_window_chrome_dim", RunMode::task, "dim", Status::built},
    GoldenCommand{"show_main_window", RunMode::task, "", Status::built},
    GoldenCommand{"set_app_theme", RunMode::task, "theme", Status::built},
    GoldenCommand{"check_for_update", RunMode::task, "", Status::built},
    GoldenCommand{"download_and_install_update", RunMode::task, "", Status::built},
    GoldenCommand{"send_analytics_event", RunMode::task, "eventName,extra", Status::built},
    GoldenCommand{"clear_chat_session", RunMode::inline_mode, "", Status::built},
    GoldenCommand{"clear_veziz_avovaz_events", RunMode::task, "", Status::built},
    GoldenCommand{"delete_veziz_avovaz_episode", RunMode::task, "episodeId", Status::built},
    GoldenCommand{"delete_veziz_avovaz_segment", RunMode::task, "segmentId,eventIds", Status::built},
    GoldenCommand{"get_available_ai_providers", RunMode::inline_mode, "", Status::built},
    GoldenCommand{"get_available_asr_providers", RunMode::inline_mode, "", Status::built},
    GoldenCommand{"get_asr_provider_catalogue", RunMode::inline_mode, "", Status::built},
    GoldenCommand{"get_available_recognition_languages", RunMode::inline_mode, "", Status::built},
    GoldenCommand{"get_current_deep_link_urls", RunMode::inline_mode, "", Status::built},
    GoldenCommand{"get_last_trigger_source", RunMode::inline_mode, "", Status::built},
    GoldenCommand{"get_model_directory", RunMode::inline_mode, "modelType", Status::built},
    GoldenCommand{"get_model_for_language", RunMode::inline_mode, "language", Status::built},
    GoldenCommand{"get_test_audio", RunMode::inline_mode, "", Status::built},
    GoldenCommand{"get_veziz_avovaz_episode", RunMode::inline_mode, "episodeId", Status::built},
    GoldenCommand{"get_veziz_avovaz_episode_learning_detail", RunMode::inline_mode, "episodeId", Status::built},
    GoldenCommand{"get_veziz_avovaz_image", RunMode::task, "path", Status::built},
    GoldenCommand{"get_veziz_avovaz_learning_detail", RunMode::inline_mode, "segmentId,eventIds,startMs,endMs",
                  Status::built},
    GoldenCommand{"get_veziz_avovaz_stats", RunMode::inline_mode, "", Status::built},
    GoldenCommand{"is_autostart", RunMode::inline_mode, "", Status::built},
    GoldenCommand{"list_veziz_avovaz_episodes", RunMode::inline_mode, "limit", Status::built},
    GoldenCommand{"list_veziz_avovaz_events", RunMode::inline_mode, "limit", Status::built},
    GoldenCommand{"load_chat_session", RunMode::inline_mode, "", Status::built},
    GoldenCommand{"refresh_http_client", RunMode::inline_mode, "", Status::built},
    GoldenCommand{"start_device_monitoring", RunMode::inline_mode, "", Status::built},
    GoldenCommand{"stop_chat_message", RunMode::inline_mode, "", Status::built},
    GoldenCommand{"stop_device_monitoring", RunMode::inline_mode, "", Status::built},
    GoldenCommand{"get_edition_info", RunMode::inline_mode, "", Status::built},
    GoldenCommand{"start_recording", RunMode::task, "", Status::built},
    GoldenCommand{"toggle_recording", RunMode::task, "", Status::built},
    GoldenCommand{"undo_cancel_task", RunMode::task, "", Status::built},
    GoldenCommand{"start_test_recording", RunMode::task, "", Status::built},
    GoldenCommand{"test_asr_performance", RunMode::task, "config", Status::built},
    GoldenCommand{"toggle_test_recording", RunMode::task, "", Status::built},
    GoldenCommand{"warmup_model", RunMode::task, "language", Status::built},
    GoldenCommand{"init_mouse_monitor", RunMode::task, "", Status::built},
    GoldenCommand{"update_mouse_config", RunMode::task, "enabled,config", Status::built},
    GoldenCommand{"validate_hotkey_config", RunMode::task, "config", Status::built},
    GoldenCommand{"test_text_normalization", RunMode::task, "testText,rulesText", Status::built},
    GoldenCommand{
        "send_chat_message", RunMode::task,
        "text,attachments,chatProvider,chatModel,chatReasoningEffort,chatServiceTier,codexProvider,codexModel",
        Status::built},
    GoldenCommand{"test_ai_chat", RunMode::task, "config,context,question", Status::built},
    GoldenCommand{"list_openrouter_model_endpoints", RunMode::task, "model", Status::built},
    GoldenCommand{"test_ai_correction", RunMode::task, "config,testText", Status::built},
    GoldenCommand{"retry_transcription", RunMode::task, "recordId", Status::built},
    GoldenCommand{"run_veziz_avovaz_episode_learning", RunMode::task, "episodeId,retry", Status::built},
    GoldenCommand{"run_veziz_avovaz_learning", RunMode::task, "segmentId,eventIds,startMs,endMs,retry", Status::built},
    GoldenCommand{"check_accessibility_permission", RunMode::task, "", Status::built},
    GoldenCommand{"check_screen_recording_permission", RunMode::task, "", Status::built},
    GoldenCommand{"get_microphone_permission_status", RunMode::task, "", Status::built},
    GoldenCommand{"get_user_id", RunMode::task, "", Status::built},
    GoldenCommand{"list_notes", RunMode::task, "", Status::built},
    GoldenCommand{"open_accessibility_settings", RunMode::task, "", Status::built},
    GoldenCommand{"open_microphone_settings", RunMode::task, "", Status::built},
    GoldenCommand{"request_accessibility_permission", RunMode::task, "", Status::built},
    GoldenCommand{"request_screen_recording_permission", RunMode::task, "", Status::built},
    GoldenCommand{"trigger_screenshot_permission_request", RunMode::task, "", Status::built},
    GoldenCommand{"check_local_codex_runtime", RunMode::task, "authMode", Status::built},
    GoldenCommand{"start_local_codex_runtime_probe", RunMode::task, "authMode", Status::built},
    GoldenCommand{"get_local_codex_account", RunMode::task, "authMode", Status::built},
    GoldenCommand{"logout_local_codex", RunMode::task, "authMode", Status::built},
    GoldenCommand{"start_local_codex_login", RunMode::task, "authMode", Status::built},
    GoldenCommand{"get_local_codex_rate_limits", RunMode::task, "authMode", Status::built},
    GoldenCommand{"test_local_codex_model", RunMode::task, "model,reasoningEffort,serviceTier,authMode", Status::built},
    GoldenCommand{"get_config", RunMode::task, "", Status::built},
    GoldenCommand{"save_config", RunMode::task, "config,source", Status::built},
    GoldenCommand{"get_transcription_output_asset", RunMode::task, "recordId,assetId,variant", Status::built},
    GoldenCommand{"get_transcription_output_detail", RunMode::task, "recordId", Status::built},
    GoldenCommand{"init_keyboard_monitor", RunMode::task, "", Status::built},
    GoldenCommand{"pause_global_hotkeys", RunMode::task, "", Status::built},
    GoldenCommand{"restart_keyboard_monitor", RunMode::task, "", Status::built},
    GoldenCommand{"resume_global_hotkeys", RunMode::task, "", Status::built},
    GoldenCommand{"reveal_transcription_output_asset", RunMode::task, "recordId,assetId", Status::built},
    GoldenCommand{"start_hotkey_recording", RunMode::task, "", Status::built},
    GoldenCommand{"stop_hotkey_recording", RunMode::task, "", Status::built},
    GoldenCommand{"stop_mouse_monitor", RunMode::task, "", Status::built},
    GoldenCommand{"cancel_model_download", RunMode::task, "modelType", Status::built},
    GoldenCommand{"check_language_model_status", RunMode::task, "language", Status::built},
    GoldenCommand{"check_model_status", RunMode::task, "modelType", Status::built},
    GoldenCommand{"delete_model", RunMode::task, "modelType", Status::built},
    GoldenCommand{"get_model_download_state", RunMode::task, "", Status::built},
    GoldenCommand{"open_model_directory", RunMode::task, "modelType", Status::built},
    GoldenCommand{"pause_model_download", RunMode::task, "", Status::built},
    GoldenCommand{"recheck_model_files", RunMode::task, "modelType", Status::built},
    GoldenCommand{"start_model_download", RunMode::task, "modelType,force,language,source", Status::built},
    GoldenCommand{"unload_models", RunMode::task, "", Status::built},
    GoldenCommand{"cancel_recording", RunMode::task, "", Status::built},
    GoldenCommand{"finish_recording", RunMode::task, "", Status::built},
    GoldenCommand{"get_current_recording_mode", RunMode::task, "", Status::built},
    GoldenCommand{"get_recording_status", RunMode::task, "", Status::built},
    GoldenCommand{"list_audio_devices", RunMode::task, "", Status::built},
    GoldenCommand{"set_audio_device", RunMode::task, "deviceId", Status::built},
    GoldenCommand{"start_volume_monitoring", RunMode::task, "deviceId", Status::built},
    GoldenCommand{"stop_recording", RunMode::task, "", Status::built},
    GoldenCommand{"stop_volume_monitoring", RunMode::task, "", Status::built},
    GoldenCommand{"clear_transcriptions", RunMode::task, "", Status::built},
    GoldenCommand{"delete_transcription", RunMode::task, "id", Status::built},
    GoldenCommand{"get_agent_run", RunMode::task, "runId", Status::built},
    GoldenCommand{"get_recording_audio", RunMode::task, "audioFile", Status::built},
    GoldenCommand{"get_screenshot_image", RunMode::task, "screenshotPath", Status::built},
    GoldenCommand{"get_transcription_totals", RunMode::task, "", Status::built},
    GoldenCommand{"get_transcriptions", RunMode::task, "", Status::built},
    GoldenCommand{"open_recordings_dir", RunMode::task, "", Status::built},
    GoldenCommand{"open_recordings_parent_dir", RunMode::task, "", Status::built},
    GoldenCommand{"save_transcription", RunMode::task,
                  "text,audioData,originalText,normalizedText,aiCorrectedText,aiTokenUsage,aiDurationMs,aiModel,"
                  "asrProvider,asrModel,asrDurationMs,focusInfo,recordType,voiceInstruction,screenshotPath,agentRunId",
                  Status::built},
    GoldenCommand{"fetch_usage", RunMode::task, "", Status::built},
    GoldenCommand{"fetch_user_profile", RunMode::task, "", Status::built},
    GoldenCommand{"google_get_authorize_url", RunMode::task, "", Status::built},
    GoldenCommand{"google_poll_login", RunMode::task, "state", Status::built},
    GoldenCommand{"login_with_supabase_auth_code", RunMode::task, "code", Status::built},
    GoldenCommand{"login_with_supabase_callback", RunMode::task, "callbackUrl,expectedState", Status::built},
    GoldenCommand{"login_with_wechat_code", RunMode::task, "code", Status::built},
    GoldenCommand{"logout", RunMode::task, "", Status::built},
    GoldenCommand{"submit_onboarding_role", RunMode::task, "roleKey,roleDetail,onboardingFlowVersion,systemLocale",
                  Status::built},
    GoldenCommand{"wechat_get_authorize_url", RunMode::task, "", Status::built},
    GoldenCommand{"wechat_poll_login", RunMode::task, "state", Status::built},
    GoldenCommand{"check_ai_correction_status", RunMode::task, "", Status::built},
    GoldenCommand{"request_microphone_permission", RunMode::task, "", Status::built},
    GoldenCommand{"capture_screenshot_for_chat", RunMode::task, "", Status::built},
    GoldenCommand{"abort_knowledge_asset_upload", RunMode::task, "uploadId", Status::built},
    GoldenCommand{"append_knowledge_asset_upload_chunk", RunMode::task, "uploadId,chunkBase64,offset", Status::built},
    GoldenCommand{"begin_knowledge_asset_upload", RunMode::task, "fileName,mediaType,totalBytes,source", Status::built},
    GoldenCommand{"commit_knowledge_asset_upload", RunMode::task, "uploadId", Status::built},
    GoldenCommand{"create_note", RunMode::task, "title", Status::built},
    GoldenCommand{"delete_note", RunMode::task, "id", Status::built},
    GoldenCommand{"delete_skill", RunMode::task, "name,scope", Status::built},
    GoldenCommand{"get_core_memory", RunMode::task, "memoryType", Status::built},
    GoldenCommand{"get_knowledge_asset_preview_data_url", RunMode::task, "assetPath", Status::built},
    GoldenCommand{"get_note", RunMode::task, "id", Status::built},
    GoldenCommand{"get_skills", RunMode::task, "", Status::built},
    GoldenCommand{"get_user_dictionary", RunMode::task, "", Status::built},
    GoldenCommand{"knowledge_asset_exists", RunMode::task, "assetPath", Status::built},
    GoldenCommand{"list_memory_learning_history", RunMode::task, "target,title", Status::built},
    GoldenCommand{"open_memory_dir", RunMode::task, "target", Status::built},
    GoldenCommand{"open_skills_dir", RunMode::task, "scope", Status::built},
    GoldenCommand{"save_core_memory_content", RunMode::task, "memoryType,content", Status::built},
    GoldenCommand{"save_knowledge_note_snapshot", RunMode::task, "id,title,content,description,expectedRevision",
                  Status::built},
    GoldenCommand{"save_note_content", RunMode::task, "id,content", Status::built},
    GoldenCommand{"save_note_with_metadata", RunMode::task, "id,content,description,expectedRevision", Status::built},
    GoldenCommand{"save_skill", RunMode::task, "skill,originalName", Status::built},
    GoldenCommand{"save_user_dictionary", RunMode::task, "entries", Status::built},
    GoldenCommand{"toggle_skill", RunMode::task, "name,scope,enabled", Status::built},
    GoldenCommand{"get_veziz_avovaz_app_icon_data_url", RunMode::task, "bundlePath", Status::built},
    GoldenCommand{"get_veziz_avovaz_app_icon_data_url_from_sources", RunMode::task, "iconSources", Status::built},
    GoldenCommand{"list_veziz_avovaz_installed_apps", RunMode::task, "", Status::built},
    GoldenCommand{"open_screenshots_dir", RunMode::task, "", Status::built},
    GoldenCommand{"open_veziz_avovaz_dir", RunMode::task, "", Status::built},
    GoldenCommand{"cancel_agent", RunMode::task, "", Status::built},
};
// Adding or removing a row stops the build until this number is changed too, so a row cannot
// vanish unnoticed in an edit or a merge. It counts rows only: a renamed command or a name listed
// twice still passes.
static_assert(kCommands.size() == 159);
}  // namespace

// The span refers to the static array, so it stays valid for the whole run and the caller has
// nothing to free.
std::span<const GoldenCommand> golden_commands() { return kCommands; }

// Looks the name up by an exact, case-sensitive match and gives null when no row has it, so
// callers must test the result. The pointer leads into the static array and must not be deleted.
const GoldenCommand* find_golden(std::string_view name) {
  // The loop variable has to stay a reference: with a copy, the returned address would point to a
  // local that is gone after the return.
  for (const auto& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

// Splits a key text at its commas, keeping order and spaces. "source,event" first gives "source"
// and leaves "event", which then finds no comma and ends the loop, so the result is {"source",
// "event"}. An empty text gives an empty vector, not one empty key, which is what lets a command
// without payload keys match its row. An empty piece between two commas is kept, but a trailing
// comma adds nothing: "a," gives {"a"}.
std::vector<std::string> split_keys(std::string_view keys) {
  std::vector<std::string> out;
  while (!keys.empty()) {
    auto comma = keys.find(',');
    // Without a further comma the position is npos, and substr then takes the whole rest, so the
    // last key needs no case of its own. The piece is copied into a string, so the result does not
    // depend on the lifetime of the text passed in.
    out.emplace_back(keys.substr(0, comma));
    // This must come before the prefix is removed: npos + 1 wraps round to 0, nothing would be cut
    // off, and the loop would add the last key forever.
    if (comma == std::string_view::npos) break;
    keys.remove_prefix(comma + 1);
  }
  return out;
}

// Checks against the built-in list. The array converts to a span, which selects the overload
// below, where the work is done.
std::vector<std::string> compare_with_golden(const CommandTable& table) {
  return compare_with_golden(table, kCommands);
}

// Takes the list as a parameter, so a table can be checked against a list other than kCommands.
// One command can add several problems, since status, mode and keys are tested independently of
// each other. The messages own their text and remain usable after the table and the list are gone.
std::vector<std::string> compare_with_golden(const CommandTable& table, std::span<const GoldenCommand> golden) {
  std::vector<std::string> problems;
  // Searches the list that was passed in; find_golden would read kCommands instead and give wrong
  // answers for any other list. The return type is spelled out because the two returns, a pointer
  // and nullptr, would otherwise deduce different types. If a name is listed twice, the first row
  // is the one compared.
  auto find_in = [&](std::string_view name) -> const GoldenCommand* {
    for (const auto& c : golden)
      if (c.name == name) return &c;
    return nullptr;
  };
  auto mode_text = [](RunMode m) { return m == RunMode::inline_mode ? "inline" : "task"; };
  // First direction: each registered command must have a row that agrees with it.
  for (const auto* e : table.entries()) {
    const auto* g = find_in(e->name);
    if (!g) {
      problems.push_back("`" + e->name + "` is registered but not in the golden list");
      // There is no row to compare with, and the checks below dereference g, so the entry ends
      // here with this single problem.
      continue;
    }
    // A registered command whose row is still pending means the row's status was not updated. Its
    // mode and keys are compared all the same. Each row of kCommands is marked built, so this can
    // only report for another list or once a pending row is added.
    if (g->status == Status::pending)
      problems.push_back("`" + e->name + "` is registered but still pending in the golden list");
    if (g->mode != e->mode)
      problems.push_back("`" + e->name + "` runs " + mode_text(e->mode) + ", the golden list says " +
                         mode_text(g->mode));
    // The vectors are compared element by element, so order counts as well as content. A command
    // that decodes "assetId" before "recordId" is reported against a row saying
    // "recordId,assetId", because the decode order decides which bad argument answers the call
    // first.
    auto keys = e->payload_keys();
    if (keys != split_keys(g->keys)) {
      std::string got;
      // Joins the decoded keys in the same form as the row, so both sides of the message can be
      // compared by eye: {"source", "event"} becomes "source,event", and no keys show as [].
      for (const auto& k : keys) got += (got.empty() ? "" : ",") + k;
      problems.push_back("`" + e->name + "` decodes keys [" + got + "], the golden list says [" + std::string(g->keys) +
                         "]");
    }
  }
  // Second direction: finds rows without a registered command, which the walk over the table
  // cannot see. A pending row may be absent from the table without being reported.
  for (const auto& g : golden)
    if (g.status == Status::built && !table.find(g.name))
      problems.push_back("`" + std::string(g.name) + "` is built in the golden list but not registered");
  // The table keeps its entries in an unordered map, whose order is not specified, so sorting
  // gives the same output for the same differences. As each message starts with the quoted command
  // name, the problems of one command also end up next to each other.
  std::sort(problems.begin(), problems.end());
  return problems;
}

}  // namespace dovize::commands
