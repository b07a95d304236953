// Puts text into whatever field has the keyboard focus: clipboard paste with a
// guarded restore of the user's earlier clipboard, direct typing, single keys
// and key combinations, and the clipboard primitives the field access uses.
//
// Nothing here sets a flag of the program's own while it injects input; a
// caller that needs the keyboard hook to ignore injected keys sets the
// application state's injection flag around the call.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "input/delivery_way.hpp"
#include "platform/clipboard.hpp"
#include "platform/focused_window.hpp"
#include "platform/synthetic_keyboard.hpp"

namespace dovize::input {

struct DeliveryTiming {
  // Between writing the clipboard and sending Ctrl+V.
  std::chrono::milliseconds before_paste_key{50};
  // After Ctrl+V: the shortest time before the earlier clipboard comes back,
  // and the wait after a paste without restore.
  std::chrono::milliseconds restore_delay{1200};
  // After Ctrl+V, how long to wait for the target to fetch the pasted text
  // before restoring anyway.
  std::chrono::milliseconds fetch_wait_limit{5000};
  // A delivery's paste key, and the focused window's first request for the
  // clipboard: a window that pastes asks within milliseconds of handling the
  // key. One that says when it has handled it (it answers the window
  // manager's ping) is given this long after its answer (a program whose
  // paste goes through another of its processes asks a little later) ...
  std::chrono::milliseconds ask_after_answer{400};
  // ... one that cannot say so this long after the key. A window that asked
  // nothing by then does not paste on these keys.
  std::chrono::milliseconds first_ask_limit{1000};
};

using SleepFn = std::function<void(std::chrono::nanoseconds)>;

// What a paste into a window that never read the clipboard reports.
inline constexpr const char* kPasteNotRead = "The focused window did not read the pasted text from the clipboard";

// Process-wide paste counter; a paste's restore runs only while it is unchanged.
uint64_t paste_generation();

// What typing does with a line break of the text.
enum class LineBreaks {
  as_spaces,  // each one space: the text goes in as one line
  as_return,  // each the Return key
};

// What direct typing sends of `text`: every line break (LF, CR, CR LF, VT, FF,
// NEL) and every tab becomes one space, or with `as_return` every line break
// one LF (the Return key); any other control character (C0, DEL, C1) is
// dropped.
std::u32string typeable_text(std::string_view text, LineBreaks breaks = LineBreaks::as_spaces);

class TextDelivery {
 public:
  TextDelivery(platform::Clipboard& clipboard, platform::SyntheticKeyboard& keyboard, DeliveryTiming timing = {},
               Clock& clock = SystemClock::instance(), SleepFn sleep = {});

  // Pastes `text` by Ctrl+V; with `restore_clipboard` the earlier clipboard
  // comes back once the target fetched the text and the restore delay passed,
  // unless a later paste began or the clipboard changed meanwhile.
  // `key_sent`, when given, runs right after the paste key went out (the
  // restore's waits follow it).
  Status paste_via_clipboard(const std::string& text, bool restore_clipboard,
                             const std::function<void()>& key_sent = {});
  // Pastes `text` by Ctrl+V and leaves it on the clipboard, then waits until
  // the target fetched it (at most `fetch_wait_limit`) and at least the
  // restore delay passed since the key press. True when it was fetched, so
  // that the clipboard may change again without the target pasting the
  // change; false when the bound passed first. A blank text does nothing.
  Result<bool> paste_awaiting_fetch(const std::string& text);
  // Delivers `text` to the focused window the way it reads text (see
  // delivery_way_for): typed, or pasted with Ctrl+V or with a terminal's
  // Ctrl+Shift+V; a terminal gets terminal_line(text).
  //
  // First the focus is looked at (with the window source): when no window
  // has it, nothing is sent, the text is left on the clipboard (no restore)
  // and the delivery fails with kNoWindowFocused. Before a paste key goes
  // out the focused window is looked at: a terminal emulator that no table
  // knows (its program holds a pseudo-terminal) is typed into, as one line,
  // as is a window whose class did not read an earlier paste (kept per class
  // for the process's life): such a class may be a one-line field, where
  // the Return key would send the text. Only an editor known by its class
  // (Emacs, gVim) gets the Return key for a line break, and only where its
  // program is seen to hold no pseudo-terminal.
  //
  // A paste then waits until the focused window's program read the clipboard
  // (reads by other programs do not count). A window that shows it does not
  // paste on these keys (it asked nothing: see `ask_after_answer` and
  // `first_ask_limit`), or that asked but fetched nothing within
  // `fetch_wait_limit`, gets the text typed instead, as one line, as
  // typeable_text() makes it; until `fetch_wait_limit` after the key every
  // request for the text is refused, whoever makes it, so the text never
  // lands twice, and the earlier clipboard comes back only then. When the
  // typing fails too the text never reached the window: the error says why,
  // and the text stays on the clipboard for a paste by hand, with the
  // restore or without (DeliveryOutcome). A paste returns once the restore delay passed.
  // `known`, when given, runs once it is known whether the text reached the
  // window, before the wait for the earlier clipboard to come back.
  Status deliver_to_window(const std::string& text, DeliveryWay way, bool restore_clipboard,
                           const DeliveryKnown& known = {});
  // Where deliver_to_window looks at the focused window; none: it goes by
  // the way it is given alone.
  void set_window_source(platform::FocusedWindowSource* windows) { windows_ = windows; }
  // Pastes or types `text` on its own thread.
  std::future<Status> insert_text_async(std::string text, bool use_paste, bool restore_clipboard);
  // The same, on the calling thread.
  Status insert_text(const std::string& text, bool use_paste, bool restore_clipboard);
  // Types `text` character by character, in one batch, after typeable_text():
  // no control character is ever typed (a terminal would run the line at a
  // line feed), and a line break only as the Return key with `as_return`.
  // Use the paste to deliver a text as it is. When a character cannot be
  // typed the error names it (the keyboard's own report goes to the log).
  Status send_text_input(const std::string& text, LineBreaks breaks = LineBreaks::as_spaces);
  Status send_key_input(uint16_t vk);
  Status send_key_combo(const std::vector<uint16_t>& modifiers, uint16_t key);
  Status simulate_key_combo(const std::string& combo);

