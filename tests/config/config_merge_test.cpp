// The merge of a whole settings document from the settings pages: the hotkey
// guard with its three warnings, the copy and reset of the hotkey block, the
// normalised members, the checks that refuse a save and the write guard.
#include "config/config_merge.hpp"
#include "config/config_store.hpp"
#include "core/log.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace dovize::config {
namespace {

namespace fs = std::filesystem;

using dovize::testing::read_file_text;

HotkeyCombo combo(std::vector<HotkeyKey> keys, bool block = true) { return HotkeyCombo{std::move(keys), block}; }

// A legacy two-key block without a unified mode.
HotkeyConfig legacy_block() {
  HotkeyConfig h;
  h.hotkey = "Ctrl+Shift+D";
  h.recording_hotkey = combo({HotkeyKey::LCtrl, HotkeyKey::LWin});
  h.freemode_hotkey = combo({HotkeyKey::F9}, false);
  h.esc_cancel_enabled = false;
  return h;
}

// Neither arrangement has a key.
HotkeyConfig unusable_block() {
  HotkeyConfig h;
  h.hotkey = "Alt+X";
  h.unified_hotkey_mode = UnifiedRecordMode::LongPressRecord;
  // The combination is present but lists no keys, which must be treated like a missing one.
  h.unified_hotkey = combo({});
  // A press action that is set, so that the reset test can see it survive.
  h.short_press_action = PressAction::VoiceAssistant;
  h.macos_recording_key = "fn";
  h.esc_cancel_enabled = true;
  return h;
}

TEST(HotkeyBlock, UsableFollowsTheActiveArrangement) {
  struct Case {
    const char* name;
    HotkeyConfig block;
    bool usable;
  };
  // Takes the key away but leaves the unified mode on, so the block claims an arrangement it can't
  // serve.
  HotkeyConfig unified_without_key = default_hotkey_config();
  unified_without_key.unified_hotkey.reset();
  HotkeyConfig unified_with_legacy = unified_without_key;
  unified_with_legacy.recording_hotkey = combo({HotkeyKey::F8});
  HotkeyConfig only_free;
  only_free.freemode_hotkey = combo({HotkeyKey::F8});
  HotkeyConfig empty_legacy;
  empty_legacy.recording_hotkey = combo({});
  empty_legacy.freemode_hotkey = combo({});
  HotkeyConfig legacy_unified_key;  // a unified key without a mode does not count
  legacy_unified_key.unified_hotkey = combo({HotkeyKey::RAlt});
  // The mode decides where a key is looked for. With a unified mode only the unified key counts,
  // even if the legacy pair has one. Without a mode either key of the pair is enough and the
  // unified key is ignored. An empty key list never counts.
  const Case cases[] = {
      {"default", default_hotkey_config(), true},
      {"unified mode without key", unified_without_key, false},
      {"unified mode ignores the legacy pair", unified_with_legacy, false},
      {"unified key with no keys", unusable_block(), false},
      {"legacy pair", legacy_block(), true},
      {"free-talk key alone", only_free, true},
      {"legacy pair with empty lists", empty_legacy, false},
      {"unified key without a mode", legacy_unified_key, false},
      {"nothing", HotkeyConfig{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(hotkey_block_usable(c.block), c.usable) << c.name;
}

TEST(HotkeyBlock, CopyTakesEverythingButTheLegacyTextAndTheEscapeSwitch) {
  HotkeyConfig source = legacy_block();
  // Fills members that legacy_block leaves unset, so that one forgotten by the copy shows up in
  // the comparison.
  source.windows_recording_key = "CtrlWin";
  source.windows_freemode_key = "CapsLock";
  source.macos_recording_key = "fn";
  source.macos_freemode_key = "rcmd";
  source.short_press_action = PressAction::None;
  source.long_press_action = PressAction::VoiceInput;
  // The target starts with the unified arrangement and the source has none, so the copy must also
  // clear members that are absent in the source, not just write the ones that are set.
  HotkeyConfig target = default_hotkey_config();
  target.hotkey = "Alt+Q";
  target.esc_cancel_enabled = true;

  copy_hotkey_block(target, source);
  HotkeyConfig want = source;
  want.hotkey = "Alt+Q";
  want.esc_cancel_enabled = true;
  EXPECT_EQ(target, want);
}

TEST(HotkeyBlock, ResetRestoresTheDefaultAndKeepsSetPressActions) {
  HotkeyConfig block = unusable_block();
  reset_hotkey_block(block);
  // Starting from the default makes the check cover members not named here: the recording key "fn"
  // must go back to whatever the default holds.
  HotkeyConfig want = default_hotkey_config();
  want.hotkey = "Alt+X";
  want.esc_cancel_enabled = true;
  want.short_press_action = PressAction::VoiceAssistant;  // was set: survives
  EXPECT_EQ(block, want);

  // A block that already has a usable key passes through the reset unchanged, including its legacy
  // arrangement.
  HotkeyConfig usable = legacy_block();
  reset_hotkey_block(usable);
  EXPECT_EQ(usable, legacy_block());
}

// Gives each test a private home folder in which the live settings and the file on disk agree,
// plus checks that count their calls and refuse on demand.
class Merge : public ::testing::Test {
 protected:
  void SetUp() override {
    // A noted parse failure is kept outside AppState, so a new state object does not clear it.
    // Without this reset one test's failure could refuse the saves of the next.
    reset_config_file_state();
    fs::create_directories(home.data_dir());
    live = default_app_config();
    state->replace_config(live);
    ASSERT_TRUE(write_config_file(live));
    // Read only after the write, since this text is what expect_nothing_saved compares the file
    // with.
    before = read_file_text(config_path());
  }
  fs::path config_path() const { return home.data_dir() / "config.json"; }

  MergeChecks counting_checks() {
    MergeChecks c;
    c.validate_hotkeys = [this](const HotkeyConfig& h) -> Status {
      ++hotkey_checks;
      // Noted even when the check refuses, so a test can see which block reached the validation.
      validated = h;
      return hotkey_error ? Status(err(*hotkey_error)) : Status{};
    };
    c.check_network = [this](const std::optional<NetworkSettings>&) -> Status {
      ++network_checks;
      return network_error ? Status(err(*network_error)) : Status{};
    };
    return c;
  }
  // The file and the live settings are as they were before the merge.
  void expect_nothing_saved() {
    EXPECT_EQ(read_file_text(config_path()), before);
    EXPECT_EQ(state->config_copy(), live);
  }

  // Declared before the state because members are built in order: the temporary home is in place
  // when AppState is created, and it is torn down after it.
  testing::IsolatedHome home;
  std::shared_ptr<AppState> state = AppState::create();
  // The settings that expect_nothing_saved takes as unchanged, together with the file text below.
  // A test that saves on purpose must take both again before it calls that helper.
  AppConfig live;
  std::string before;
  int hotkey_checks = 0;
  int network_checks = 0;
  std::optional<HotkeyConfig> validated;
  std::optional<std::string> hotkey_error;
  std::optional<std::string> network_error;
};

TEST_F(Merge, TheHotkeyGuardKeepsReplacesOrResetsTheIncomingBlock) {
  struct Case {
    const char* name;
    HotkeyConfig current;
    HotkeyConfig incoming;
    HotkeyConfig saved;
    const char* warning;  // nullptr: no warning
  };
  HotkeyConfig stale = legacy_block();  // the page's copy from before the unified onboarding
  // When the live block wins, the legacy hotkey text and the escape switch still come from the
  // incoming document, the two members that copy_hotkey_block leaves alone.
  HotkeyConfig kept_live = default_hotkey_config();
  kept_live.hotkey = stale.hotkey;
  kept_live.esc_cancel_enabled = stale.esc_cancel_enabled;

  HotkeyConfig changed = default_hotkey_config();
  changed.unified_hotkey = combo({HotkeyKey::RCtrl});
  changed.long_press_action = PressAction::None;

  HotkeyConfig keyless = default_hotkey_config();
  keyless.unified_hotkey.reset();
  keyless.hotkey = "Alt+K";
  HotkeyConfig preserved = legacy_block();
  preserved.hotkey = "Alt+K";
  // The incoming block has no escape switch, and that absence wins too: the false in the live
  // legacy block must not come through.
  preserved.esc_cancel_enabled.reset();

  HotkeyConfig restored = default_hotkey_config();
  restored.hotkey = "Alt+X";
  restored.esc_cancel_enabled = true;
  restored.short_press_action = PressAction::VoiceAssistant;

  // The guard steps in for three reasons. A legacy block may not replace a live unified one,
  // though it may replace a live legacy one. A block without a usable key gives way to the live
  // block. If that has no key either, the default is restored. A usable block that keeps the
  // unified arrangement is saved exactly as sent.
  const Case cases[] = {
      {"stale snapshot", default_hotkey_config(), stale, kept_live,
       "[Config] Ignoring stale hotkey snapshot that would revert unified hotkey onboarding"},
      {"usable block", default_hotkey_config(), changed, changed, nullptr},
      {"legacy pair kept when live is legacy too", legacy_block(), legacy_block(), legacy_block(), nullptr},
      {"no key, live usable", legacy_block(), keyless, preserved,
       "[Config] Incoming config has no usable hotkey; preserving current hotkey config"},
      {"no key anywhere", HotkeyConfig{}, unusable_block(), restored,
       "[Config] Incoming and current config have no usable hotkey; restoring platform default"},
  };
  // Each fragment fits just one of the three warnings: "Incoming config has" does not occur inside
  // "Incoming and current config have".
  const char* all_warnings[] = {"Ignoring stale hotkey snapshot", "Incoming config has no usable hotkey",
                                "Incoming and current config have no usable hotkey"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppConfig current = default_app_config();
    current.hotkey = c.current;
    // Only the settings in memory are replaced; the file still holds the previous round's save.
    // The check on merged->previous therefore shows that the old settings come from memory.
    state->replace_config(current);
    AppConfig incoming = default_app_config();
    // A change outside the hotkey block, to show that the rest of the document is saved even when
    // the guard swaps the block.
    incoming.theme = "dark";
    incoming.hotkey = c.incoming;
    // A new capture for each case, so a warning from an earlier round can't satisfy or spoil this
    // one.
    log::ScopedCapture capture;
    auto merged = merge_incoming_config(*state, incoming, "frontend.save_config", counting_checks());
    ASSERT_TRUE(merged) << merged.error();
    EXPECT_EQ(merged->previous, current);
    EXPECT_EQ(merged->saved.hotkey, c.saved);
    EXPECT_EQ(merged->saved.theme, std::optional<std::string>("dark"));
    EXPECT_EQ(validated, c.saved) << "the validation sees the guarded block";
    // The returned document, the live settings and the file must all hold the same guarded result.
    EXPECT_EQ(state->config_copy(), merged->saved);
    EXPECT_EQ(read_file_text(config_path()), app_config_to_pretty_json(merged->saved));
    for (const char* w : all_warnings) {
      bool expected = c.warning && std::string(c.warning).find(w) != std::string::npos;
      // Also requires the other two warnings to be absent, so a case can't pass by logging more
      // than one reason.
      EXPECT_EQ(capture.contains(w), expected) << w;
    }
    if (c.warning) {
      EXPECT_TRUE(capture.contains(c.warning));
    }
  }
}

TEST_F(Merge, NormalisesTheMouseSwitchAndTheWindowsKeyNames) {
  struct Case {
    const char* name;
    std::optional<bool> enable;
    std::optional<MouseTriggerConfig> mouse;
    bool on;
  };
  // The top-level switch decides if it is present, and only without it does the section's own
  // enabled member count. The first case is on although the section says false, and the fourth is
  // off although it says true.
  const Case cases[] = {
      {"switch on, buttons replaced", true, MouseTriggerConfig{false, MouseButton::kButton4, MouseButton::kLeft}, true},
      {"legacy enabled member", std::nullopt, MouseTriggerConfig{true, MouseButton::kButton5, std::nullopt}, true},
      {"legacy member off", std::nullopt, MouseTriggerConfig{false, MouseButton::kButton5, std::nullopt}, false},
      {"switch off drops the section", false, MouseTriggerConfig{true, MouseButton::kMiddle, MouseButton::kMiddle},
       false},
      {"nothing", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppConfig incoming = default_app_config();
    incoming.enable_mouse_trigger = c.enable;
    incoming.mouse_trigger = c.mouse;
    auto merged = merge_incoming_config(*state, incoming, "test", counting_checks());
    ASSERT_TRUE(merged) << merged.error();
    EXPECT_EQ(merged->saved.enable_mouse_trigger, std::optional<bool>(c.on));
    // When on, both buttons are stored as the middle button whatever was sent (Button4 and left in
    // the first case) and the legacy enabled member is cleared. When off, the whole section is
    // dropped.
    if (c.on)
      EXPECT_EQ(merged->saved.mouse_trigger,
                (MouseTriggerConfig{std::nullopt, MouseButton::kMiddle, MouseButton::kMiddle}));
    else
      EXPECT_FALSE(merged->saved.mouse_trigger.has_value());
  }

  AppConfig incoming = default_app_config();
  incoming.hotkey = legacy_block();
  incoming.hotkey.freemode_hotkey.reset();
  // Blanks at the ends, the inner blank and lower case are all accepted and stored as the one
  // spelling RightAlt.
  incoming.hotkey.windows_recording_key = " right alt ";
  incoming.hotkey.windows_freemode_key = "caps";  // no free-talk combination: dropped
  state->replace_config(incoming);                // live legacy too, so the block is kept
  auto merged = merge_incoming_config(*state, incoming, "test", counting_checks());
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(merged->saved.hotkey.windows_recording_key, std::optional<std::string>("RightAlt"));
  EXPECT_FALSE(merged->saved.hotkey.windows_freemode_key.has_value());
}

TEST_F(Merge, ARefusedHotkeyBlockOrProxySavesNothing) {
  log::ScopedCapture capture;
  // A hotkey refusal reaches the caller word for word, while the proxy refusal below gets an
  // English prefix.
  hotkey_error = "按着说快捷键和自由说快捷键不能相同";
  AppConfig incoming = default_app_config();
  incoming.theme = "dark";
  auto merged = merge_incoming_config(*state, incoming, "test", counting_checks());
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error(), "按着说快捷键和自由说快捷键不能相同");
  EXPECT_EQ(network_checks, 0);
  expect_nothing_saved();

  hotkey_error.reset();
  network_error = "自定义代理地址不能为空";
  // The section must differ from the live one, or the network check would not be called and its
  // refusal would go unseen.
  incoming.network = NetworkSettings{"manual", std::nullopt};
  merged = merge_incoming_config(*state, incoming, "test", counting_checks());
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error(), "Network proxy configuration is invalid: 自定义代理地址不能为空");
  EXPECT_EQ(network_checks, 1);
  expect_nothing_saved();
  // The capture spans both attempts: a refused save must leave no audit line, because nothing was
  // changed.
  EXPECT_FALSE(capture.contains("[ConfigAudit]"));
}

TEST_F(Merge, OnlyAChangedNetworkSectionIsChecked) {
  // The check would refuse if it were asked, so the successful save of a mere theme change already
  // proves that it was skipped. This lets a user with a faulty stored proxy still change other
  // settings.
  network_error = "would refuse";
  AppConfig incoming = default_app_config();
  incoming.theme = "dark";
  ASSERT_TRUE(merge_incoming_config(*state, incoming, "test", counting_checks()));
  EXPECT_EQ(network_checks, 0);

  struct Case {
    const char* name;
    std::optional<NetworkSettings> from, to;
    bool changed;
  };
  // Presence counts by itself: a section with only default values differs from a missing one, and
  // removing a section is a change as well.
  const Case cases[] = {
      {"absent to present", std::nullopt, NetworkSettings{}, true},
      {"present to absent", NetworkSettings{"auto", std::nullopt}, std::nullopt, true},
      {"mode", NetworkSettings{"auto", std::nullopt}, NetworkSettings{"none", std::nullopt}, true},
      {"url", NetworkSettings{"manual", "http://a:1"}, NetworkSettings{"manual", "http://b:1"}, true},
      {"same", NetworkSettings{"manual", "http://a:1"}, NetworkSettings{"manual", "http://a:1"}, false},
      {"both absent", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(network_section_changed(c.from, c.to), c.changed) << c.name;

  network_error.reset();
  incoming.network = NetworkSettings{"none", std::nullopt};
  auto merged = merge_incoming_config(*state, incoming, "test", counting_checks());
  ASSERT_TRUE(merged) << merged.error();
  // The count covers the whole test, so the 1 comes from this save alone.
  EXPECT_EQ(network_checks, 1);
  EXPECT_EQ(state->config_copy().network, incoming.network);
}

TEST_F(Merge, TheSaveIsAuditedWithItsSourceAndRefusedOverAnUnreadableFile) {
  AppConfig incoming = default_app_config();
  incoming.audio_device = "USB Mic";
  {
    log::ScopedCapture capture;
    ASSERT_TRUE(merge_incoming_config(*state, incoming, "hotkey_context.update recording key", counting_checks()));
    // The blank in the source becomes an underscore. The blank after audio.mode ends the list, so
    // the text only matches if nothing else was reported as changed.
    EXPECT_TRUE(
        capture.contains("[ConfigAudit] source=hotkey_context.update_recording_key outcome=success "
                         "changes=audio.mode "))
        << capture.joined();
  }

  // The save above was meant to succeed, so the baseline is taken again before the refusal is
  // tested.
  live = state->config_copy();
  before = read_file_text(config_path());
  // The file on disk is still well formed; the noted failure alone blocks the write. Its reason,
  // invalid_json, comes back at the end of the error.
  log_config_parse_failed("get_config", "invalid_json");
  // Differs from the live settings, so a save that slipped through would show in the file and in
  // memory.
  incoming.audio_device = "system";
  auto merged = merge_incoming_config(*state, incoming, "test", counting_checks());
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error(), "Configuration file is invalid, blocked overwrite of existing settings: invalid_json");
  expect_nothing_saved();
}

}  // namespace
}  // namespace dovize::config
