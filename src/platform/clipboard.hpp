// The system clipboard: plain text, pictures, file lists, snapshots of every format it holds, and
// notice of when others fetch or replace what we put there.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "platform/rgba_image.hpp"

namespace dovize::platform {

// One format of the clipboard's content. On X11 `format` is the target name
// ("UTF8_STRING", "image/png", ...), `type` the property type the owner
// answered with and `bits` its element size (8, 16 or 32; 32-bit elements are
// kept as 4 little-endian bytes each).
struct ClipboardSnapshotEntry {
  std::string format;
  std::vector<uint8_t> data;
  std::string type;
  int bits = 8;
  bool operator==(const ClipboardSnapshotEntry&) const = default;
};

// In the order the owner listed its formats; empty means nothing to restore.
using ClipboardSnapshot = std::vector<ClipboardSnapshotEntry>;

class Clipboard {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  virtual ~Clipboard() = default;

  // Replaces the whole clipboard with `text`.
  virtual Status write_text(const std::string& text) = 0;
  // The clipboard's text, nothing when it holds no text.
  virtual Result<std::optional<std::string>> read_text() = 0;
  // Replaces the whole clipboard with the picture.
  virtual Status write_image(const RgbaImage& image) = 0;
  // The clipboard's picture, nothing when it holds none this system can
  // decode; an error when the clipboard's owner does not answer.
  virtual Result<std::optional<RgbaImage>> read_image() = 0;
  // Every format of the current content (never fails; empty when unreadable).
  virtual ClipboardSnapshot capture_snapshot() = 0;
  // Puts files on the clipboard, to be pasted as a copy of them.
  virtual Status write_files(const std::vector<std::string>& paths) = 0;
  // Writes a snapshot back; an empty one leaves the clipboard alone.
  virtual Status restore_snapshot(const ClipboardSnapshot& snapshot) = 0;

  // Reads by the window that holds the keyboard focus: requests that come
  // from its program's own connections to the display. Reads by any other
  // program (a clipboard manager copying every new content, say) are not
  // counted.
  //
  // How many times the focused window fetched the content of our latest
  // write (0 when the clipboard holds something else).
  virtual uint64_t fetch_count() = 0;
  // Waits until the focused window fetched the content of our latest write
  // more than `seen` times (true), or it was replaced or the deadline passed
  // (false).
  virtual bool wait_until_fetched(uint64_t seen, Deadline deadline) = 0;
  // How many requests of any kind (the list of formats included) the focused
  // window made for our latest write: a window that asks is pasting.
  virtual uint64_t ask_count() = 0;
  // Waits until ask_count() exceeds `seen` (true), or the content was
  // replaced or the deadline passed (false).
  virtual bool wait_until_asked(uint64_t seen, Deadline deadline) = 0;
  // Whether the focused window has handled every event sent to it before
  // this call: it is asked (the window manager's ping) and its answer awaited
  // until the deadline. Once it answered, every request it made while
  // handling those events is counted. False when it does not take the
  // question or did not answer in time.
  virtual bool focused_window_caught_up(Deadline deadline) = 0;
  // Until `until`, every request for the content of our latest write is
  // refused, whoever makes it: a paste of it that comes this late finds
  // nothing (the text went in another way), also one the focused window makes
  // through a program or connection not known as its own. A time already
  // passed ends the refusal.
  virtual void refuse_reads(Deadline until) = 0;
  // Counts changes of the clipboard's owner seen so far (ours included).
  virtual uint64_t change_count() = 0;
  // Waits until change_count() exceeds `seen` (true) or the deadline passes.
  virtual bool wait_for_change(uint64_t seen, Deadline deadline) = 0;
};

}  // namespace dovize::platform
