// How a text reaches the focused window, chosen by its window class (the
// class part of WM_CLASS): terminals do not paste on Ctrl+V, and some have
// no key that pastes the clipboard at all, so they are typed into instead.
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
};

// Whether a delivery reached the window: the paste was read or the text
// typed (success), or neither (the reason). A paste that reached it in no way
// leaves its text on the clipboard for a paste by hand, which `on_clipboard`
// says; a typed text that failed touched no clipboard.
struct DeliveryOutcome {
  Status reached;
  bool on_clipboard = false;
};
// Told once the outcome of a delivery is known.
using DeliveryKnown = std::function<void(const DeliveryOutcome&)>;

struct TerminalWindowClass {
  std::string_view window_class;
  DeliveryWay way;
};

// The terminals known by their window class, compared without regard to
// ASCII case.
std::span<const TerminalWindowClass> terminal_window_classes();

// The way for a window of `window_class`: the terminal's way when the class is
// in the table, else the paste.
DeliveryWay delivery_way_for(const std::optional<std::string>& window_class);

// For the logs: "paste", "terminal paste", "typing".
std::string_view delivery_way_name(DeliveryWay way);

// What a terminal gets of `text`: one line, as typeable_text() makes it
// (every line break and tab one space, no control character).
std::string terminal_line(std::string_view text);

}  // namespace dovize::input
