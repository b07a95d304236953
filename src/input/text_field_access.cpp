/*
 * Drives another program's field with nothing but key presses and the clipboard, all sent through
 * the TextDelivery passed in. Reads save the clipboard, write a marker, press Ctrl+C and wait for
 * the clipboard to change; a marker that is still there means nothing was copied. Writes save the
 * clipboard, paste, and put the old content back only while the pasted text is still on it. The
 * functions keep no state between calls: the clipboard itself carries it, so the snapshot has to
 * come before the marker or the paste. The last functions only normalize or shorten text.
 */
#include "input/text_field_access.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "input/key_names.hpp"
#include "platform/detail/utf.hpp"

namespace dovize::input {

// A failed read comes back as nullopt, just like a missing copy, so callers cannot tell the two
// apart.
std::optional<std::string> read_clipboard_unless_sentinel(TextDelivery& delivery) {
  auto read = delivery.read_clipboard_text();
  if (!read.ok() || !read->has_value()) return std::nullopt;
  std::string text = std::move(**read);
  if (text.empty() || text == CLIPBOARD_PROBE_MARKER) return std::nullopt;
  return text;
}

namespace {

constexpr std::string_view kUnknownApp = "Unknown";

// A failed restore is only logged, so the result of the read or paste stands.
void restore_snapshot(TextDelivery& delivery, const platform::ClipboardSnapshot& snapshot) {
  if (snapshot.empty()) return;
  if (auto restored = delivery.restore_clipboard_after_read(snapshot); !restored)
    log::warn("[TextFieldAccess/Fallback] Failed to restore clipboard: {}", restored.error());
}

// Counts code points, not bytes: "é" is two bytes in UTF-8 and counts as 1; an absent text counts
// as 0.
size_t chars_of(const std::optional<std::string>& text) { return text ? utf::decode(*text).size() : 0; }

// Ctrl+<letter>; fails with "Failed to simulate Ctrl+<LETTER>: <error>".
Status press_control(TextDelivery& delivery, char letter) {
  // `letter` must be lower case: the error text shifts it by 'a' - 'A', so 'c' (99 - 97 + 65 = 67)
  // shows as 'C'.
  auto sent = delivery.send_key_combo({vk::kControl}, vk::letter(letter));
  if (!sent)
    return err(fmt::format("Failed to simulate Ctrl+{}: {}", static_cast<char>(letter - 'a' + 'A'), sent.error()));
  return {};
}

// Ctrl+C, then the copied text: read once the clipboard's owner changed
// (the program took the copy), at the latest when `bound` has passed.
Result<std::optional<std::string>> copy_and_read(TextDelivery& delivery, std::chrono::milliseconds bound) {
  // Taken before the key press: a program that copies at once would otherwise have changed the
  // count already, and the wait would miss it.
  const uint64_t seen = delivery.clipboard().change_count();
  DOVIZE_TRY(press_control(delivery, 'c'));
  const auto deadline = delivery.clock().now() + bound;
  if (!delivery.clipboard().wait_for_change(seen, deadline)) {
    // The wait can return false before the deadline; the rest is slept so that the program still
    // gets its full time. With a bound of 200 ms and a return after 5 ms, this sleeps 195 ms.
    if (auto now = delivery.clock().now(); now < deadline) delivery.sleep_for(deadline - now);
  }
  return read_clipboard_unless_sentinel(delivery);
}

// The marker, the pause and the first copy; the snapshot is the caller's.
Result<std::optional<std::string>> copy_selection(TextDelivery& delivery, const FieldAccessTiming& timing) {
  if (auto marked = delivery.write_clipboard_text(std::string(CLIPBOARD_PROBE_MARKER)); !marked)
    return err("Failed to set clipboard marker: " + marked.error());
  delivery.sleep_for(timing.marker_to_copy);
  return copy_and_read(delivery, timing.copy_wait);
}

// Snapshot, paste, restore: the one paste of the field operations. The
// earlier clipboard (which may hold a password) comes back only once the
// target has fetched the text, or the wait for that has ended, and only while
// the clipboard still holds the text.
Status paste_with_restore(TextDelivery& delivery, const std::string& text, std::string_view operation) {
  auto snapshot = delivery.capture_clipboard_snapshot();
  auto fetched = delivery.paste_awaiting_fetch(text);
  if (!snapshot.empty()) {
    auto current = delivery.read_clipboard_text();
    // Any other content was put there after the paste, and restoring would destroy it.
    if (current.ok() && *current && **current == text) {
      restore_snapshot(delivery, snapshot);
    } else if (fetched) {
      log::debug("[TextFieldAccess/Fallback] Clipboard changed during the {}; not restored", operation);
    }
  }
  // Checked only after the restore, so a failed paste gives the clipboard back too. An error here
  // means the paste itself failed; a false value below means that it was sent but not fetched in
  // time.
  if (!fetched) return err("Failed to paste: " + fetched.error());
  if (!*fetched) {
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(delivery.timing().fetch_wait_limit);
    log::warn("[TextFieldAccess/Fallback] {}: the focused program did not fetch the text within {} ms", operation,
              waited.count());
    return err(
        fmt::format("Failed to paste: the focused program did not take the text within {} ms; the "
                    "replacement may not have happened",
                    waited.count()));
  }
  log::debug("[TextFieldAccess/Fallback] {}: {} chars", operation, utf::decode(text).size());
  return {};
}

}  // namespace

std::string_view field_access_method_name(FieldAccessMethod method) {
  return method == FieldAccessMethod::Accessibility ? "Accessibility" : "ClipboardFallback";
}

Result<FieldSelection> read_selection(TextDelivery& delivery, const FieldAccessTiming& timing) {
  auto snapshot = delivery.capture_clipboard_snapshot();
  auto selected = copy_selection(delivery, timing);
  // Comes before the error check so that the marker does not stay on the clipboard when the copy
  // fails.
  restore_snapshot(delivery, snapshot);
  if (!selected) return err(selected.error());
  log::debug("[TextFieldAccess/Fallback] read_selection: app={}, selected={} chars", kUnknownApp, chars_of(*selected));
  return FieldSelection{std::string(kUnknownApp), std::move(*selected), FieldAccessMethod::ClipboardFallback};
}

Result<FieldContent> read_all(TextDelivery& delivery, const FieldAccessTiming& timing) {
  auto snapshot = delivery.capture_clipboard_snapshot();
  // The lambda confines the early returns of the DOVIZE_TRY macros: a failed step leaves only the
  // lambda, and the restore after it still runs.
  auto read = [&]() -> Result<std::pair<std::optional<std::string>, std::optional<std::string>>> {
    DOVIZE_TRY_ASSIGN(auto selected, copy_selection(delivery, timing));
    if (selected) return std::pair{selected, selected};
    // Nothing selected: the marker is still on the clipboard for the second copy.
    DOVIZE_TRY(press_control(delivery, 'a'));
    delivery.sleep_for(timing.select_all_to_copy);
    DOVIZE_TRY_ASSIGN(auto full, copy_and_read(delivery, timing.full_copy_wait));
    return std::pair{std::move(full), std::optional<std::string>()};
  }();
  restore_snapshot(delivery, snapshot);
  if (!read) return err(read.error());
  auto& [full, selected] = *read;
  // The lengths are logged before the return moves both texts out of `read`.
  log::debug("[TextFieldAccess/Fallback] read_all: app={}, full={} chars, selected={} chars", kUnknownApp,
             chars_of(full), chars_of(selected));
  return FieldContent{std::string(kUnknownApp), std::move(full), std::move(selected), true,
                      FieldAccessMethod::ClipboardFallback};
}

Status insert_at_cursor(TextDelivery& delivery, const std::string& text) {
  return paste_with_restore(delivery, text, "insert_at_cursor");
}

// Same paste as insert_at_cursor, with another label in the log; whether text is replaced depends
// on what the field has selected.
Status replace_selection_via_clipboard(TextDelivery& delivery, const std::string& text) {
  return paste_with_restore(delivery, text, "replace_selection");
}

Status replace_all(TextDelivery& delivery, const std::string& text, const FieldAccessTiming& timing) {
  // When Ctrl+A cannot be sent, nothing is pasted, so the text does not land beside the old
  // content. The snapshot can wait for the paste, as this step does not write the clipboard.
  DOVIZE_TRY(press_control(delivery, 'a'));
  delivery.sleep_for(timing.select_all_to_paste);
  return replace_selection(delivery, text);
}

FieldInfo get_field_info() { return FieldInfo{std::string(kUnknownApp), true, FieldAccessMethod::ClipboardFallback}; }

// `verified` is false on both paths; `expected` only decides the reason, and a whitespace-only
// text returns without the 80 ms pause.
ReadbackOutcome check_field_readback(TextDelivery& delivery, const std::string& expected) {
  if (normalize_for_readback(expected).empty()) return {false, "whitespace-only text"};
  delivery.sleep_for(std::chrono::milliseconds(80));
  return {false, "passive read-back unavailable: Passive text field read is only supported on macOS"};
}

std::string normalize_for_readback(std::string_view text) {
  std::u32string out;
  bool pending_space = false;
  for (char32_t c : utf::decode(text)) {
    if (utf::is_white_space(c)) {
      // A space is only noted here and written before the next visible character. Leading white
      // space finds `out` empty and trailing white space is never written: "  a \t– b " becomes "a
      // - b".
      pending_space = !out.empty();
      continue;
    }
    if (c == 0x2013 || c == 0x2014)
      c = '-';
    else if (c == 0x2018 || c == 0x2019)
      c = '\'';
    else if (c == 0x201C || c == 0x201D)
      c = '"';
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(c);
  }
  return utf::encode(out);
}

// The limit counts code points and leaves out the dots: "héllo" with a limit of 3 gives "hél...",
// six characters. Cutting the decoded text cannot split a UTF-8 sequence.
std::string truncate_for_display(std::string_view text, size_t max_chars) {
  std::u32string cps = utf::decode(text);
  if (cps.size() <= max_chars) return std::string(text);
  return utf::encode(std::u32string_view(cps).substr(0, max_chars)) + "...";
}

}  // namespace dovize::input
