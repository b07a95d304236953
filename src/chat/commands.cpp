/*
 * Implements the chat commands the pages can call: loading, clearing and stopping a conversation,
 * sending a message, taking a screenshot and testing a model. The longer ones spawn their work on
 * a shared runtime and block on a join with a time limit, then turn its nested outcome into one
 * result. Turns are serialised by turn_mutex, while stop and clear do not take it and so can reach
 * a turn that is running. The screenshot function is a process-wide hook set from outside, guarded
 * by its own mutex.
 */
#include "chat/commands.hpp"

#include <mutex>

#include "agent/types.hpp"
#include "chat/model_test.hpp"
#include "chat/runner.hpp"
#include "chat/selection.hpp"
#include "chat/session.hpp"
#include "chat/system_prompt.hpp"
#include "config/app_state.hpp"
#include "config/provider_lookup.hpp"
#include "chat/turn_slot.hpp"
#include "core/paths.hpp"

namespace dovize::chat {

using commands::CommandContext;
using commands::Json;
using commands::RunMode;

namespace {

std::mutex& capture_mutex() {
  static std::mutex m;
  return m;
}
// Returns a reference to the shared hook, so callers must hold capture_mutex while they read or
// replace it.
ChatScreenshotCapture& capture_hook() {
  static ChatScreenshotCapture hook;
  return hook;
}

// Created on first use and never deleted, so no destructor runs for it during process exit, when
// tasks might still be using it.
Runtime& command_runtime() {
  static auto* rt = new Runtime(2);
  return *rt;
}

Result<Json> load_chat_session(CommandContext&) {
  DOVIZE_TRY_ASSIGN(auto data, config_dir());
  return Json::parse(json::to_text(load_chat_session_file(data)));
}

Result<Json> clear_chat_session(CommandContext&) {
  DOVIZE_TRY_ASSIGN(auto data, config_dir());
  // A running turn would write the conversation back with its next save.
  request_chat_discard();
  DOVIZE_TRY(delete_chat_session_file(data));
  return Json(nullptr);
}

// Leaves turn_mutex alone: send_chat_message holds it for the whole turn, so waiting for it here
// would delay the stop until the turn was over.
Result<Json> stop_chat_message(CommandContext&) {
  request_chat_stop();
  return Json(nullptr);
}

// One turn at a time: a second message waits until the running turn has
// returned, and then loads the conversation that turn saved.
std::mutex& turn_mutex() {
  static std::mutex m;
  return m;
}

Result<Json> send_chat_message(CommandContext& c) {
  DOVIZE_TRY_ASSIGN(auto data, config_dir());
  std::vector<agent::Attachment> attachments;
  // The argument is written out and parsed again to get from the command's JSON type to the plain
  // nlohmann::json that from_value is given. A list that does not decode ends the command here,
  // before a turn is registered.
  if (auto decoded =
          json::from_value<std::vector<agent::Attachment>>(nlohmann::json::parse(c.value("attachments").dump()));
      decoded)
    attachments = std::move(*decoded);
  else
    return err(c.invalid_arg("attachments", decoded.error()));
  auto state = c.state<config::AppState>();
  // Without an application state the command goes on with default settings and no session token,
  // and resolve_chat_selection decides whether that is enough.
  const config::AppConfig settings = state ? state->config_copy() : config::AppConfig{};
  const std::optional<std::string> token = state ? state->session_token->get() : std::nullopt;
  ChatSelection selection{c.opt_str("chatProvider"), c.opt_str("chatModel"), c.opt_str("chatReasoningEffort"),
                          c.opt_str("codexProvider"), c.opt_str("codexModel")};
  // Resolved before the wait for turn_mutex, so a queued message uses the settings and token from
  // the time it was sent, and a bad selection is reported without waiting.
  DOVIZE_TRY_ASSIGN(auto model, resolve_chat_selection(settings, token, selection));
  // Held until the function returns, the join below included, so the next message can wait as long
  // as this turn is allowed to run.
  std::lock_guard turn_lock(turn_mutex());
  ChatTurnRequest request;
  request.config_dir = data;
  request.provider = model.provider;
  request.base_url = model.endpoint;
  request.api_key = model.api_key;
  request.model = model.model;
  request.service_tier = model.service_tier;
  request.openrouter_route = model.openrouter_route;
  request.coding_agent = model.coding_agent;
  request.codex_reasoning_effort = model.reasoning_effort;
  request.codex_auth_mode = model.codex_auth_mode;
  request.codex_network = model.codex_network;
  request.text = c.str("text");
  request.attachments = std::move(attachments);
  request.flags = register_chat_turn_flags();
  // Copied because request is moved into the turn below, while clear_chat_turn_flags needs the
  // same flags after the join.
  const ChatTurnFlags flags = request.flags;
  ChatTurnServices services;
  // The callback owns its copy of the app handle and checks it at each event, so events that come
  // once the handle is no longer valid are dropped.
  services.emit = [app = c.app()](const Json& payload) {
    if (app.valid()) app.emit("chat-event", payload);
  };
  services.emit_agent_event = [app = c.app()](const nlohmann::json& payload) {
    if (app.valid()) app.emit(std::string(agent::kAgentEventName), Json(payload));
  };
  services.app = c.app();
  services.prompt = chat_prompt_sources();
  auto handle = command_runtime().spawn(run_chat_turn(std::move(request), std::move(services)));
  auto outcome = handle.join(std::chrono::hours(1));
  // Done before the outcome is examined, so the flags are cleared after a timeout or an error as
  // well as after success.
  clear_chat_turn_flags(flags);
  // The outcome has three layers: empty means the hour ran out and the task is aborted, an error
  // in the next layer comes from the task itself, and the innermost one is the turn's own result.
  // Each must be checked before the layer below it is dereferenced.
  if (!outcome) {
    handle.abort();
    return err("The chat turn did not finish");
  }
  if (!*outcome) return err(outcome->error());
  if (!**outcome) return err((*outcome)->error());
  return Json(nullptr);
}

Result<Json> capture_screenshot_for_chat(CommandContext&) {
  DOVIZE_TRY_ASSIGN(auto data, config_dir());
  ChatScreenshotCapture capture;
  {
    std::lock_guard lock(capture_mutex());
    // The hook is copied so that the lock is released before the capture, which may take up to two
    // minutes; set_chat_screenshot_capture is not blocked meanwhile.
    capture = capture_hook();
  }
  if (!capture) return err("Screenshot failed: screen capture is not available in this build");
  auto handle = command_runtime().spawn(capture(data));
  auto outcome = handle.join(std::chrono::minutes(2));
  if (!outcome) {
    handle.abort();
    return err("Screenshot failed: timed out");
  }
  if (!*outcome) return err(outcome->error());
  if (!**outcome) return err((*outcome)->error());
  // The three dereferences strip the join's optional, the task's result and the capture's result,
  // all checked above, and leave the image payload to be moved out.
  agent::Attachment attachment{"image/jpeg", std::move(***outcome)};
  return Json::parse(json::to_text(attachment));
}

Result<Json> test_ai_chat_command(CommandContext& c) {
  // The configuration under test comes from the argument and not from the saved settings, so
  // values that have not been saved can be tried.
  auto settings = config::app_config_from_str(c.value("config").dump());
  if (!settings) return err(c.invalid_arg("config", settings.error()));
  AiChatTestState copied;
  // Takes copies of what the test needs, so the spawned task does not reach into the application
  // state while it runs. Without a state, the test gets the default values.
  if (auto state = c.state<config::AppState>()) {
    if (state->session_token) copied.session_token = state->session_token->get();
    if (state->skills) copied.skills = state->skills->get();
    copied.member_endpoint = config::provider_endpoint_for(state->config_copy(), "dovize_member");
  }
  auto handle = command_runtime().spawn(
      test_ai_chat(std::move(*settings), c.str("context"), c.str("question"), std::move(copied)));
  auto outcome = handle.join(std::chrono::minutes(3));
  if (!outcome) {
    handle.abort();
    return err("The model test did not finish");
  }
  if (!*outcome) return err(outcome->error());
  if (!**outcome) return err((*outcome)->error());
  return Json(std::move(***outcome));
}

}  // namespace

// Replaces any earlier hook. A capture already started keeps using its own copy, and an empty
// function makes the screenshot command report that capture is not available.
void set_chat_screenshot_capture(ChatScreenshotCapture capture) {
  std::lock_guard lock(capture_mutex());
  capture_hook() = std::move(capture);
}

// The three commands that block in a join are registered as tasks and the other three run inline.
// The argument names listed here have to match the ones the handlers look up, or a handler would
// not find its value.
void register_commands(commands::CommandTable& table) {
  (void)table.add("load_chat_session", RunMode::inline_mode, {}, load_chat_session);
  (void)table.add("clear_chat_session", RunMode::inline_mode, {}, clear_chat_session);
  (void)table.add("stop_chat_message", RunMode::inline_mode, {}, stop_chat_message);
  (void)table.add("capture_screenshot_for_chat", RunMode::task, {}, capture_screenshot_for_chat);
  using commands::ArgType;
  namespace arg = commands::arg;
  (void)table.add(
      "send_chat_message", RunMode::task,
      {arg::required("text", ArgType::string), arg::required("attachments", ArgType::array),
       arg::optional("chatProvider", ArgType::string), arg::optional("chatModel", ArgType::string),
       arg::optional("chatReasoningEffort", ArgType::string), arg::optional("chatServiceTier", ArgType::string),
       arg::optional("codexProvider", ArgType::string), arg::optional("codexModel", ArgType::string)},
      send_chat_message);
  (void)table.add("test_ai_chat", RunMode::task,
                  {arg::required("config", ArgType::any), arg::required("context", ArgType::string),
                   arg::required("question", ArgType::string)},
                  test_ai_chat_command);
}

}  // namespace dovize::chat
