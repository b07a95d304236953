// How a text reaches the focused window, chosen by its window class (the
// class part of WM_CLASS): terminals do not paste on Ctrl+V, and some have
// no key that pastes the clipboard at all, so they are typed into instead;
// in some editors Ctrl+V is a command (it scrolls or starts a block), so
// they are typed into as well, with the Return key for a line break.
// Whatever a terminal gets is one line: a line break in dictated text must
// never reach a shell as the Enter key.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace dovize::input {

enum class DeliveryWay {
  paste,           // the clipboard and Ctrl+V
  terminal_paste,  // the clipboard and the terminal's own paste keys, Ctrl+Shift+V, as one line
  typing,          // typed character by character, as one line (typeable_text)
  // Typed character by character with the Return key for each line break:
  // only for the multi-line editors known by their class, and only once the
  // window's program is seen to hold no pseudo-terminal (else as `typing`:
  // an editor with a shell inside would run the line).
  editor_typing,
};

// Whether a delivery reached the window: the paste was read or the text
// typed (success), or neither (the reason). A paste that reached it in no way
// leaves its text on the clipboard for a paste by hand, which `on_clipboard`
// says; a typed text that failed touched no clipboard. `typed_after_paste_key`
// says that the text was typed because the window did not read the paste,
// after its paste keys had gone out: they may have done something there
// (kTypedAfterPasteKey is the notice for it). `no_window_focused` says that
// no window had the focus before the key: nothing was sent, and the text was
// put on the clipboard (kNoWindowFocused).
struct DeliveryOutcome {
  Status reached;
  bool on_clipboard = false;
  bool typed_after_paste_key = false;
  bool no_window_focused = false;
};

// The notice of a text typed after a paste key that the window did not take
// as a paste.
inline constexpr const char* kTypedAfterPasteKey =
    "The window did not paste the text, so it was typed instead. The paste key went to the window first and may "
    "have done something there (in some editors it moves the cursor): check where the text landed. Later texts "
    "into this kind of window are typed without the paste key.";
// The reason of a delivery that found no window with the focus, and its
// notice once the text is on the clipboard.
inline constexpr const char* kNoWindowFocused = "no window had the focus";
inline constexpr const char* kNoWindowFocusedNotice =
    "No window had the focus: the text is on the clipboard and in the history";
// Told once the outcome of a delivery is known.
using DeliveryKnown = std::function<void(const DeliveryOutcome&)>;

struct TerminalWindowClass {
  std::string_view window_class;
  DeliveryWay way;
};

// The terminals known by their window class, compared without regard to
// ASCII case.
std::span<const TerminalWindowClass> terminal_window_classes();

// The windows, by their class, in which Ctrl+V is a command and not the
// paste (Emacs scrolls a screen, gVim starts a block selection): they are
// typed into, as editors.
std::span<const std::string_view> paste_key_command_window_classes();

// The way for a window of `window_class`: the terminal's way when the class is
// in the table, editor typing for a window whose Ctrl+V is a command, else
// the paste.
DeliveryWay delivery_way_for(const std::optional<std::string>& window_class);

// For the logs: "paste", "terminal paste", "typing", "typing with line breaks".
std::string_view delivery_way_name(DeliveryWay way);

// What a terminal gets of `text`: one line, as typeable_text() makes it
// (every line break and tab one space, no control character).
std::string terminal_line(std::string_view text);

}  // namespace dovize::input
