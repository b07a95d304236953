// What the voice assistant needs of its neighbours beyond the session's own
// services: the agent run (a value the application sets), the agent-log
// window, the screen capture and the recent-activity look-up, the checks of a
// reply bundle before its delivery, the run record's delivery note and the
// clipboard file list. The application implements it over the shell and the
// agent subsystems; tests script it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/context/system_prompt.hpp"
#include "agent/run_api.hpp"
#include "agent/types.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "platform/focus_info.hpp"
#include "platform/shell.hpp"
#include "platform/screenshot.hpp"

namespace dovize::recording {

// One checked attachment of a prepared reply bundle.
struct PreparedAttachment {
  std::string file_path;
  std::uint8_t kind = 0;  // handed on unchanged to the clipboard copy
  std::optional<std::string> display_name;
};
struct PreparedReplyBundle {
  std::string text;
  std::vector<PreparedAttachment> attachments;
};
// One entry of a clipboard copy.
struct AttachmentCopyEntry {
  std::string file_path;
  std::uint8_t kind = 0;
};

class AssistantServices {
 public:
  virtual ~AssistantServices() = default;

  // The application handle the agent run and its tools work with (an
  // invalid handle where there is no shell).
  virtual platform::AppHandle app_handle() = 0;

  // The agent log window.
  virtual Status show_agent_log_window() = 0;
  // Hides it in the background; the caller does not wait.
  virtual void hide_agent_log_window() = 0;

  // The focused window, else the whole screen, saved under the data folder.
  virtual Task<Result<platform::AgentScreenshot>> capture_chat_screenshot(std::filesystem::path data_dir,
                                                                          std::optional<FocusInfo> focus) = 0;
  // The latest captured activity segment matching the focus.
  virtual Result<std::optional<agent::PromptActivity>> focus_info_for_recording(
      const std::filesystem::path& data_dir, std::int64_t capture_ms, const std::optional<FocusInfo>& focus) = 0;

  // The agent's reply checks: true when the text reads as a status report
  // or a remark on the screen instead of text for the field.
  virtual bool sanitize_agent_reply(const std::string& text) = 0;
  virtual std::optional<std::string> join_text_parts(const std::string& text) = 0;
  // The bundle checked again against the run's final text and the files on
  // disk, with the text to insert.
  virtual Result<PreparedReplyBundle> prepare_reply_bundle(const std::filesystem::path& data_dir,
                                                           const std::string& terminal_text,
                                                           const agent::ReplyBundle& bundle) = 0;
  virtual Status update_agent_run_delivery(const std::filesystem::path& data_dir, const std::string& run_id,
                                           bool failed, std::uint64_t attachment_count, bool text_ready) = 0;
  // Checks every file again and puts them on the clipboard as a file list.
  virtual Task<Status> validate_attachment_bundle(std::vector<AttachmentCopyEntry> entries) = 0;

  // The agent run.
  agent::AgentRunner run_agent;
};

// A reply bundle checked again just before its delivery (the agent's check:
// the run's final text, the attachment files as selected, no status report)
// in the form the delivery takes: each file by its canonical path, its kind
// as the clipboard copy's byte and its display name when it has one.
Result<PreparedReplyBundle> prepare_checked_reply_bundle(const std::filesystem::path& data_dir,
                                                         std::string_view terminal_text,
                                                         const agent::ReplyBundle& bundle);

}  // namespace dovize::recording
