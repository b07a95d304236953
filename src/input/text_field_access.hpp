// Reading and changing another program's focused field through the clipboard
// and key presses: probe-marker reads, replacing the selection by a paste,
// and the text forms used to compare and show field contents.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "input/text_delivery.hpp"

namespace dovize::input {

// Written to the clipboard before a copy key press; still finding it there
// afterwards means nothing was copied. ZWSP ZWNJ ZWJ WJ ZWSP, 15 bytes.
inline constexpr std::string_view CLIPBOARD_PROBE_MARKER =
    "\xE2\x80\x8B\xE2\x80\x8C\xE2\x80\x8D\xE2\x81\xA0\xE2\x80\x8B";

// The clipboard's text, or nothing when it is unreadable, holds no text, an
// empty text or exactly the probe marker.
std::optional<std::string> read_clipboard_unless_sentinel(TextDelivery& delivery);

// Pastes `text` over the selection, then writes the earlier clipboard back
// once the target fetched the text (and the clipboard still holds it). Fails
// with "Failed to paste: <error>"; also when the target did not fetch the text
// within the delivery's fetch wait, since the replacement may not have
// happened (the earlier clipboard is back all the same).
Status replace_selection_via_clipboard(TextDelivery& delivery, const std::string& text);

// Copies the focused field's selection (or, with `select_all`, its whole text
// after Ctrl+A) through the clipboard and restores the clipboard afterwards.
// Nothing when nothing was copied.
struct CopyProbeTiming {
  std::chrono::milliseconds copy_wait{1000};  // longest wait for the copy to land
};
std::optional<std::string> read_field_via_clipboard(TextDelivery& delivery, bool select_all,
                                                    CopyProbeTiming timing = {});

struct ReadbackOutcome {
  bool verified = false;
  std::string reason;  // why it could not be verified
};
// Checking a written text by reading the field back without a key press is not
// available on this system; the outcome says why.
ReadbackOutcome check_field_readback(TextDelivery& delivery, const std::string& expected);

// Dashes to '-', curly quotes to straight ones, white-space runs to single
// spaces, no leading or trailing space.
std::string normalize_for_readback(std::string_view text);
// At most `max_chars` characters, followed by "..." when cut.
std::string truncate_for_display(std::string_view text, size_t max_chars);

}  // namespace dovize::input
