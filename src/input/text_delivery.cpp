#include "input/text_delivery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include "core/log.hpp"
#include "input/key_names.hpp"
#include "platform/detail/utf.hpp"

namespace dovize::input {
namespace {

std::atomic<uint64_t> g_paste_generation{0};

// The restore a paste still owes: when a newer paste begins before it ran, the
// newer one takes over the user's snapshot instead of snapshotting the older
// paste's text, so the user's own clipboard is what finally comes back.
struct PendingRestore {
  uint64_t generation = 0;
  platform::ClipboardSnapshot snapshot;
  std::string text;
};
std::mutex g_pending_mu;
std::optional<PendingRestore> g_pending;

void drop_pending(uint64_t generation) {
  std::lock_guard lock(g_pending_mu);
  if (g_pending && g_pending->generation == generation) g_pending.reset();
}

using platform::KeyEvent;

}  // namespace

uint64_t paste_generation() { return g_paste_generation.load(); }

std::u32string typeable_text(std::string_view text, LineBreaks breaks) {
  const std::u32string in = utf::decode(text);
  std::u32string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const char32_t c = in[i];
    if (c == U'\r' && i + 1 < in.size() && in[i + 1] == U'\n') continue;  // CR LF: one line break
    const bool line_break = c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || c == 0x85;
    if (line_break && breaks == LineBreaks::as_return) {
      out.push_back(U'\n');
    } else if (line_break || c == U'\t') {
      out.push_back(U' ');
    } else if (c >= 0x20 && c != 0x7F && !(c >= 0x80 && c <= 0x9F)) {
      out.push_back(c);
    }
  }
  return out;
}

namespace {

// How a window that is typed into gets a line break: the Return key only
// in a multi-line editor known by its class (Emacs, gVim) whose program is
// seen to hold no pseudo-terminal. Anywhere else the text is one line: a
// class learnt from an unread paste may be a one-line field, where Return
// sends what was typed so far, and a terminal would run the line.
DeliveryWay typed_way(const platform::WindowTraits& traits) {
  const bool editor = delivery_way_for(traits.window_class) == DeliveryWay::editor_typing;
  return editor && traits.program == platform::WindowProgram::no_terminal ? DeliveryWay::editor_typing
                                                                          : DeliveryWay::typing;
}

LineBreaks line_breaks_of(DeliveryWay way) {
  return way == DeliveryWay::editor_typing ? LineBreaks::as_return : LineBreaks::as_spaces;
}

// What the user is told of a typing that stopped at `stopped` (the first
// event not sent), `sent` events after its start.
std::string untyped_reason(const KeyEvent& stopped, size_t sent) {
  const std::string what =
      stopped.kind == KeyEvent::Kind::character
          ? fmt::format("The character \"{}\" (U+{:04X})", utf::encode(std::u32string(1, stopped.character)),
                        static_cast<uint32_t>(stopped.character))
          : std::string("A line break");
  return what + (sent == 0 ? " could not be typed, so none of the text was typed"
                           : " could not be typed: the text was typed up to it");
}

}  // namespace

TextDelivery::TextDelivery(platform::Clipboard& clipboard, platform::SyntheticKeyboard& keyboard, DeliveryTiming timing,
                           Clock& clock, SleepFn sleep)
    : clipboard_(clipboard), keyboard_(keyboard), timing_(timing), clock_(clock), sleep_(std::move(sleep)) {
  if (!sleep_) sleep_ = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
}

Status TextDelivery::paste_via_clipboard(const std::string& text, bool restore_clipboard,
                                         const std::function<void()>& key_sent) {
  return paste_with_keys(text, restore_clipboard, {{vk::kControl}, vk::letter('v')}, {}, key_sent);
}

DeliveryWay TextDelivery::way_for_focused_window(DeliveryWay way, platform::WindowTraits& traits) {
  if (way == DeliveryWay::typing) return way;
  // Without a look at the window's program an editor's text is one line.
  const auto window = windows_ ? windows_->foreground_window() : std::nullopt;
  if (!window) return way == DeliveryWay::editor_typing ? DeliveryWay::typing : way;
  traits = windows_->window_traits(*window);
  const std::string shown = traits.window_class.value_or("");
  if (traits.window_class) {
    std::lock_guard lock(unread_mu_);
    if (unread_paste_classes_.contains(*traits.window_class)) {
      const DeliveryWay typed = typed_way(traits);
      log::info("[Inject] Windows of class {} did not read a paste before: {}", shown, delivery_way_name(typed));
      return typed;
    }
  }
  if (way == DeliveryWay::editor_typing) {
    const DeliveryWay typed = typed_way(traits);
    log::info("[Inject] Window of class {}: {}", shown, delivery_way_name(typed));
    return typed;
  }
  if (way != DeliveryWay::paste) return way;
  if (DeliveryWay by_class = delivery_way_for(traits.window_class); by_class != DeliveryWay::paste) {
    if (by_class == DeliveryWay::editor_typing) by_class = typed_way(traits);
    log::info("[Inject] Window of class {}: {}", shown, delivery_way_name(by_class));
    return by_class;
  }
  // A terminal no table knows: the shell, nano or vim in it would read
  // Ctrl+V as a key of their own.
  if (traits.program == platform::WindowProgram::terminal) {
    log::info("[Inject] Terminal window ({}) holds a pseudo-terminal: typing", shown);
    return DeliveryWay::typing;
  }
  return way;
}

