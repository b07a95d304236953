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

// How the field was reached. Every operation here reports ClipboardFallback;
// Accessibility names a direct reading through an accessibility interface,
// which this system does not offer.
enum class FieldAccessMethod { Accessibility, ClipboardFallback };
std::string_view field_access_method_name(FieldAccessMethod method);

// With the clipboard method the program is never identified ("Unknown"), and
// the field counts as editable. An absent text means nothing was copied; a
// present one is never empty.
struct FieldSelection {
  std::string app_name;
  std::optional<std::string> selected_text;
  FieldAccessMethod method = FieldAccessMethod::ClipboardFallback;
};
struct FieldContent {
  std::string app_name;
  std::optional<std::string> full_text;
  std::optional<std::string> selected_text;
  bool editable = true;
  FieldAccessMethod method = FieldAccessMethod::ClipboardFallback;
};
struct FieldInfo {
  std::string app_name;
  bool editable = true;
  FieldAccessMethod method = FieldAccessMethod::ClipboardFallback;
};

// The pauses between the steps of the field operations. The two copy waits
// are upper bounds: the clipboard is read as soon as its owner changes.
struct FieldAccessTiming {
  std::chrono::milliseconds marker_to_copy{30};        // marker written -> Ctrl+C
  std::chrono::milliseconds copy_wait{200};            // Ctrl+C -> reading the selection
  std::chrono::milliseconds select_all_to_copy{100};   // Ctrl+A -> the second Ctrl+C
  std::chrono::milliseconds full_copy_wait{300};       // second Ctrl+C -> reading the whole text
  std::chrono::milliseconds select_all_to_paste{100};  // Ctrl+A -> the replacement
};

// Each operation saves the user's clipboard first and writes it back when it
// is done, also after a failure; an empty clipboard is not written back.

// The selection by Ctrl+C after the probe marker.
Result<FieldSelection> read_selection(TextDelivery& delivery, const FieldAccessTiming& timing = {});
// The selection, and without one the whole text by Ctrl+A and Ctrl+C (with a
// selection Ctrl+A is never sent, and the full text is the selection).
Result<FieldContent> read_all(TextDelivery& delivery, const FieldAccessTiming& timing = {});
// Pastes `text` at the cursor (over the selection, if any). A blank text is
// not pasted and succeeds.
Status insert_at_cursor(TextDelivery& delivery, const std::string& text);
// Pastes `text` over the selection, then writes the earlier clipboard back
// once the target fetched the text (and the clipboard still holds it). Fails
// with "Failed to paste: <error>"; also when the target did not fetch the text
// within the delivery's fetch wait, since the replacement may not have
// happened (the earlier clipboard is back all the same).
Status replace_selection_via_clipboard(TextDelivery& delivery, const std::string& text);
inline Status replace_selection(TextDelivery& delivery, const std::string& text) {
  return replace_selection_via_clipboard(delivery, text);
}
// Ctrl+A, then the replacement of the selection.
Status replace_all(TextDelivery& delivery, const std::string& text, const FieldAccessTiming& timing = {});
// Touches neither the clipboard nor the keyboard.
FieldInfo get_field_info();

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