  // Puts the files on the clipboard as a copy of them (for a paste into the
  // focused program).
  Status set_clipboard_files(const std::vector<std::string>& paths);
  Status write_clipboard_text(const std::string& text) { return clipboard_.write_text(text); }
  Result<std::optional<std::string>> read_clipboard_text() { return clipboard_.read_text(); }
  platform::ClipboardSnapshot capture_clipboard_snapshot() { return clipboard_.capture_snapshot(); }
  Status restore_clipboard_after_read(const platform::ClipboardSnapshot& snapshot) {
    if (snapshot.empty()) return {};
    return clipboard_.restore_snapshot(snapshot);
  }

  platform::Clipboard& clipboard() { return clipboard_; }
  Clock& clock() { return clock_; }
  void sleep_for(std::chrono::nanoseconds d) { sleep_(d); }
  const DeliveryTiming& timing() const { return timing_; }

 private:
  // After Ctrl+V at `pasted_at`: waits for the target's fetch (bounded) and
  // for the restore delay; true when it was fetched.
  bool await_fetch(uint64_t fetches_before, std::chrono::steady_clock::time_point pasted_at);
  // Sleeps until the restore delay after `pasted_at` has passed.
  void await_restore_delay(std::chrono::steady_clock::time_point pasted_at);
  // After the paste key at `pasted_at`: whether the focused window read
  // the paste, decided as soon as its behaviour allows.
  bool await_focused_read(uint64_t fetches_before, uint64_t asks_before,
                          std::chrono::steady_clock::time_point pasted_at);
  // `way`, unless the focused window is known to read text another way;
  // `traits` is set to the focused window's.
  DeliveryWay way_for_focused_window(DeliveryWay way, platform::WindowTraits& traits);
  // Puts `text` on the clipboard to stay there: no restore an earlier paste
  // owes comes back over it.
  Status leave_on_clipboard(const std::string& text);
  struct PasteKeys {
    std::vector<uint16_t> modifiers;
    uint16_t key;
  };
  // Told whether the target fetched the paste (false as well when the paste
  // keys could not be sent) and whether the keys went out; answers whether
  // the text reached the window all the same. False keeps the text on the
  // clipboard: no restore.
  using AfterFetch = std::function<bool(bool fetched, bool keys_sent)>;
  // The paste of paste_via_clipboard with `keys`; with `after_fetch` a paste
  // without restore waits for the fetch as well.
  Status paste_with_keys(const std::string& text, bool restore_clipboard, const PasteKeys& keys,
                         const AfterFetch& after_fetch, const std::function<void()>& key_sent);

  platform::Clipboard& clipboard_;
  platform::SyntheticKeyboard& keyboard_;
  DeliveryTiming timing_;
  Clock& clock_;
  SleepFn sleep_;
  platform::FocusedWindowSource* windows_ = nullptr;
  std::mutex unread_mu_;
  std::set<std::string> unread_paste_classes_;  // classes whose windows did not read a paste
};

// The desktop's one delivery, opened on first use and shared by everything
// that pastes or reaches the focused field (one clipboard connection for the
// process). The application's shell state holds it.
class SharedDelivery {
 public:
  using Opener = std::function<Result<std::shared_ptr<TextDelivery>>()>;
  explicit SharedDelivery(Opener open) : open_(std::move(open)) {}
  // The delivery; after a failed open the next call tries again.
  Result<std::shared_ptr<TextDelivery>> get();

 private:
  std::mutex mu_;
  Opener open_;
  std::shared_ptr<TextDelivery> delivery_;
};

}  // namespace dovize::input
