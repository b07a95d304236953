// The CLIPBOARD selection on X11. A dedicated thread with its own connection
// and hidden window owns the selection when we write it and answers other
// programs' SelectionRequests (TARGETS, TIMESTAMP, the text targets,
// "image/png", any restored target; INCR transfers for large contents). Reading is a
// conversion request answered by the current owner. XFixes tells about every
// change of owner.
//
// A request counts as the focused window's when its requestor window was
// made by the same client connection as the input focus or the active
// window (the client bits of the resource ids), or by another connection of
// the same process (the process the X resource extension names for the
// client, or the window's _NET_WM_PID): a program's hidden clipboard window
// is its own, also on a second connection, a clipboard manager's is not.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/result.hpp"
#include "platform/clipboard.hpp"

namespace dovize::platform {

struct X11ClipboardOptions {
  // Contents above this many bytes go out in INCR chunks of this size (never
  // more than the server takes in one request).
  size_t incr_chunk = 256 * 1024;
  // Longest wait for another owner's answer, per conversion or INCR step.
  std::chrono::milliseconds answer_timeout{2000};
  // Formats above this size are left out of snapshots.
  size_t max_snapshot_entry = 50u << 20;
};

class X11Clipboard final : public Clipboard {
 public:
  static Result<std::unique_ptr<X11Clipboard>> open(const std::optional<std::string>& display = std::nullopt,
                                                    X11ClipboardOptions options = {});
  ~X11Clipboard() override;

  Status write_text(const std::string& text) override;
  Result<std::optional<std::string>> read_text() override;
  // Served as "image/png".
  Status write_image(const RgbaImage& image) override;
  // "image/png" preferred; other image targets decoded too.
  Result<std::optional<RgbaImage>> read_image() override;
  ClipboardSnapshot capture_snapshot() override;
  // As "text/uri-list", "x-special/gnome-copied-files" (a copy) and the
  // paths as text.
  Status write_files(const std::vector<std::string>& paths) override;
  Status restore_snapshot(const ClipboardSnapshot& snapshot) override;
  uint64_t fetch_count() override;
  bool wait_until_fetched(uint64_t seen, Deadline deadline) override;
  uint64_t ask_count() override;
  bool wait_until_asked(uint64_t seen, Deadline deadline) override;
  bool focused_window_caught_up(Deadline deadline) override;
  void refuse_reads(Deadline until) override;
  uint64_t change_count() override;
  bool wait_for_change(uint64_t seen, Deadline deadline) override;

  // How many data requests (not TARGETS) this instance has answered in full,
  // from any program.
  uint64_t served_count();

  struct Impl;

 private:
  explicit X11Clipboard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace dovize::platform