Status TextDelivery::leave_on_clipboard(const std::string& text) {
  g_paste_generation.fetch_add(1);
  {
    // The text stays on the clipboard: any restore an earlier paste owes ends.
    std::lock_guard lock(g_pending_mu);
    g_pending.reset();
  }
  return clipboard_.write_text(text);
}

Status TextDelivery::deliver_to_window(const std::string& text, DeliveryWay asked_way, bool restore_clipboard,
                                       const DeliveryKnown& known) {
  bool told = false;
  bool typed_after_keys = false;
  auto tell = [&](const Status& reached, bool on_clipboard) {
    told = true;
    if (known) known(DeliveryOutcome{reached, on_clipboard, typed_after_keys && reached.ok()});
  };
  // Keys sent now would go nowhere: the text waits on the clipboard.
  if (!utf::is_blank(text) && windows_ && windows_->no_window_focused()) {
    log::warn("[Inject] No window has the focus: the text stays on the clipboard");
    Status kept = leave_on_clipboard(text);
    Status missed =
        kept ? err(kNoWindowFocused)
             : err(fmt::format("{}, and the clipboard could not take the text: {}", kNoWindowFocused, kept.error()));
    if (known) known(DeliveryOutcome{.reached = missed, .on_clipboard = kept.ok(), .no_window_focused = true});
    return missed;
  }
  platform::WindowTraits traits;
  const DeliveryWay way = way_for_focused_window(asked_way, traits);
  if (way == DeliveryWay::typing || way == DeliveryWay::editor_typing) {
    Status typed = send_text_input(text, line_breaks_of(way));
    tell(typed, false);
    return typed;
  }
  const bool terminal = way == DeliveryWay::terminal_paste;
  const std::string pasted = terminal ? terminal_line(text) : text;
  const PasteKeys keys =
      terminal ? PasteKeys{{vk::kControl, vk::kShift}, vk::letter('v')} : PasteKeys{{vk::kControl}, vk::letter('v')};
  Status reached;
  // A window that did not read the clipboard on its paste keys (a terminal
  // or editor the class table does not know, a field that had no focus) is
  // typed into instead, as one line: what kind of window it is is not
  // known. The keys reached it all the same: a shell reads Ctrl+V as
  // "insert the next key as it is", which the first typed character then
  // is, so nothing of the key is left on the line.
  auto after_fetch = [&](bool fetched, bool keys_sent) {
    if (!fetched) {
      log::warn("[Inject] {}; typing the text instead", kPasteNotRead);
      if (Status typed = send_text_input(pasted, LineBreaks::as_spaces); !typed) {
        reached = err(fmt::format("{}, and typing it failed: {}", kPasteNotRead, typed.error()));
      } else if (keys_sent) {
        typed_after_keys = true;
        // The next text into a window of this class goes without the keys.
        if (traits.window_class) {
          std::lock_guard lock(unread_mu_);
          if (unread_paste_classes_.insert(*traits.window_class).second)
            log::info("[Inject] Windows of class {} did not read the {}: later texts are typed", *traits.window_class,
                      delivery_way_name(way));
        }
      }
    }
    tell(reached, !reached.ok());
    return reached.ok();
  };
  Status run = paste_with_keys(pasted, restore_clipboard, keys, after_fetch, {});
  if (told) return reached;
  tell(run, false);  // the clipboard could not take the text
  return run;
}

