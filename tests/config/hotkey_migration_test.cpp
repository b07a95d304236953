// Hotkey block migration: branches, legacy names, conflict repair, key-name normalisation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/hotkey_migration.hpp"
#include "core/log.hpp"

namespace dovize::config {
namespace {

using K = HotkeyKey;

// Sets the blocking flag to true, so a migrated combo is expected to carry that flag as well as
// the right keys.
HotkeyCombo combo(std::vector<K> keys) { return HotkeyCombo{std::move(keys), true}; }

TEST(HotkeyMigration, EmptyBlockGetsUnifiedDefaults) {
  log::ScopedCapture capture;
  HotkeyConfig out = migrate_hotkey_config(HotkeyConfig{});
  EXPECT_EQ(out.unified_hotkey_mode, UnifiedRecordMode::ShortPressRecord);
  EXPECT_EQ(out.unified_hotkey, combo({K::RAlt}));
  EXPECT_EQ(out.short_press_action, PressAction::VoiceInput);
  EXPECT_EQ(out.long_press_action, PressAction::VoiceAssistant);
  // Compares the complete log, so an extra, missing or reordered line fails. The actions are
  // derived from the mode, which is why the mode default is logged first.
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{
                "[Config Migration] New user or upgraded user, applying unified mode defaults",
                "[Config Migration v4->v5] Migrating short_press_action from unified_hotkey_mode: VoiceInput",
                "[Config Migration v4->v5] Migrating long_press_action from unified_hotkey_mode: VoiceAssistant",
            }));
  // Its own result changes nothing.
  EXPECT_EQ(migrate_hotkey_config(out), out);
}

// With only the mode given, the actions follow from it: a long press now starts voice input and a
// short press the assistant, the reverse of the short-press mode.
TEST(HotkeyMigration, LongPressModeSwapsTheDefaultActions) {
  HotkeyConfig in;
  in.unified_hotkey_mode = UnifiedRecordMode::LongPressRecord;
  HotkeyConfig out = migrate_hotkey_config(in);
  EXPECT_EQ(out.short_press_action, PressAction::VoiceAssistant);
  EXPECT_EQ(out.long_press_action, PressAction::VoiceInput);
}

TEST(HotkeyMigration, SingleFreemodeKeyBecomesUnified) {
  HotkeyConfig in;
  in.windows_freemode_key = "capslock";
  // One freemode key without a recording key counts as a single-hotkey setup, and that is what
  // leads to unified mode here.
  EXPECT_TRUE(is_single_hotkey_config(in));
  log::ScopedCapture capture;
  HotkeyConfig out = migrate_hotkey_config(in);
  EXPECT_EQ(out.unified_hotkey_mode, UnifiedRecordMode::ShortPressRecord);
  EXPECT_EQ(out.unified_hotkey, combo({K::CapsLock}));
  // The key is copied into the unified hotkey and also kept as the freemode hotkey; the recording
  // hotkey stays empty.
  EXPECT_EQ(out.freemode_hotkey, combo({K::CapsLock}));
  EXPECT_FALSE(out.recording_hotkey.has_value());
  EXPECT_EQ(out.short_press_action, PressAction::VoiceInput);
  EXPECT_EQ(out.long_press_action, PressAction::VoiceAssistant);
  // The log quotes the stored spelling, capslock, not the name of the key it was matched to.
  EXPECT_TRUE(capture.contains("[Config Migration] Migrating Windows freemode key: capslock"));
}

TEST(HotkeyMigration, LegacyEqualWindowsKeysAreRepaired) {
  HotkeyConfig in;
  in.windows_recording_key = "RightAlt";
  in.windows_freemode_key = "RightAlt";
  log::ScopedCapture capture;
  HotkeyConfig out = migrate_hotkey_config(in);
  // With both legacy keys present the mode stays unset, and so do the press actions that would be
  // derived from it.
  EXPECT_FALSE(out.unified_hotkey_mode.has_value());
  EXPECT_EQ(out.recording_hotkey, combo({K::RAlt}));
  EXPECT_EQ(out.freemode_hotkey, combo({K::RAlt}));
  EXPECT_EQ(out.unified_hotkey, combo({K::RAlt}));
  // The repair changes the stored freemode name and leaves the recording name as the user had it.
  // The combos checked above still hold right Alt.
  EXPECT_EQ(out.windows_freemode_key, "CapsLock");
  EXPECT_FALSE(out.short_press_action.has_value());
  EXPECT_TRUE(
      capture.contains("[Hotkey Conflict] Windows recording and freemode keys conflict: both set to 'RightAlt'"));
  EXPECT_TRUE(capture.contains("[Hotkey Conflict] Auto-corrected Windows freemode key to: CapsLock"));
  EXPECT_TRUE(capture.contains("[Hotkey Conflict] Startup conflict detection completed, conflicts auto-corrected"));
}

TEST(HotkeyMigration, LegacyNamesAndMacRepair) {
  HotkeyConfig in;
  in.windows_recording_key = "Right_Alt";
  log::ScopedCapture capture;
  HotkeyConfig out = migrate_hotkey_config(in);
  // The combo and the stored name are worked out separately: Right_Alt is unknown to the combo
  // lookup, which falls back to left Ctrl plus left Win with a warning, yet the name itself is
  // normalised to RightAlt.
  EXPECT_EQ(out.recording_hotkey, combo({K::LCtrl, K::LWin}));
  EXPECT_EQ(out.windows_recording_key, "RightAlt");
  EXPECT_TRUE(capture.contains("Unknown legacy Windows hotkey: Right_Alt, defaulting to LCtrl+LWin"));

  in.windows_recording_key = "Scroll";
  // This name passes through unchanged, so migration does not rewrite every stored name.
  EXPECT_EQ(migrate_hotkey_config(in).windows_recording_key, "Scroll");

  HotkeyConfig mac;
  mac.recording_hotkey = combo({K::RAlt});
  mac.macos_recording_key = "Option";
  mac.macos_freemode_key = "Option";
  // The replacement depends on the name that clashes: two Option keys move freemode to Fn, and two
  // Control keys move it to Option.
  EXPECT_EQ(migrate_hotkey_config(mac).macos_freemode_key, "Fn");
  mac.macos_recording_key = mac.macos_freemode_key = "Control";
  EXPECT_EQ(migrate_hotkey_config(mac).macos_freemode_key, "Option");
  // Unified mode: equal names are left alone.
  mac.unified_hotkey_mode = UnifiedRecordMode::ShortPressRecord;
  // Control is still there to be found because the previous call returned its repair in a new
  // block and left mac as it was.
  EXPECT_EQ(migrate_hotkey_config(mac).macos_freemode_key, "Control");
}

TEST(HotkeyMigration, NormalizeKeyName) {
  // Case, outer spaces, hyphens and a trailing "key" do not matter. A text that matches nothing,
  // the empty one included, becomes CtrlWin, whereas an absent name stays absent.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {" Right-Alt ", "RightAlt"}, {"OPTION", "RightAlt"}, {"caps lock key", "CapsLock"}, {"ctrl+win", "CtrlWin"},
      {"whatever", "CtrlWin"},     {"", "CtrlWin"},        {std::nullopt, std::nullopt},  {"Option+Alt", "RightAlt"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_key_name(in), want) << in.value_or("<none>");
}

}  // namespace
}  // namespace dovize::config
