#include "platform/linux/x11_keyboard.hpp"

#include <poll.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "core/log.hpp"
#include "platform/linux/x11_support.hpp"

namespace dovize::platform {

struct X11Keyboard::Keymap {
  int min = 0, max = 0, per = 0;
  std::vector<KeySym> syms;
  KeySym at(int keycode, int level) const {
    if (keycode < min || keycode > max || level >= per) return NoSymbol;
    return syms[static_cast<size_t>((keycode - min) * per + level)];
  }
  bool empty_key(int keycode) const {
    for (int l = 0; l < per; ++l)
      if (at(keycode, l) != NoSymbol) return false;
    return true;
  }
};

namespace {

X11Keyboard::Keymap load_keymap(Display* d) {
  X11Keyboard::Keymap map;
  XDisplayKeycodes(d, &map.min, &map.max);
  KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(map.min), map.max - map.min + 1, &map.per);
  if (syms) {
    map.syms.assign(syms, syms + static_cast<size_t>((map.max - map.min + 1) * map.per));
    XFree(syms);
  } else {
    map.per = 0;
  }
  return map;
}

std::set<int> modifier_keycodes(Display* d) {
  std::set<int> out;
  if (XModifierKeymap* mods = XGetModifierMapping(d)) {
    for (int i = 0; i < 8 * mods->max_keypermod; ++i)
      if (mods->modifiermap[i]) out.insert(mods->modifiermap[i]);
    XFreeModifiermap(mods);
  }
  return out;
}

constexpr uint16_t kMenuMaskKey = 0xE8;  // no key of its own here

}  // namespace

KeySym keysym_for_character(char32_t c) {
  // Control characters are never typed: a terminal acts on them.
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return 0;
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
  return 0x01000000u | c;
}

KeySym keysym_for_virtual_key(uint16_t vk) {
  if (vk >= 0x41 && vk <= 0x5A) return XK_a + (vk - 0x41);
  if (vk >= 0x30 && vk <= 0x39) return XK_0 + (vk - 0x30);
  if (vk >= 0x70 && vk <= 0x7B) return XK_F1 + (vk - 0x70);
  switch (vk) {
    case 0x08:
      return XK_BackSpace;
    case 0x09:
      return XK_Tab;
    case 0x0D:
      return XK_Return;
    case 0x10:
      return XK_Shift_L;
    case 0x11:
      return XK_Control_L;
    case 0x12:
      return XK_Alt_L;
    case 0x1B:
      return XK_Escape;
    case 0x20:
      return XK_space;
    case 0x21:
      return XK_Prior;
    case 0x22:
      return XK_Next;
    case 0x23:
      return XK_End;
    case 0x24:
      return XK_Home;
    case 0x25:
      return XK_Left;
    case 0x26:
      return XK_Up;
    case 0x27:
      return XK_Right;
    case 0x28:
      return XK_Down;
    case 0x2E:
      return XK_Delete;
    case 0x5B:
      return XK_Super_L;
    default:
      return 0;
  }
}

Result<std::unique_ptr<X11Keyboard>> X11Keyboard::open(const std::optional<std::string>& display,
                                                       X11KeyboardOptions options) {
  DOVIZE_TRY_ASSIGN(Display * d, x11::open_display(display));
  int event_base, error_base, major, minor;
  if (!XTestQueryExtension(d, &event_base, &error_base, &major, &minor)) {
    x11::close_display(d);
    return err("The X server has no XTEST extension");
  }
  Keymap map = load_keymap(d);
  std::set<int> mods = modifier_keycodes(d);
  // The lowest empty keycode above the first one stays empty: the global
  // input hook taps it as a key that means nothing.
  int reserved = 0;
  for (int k = map.min + 1; k <= map.max && !reserved; ++k)
    if (map.empty_key(k)) reserved = k;
  std::vector<uint8_t> spares;
  for (int k = map.max; k >= map.min && k >= 8; --k) {
    if (options.max_spare_keycodes && spares.size() >= options.max_spare_keycodes) break;
    if (k != reserved && map.empty_key(k) && !mods.count(k)) spares.push_back(static_cast<uint8_t>(k));
  }
  if (spares.empty()) log::warn("[Keyboard] No free keycode: characters without a key cannot be typed");
  return std::unique_ptr<X11Keyboard>(new X11Keyboard(d, options, std::move(spares)));
}