Status TextDelivery::paste_with_keys(const std::string& text, bool restore_clipboard, const PasteKeys& keys,
                                     const AfterFetch& after_fetch, const std::function<void()>& key_sent) {
  if (utf::is_blank(text)) {
    if (after_fetch) (void)after_fetch(true, false);
    return {};
  }
  const uint64_t generation = g_paste_generation.fetch_add(1) + 1;

  std::optional<platform::ClipboardSnapshot> snapshot;
  if (restore_clipboard) {
    std::lock_guard lock(g_pending_mu);
    platform::ClipboardSnapshot taken;
    bool inherited = false;
    if (g_pending) {
      auto current = clipboard_.read_text();
      if (current.ok() && *current && **current == g_pending->text) {
        taken = g_pending->snapshot;
        inherited = true;
      }
    }
    if (!inherited) taken = clipboard_.capture_snapshot();
    if (!taken.empty()) snapshot = taken;
    g_pending = PendingRestore{generation, std::move(taken), text};
  } else {
    // A paste that leaves its text on the clipboard ends any owed restore.
    std::lock_guard lock(g_pending_mu);
    g_pending.reset();
  }

  if (auto written = clipboard_.write_text(text); !written) {
    drop_pending(generation);
    return written;
  }
  sleep_(timing_.before_paste_key);

  // Requests before the key press (the window reading the new content when
  // it appears, say) do not count as the target's paste.
  const uint64_t fetches_before = clipboard_.fetch_count();
  const uint64_t asks_before = clipboard_.ask_count();
  Status key_result = send_key_combo(keys.modifiers, keys.key);
  if (!key_result) log::warn("SendInput Ctrl+V failed: {}", key_result.error());
  if (key_sent) key_sent();
  const auto pasted_at = clock_.now();
  if (!restore_clipboard && !after_fetch) return key_result;

  // The earlier clipboard (which may hold a password) must not come back
  // before the target has fetched this paste, so wait for the fetch (bounded)
  // as well as for the restore delay. A text that reached the window in no
  // way stays on the clipboard.
  bool keep_text = false;
  if (after_fetch) {
    const bool fetched = key_result && await_focused_read(fetches_before, asks_before, pasted_at);
    // A paste the window makes after all, once the text went in another
    // way, finds nothing; the earlier clipboard comes back only once such a
    // late paste would no longer be waited for.
    const auto late_reads_until = pasted_at + timing_.fetch_wait_limit;
    if (key_result && !fetched) clipboard_.refuse_reads(late_reads_until);
    keep_text = !after_fetch(fetched, key_result.ok());
    if (keep_text) {
      clipboard_.refuse_reads({});  // for the paste by hand
      await_restore_delay(pasted_at);
    } else if (key_result && !fetched && restore_clipboard) {
      if (auto now = clock_.now(); now < late_reads_until) sleep_(late_reads_until - now);
    } else {
      await_restore_delay(pasted_at);
    }
  } else {
    (void)await_fetch(fetches_before, pasted_at);
  }
  if (!restore_clipboard) return key_result;

  // The generation check, the restore and the hand-over of an owed restore
  // happen under one lock so a paste that begins now sees a settled state.
  // A superseded paste leaves its owed restore for the newer one to take.
  std::lock_guard lock(g_pending_mu);
  const bool superseded = g_paste_generation.load() != generation;
  if (!superseded && g_pending && g_pending->generation == generation) g_pending.reset();
  if (!snapshot) return key_result;
  if (keep_text) {
    log::info("[Inject] The text stays on the clipboard: it did not reach the focused window");
    return key_result;
  }

  std::optional<std::string> current;
  if (auto read = clipboard_.read_text(); read.ok()) {
    current = std::move(read).value();
  } else {
    log::warn("Failed to read clipboard before restore on Windows: {}", read.error());
  }
  if (superseded) {
    log::debug("Skipped clipboard restore on Windows: paste session superseded");
  } else if (current && *current == text) {
    if (auto restored = restore_clipboard_after_read(*snapshot); !restored)
      log::warn("Failed to restore clipboard snapshot: {}", restored.error());
  } else {
    log::debug("Skipped clipboard restore on Windows: clipboard changed");
  }
  return key_result;
}

bool TextDelivery::await_fetch(uint64_t fetches_before, std::chrono::steady_clock::time_point pasted_at) {
  const bool fetched = clipboard_.wait_until_fetched(fetches_before, pasted_at + timing_.fetch_wait_limit);
  await_restore_delay(pasted_at);
  return fetched;
}

bool TextDelivery::await_focused_read(uint64_t fetches_before, uint64_t asks_before,
                                      std::chrono::steady_clock::time_point pasted_at) {
  const auto limit = pasted_at + timing_.fetch_wait_limit;
  if (clipboard_.fetch_count() > fetches_before) return true;
  auto first_sign = pasted_at + timing_.first_ask_limit;
  // Once the window answered a ping sent after the key it has handled the
  // key, and a paste of its own has asked for the clipboard already or does
  // so within a moment.
  if (clipboard_.focused_window_caught_up(limit)) first_sign = clock_.now() + timing_.ask_after_answer;
  if (!clipboard_.wait_until_asked(asks_before, std::min(first_sign, limit))) return false;
  return clipboard_.wait_until_fetched(fetches_before, limit);
}

