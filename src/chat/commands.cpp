#include "chat/commands.hpp"

#include <mutex>

#include "chat/session.hpp"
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
ChatScreenshotCapture& capture_hook() {
  static ChatScreenshotCapture hook;
  return hook;
}

Runtime& command_runtime() {
  static auto* rt = new Runtime(1);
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

Result<Json> stop_chat_message(CommandContext&) {
  request_chat_stop();
  return Json(nullptr);
}

Result<Json> capture_screenshot_for_chat(CommandContext&) {
  DOVIZE_TRY_ASSIGN(auto data, config_dir());
  ChatScreenshotCapture capture;
  {
    std::lock_guard lock(capture_mutex());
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
  agent::Attachment attachment{"image/jpeg", std::move(***outcome)};
  return Json::parse(json::to_text(attachment));
}

}  // namespace

void set_chat_screenshot_capture(ChatScreenshotCapture capture) {
  std::lock_guard lock(capture_mutex());
  capture_hook() = std::move(capture);
}

void register_commands(commands::CommandTable& table) {
  (void)table.add("load_chat_session", RunMode::inline_mode, {}, load_chat_session);
  (void)table.add("clear_chat_session", RunMode::inline_mode, {}, clear_chat_session);
  (void)table.add("stop_chat_message", RunMode::inline_mode, {}, stop_chat_message);
  (void)table.add("capture_screenshot_for_chat", RunMode::task, {}, capture_screenshot_for_chat);
}

}  // namespace dovize::chat
