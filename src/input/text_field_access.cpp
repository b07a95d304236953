#include "input/text_field_access.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "input/key_names.hpp"
#include "platform/detail/utf.hpp"

namespace dovize::input {

std::optional<std::string> read_clipboard_unless_sentinel(TextDelivery& delivery) {
  auto read = delivery.read_clipboard_text();
  if (!read.ok() || !read->has_value()) return std::nullopt;
  std::string text = std::move(**read);
  if (text.empty() || text == CLIPBOARD_PROBE_MARKER) return std::nullopt;
  return text;
}

Status replace_selection_via_clipboard(TextDelivery& delivery, const std::string& text) {
  auto snapshot = delivery.capture_clipboard_snapshot();
  // The earlier clipboard (which may hold a password) comes back only once
  // the target has fetched the replacement, or the wait for that has ended.
  auto fetched = delivery.paste_awaiting_fetch(text);
  if (!fetched) return err("Failed to paste: " + fetched.error());
  if (!snapshot.empty()) {
    // Unless someone copied something else meanwhile.
    auto current = delivery.read_clipboard_text();
    if (current.ok() && *current && **current == text) {
      if (auto restored = delivery.restore_clipboard_after_read(snapshot); !restored)
        log::warn("[TextFieldAccess/Fallback] Failed to restore clipboard: {}", restored.error());
    } else {
      log::debug("[TextFieldAccess/Fallback] Clipboard changed during the replacement; not restored");
    }
  }
  if (!*fetched) {
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(delivery.timing().fetch_wait_limit);
    log::warn("[TextFieldAccess/Fallback] replace_selection: the focused program did not fetch the text within {} ms",
              waited.count());
    return err(fmt::format("Failed to paste: the focused program did not take the text within {} ms; the "
                           "replacement may not have happened",
                           waited.count()));
  }
  log::debug("[TextFieldAccess/Fallback] replace_selection: {} chars", text.size());
  return {};
}

std::optional<std::string> read_field_via_clipboard(TextDelivery& delivery, bool select_all,
                                                    CopyProbeTiming timing) {
  auto snapshot = delivery.capture_clipboard_snapshot();
  std::optional<std::string> copied;
  if (auto marked = delivery.write_clipboard_text(std::string(CLIPBOARD_PROBE_MARKER)); marked) {
    const uint64_t seen = delivery.clipboard().change_count();
    Status keys = select_all ? delivery.send_key_combo({vk::kControl}, vk::letter('a')) : Status{};
    if (keys) keys = delivery.send_key_combo({vk::kControl}, vk::letter('c'));
    if (keys) {
      // A copy shows as a new clipboard owner; without one nothing was copied.
      delivery.clipboard().wait_for_change(seen, delivery.clock().now() + timing.copy_wait);
      copied = read_clipboard_unless_sentinel(delivery);
    } else {
      log::warn("[TextFieldAccess/Fallback] Copy shortcut failed: {}", keys.error());
    }
  } else {
    log::warn("[TextFieldAccess/Fallback] Failed to write probe marker: {}", marked.error());
  }
  if (!snapshot.empty()) {
    if (auto restored = delivery.restore_clipboard_after_read(snapshot); !restored)
      log::warn("[TextFieldAccess/Fallback] Failed to restore clipboard: {}", restored.error());
  }
  return copied;
}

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
      pending_space = !out.empty();
      continue;
    }
    if (c == 0x2013 || c == 0x2014) c = '-';
    else if (c == 0x2018 || c == 0x2019) c = '\'';
    else if (c == 0x201C || c == 0x201D) c = '"';
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(c);
  }
  return utf::encode(out);
}

std::string truncate_for_display(std::string_view text, size_t max_chars) {
  std::u32string cps = utf::decode(text);
  if (cps.size() <= max_chars) return std::string(text);
  return utf::encode(std::u32string_view(cps).substr(0, max_chars)) + "...";
}

}  // namespace dovize::input
