#include "input/key_codes.hpp"

namespace dovize::input {

namespace {
using K = HotkeyKey;
constexpr int idx(K k) { return static_cast<int>(k); }
}  // namespace

uint32_t virtual_key(HotkeyKey k) {
  switch (k) {
    case K::LCtrl:
    case K::LControl:
      return 0xA2;
    case K::RCtrl:
    case K::RControl:
      return 0xA3;
    case K::LShift:
      return 0xA0;
    case K::RShift:
      return 0xA1;
    case K::LAlt:
    case K::LOption:
      return 0xA4;
    case K::RAlt:
    case K::ROption:
      return 0xA5;
    case K::LWin:
    case K::LCmd:
      return 0x5B;
    case K::RWin:
    case K::RCmd:
      return 0x5C;
    case K::CapsLock:
      return 0x14;
    case K::Fn:
      return 0;
    case K::Space:
      return 0x20;
    case K::Enter:
      return 0x0D;
    case K::Tab:
      return 0x09;
    case K::Backspace:
      return 0x08;
    case K::Escape:
      return 0x1B;
    case K::Delete:
      return 0x2E;
    case K::Insert:
      return 0x2D;
    case K::NumLock:
      return 0x90;
    case K::ScrollLock:
      return 0x91;
    case K::PrintScreen:
      return 0x2C;
    case K::Pause:
      return 0x13;
    case K::UpArrow:
      return 0x26;
    case K::DownArrow:
      return 0x28;
    case K::LeftArrow:
      return 0x25;
    case K::RightArrow:
      return 0x27;
    case K::Home:
      return 0x24;
    case K::End:
      return 0x23;
    case K::PageUp:
      return 0x21;
    case K::PageDown:
      return 0x22;
    case K::Minus:
      return 0xBD;
    case K::Equal:
      return 0xBB;
    case K::LeftBracket:
      return 0xDB;
    case K::RightBracket:
      return 0xDD;
    case K::Semicolon:
      return 0xBA;
    case K::Quote:
      return 0xDE;
    case K::Comma:
      return 0xBC;
    case K::Period:
      return 0xBE;
    case K::Slash:
      return 0xBF;
    case K::Backslash:
      return 0xDC;
    case K::Backtick:
      return 0xC0;
    default:
      break;
  }
  int i = idx(k);
  if (i >= idx(K::A) && i <= idx(K::Z)) return 0x41 + (i - idx(K::A));
  if (i >= idx(K::Num0) && i <= idx(K::Num9)) return 0x30 + (i - idx(K::Num0));
  if (i >= idx(K::F1) && i <= idx(K::F24)) return 0x70 + (i - idx(K::F1));
  return 0;
}

std::optional<HotkeyKey> key_from_event(uint32_t vk, bool extended) {
  switch (vk) {
    case 0x11:
      return extended ? K::RCtrl : K::LCtrl;
    case 0x10:
      return extended ? K::RShift : K::LShift;
    case 0x12:
      return extended ? K::RAlt : K::LAlt;
    case 0xA2:
      return K::LCtrl;
    case 0xA3:
      return K::RCtrl;
    case 0xA0:
      return K::LShift;
    case 0xA1:
      return K::RShift;
    case 0xA4:
      return K::LAlt;
    case 0xA5:
      return K::RAlt;
    case 0x5B:
      return K::LWin;
    case 0x5C:
      return K::RWin;
    case 0x14:
      return K::CapsLock;
    case 0x20:
      return K::Space;
    case 0x0D:
      return K::Enter;
    case 0x09:
      return K::Tab;
    case 0x08:
      return K::Backspace;
    case 0x1B:
      return K::Escape;
    case 0x2E:
      return K::Delete;
    case 0x2D:
      return K::Insert;
    case 0x90:
      return K::NumLock;
    case 0x91:
      return K::ScrollLock;
    case 0x2C:
      return K::PrintScreen;
    case 0x13:
      return K::Pause;
    case 0x26:
      return K::UpArrow;
    case 0x28:
      return K::DownArrow;
    case 0x25:
      return K::LeftArrow;
    case 0x27:
      return K::RightArrow;
    case 0x24:
      return K::Home;
    case 0x23:
      return K::End;
    case 0x21:
      return K::PageUp;
    case 0x22:
      return K::PageDown;
    case 0xBD:
      return K::Minus;
    case 0xBB:
      return K::Equal;
    case 0xDB:
      return K::LeftBracket;
    case 0xDD:
      return K::RightBracket;
    case 0xBA:
      return K::Semicolon;
    case 0xDE:
      return K::Quote;
    case 0xBC:
      return K::Comma;
    case 0xBE:
      return K::Period;
    case 0xBF:
      return K::Slash;
    case 0xDC:
      return K::Backslash;
    case 0xC0:
      return K::Backtick;
    default:
      break;
  }
  if (vk >= 0x41 && vk <= 0x5A) return static_cast<K>(idx(K::A) + (vk - 0x41));
  if (vk >= 0x30 && vk <= 0x39) return static_cast<K>(idx(K::Num0) + (vk - 0x30));
  if (vk >= 0x70 && vk <= 0x87) return static_cast<K>(idx(K::F1) + (vk - 0x70));
  return std::nullopt;
}

bool is_modifier(HotkeyKey k) { return idx(k) <= 15 && k != K::CapsLock; }

bool is_alt_or_win(HotkeyKey k) { return k == K::LAlt || k == K::RAlt || k == K::LWin || k == K::RWin; }

}  // namespace dovize::input
