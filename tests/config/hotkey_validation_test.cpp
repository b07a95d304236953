// Hotkey validation: the combination rules in their order, the reserved
// shortcuts, and the legacy-pair and unified checks of a whole block.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "config/hotkey_validation.hpp"

namespace dovize::config {
namespace {

using K = HotkeyKey;

const std::string kNeedsModifier =
    "Hotkey must include at least one modifier key (Ctrl/Shift/Alt/Win) or non-alphanumeric key (e.g., "
    "function keys, symbol keys)";
const std::string kBothSides =
    "Cannot use both left and right versions of the same modifier (e.g., Left Ctrl + Right Ctrl)";
// Begins with a space because the joined key names are put in front of it, as in "Ctrl+C" +
// kReserved.
const std::string kReserved = " is a Windows system reserved shortcut";

// Turns the result into one string, reading the error only when the combination was refused.
std::string outcome(const std::vector<K>& keys) {
  auto st = validate_hotkey_combo(keys);
  return st ? std::string("ok") : st.error();
}

// The keys stay in the order typed, because the reserved-shortcut message names them in that
// order.
struct ComboCase {
  std::vector<K> keys;
  std::string expected;  // "ok" or the message
};

// A reserved shortcut is matched by short names, whatever the order or the side: C with right Ctrl
// matches the entry Ctrl, C and is reported as C+Ctrl. The whole set has to match, so Ctrl+Alt+C
// passes. Left and right keys of a family, their alternative spellings and a repeated key all
// clash, which is why LCtrl with LControl is refused.
TEST(HotkeyValidation, CombinationRulesInOrder) {
  const std::vector<ComboCase> cases = {
      // Size.
      {{}, "Hotkey cannot be empty"},
      {{K::LCtrl, K::LAlt, K::Space, K::Enter}, "Hotkey supports up to 3 keys"},
      {{K::A, K::B, K::C, K::D}, "Hotkey supports up to 3 keys"},  // size before the letters rule
      // Letters and digits only.
      {{K::A}, kNeedsModifier},
      {{K::A, K::B}, kNeedsModifier},
      {{K::Num1, K::Num2, K::Num3}, kNeedsModifier},
      {{K::Z, K::Num0}, kNeedsModifier},
      {{K::F1}, "ok"},
      {{K::Space}, "ok"},
      {{K::Minus}, "ok"},
      {{K::CapsLock}, "ok"},
      {{K::Fn}, "ok"},
      {{K::Backtick, K::A}, "ok"},
      // Escape alone.
      {{K::Escape}, "Escape alone is reserved for cancelling the running Agent"},
      {{K::LCtrl, K::Escape}, "ok"},
      // One key per modifier family.
      {{K::LCtrl, K::RCtrl}, kBothSides},
      {{K::LCtrl, K::RControl}, kBothSides},
      {{K::LCtrl, K::LControl}, kBothSides},
      {{K::LWin, K::LCmd}, kBothSides},
      {{K::LAlt, K::ROption}, kBothSides},
      {{K::RShift, K::LShift}, kBothSides},
      {{K::CapsLock, K::CapsLock}, kBothSides},
      {{K::RAlt, K::RAlt}, kBothSides},
      {{K::LCtrl, K::LShift, K::RCtrl}, kBothSides},
      {{K::Fn, K::Fn}, "ok"},  // Fn belongs to no family
      // Left Ctrl alone.
      {{K::LCtrl}, "Left Ctrl is a Windows system reserved shortcut"},
      {{K::LControl}, "Left Ctrl is a Windows system reserved shortcut"},
      {{K::RCtrl}, "ok"},
      {{K::RControl}, "ok"},
      {{K::RAlt}, "ok"},
      // Reserved shortcuts, named in the user's order.
      {{K::RCtrl, K::C}, "Ctrl+C" + kReserved},
      {{K::C, K::RCtrl}, "C+Ctrl" + kReserved},
      {{K::C, K::LCtrl}, "C+Ctrl" + kReserved},
      {{K::LControl, K::V}, "Ctrl+V" + kReserved},
      {{K::RWin, K::L}, "Win+L" + kReserved},
      {{K::LCmd, K::L}, "Win+L" + kReserved},
      {{K::F5}, "F5" + kReserved},
      {{K::F11}, "F11" + kReserved},
      {{K::Home}, "Home" + kReserved},
      {{K::End}, "End" + kReserved},
      {{K::PrintScreen}, "PrintScreen" + kReserved},
      {{K::F4}, "ok"},
      {{K::RAlt, K::F4}, "Alt+F4" + kReserved},
      {{K::LOption, K::Tab}, "Alt+Tab" + kReserved},
      {{K::LAlt, K::LeftArrow}, "Alt+\xE2\x86\x90" + kReserved},
      {{K::RightArrow, K::RAlt}, "\xE2\x86\x92+Alt" + kReserved},
      {{K::RWin, K::UpArrow}, "Win+\xE2\x86\x91" + kReserved},
      {{K::LCtrl, K::Equal}, "Ctrl+=" + kReserved},
      {{K::Minus, K::RCtrl}, "-+Ctrl" + kReserved},
      {{K::LCtrl, K::LShift, K::Escape}, "Ctrl+Shift+Esc" + kReserved},
      {{K::Escape, K::LShift, K::LCtrl}, "Esc+Shift+Ctrl" + kReserved},
      {{K::LAlt, K::Delete, K::RCtrl}, "Alt+Delete+Ctrl" + kReserved},
      {{K::RShift, K::T, K::RControl}, "Shift+T+Ctrl" + kReserved},
      {{K::LCtrl, K::Delete}, "Ctrl+Delete" + kReserved},
      // Near misses pass.
      {{K::LCtrl, K::LAlt, K::C}, "ok"},  // more names than Ctrl+C
      {{K::LShift, K::C}, "ok"},
      {{K::LCtrl, K::LShift, K::F5}, "ok"},
      {{K::LWin, K::F}, "ok"},  // Win+F is not in the table
      {{K::LCtrl, K::LWin}, "ok"},
      {{K::LAlt, K::Space}, "ok"},
      {{K::LCtrl, K::Num0}, "ok"},
  };
  for (const auto& c : cases) {
    std::string names;
    for (K k : c.keys) names += std::string(stored_name(k)) + " ";
    // The keys go into the failure text because "ok" is the expected outcome of many rows and
    // would not tell which one failed.
    EXPECT_EQ(outcome(c.keys), c.expected) << "keys: " << names;
  }
}

TEST(HotkeyValidation, ReservedTableHasEveryEntryOnce) {
  const auto table = reserved_shortcuts();
  ASSERT_EQ(table.size(), 49u);
  std::set<std::vector<std::string_view>> seen;
  for (const auto& entry : table) {
    EXPECT_GE(entry.size(), 1u);
    // Longer entries could not match, since the size rule refuses more than three keys first.
    EXPECT_LE(entry.size(), 3u);
    // Sorts a copy, so two entries that differ only in order count as duplicates, just as they
    // would match the same typed keys. Ctrl, C becomes C, Ctrl before it is inserted.
    auto sorted = entry;
    std::sort(sorted.begin(), sorted.end());
    // The second member of the insert result is false when the set already holds an equal entry.
    EXPECT_TRUE(seen.insert(sorted).second);
  }
  // The first and last entries, in table order.
  EXPECT_EQ(table.front(), (std::vector<std::string_view>{"Ctrl", "C"}));
  EXPECT_EQ(table.back(), (std::vector<std::string_view>{"Win", "\xE2\x86\x93"}));
}

TEST(HotkeyValidation, EveryReservedEntryIsRefusedWhenTyped) {
  // Each entry typed with the right-hand modifier keys (and keys whose short
  // name is the entry's name) is refused with the entry's own names.
  std::vector<std::pair<std::string_view, K>> by_short;
  // Casting the index visits every key only as long as the enumerators run without gaps from 0 to
  // kHotkeyKeyCount - 1.
  for (std::size_t i = 0; i < kHotkeyKeyCount; ++i) {
    K k = static_cast<K>(i);
    // Several keys share the short name Ctrl. Leaving out both left-hand spellings makes the
    // lookup below settle on a right-hand one.
    if (k == K::LCtrl || k == K::LControl) continue;
    by_short.emplace_back(key_short_name(k), k);
  }
  for (const auto& entry : reserved_shortcuts()) {
    std::vector<K> keys;
    std::string expected;
    for (auto name : entry) {
      // Takes the first key in enum order that has this short name, so for a name shared by
      // several keys the enum order decides.
      auto it = std::find_if(by_short.begin(), by_short.end(), [&](const auto& p) { return p.first == name; });
      // Has to stop the test before the iterator is dereferenced. It also catches a table entry
      // whose name no listed key produces and which could therefore not be typed.
      ASSERT_NE(it, by_short.end()) << name;
      keys.push_back(it->second);
      // Puts a plus before each name except the first, giving for example Ctrl+Shift+Esc in the
      // entry's own order.
      if (!expected.empty()) expected += '+';
      expected += name;
    }
    EXPECT_EQ(outcome(keys), expected + kReserved);
  }
}

TEST(HotkeyValidation, ShortNames) {
  const std::vector<K> keys = {K::LCtrl,    K::RControl, K::LShift, K::ROption, K::RAlt,      K::LWin, K::RCmd,
                               K::CapsLock, K::Fn,       K::Escape, K::Num7,    K::Backslash, K::F24,  K::DownArrow};
  // Short names drop the side and merge the spellings, so ROption and RAlt both give Alt. The
  // reserved table relies on this: one entry with Alt covers both sides.
  EXPECT_EQ(hotkey_short_names(keys),
            (std::vector<std::string>{"Ctrl", "Ctrl", "Shift", "Alt", "Alt", "Win", "Win", "CapsLock", "Fn", "Esc", "7",
                                      "\\", "F24", "\xE2\x86\x93"}));
  EXPECT_EQ(key_display_name(K::RCtrl), "Right Ctrl");
  // Display names keep the side and the spelling of the key: LOption is shown as Left Option
  // although its short name is Alt.
  EXPECT_EQ(key_display_name(K::LOption), "Left Option");
  EXPECT_EQ(key_display_name(K::Backtick), "`");
  EXPECT_EQ(key_display_name(K::PageDown), "PageDown");
}

// The blocking flag can be chosen here, so that one case can pair the same keys with different
// flags.
HotkeyCombo combo(std::vector<K> keys, bool block = true) { return HotkeyCombo{std::move(keys), block}; }

struct PairCase {
  const char* what;
  HotkeyConfig config;
  std::string expected;
};

// Leaves the mode unset, which selects the check of the legacy pair. A hotkey passed as nullopt is
// absent and accepted, while combo({}) is present but empty and refused.
HotkeyConfig legacy(std::optional<HotkeyCombo> rec, std::optional<HotkeyCombo> free) {
  HotkeyConfig c;
  c.recording_hotkey = std::move(rec);
  c.freemode_hotkey = std::move(free);
  return c;
}

// Takes the hotkey as an optional so that a mode without any hotkey can be tested as well.
HotkeyConfig unified(std::optional<UnifiedRecordMode> mode, std::optional<HotkeyCombo> hotkey) {
  HotkeyConfig c;
  c.unified_hotkey_mode = mode;
  c.unified_hotkey = std::move(hotkey);
  return c;
}

// The mode decides what is checked. When it is set, the unified hotkey must exist and obey the
// combination rules. When it is unset, each legacy hotkey present is checked, press-to-talk first,
// and the two are compared only after both have passed.
TEST(HotkeyValidation, PairByMode) {
  const std::string kSame = "按着说快捷键和自由说快捷键不能相同";
  const std::string kUnset = "统一快捷键未设置";
  // A valid legacy pair must not stand in for the missing unified hotkey.
  HotkeyConfig unified_with_legacy = unified(UnifiedRecordMode::LongPressRecord, std::nullopt);
  unified_with_legacy.recording_hotkey = combo({K::RAlt});
  unified_with_legacy.freemode_hotkey = combo({K::CapsLock});
  // The legacy pair is wrong twice over, a bare letter and the same on both sides, so "ok" shows
  // that unified mode does not look at it.
  HotkeyConfig unified_ignores_legacy = unified(UnifiedRecordMode::ShortPressRecord, combo({K::RAlt}));
  unified_ignores_legacy.recording_hotkey = combo({K::A});
  unified_ignores_legacy.freemode_hotkey = combo({K::A});
  // Fills other fields with values such as an unknown key name, which this validation has to pass
  // over.
  HotkeyConfig unchecked_fields = legacy(std::nullopt, std::nullopt);
  unchecked_fields.hotkey = "";
  unchecked_fields.windows_recording_key = "nonsense";
  unchecked_fields.short_press_action = PressAction::None;

  // Equality compares the key lists in order and ignores the blocking flag: Ctrl, Win against Win,
  // Ctrl passes, while equal lists with different flags are refused. Two equal but invalid hotkeys
  // report the broken rule instead of the clash, because the rules run first.
  const std::vector<PairCase> cases = {
      {"legacy, nothing set", legacy(std::nullopt, std::nullopt), "ok"},
      {"legacy, unchecked fields", unchecked_fields, "ok"},
      {"legacy, only press-to-talk", legacy(combo({K::RAlt}), std::nullopt), "ok"},
      {"legacy, only free talk", legacy(std::nullopt, combo({K::CapsLock})), "ok"},
      {"legacy, different order", legacy(combo({K::LCtrl, K::LWin}), combo({K::LWin, K::LCtrl})), "ok"},
      {"legacy, same keys", legacy(combo({K::LCtrl, K::LWin}), combo({K::LCtrl, K::LWin})), kSame},
      {"legacy, same keys, other blocking", legacy(combo({K::LAlt, K::Space}, true), combo({K::LAlt, K::Space}, false)),
       kSame},
      {"legacy, Alt+Space reversed", legacy(combo({K::LAlt, K::Space}), combo({K::Space, K::LAlt})), "ok"},
      {"legacy, bad press-to-talk first", legacy(combo({K::A}), combo({K::Escape})), kNeedsModifier},
      {"legacy, bad free talk", legacy(combo({K::RAlt}), combo({K::Escape})),
       "Escape alone is reserved for cancelling the running Agent"},
      {"legacy, same invalid keys report the rule", legacy(combo({K::LCtrl}), combo({K::LCtrl})),
       "Left Ctrl is a Windows system reserved shortcut"},
      {"legacy, empty press-to-talk", legacy(combo({}), std::nullopt), "Hotkey cannot be empty"},
      {"unified, no hotkey", unified(UnifiedRecordMode::ShortPressRecord, std::nullopt), kUnset},
      {"unified, no hotkey but legacy pair", unified_with_legacy, kUnset},
      {"unified, valid", unified(UnifiedRecordMode::LongPressRecord, combo({K::RAlt})), "ok"},
      {"unified, legacy pair not checked", unified_ignores_legacy, "ok"},
      {"unified, empty", unified(UnifiedRecordMode::ShortPressRecord, combo({})), "Hotkey cannot be empty"},
      {"unified, reserved", unified(UnifiedRecordMode::ShortPressRecord, combo({K::RWin, K::D})), "Win+D" + kReserved},
      {"default block", default_hotkey_config(), "ok"},
  };
  for (const auto& c : cases) {
    auto st = validate_hotkey_pair(c.config);
    // Prints the description of the case on failure, since several cases expect the same text.
    EXPECT_EQ(st ? std::string("ok") : st.error(), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace dovize::config