void TextDelivery::await_restore_delay(std::chrono::steady_clock::time_point pasted_at) {
  const auto restore_at = pasted_at + timing_.restore_delay;
  if (auto now = clock_.now(); now < restore_at) sleep_(restore_at - now);
}

Result<bool> TextDelivery::paste_awaiting_fetch(const std::string& text) {
  if (utf::is_blank(text)) return true;
  DOVIZE_TRY(leave_on_clipboard(text));
  sleep_(timing_.before_paste_key);
  const uint64_t fetches_before = clipboard_.fetch_count();
  DOVIZE_TRY(send_key_combo({vk::kControl}, vk::letter('v')));
  return await_fetch(fetches_before, clock_.now());
}

Status TextDelivery::insert_text(const std::string& text, bool use_paste, bool restore_clipboard) {
  if (!use_paste) return send_text_input(text);
  DOVIZE_TRY(paste_via_clipboard(text, restore_clipboard));
  if (!restore_clipboard) sleep_(timing_.restore_delay);
  return {};
}

std::future<Status> TextDelivery::insert_text_async(std::string text, bool use_paste, bool restore_clipboard) {
  return std::async(std::launch::async, [this, text = std::move(text), use_paste, restore_clipboard] {
    return insert_text(text, use_paste, restore_clipboard);
  });
}

Status TextDelivery::send_text_input(const std::string& text, LineBreaks breaks) {
  std::vector<KeyEvent> events;
  for (char32_t c : typeable_text(text, breaks)) {
    const bool line_break = c == U'\n';  // only with as_return
    events.push_back(line_break ? KeyEvent::key(vk::kReturn, false) : KeyEvent::text(c, false));
    events.push_back(line_break ? KeyEvent::key(vk::kReturn, true) : KeyEvent::text(c, true));
  }
  if (events.empty()) return {};
  const size_t sent = keyboard_.inject(events);
  if (sent >= events.size()) return {};
  if (sent == 0)
    log::warn("[Inject] SendInput failed: input was blocked");
  else
    log::warn("[Inject] SendInput incomplete: sent {} of {}", sent, events.size());
  return err(untyped_reason(events[sent], sent));
}

Status TextDelivery::send_key_input(uint16_t code) {
  const KeyEvent events[] = {KeyEvent::key(code, false), KeyEvent::key(code, true)};
  size_t sent = keyboard_.inject(events);
  if (sent == 2) return {};
  if (sent == 0) return err(fmt::format("Key input was blocked (vk=0x{:04X})", code));
  return err(fmt::format("Key input incomplete: sent {} of {} (vk=0x{:04X})", sent, 2, code));
}

Status TextDelivery::send_key_combo(const std::vector<uint16_t>& modifiers, uint16_t key) {
  std::vector<KeyEvent> events;
  for (uint16_t m : modifiers) events.push_back(KeyEvent::key(m, false));
  events.push_back(KeyEvent::key(key, false));
  events.push_back(KeyEvent::key(key, true));
  for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) events.push_back(KeyEvent::key(*it, true));
  size_t sent = keyboard_.inject(events);
  if (sent == 0) return err("Key combo input was blocked");
  if (sent < events.size()) return err(fmt::format("Key combo incomplete: sent {} of {}", sent, events.size()));
  return {};
}

Status TextDelivery::set_clipboard_files(const std::vector<std::string>& paths) {
  if (paths.empty()) return err("Windows attachment list is empty");
  for (const auto& p : paths)
    if (p.find('\0') != std::string::npos) return err("Windows attachment path contains an embedded null character");
  return clipboard_.write_files(paths);
}

Result<std::shared_ptr<TextDelivery>> SharedDelivery::get() {
  std::lock_guard lock(mu_);
  if (!delivery_) {
    if (!open_) return err("No desktop to deliver text to");
    DOVIZE_TRY_ASSIGN(delivery_, open_());
  }
  return delivery_;
}

Status TextDelivery::simulate_key_combo(const std::string& combo) {
  DOVIZE_TRY_ASSIGN(KeyCombo parsed, parse_key_combo(combo));
  if (parsed.single_key) return send_key_input(parsed.key);
  return send_key_combo(parsed.modifiers, parsed.key);
}

}  // namespace dovize::input