X11Keyboard::X11Keyboard(Display* display, X11KeyboardOptions options, std::vector<uint8_t> spares)
    : display_(display), options_(options), pool_(std::move(spares), options.settle, /*rest_rounds=*/1) {
  // Answers to pings are sent to the root window.
  XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
  int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (XkbQueryExtension(display_, &opcode, &event, &error, &major, &minor)) {
    xkb_event_ = event;
    XkbSelectEvents(display_, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
    XSync(display_, False);
  }
}

bool X11Keyboard::wait_for_mapping_notice(KeyCode first) {
  const auto deadline = std::chrono::steady_clock::now() + options_.mapping_notice_limit;
  for (;;) {
    while (XPending(display_) > 0) {
      XEvent ev;
      XNextEvent(display_, &ev);
      if (xkb_event_ >= 0 && ev.type == xkb_event_) {
        const auto& mn = reinterpret_cast<const XkbMapNotifyEvent&>(ev);
        if (mn.xkb_type == XkbMapNotify && (mn.changed & XkbKeySymsMask) && mn.first_key_sym <= first &&
            first < mn.first_key_sym + mn.num_key_syms)
          return true;
      } else if (ev.type == MappingNotify && ev.xmapping.request == MappingKeyboard &&
                 ev.xmapping.first_keycode <= first && first < ev.xmapping.first_keycode + ev.xmapping.count) {
        return true;
      }
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{ConnectionNumber(display_), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
  }
}

bool X11Keyboard::wait_for_target(Window target) {
  const long serial = ++ping_serial_;
  if (!x11::send_ping(display_, target, serial)) return false;  // the window is gone
  const auto deadline = std::chrono::steady_clock::now() + options_.ping_limit;
  for (;;) {
    while (XPending(display_) > 0) {
      XEvent ev;
      XNextEvent(display_, &ev);
      if (x11::is_ping_answer(display_, ev, serial)) return true;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{ConnectionNumber(display_), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
  }
}

void X11Keyboard::remap(const std::vector<std::pair<KeyCode, KeySym>>& remaps) {
  // Notices of earlier changes must not stand in for this one (deliver()
  // has taken them out of the queue).
  KeyCode first = remaps.front().first, last = first;
  for (const auto& r : remaps) first = std::min(first, r.first), last = std::max(last, r.first);
  bool changed = false;
  if (xkb_event_ >= 0) {
    // One XKB change covers every keycode of the round; the keys in between
    // go back exactly as the server holds them.
    if (XkbDescPtr xkb = XkbGetMap(display_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd)) {
      XkbMapChangesRec changes{};
      bool ok = true;
      for (const auto& [code, sym] : remaps) {
        int one_level[1] = {XkbOneLevelIndex};
        if (XkbChangeTypesOfKey(xkb, code, 1, XkbGroup1Mask, one_level, &changes) != Success) {
          ok = false;
          break;
        }
        KeySym* syms = XkbResizeKeySyms(xkb, code, 1);
        if (!syms) {
          ok = false;
          break;
        }
        syms[0] = sym;
      }
      if (ok) {
        changes.changed |= XkbKeySymsMask;
        changes.first_key_sym = first;
        changes.num_key_syms = static_cast<unsigned char>(last - first + 1);
        changed = XkbChangeMap(display_, xkb, &changes);
      }
      XkbFreeKeyboard(xkb, 0, True);
    }
  }
  if (!changed) {
    for (const auto& [code, sym] : remaps) {
      KeySym syms[2] = {sym, sym};
      XChangeKeyboardMapping(display_, code, 2, syms, 1);
    }
  }
  XFlush(display_);
  ++mapping_changes_;
  if (!wait_for_mapping_notice(first)) {
    log::warn("[Keyboard] No notice of the keyboard map change within {} ms", options_.mapping_notice_limit.count());
    XSync(display_, False);
  }
}

X11Keyboard::~X11Keyboard() {
  std::lock_guard lock(mu_);
  deliver();
  // Clear the borrowed keycodes only once no event sent with them can still
  // be waiting at a client: there is no later round to rest behind, so the
  // last one gets a grace period.
  std::optional<SpareKeyPool::TimePoint> latest;
  for (const auto& s : pool_.slots())
    if (s.symbol && !s.retired && s.delivered_at) latest = std::max(latest.value_or(*s.delivered_at), *s.delivered_at);
  if (latest) {
    // A window that answers a ping has handled every key sent before it.
    const Window target = x11::ping_target(display_);
    const bool caught_up = target && wait_for_target(target);
    std::this_thread::sleep_until(
        *latest + (caught_up ? options_.settle : std::max(options_.settle, options_.unconfirmed_settle)));
  }
  for (const auto& s : pool_.slots()) {
    if (!s.symbol || s.retired) continue;
    KeySym none = NoSymbol;
    XChangeKeyboardMapping(display_, s.keycode, 1, &none, 1);
  }
  XSync(display_, True);
  x11::close_display(display_);
}

std::optional<std::pair<KeyCode, bool>> X11Keyboard::find_key(const Keymap& map, KeySym sym, bool allow_shift) const {
  for (int level = 0; level < (allow_shift ? 2 : 1); ++level)
    for (int k = map.min; k <= map.max; ++k)
      if (map.at(k, level) == sym && !pool_.symbol_of(static_cast<uint8_t>(k)))
        return std::pair{static_cast<KeyCode>(k), level == 1};
  return std::nullopt;
}

void X11Keyboard::deliver() {
  XSync(display_, False);  // the server has processed every event sent so far
  // Only the notice of our own next change is of interest.
  while (XPending(display_) > 0) {
    XEvent ev;
    XNextEvent(display_, &ev);
  }
  last_delivery_ = std::chrono::steady_clock::now();
  pool_.mark_delivered(*last_delivery_);
}

size_t X11Keyboard::inject(std::span<const KeyEvent> events) {
  std::lock_guard lock(mu_);
  Keymap map = load_keymap(display_);
  // Someone else gave one of our keycodes symbols: leave it to them.
  for (const auto& s : pool_.slots()) {
    if (s.retired) continue;
    bool matches = s.symbol ? map.at(s.keycode, 0) == s.symbol : map.empty_key(s.keycode);
    if (!matches) pool_.retire(s.keycode);
  }
  const auto shift = find_key(map, XK_Shift_L, false);
  Window target = x11::ping_target(display_);

  struct Held {
    KeyCode keycode;
    bool shifted;
  };
  struct Step {
    KeyCode keycode;
    bool press;
    bool shifted;
  };
  std::map<char32_t, Held> held;
  // Half the borrowed keycodes per round: the other half rests for the round.
  const size_t per_round = std::max<size_t>(1, pool_.size() / 2);
  size_t sent = 0, i = 0;
  int idle_rounds = 0;
  bool sent_since_remap = last_delivery_.has_value();
  bool stopped = false;
  while (i < events.size() && !stopped) {
    // Plan a round: every event up to the first one that needs a borrowed
    // keycode while none is free. All keycodes the round needs get their
    // symbols together, before its first event goes out.
    pool_.begin_round(per_round);
    std::vector<std::pair<KeyCode, KeySym>> remaps;
    std::vector<Step> steps;
    size_t j = i;
    for (; j < events.size(); ++j) {
      const KeyEvent& e = events[j];
      if (e.kind == KeyEvent::Kind::virtual_key && e.vk == kMenuMaskKey) {
        steps.push_back({0, false, false});
        continue;
      }
      if (e.kind == KeyEvent::Kind::character && e.up) {
        auto it = held.find(e.character);
        if (it == held.end()) {  // a release without its press
          stopped = true;
          break;
        }
        steps.push_back({it->second.keycode, false, it->second.shifted});
        held.erase(it);
        continue;
      }
      const bool is_char = e.kind == KeyEvent::Kind::character;
      KeySym sym = is_char ? keysym_for_character(e.character) : keysym_for_virtual_key(e.vk);
      if (sym == 0) {
        stopped = true;
        break;
      }
      auto k = find_key(map, sym, is_char);
      if (k && k->second && !shift) k.reset();
      Held h{};
      if (k) {
        h = {k->first, k->second};
      } else {
        auto lease = pool_.acquire(static_cast<SpareKeyPool::Symbol>(sym), std::chrono::steady_clock::now());
        if (!lease) {
          if (pool_.size() == 0) stopped = true;
          break;
        }
        if (lease->remap) remaps.emplace_back(lease->keycode, sym);
        h = {lease->keycode, false};
      }
      steps.push_back({h.keycode, !e.up, h.shifted});
      if (is_char) held[e.character] = h;
    }

    if (steps.empty()) {
      if (stopped || j >= events.size()) break;
      // Every free keycode is resting: one more round trip is a round.
      if (++idle_rounds > 3) break;
      deliver();
      if (auto next = pool_.next_free_at(); next && *next > std::chrono::steady_clock::now())
        std::this_thread::sleep_until(*next);
      continue;
    }
    idle_rounds = 0;
    if (!remaps.empty()) {
      // The target takes the last round before the map changes again: it
      // answers a ping sent after it and gets `settle`, or gets the longer
      // quiet time of a window that cannot say it caught up.
      if (sent_since_remap) {
        if (target && !wait_for_target(target)) {
          log::warn("[Keyboard] The focused window did not answer a ping within {} ms", options_.ping_limit.count());
          target = 0;
        }
      }
      const auto quiet = target ? options_.settle : std::max(options_.settle, options_.unconfirmed_settle);
      if (last_delivery_ && quiet.count() > 0) std::this_thread::sleep_until(*last_delivery_ + quiet);
      remap(remaps);
      sent_since_remap = false;
    }
    for (const Step& st : steps) {
      if (st.keycode == 0) continue;  // a key without an equivalent here
      if (st.press && st.shifted) XTestFakeKeyEvent(display_, shift->first, True, CurrentTime);
      XTestFakeKeyEvent(display_, st.keycode, st.press ? True : False, CurrentTime);
      if (!st.press && st.shifted) XTestFakeKeyEvent(display_, shift->first, False, CurrentTime);
    }
    sent += steps.size();
    sent_since_remap = true;
    i = j;
    deliver();
  }
  // Never leave a key of ours held down.
  if (!held.empty()) {
    for (const auto& [c, h] : held) {
      XTestFakeKeyEvent(display_, h.keycode, False, CurrentTime);
      if (h.shifted) XTestFakeKeyEvent(display_, shift->first, False, CurrentTime);
    }
    deliver();
  }
  return sent;
}

}  // namespace dovize::platform
