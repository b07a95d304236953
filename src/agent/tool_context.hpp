// The per-run context that every tool call of one agent run receives: the
// application handle, the data folder, what the voice assistant knows about
// the request, and the few pieces of state the run's tools share (the
// pending screen capture, the skill flag, the attachment ledger).
//
// `new_tool_context` builds it with its defaults; the run that owns it fills
// in its own members before the first tool call and then hands it to its
// tools as one shared object. The shared members are reference-counted, so
// copies of the context see the same slot, flag and ledger.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/types.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "platform/focus_info.hpp"
#include "platform/shell.hpp"
#include "platform/screenshot.hpp"

namespace dovize::input {
class SharedDelivery;
}

namespace dovize::agent {

class AgentHost;

// A screen capture that was started and whose result is still awaited.
using PendingScreenCapture = TaskHandle<Result<platform::AgentScreenshot>>;

// Holds at most one pending capture; a reader takes it out under the lock,
// so only the first screenshot read of a run uses it.
class ScreenCaptureSlot {
 public:
  void put(PendingScreenCapture capture) {
    std::lock_guard lock(mutex_);
    capture_ = std::move(capture);
  }
  std::optional<PendingScreenCapture> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(capture_, std::nullopt);
  }
  bool empty() const {
    std::lock_guard lock(mutex_);
    return !capture_.has_value();
  }

 private:
  mutable std::mutex mutex_;
  std::optional<PendingScreenCapture> capture_;
};

// The knowledge attachments revealed during the run, by reference. The lock
// is held only for one insertion or look-up.
struct SharedAttachmentLedger {
  mutable std::mutex mutex;
  AttachmentLedger entries;

  void insert(AttachmentEvidence evidence) {
    std::lock_guard lock(mutex);
    std::string key = evidence.summary.attachment_ref;
    entries.insert_or_assign(std::move(key), std::move(evidence));
  }
  std::optional<AttachmentEvidence> find(std::string_view ref) const {
    std::lock_guard lock(mutex);
    auto it = entries.find(ref);
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }
  AttachmentLedger snapshot() const {
    std::lock_guard lock(mutex);
    return entries;
  }
};

// Where and when a voice-assistant run began, for the recent-activity tool.
// Present only when screenshots are allowed and recent activity was found.
struct VezizAvovazAnchor {
  std::optional<FocusInfo> focus;   // the window focused at the voice-key press
  std::uint64_t started_at_ms = 0;  // Unix milliseconds when the run filled the context
};

inline constexpr std::size_t kDefaultReadCharBudget = 24000;

struct ToolContext {
  platform::AppHandle app;
  std::filesystem::path data_dir;
  // The screen and the audio devices, where the application lent them.
  std::shared_ptr<AgentHost> host;

  // The user's spoken request (or the text standing in for it); the shell
  // lock reads it, absent reading as the empty text.
  std::optional<std::string> user_request;
  std::optional<VezizAvovazAnchor> veziz_avovaz_anchor;

  std::shared_ptr<ScreenCaptureSlot> screenshot_prefetch;
  // Raised by `read_file` once an enabled skill of the user has been read;
  // never lowered within a run.
  std::shared_ptr<std::atomic<bool>> enabled_skill_loaded;
  std::shared_ptr<SharedAttachmentLedger> attachment_evidence_ledger;

  // Largest result of `read_file` and `read_knowledge_note`, in characters.
  std::size_t read_file_max_output_chars = kDefaultReadCharBudget;
  bool screenshot_enabled = true;
  // When set, the shell tool runs only commands the request asked for (or
  // after an enabled skill was read); also guards the host paths.
  bool shell_lock_enabled = false;

  // The focused field and the clipboard, for `text_field` and `clipboard`;
  // null where the run has no desktop.
  std::shared_ptr<input::SharedDelivery> desktop;

  // Set by the voice assistant's run after a dictation.
  bool voice_assistant_run = false;
  // The agent run's id, once the run has one.
  std::optional<std::string> run_id;
};

// A context with its defaults and fresh shared members, or the data folder's
// error text when the folder cannot be resolved or created.
Result<ToolContext> new_tool_context(const platform::AppHandle& app);

// The read budget for a model's context window: 24000 characters below
// 128000 tokens, 80000 below 200000, 120000 from there on.
std::size_t read_char_budget_for_window(std::uint64_t context_window_tokens);

// The request as the shell lock reads it.
inline std::string_view user_request_text(const ToolContext& context) {
  return context.user_request ? std::string_view(*context.user_request) : std::string_view();
}

}  // namespace dovize::agent
