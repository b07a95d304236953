// Decision tables of the keyboard trigger: the hook procedure, its long-press
// timers and the polling monitor, with a FakeClock and timers run by hand.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "core/log.hpp"
#include "trigger_fixture.hpp"

namespace dovize::input::testing {
namespace {

using Kind = GatewayCall::Kind;

// One scripted action. Which fields count depends on op: key for Down, Up, Hold and Release, ms
// for Wait and Advance, mode for Recording, text for Source. Capture reuses ms as its on/off flag.
struct Step {
  enum class Op { Down, Up, Wait, Advance, Poll, Hold, Release, Reset, Capture, Recording, EscCancels, Source };
  Op op;
  K key = K::A;
  int ms = 0;
  // An empty value leaves the verdict unchecked. Only Down and Up produce a verdict, so setting
  // this on any other step makes the runner's ASSERT fail.
  std::optional<Verdict> expect;
  RecordingMode mode = RecordingMode::None;
  std::string text;
};

Step D(K k, std::optional<Verdict> v = std::nullopt) { return {Step::Op::Down, k, 0, v}; }
Step U(K k, std::optional<Verdict> v = std::nullopt) { return {Step::Op::Up, k, 0, v}; }
Step W(int ms) { return {Step::Op::Wait, K::A, ms}; }     // advance the clock and run due timers
// Leaving due timers unrun lets a row put a release ahead of the long-press timer. A(300) followed
// by a release tests the release handler at 300 ms, while W(300) lets the timer fire first.
Step A(int ms) { return {Step::Op::Advance, K::A, ms}; }  // advance the clock only
Step P() { return {Step::Op::Poll}; }                     // one polling cycle
// This changes only the physical key state that the monitor polls and sends no hook event. Held
// before a Down, it also makes the key count as already pressed, which is why
// lone_ralt_already_down_passes expects Pass.
Step H(K k) { return {Step::Op::Hold, k}; }               // the key is physically down
Step R(K k) { return {Step::Op::Release, k}; }
Step Reset() { return {Step::Op::Reset}; }
Step Capture(bool on) { return {Step::Op::Capture, K::A, on ? 1 : 0}; }
// Puts the application into a running recording directly, so no Start appears in the expected
// calls. A row that begins with Rec(TG) lists only what follows, such as a Stop or an Esc.
Step Rec(RecordingMode m) { return {Step::Op::Recording, K::A, 0, std::nullopt, m}; }
Step EscCancels() { return {Step::Op::EscCancels}; }
Step Source(std::string s) { return {Step::Op::Source, K::A, 0, std::nullopt, RecordingMode::None, std::move(s)}; }

constexpr auto S = Verdict::Swallow;
// The short name P is taken by the polling step above.
constexpr auto Pa = Verdict::Pass;

// One expected gateway call. The runner compares kind, source and accepted for each call, but mode
// and trigger_source for Start alone.
struct Call {
  Kind kind;
  RecordingMode mode;
  TriggerSource source;
  std::string trigger_source;
  bool accepted = true;
};
Call Start(RecordingMode m, TriggerSource s, std::string text) { return {Kind::Start, m, s, std::move(text)}; }
// The None mode and the empty text are fillers that are not compared.
Call Stop(TriggerSource s) { return {Kind::Stop, RecordingMode::None, s, ""}; }
// Here accepted carries whether something was cancelled. An Escape press with no recording is
// still reported to the gateway, with false. The source is compared too, and
// poll_escape_wins_over_decision expects Hook even though it runs without hook events.
Call Esc(bool cancelled) { return {Kind::EscCancel, RecordingMode::None, TriggerSource::Hook, "", cancelled}; }

// One scenario: a configuration, the steps to play and the gateway calls they must cause. The
// calls must match completely and in order, so an empty list asserts that nothing was started,
// stopped or cancelled.
struct Row {
  // Becomes the test's name suffix, so it has to be unique among the rows and use only letters,
  // digits and underscores.
  const char* name;
  HotkeySettings hotkeys;
  bool hook = true;  // false: no hook events, the polling monitor alone
  std::vector<Step> steps;
  std::vector<Call> calls;
};

constexpr auto PH = RecordingMode::PressHold;
constexpr auto TG = RecordingMode::Toggle;
constexpr auto Hook = TriggerSource::Hook;
constexpr auto Poll = TriggerSource::Poll;

// Two time limits shape most rows. A unified press counts as a tap strictly below 300 ms: a
// release at 299 toggles, a release at 300 starts nothing, and a timer reaching 300 with the keys
// still down starts press-hold. A running toggle ignores a new press that comes too early: in
// unified_toggle_stop_guard_400_then_600 it starts at 100 ms, survives the press at 500 (400 ms
// later) and is stopped by the one at 700 (600 ms later).
std::vector<Row> rows() {
  // Blocking is on unless combo gets false as its second argument. With blocking, the key that
  // completes the combo is swallowed while the Ctrl pressed before it passes. The match is exact,
  // so an added Shift prevents the start and the swallowing, and keys pressed 600 ms apart do not
  // form the unified chord.
  const auto ctrl_space = combo({K::LCtrl, K::Space});
  // For a lone right Alt the hook swallows the events and the monitor decides, so these rows
  // expect Poll as source. Press length comes from the event times, not from when the monitor
  // looks: down at 0, up at 100 and a first poll at 350 is still a 100 ms tap. In the rows where
  // hook and monitor both see a Ctrl+Space press, the hook starts it and the monitor must not add
  // a second start.
  return {
      // --- legacy press-hold combo ---
      {"legacy_presshold_start_swallow_stop",
       legacy(ctrl_space),
       true,
       {D(K::LCtrl, Pa), D(K::Space, S), W(1000), U(K::Space, Pa), U(K::LCtrl, Pa)},
       {Start(PH, Hook, "keyboard_presshold"), Stop(Hook)}},
      {"legacy_presshold_release_ctrl_first",
       legacy(ctrl_space),
       true,
       {D(K::LCtrl, Pa), D(K::Space, S), W(500), U(K::LCtrl, Pa), U(K::Space, Pa)},
       {Start(PH, Hook, "keyboard_presshold"), Stop(Hook)}},
      {"legacy_presshold_without_block_passes",
       legacy(combo({K::LCtrl, K::Space}, false)),
       true,
       {D(K::LCtrl, Pa), D(K::Space, Pa), W(200), U(K::Space, Pa)},
       {Start(PH, Hook, "keyboard_presshold"), Stop(Hook)}},
      {"legacy_presshold_extra_key_not_exact",
       legacy(ctrl_space),
       true,
       {D(K::LCtrl, Pa), D(K::LShift, Pa), D(K::Space, Pa), U(K::Space, Pa)},
       {}},
      // --- legacy dual-mode combo ---
      {"legacy_freemode_tap_toggles",
       legacy(std::nullopt, combo({K::F9})),
       true,
       {D(K::F9, S), W(100), U(K::F9, S)},
       {Start(TG, Hook, "keyboard_toggle")}},
      {"legacy_freemode_hold_presshold",
       legacy(std::nullopt, combo({K::F9})),
       true,
       {D(K::F9, S), W(300), W(200), U(K::F9, Pa)},
       {Start(PH, Hook, "keyboard_freemode_presshold"), Stop(Hook)}},
      {"legacy_freemode_second_tap_stops",
       legacy(std::nullopt, combo({K::F9})),
       true,
       {D(K::F9, S), W(100), U(K::F9, S), W(600), D(K::F9, S), U(K::F9, Pa)},
       {Start(TG, Hook, "keyboard_toggle"), Stop(Hook)}},
      // --- unified combo ---
      {"unified_tap_toggles_at_keyup",
       unified(ctrl_space),
       true,
       {D(K::LCtrl, Pa), D(K::Space, S), W(100), U(K::Space, S), U(K::LCtrl, Pa)},
       {Start(TG, Hook, "keyboard_toggle")}},
      {"unified_extra_key_not_exact",
       unified(ctrl_space),
       true,
       {D(K::LCtrl, Pa), D(K::LShift, Pa), D(K::Space, Pa), W(100), U(K::Space, Pa)},
       {}},
      {"unified_release_at_299ms_toggles",
       unified(ctrl_space),
       true,
       {D(K::LCtrl, Pa), D(K::Space, S), A(299), U(K::Space, S), W(10)},
       {Start(TG, Hook, "keyboard_toggle")}},
      {"unified_release_at_300ms_starts_nothing",
       unified(ctrl_space),
       true,
       {D(K::LCtrl, Pa), D(K::Space, S), A(300), U(K::Space, Pa), W(10)},
       {}},
      {"unified_held_300ms_timer_starts_presshold",
       unified(ctrl_space),
       true,
       {D(K::LCtrl, Pa), D(K::Space, S), W(299), W(1), W(400), U(K::Space, Pa)},
       {Start(PH, Hook, "keyboard_presshold_assistant"), Stop(Hook)}},
      {"unified_toggle_stop_guard_400_then_600",
       unified(ctrl_space),
       true,
       {D(K::LCtrl, Pa), D(K::Space, S), W(100), U(K::Space, S), U(K::LCtrl, Pa), W(400), D(K::LCtrl, Pa),
        D(K::Space, S), U(K::Space, S), U(K::LCtrl, Pa), W(200), D(K::LCtrl, Pa), D(K::Space, S), U(K::Space, Pa),
        U(K::LCtrl, Pa)},
       {Start(TG, Hook, "keyboard_toggle"), Stop(Hook)}},
      {"unified_both_actions_none_nothing_not_swallowed",
       unified(ctrl_space, PressAction::None, PressAction::None),
       true,
       {D(K::LCtrl, Pa), D(K::Space, Pa), W(100), U(K::Space, Pa), D(K::Space, Pa), W(1000), U(K::Space, Pa)},
       {}},
      {"unified_both_actions_none_still_stops_toggle",
       unified(ctrl_space, PressAction::None, PressAction::None),
       true,
       {Rec(TG), D(K::LCtrl, Pa), D(K::Space, Pa), U(K::Space, Pa)},
       {Stop(Hook)}},
      {"unified_short_none_short_press_starts_nothing",
       unified(ctrl_space, PressAction::None),
       true,
       {D(K::LCtrl, Pa), D(K::Space, S), W(100), U(K::Space, Pa)},
       {}},
      {"unified_long_none_hold_starts_nothing",
       unified(ctrl_space, PressAction::VoiceInput, PressAction::None),
       true,
       {D(K::LCtrl, Pa), D(K::Space, S), W(1000), U(K::Space, Pa)},
       {}},
      {"unified_short_assistant",
       unified(ctrl_space, PressAction::VoiceAssistant, PressAction::VoiceInput),
       true,
       {D(K::LCtrl), D(K::Space, S), W(50), U(K::Space, S)},
       {Start(TG, Hook, "keyboard_toggle_assistant")}},
      {"unified_long_press_record_defaults_tap",
       unified(ctrl_space, std::nullopt, std::nullopt, UnifiedRecordMode::LongPressRecord),
       true,
       {D(K::LCtrl), D(K::Space, S), W(50), U(K::Space, S)},
       {Start(TG, Hook, "keyboard_toggle_assistant")}},
      {"unified_long_press_record_defaults_hold",
       unified(ctrl_space, std::nullopt, std::nullopt, UnifiedRecordMode::LongPressRecord),
       true,
       {D(K::LCtrl), D(K::Space, S), W(300), U(K::Space, Pa)},
       {Start(PH, Hook, "keyboard_presshold"), Stop(Hook)}},
      {"unified_stale_timer_after_reset",
       unified(ctrl_space),
       true,
       {D(K::LCtrl, Pa), D(K::Space, S), W(100), Reset(), W(500)},
       {}},
      {"unified_chord_keys_600ms_apart",
       unified(ctrl_space),
       true,
       {D(K::LCtrl, Pa), W(600), D(K::Space, Pa), W(50), U(K::Space, Pa)},
       {}},
      {"unified_capture_mode_no_start_no_swallow",
       unified(ctrl_space),
       true,
       {Capture(true), D(K::LCtrl, Pa), D(K::Space, Pa), W(100), U(K::Space, Pa), D(K::Space, Pa), W(500)},
       {}},
      // --- ESC ---
      {"esc_cancels_running_recording",
       unified(ctrl_space),
       true,
       {Rec(TG), EscCancels(), D(K::Escape, S), U(K::Escape, Pa)},
       {Esc(true)}},
      {"esc_without_recording_passes", unified(ctrl_space), true, {D(K::Escape, Pa), U(K::Escape, Pa)}, {Esc(false)}},
      {"esc_during_capture_is_ordinary_key",
       unified(ctrl_space),
       true,
       {Rec(TG), EscCancels(), Capture(true), D(K::Escape, Pa)},
       {}},
      // --- lone right Alt: the fast path, decided by the polling monitor ---
      {"lone_ralt_held_400ms_presshold_assistant",
       unified(combo({K::RAlt})),
       true,
       {D(K::RAlt, S), P(), W(400), D(K::RAlt, S), U(K::RAlt, S), P()},
       {Start(PH, Poll, "keyboard_presshold_assistant"), Stop(Poll)}},
      {"lone_ralt_tap_measured_from_event_times",
       unified(combo({K::RAlt})),
       true,
       {D(K::RAlt, S), A(100), U(K::RAlt, S), A(250), P(), P(), W(1000), P()},
       {Start(TG, Poll, "keyboard_toggle")}},
      {"lone_ralt_tap_at_300ms_event_times_nothing",
       unified(combo({K::RAlt})),
       true,
       {D(K::RAlt, S), A(300), U(K::RAlt, S), P(), P(), W(1000), P()},
       {}},
      // xdotool's tap of Right Alt holds Left Alt around it (Alt_L down, Alt_R
      // down, Alt_L up, Alt_R up): the other key's release leaves the press
      // to the monitor, which decides it at the release.
      {"lone_ralt_tap_inside_left_alt",
       unified(combo({K::RAlt})),
       true,
       {D(K::LAlt, Pa), D(K::RAlt, S), P(), A(120), U(K::LAlt, Pa), U(K::RAlt, S), P(), P(), W(1000), P()},
       {Start(TG, Poll, "keyboard_toggle")}},
      {"lone_ralt_tap_released_before_left_alt",
       unified(combo({K::RAlt})),
       true,
       {D(K::LAlt, Pa), D(K::RAlt, S), P(), A(120), U(K::RAlt, S), U(K::LAlt, Pa), P(), P(), W(1000), P()},
       {Start(TG, Poll, "keyboard_toggle")}},
      {"lone_ralt_tap_before_the_monitor_saw_it",
       unified(combo({K::RAlt})),
       true,
       {D(K::LAlt, Pa), D(K::RAlt, S), A(120), U(K::LAlt, Pa), U(K::RAlt, S), P(), P(), P(), W(1000), P()},
       {Start(TG, Poll, "keyboard_toggle")}},
      {"lone_ralt_hold_inside_left_alt_presshold",
       unified(combo({K::RAlt})),
       true,
       {D(K::LAlt, Pa), D(K::RAlt, S), P(), W(400), P(), U(K::LAlt, Pa), U(K::RAlt, S), P(), P()},
       {Start(PH, Poll, "keyboard_presshold_assistant"), Stop(Poll)}},
      {"lone_ralt_already_down_passes", unified(combo({K::RAlt})), true, {H(K::RAlt), D(K::RAlt, Pa)}, {}},
      // --- polling monitor alone (no hook) ---
      {"poll_unified_tap_toggles",
       unified(ctrl_space),
       false,
       {H(K::LCtrl), H(K::Space), P(), A(100), R(K::Space), P()},
       {Start(TG, Poll, "keyboard_toggle")}},
      {"poll_unified_release_at_300ms_nothing",
       unified(ctrl_space, PressAction::VoiceInput, PressAction::None),
       false,
       {H(K::LCtrl), H(K::Space), P(), A(300), R(K::Space), P()},
       {}},
      {"poll_unified_hold_presshold_release_stops",
       unified(ctrl_space),
       false,
       {H(K::LCtrl), H(K::Space), P(), W(300), P(), R(K::Space), P()},
       {Start(PH, Poll, "keyboard_presshold_assistant"), Stop(Poll)}},
      {"poll_unified_toggle_stop_guard",
       unified(ctrl_space),
       false,
       {H(K::LCtrl), H(K::Space), P(), A(100), R(K::Space), P(), A(400), H(K::Space), P(), R(K::Space), P(), A(200),
        H(K::Space), P(), R(K::Space), P()},
       {Start(TG, Poll, "keyboard_toggle"), Stop(Poll)}},
      {"poll_unified_both_none_stops_presshold_on_release",
       unified(ctrl_space, PressAction::None, PressAction::None),
       false,
       {H(K::LCtrl), H(K::Space), P(), Rec(PH), R(K::Space), P()},
       {Stop(Poll)}},
      {"poll_legacy_presshold",
       legacy(ctrl_space),
       false,
       {H(K::LCtrl), H(K::Space), P(), P(), W(500), R(K::Space), P()},
       {Start(PH, Poll, "keyboard_presshold"), Stop(Poll)}},
      {"poll_legacy_toggle_writes_dictation_source",
       legacy(std::nullopt, combo({K::F9})),
       false,
       {Source("keyboard_toggle_assistant"), H(K::F9), P(), R(K::F9), P(), A(600), H(K::F9), P(), R(K::F9), P()},
       {Start(TG, Poll, "keyboard_toggle"), Stop(Poll)}},
      {"poll_escape_wins_over_decision",
       unified(ctrl_space),
       false,
       {Rec(TG), EscCancels(), A(1000), H(K::Escape), H(K::LCtrl), H(K::Space), P()},
       {Esc(true)}},
      {"poll_capture_legacy_toggle_starts_presshold_not",
       legacy(ctrl_space, combo({K::F9})),
       false,
       {Capture(true), H(K::LCtrl), H(K::Space), P(), R(K::Space), R(K::LCtrl), P(), H(K::F9), P()},
       {Start(TG, Poll, "keyboard_toggle")}},
      {"poll_capture_no_unified_duration_check",
       unified(ctrl_space),
       false,
       {Capture(true), H(K::LCtrl), H(K::Space), P(), A(100), R(K::Space), P(), W(500)},
       {}},
      // --- both detectors on the same press: one start ---
      {"hook_and_poll_blocking_one_start",
       unified(ctrl_space),
       true,
       {D(K::LCtrl, Pa), P(), D(K::Space, S), P(), A(100), U(K::Space, S), P(), W(500), P()},
       {Start(TG, Hook, "keyboard_toggle")}},
      {"hook_and_poll_passing_one_start",
       unified(combo({K::LCtrl, K::Space}, false)),
       true,
       {D(K::LCtrl, Pa), P(), D(K::Space, Pa), P(), A(100), U(K::Space, Pa), P(), W(500), P()},
       {Start(TG, Hook, "keyboard_toggle")}},
      {"poll_does_not_decide_release_twice",
       unified(combo({K::LCtrl, K::Space}, false)),
       true,
       {D(K::LCtrl, Pa), D(K::Space, Pa), P(), A(100), U(K::Space, Pa), P()},
       {Start(TG, Hook, "keyboard_toggle")}},
  };
}

// Each row runs on its own fixture object, so keys, timers and recorded calls do not carry over
// from one row to the next.
class KeyboardTable : public KeyboardFixture, public ::testing::WithParamInterface<Row> {};

TEST_P(KeyboardTable, Row) {
  const Row& row = GetParam();
  configure(row.hotkeys, row.hook);
  int i = 0;
  for (const Step& s : row.steps) {
    // Steps are numbered from 0, so a failure message points to the position in the row's step
    // list.
    SCOPED_TRACE("step " + std::to_string(i++));
    // Stays empty unless the step is a key event, which lets the check after the switch tell the
    // two cases apart.
    std::optional<Verdict> got;
    switch (s.op) {
      case Step::Op::Down:
        got = down(s.key);
        break;
      case Step::Op::Up:
        got = up(s.key);
        break;
      case Step::Op::Wait:
        wait(std::chrono::milliseconds(s.ms));
        break;
      case Step::Op::Advance:
        clock.advance(std::chrono::milliseconds(s.ms));
        break;
      case Step::Op::Poll:
        kb.poll_cycle();
        break;
      case Step::Op::Hold:
        hold(s.key, true);
        break;
      case Step::Op::Release:
        hold(s.key, false);
        break;
      case Step::Op::Reset:
        // Timers armed before the reset are left for a later Wait to run.
        // unified_stale_timer_after_reset resets at 100 ms, waits 500 more and expects no start,
        // so an old timer must recognise that its press is gone.
        kb.reset_hook_state();
        break;
      case Step::Op::Capture:
        // Setting the mode can fail while the hook state is locked. The row stops here in that
        // case, because its later steps would run under the wrong mode.
        ASSERT_TRUE(kb.set_hotkey_capture_mode(s.ms != 0).ok());
        break;
      case Step::Op::Recording:
        app->set_recording(true, s.mode);
        break;
      case Step::Op::EscCancels:
        app->set_esc_cancels(true);
        break;
      case Step::Op::Source:
        // Seeds the source left by an earlier recording. The legacy toggle row plants the
        // assistant's text here and expects the next start to carry keyboard_toggle instead.
        app->set_last_trigger_source(s.text);
        break;
    }
    if (s.expect) {
      // Must be an ASSERT, since the next check dereferences got.
      ASSERT_TRUE(got.has_value());
      // Comparing words rather than enum values makes a failure say "swallow" or "pass".
      EXPECT_EQ(std::string(*got == Verdict::Swallow ? "swallow" : "pass"),
                std::string(*s.expect == Verdict::Swallow ? "swallow" : "pass"));
    }
  }
  // Calls are compared only after the last step, so a mismatch shows which call differs but not
  // which step caused it.
  auto calls = app->calls();
  // The loop indexes both lists with the same counter, so unequal sizes have to end the test
  // before it.
  ASSERT_EQ(calls.size(), row.calls.size());
  for (size_t c = 0; c < calls.size(); ++c) {
    SCOPED_TRACE("call " + std::to_string(c));
    EXPECT_EQ(static_cast<int>(calls[c].kind), static_cast<int>(row.calls[c].kind));
    EXPECT_EQ(to_string(calls[c].source), to_string(row.calls[c].source));
    // Stop and Esc are built with filler values for these two fields, so comparing them would test
    // nothing.
    if (row.calls[c].kind == Kind::Start) {
      EXPECT_EQ(to_string(calls[c].mode), to_string(row.calls[c].mode));
      EXPECT_EQ(calls[c].trigger_source, row.calls[c].trigger_source);
    }
    EXPECT_EQ(calls[c].accepted, row.calls[c].accepted);
  }
}

INSTANTIATE_TEST_SUITE_P(Decisions, KeyboardTable, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// --- single behaviours -------------------------------------------------------

TEST_F(KeyboardFixture, LegacyAltSpaceMasksAtStartAndPassesAltRelease) {
  configure(legacy(combo({K::LAlt, K::Space})));
  EXPECT_EQ(down(K::LAlt), Verdict::Pass);
  EXPECT_EQ(down(K::Space), Verdict::Swallow);
  // Since Space is swallowed, the focused window sees only Alt going down and up, which on Windows
  // activates the menu bar. The mask tap at the start breaks up that bare Alt press, so Alt's own
  // release can pass later.
  EXPECT_EQ(input.mask_taps(), 1);
  EXPECT_EQ(up(K::Space), Verdict::Pass);
  EXPECT_EQ(up(K::LAlt), Verdict::Pass);
}

TEST_F(KeyboardFixture, SwallowedAltKeyUpWithoutTriggerPassesAfterMask) {
  // Both actions act, but the gateway refuses: no trigger is active at the release.
  configure(legacy(combo({K::Space, K::LAlt})));
  app->set_accept_starts(false);
  // Space comes first here and is not yet a match, so it passes. That makes Alt the completing key
  // and therefore the swallowed one.
  EXPECT_EQ(down(K::Space), Verdict::Pass);
  EXPECT_EQ(down(K::LAlt), Verdict::Swallow);
  // Taken after the press, so that the check below counts only what the release adds.
  int taps = input.mask_taps();
  // The release passes although its press was swallowed, and exactly one mask tap goes with it.
  EXPECT_EQ(up(K::LAlt), Verdict::Pass);
  EXPECT_EQ(input.mask_taps(), taps + 1);
}

TEST_F(KeyboardFixture, RefusedStartResetsTriggerFields) {
  configure(legacy(combo({K::LCtrl, K::Space})));
  app->set_accept_starts(false);
  down(K::LCtrl);
  // The key is swallowed even though the gateway refuses the start: the verdict follows from the
  // match, not from the outcome.
  EXPECT_EQ(down(K::Space), Verdict::Swallow);
  // A refused start must leave no trace of an active or handled combo, otherwise the next press
  // would be taken for a continuation of this one.
  kb.with_state([](HookState& s) {
    EXPECT_FALSE(s.trigger_active);
    EXPECT_FALSE(s.combo_handled);
    EXPECT_EQ(s.keyboard_mode, RecordingMode::None);
  });
  // The next press starts afresh.
  app->set_accept_starts(true);
  // Ctrl stays down throughout, so releasing and pressing Space alone completes the combo again.
  up(K::Space);
  down(K::Space);
  // The gateway records refused attempts too, so the refused start is entry 0 and the accepted one
  // is entry 1.
  ASSERT_EQ(starts().size(), 2u);
  EXPECT_TRUE(starts()[1].accepted);
}

TEST_F(KeyboardFixture, NoTimerWhenLongActionNone) {
  configure(unified(combo({K::LCtrl, K::Space}), PressAction::VoiceInput, PressAction::None));
  down(K::LCtrl);
  down(K::Space);
  // With no long action there is nothing for a long-press timer to start, so none may be armed.
  EXPECT_EQ(timers.pending(), 0u);
  // Carries the press past the 300 ms tap limit, so that the release does not start a toggle.
  clock.advance(1s);
  up(K::Space);
  up(K::LCtrl);
  // The default long action does act, so the same key sequence now arms one timer. Both keys were
  // released first, which lets the combo match afresh.
  configure(unified(combo({K::LCtrl, K::Space})));
  down(K::LCtrl);
  down(K::Space);
  EXPECT_EQ(timers.pending(), 1u);
}

TEST_F(KeyboardFixture, EscWithNothingToCancelAsksTheAgent) {
  configure(unified(combo({K::RAlt})));
  EXPECT_EQ(down(K::Escape), Verdict::Pass);
  // A press that cancels no recording is offered once to the agent and still passes to the focused
  // window.
  EXPECT_EQ(app->cancel_on_esc_calls(), 1);
  app->set_key_injection(true);
  EXPECT_EQ(down(K::Escape), Verdict::Pass);
  EXPECT_EQ(app->cancel_on_esc_calls(), 1);  // ignored during the application's own typing
}

TEST_F(KeyboardFixture, ActivityNotes) {
  TriggerSettings s;
  s.capture_active = true;
  app->set_settings(s);
  configure(unified(combo({K::RAlt})));
  down(K::Enter);
  up(K::Enter);
  // Press and release of Enter together leave one activity note, and the plain Enter also counts
  // as a send.
  EXPECT_EQ(app->activity(), std::vector<uint8_t>{0});
  EXPECT_EQ(app->enter_send_calls(), 1);
  down(K::LCtrl);
  down(K::Enter);
  up(K::Enter);
  up(K::LCtrl);
  // Ctrl+Enter adds a single note for the whole chord, and the send count below stays at 1 because
  // a modifier was held.
  EXPECT_EQ(app->activity(), (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(app->enter_send_calls(), 1);
  down(K::LShift);
  up(K::LShift);
  down(K::A, /*injected=*/true);
  up(K::A);
  // Neither a modifier on its own nor an injected key counts as activity, so the size stays at 2.
  EXPECT_EQ(app->activity().size(), 2u);
  app->set_key_injection(true);
  down(K::B);
  EXPECT_EQ(app->activity().size(), 2u);
}

TEST_F(KeyboardFixture, BusyStatePassesEventsAndCounts) {
  configure(legacy(combo({K::LCtrl, K::Space})));
  // The two latches fix the order: held reports that the other thread owns the state, and done
  // keeps it there until the checks have run.
  std::latch held(1), done(1);
  std::thread holder([&] {
    kb.with_state([&](HookState&) {
      held.count_down();
      done.wait();
      return 0;
    });
  });
  held.wait();
  // The hook must not wait for the lock. It lets the event through at once and counts a miss, one
  // for each of the two events here.
  EXPECT_EQ(down(K::LCtrl), Verdict::Pass);
  EXPECT_EQ(down(K::Space), Verdict::Pass);
  EXPECT_EQ(kb.counters().hook_lock_misses, 2u);
  // The checks made while the holder thread runs are EXPECTs. An ASSERT would return early and
  // destroy a joinable std::thread, which terminates the program.
  EXPECT_FALSE(kb.set_hotkey_capture_mode(true).ok());
  EXPECT_EQ(kb.set_hotkey_capture_mode(true).error(), "Failed to lock HOOK_STATE");
  // Must come before the join, because the holder waits for this latch and the join would
  // otherwise never return.
  done.count_down();
  holder.join();
  // Events that met the busy state are not replayed: a full Ctrl+Space went by and nothing starts
  // afterwards.
  EXPECT_TRUE(starts().empty());
  // The failed capture calls must not have changed the mode.
  kb.with_state([](HookState& s) { EXPECT_FALSE(s.capture_mode); });
}

// A reader of the cached focus record tries the lock once: while the hook
// thread holds the state it gets nothing at once, with the warning.
TEST_F(KeyboardFixture, CachedFocusWhileTheStateIsBusyIsNothing) {
  FocusInfo info;
  info.app_name = "xterm";
  // Stored before the lock is taken, so the empty result below can only come from contention and
  // not from an empty cache.
  kb.set_cached_focus_info(info);
  std::latch held(1), done(1);
  std::thread holder([&] {
    kb.with_state([&](HookState&) {
      held.count_down();
      done.wait();
      return 0;
    });
  });
  held.wait();
  log::ScopedCapture cap;
  EXPECT_FALSE(kb.get_cached_focus_info());
  EXPECT_TRUE(cap.contains("[FocusInfo] Failed to get lock to retrieve focus info"));
  done.count_down();
  holder.join();
  // Once the state is free the same record is readable again, so the failed read did not clear it.
  ASSERT_TRUE(kb.get_cached_focus_info());
  EXPECT_EQ(kb.get_cached_focus_info()->app_name, "xterm");
}

TEST_F(KeyboardFixture, FastAltKeyCodeFromConfiguration) {
  // 0xA4 and 0xA5 are the Windows virtual-key codes of left and right Alt. A result of 0 means no
  // fast path, which is the answer when blocking is off, when the combo has a second key, and for
  // the Option key.
  EXPECT_EQ(fast_alt_key_code({K::LAlt}, true), 0xA4u);
  EXPECT_EQ(fast_alt_key_code({K::RAlt}, true), 0xA5u);
  EXPECT_EQ(fast_alt_key_code({K::LAlt}, false), 0u);
  EXPECT_EQ(fast_alt_key_code({K::LCtrl, K::LAlt}, true), 0u);
  EXPECT_EQ(fast_alt_key_code({K::LOption}, true), 0u);
  // Both actions None turn blocking off, and with it the fast path.
  configure(unified(combo({K::LAlt}), PressAction::None, PressAction::None));
  EXPECT_EQ(kb.fast_alt_vk(), 0u);
  kb.with_state([](HookState& s) { EXPECT_FALSE(s.unified_block_keys); });
}

TEST_F(KeyboardFixture, FastAltEventLossResynchronisesAfterRelease) {
  configure(unified(combo({K::RAlt})));
  log::ScopedCapture cap;
  EXPECT_EQ(down(K::RAlt), Verdict::Swallow);
  // Fill the channel so that later events are lost.
  for (int i = 0; i < 40; ++i) kb.send_fast_alt_event({FastAltEvent::Kind::KeyUp, clock.now()});
  EXPECT_TRUE(kb.fast_alt_event_loss());
  kb.poll_cycle();  // the key is still held: recovering, no edge seen
  EXPECT_TRUE(kb.poll_recovering());
  // The key has now been held far beyond 300 ms, yet no press-hold may start, because after a loss
  // the recorded edges no longer describe the press reliably.
  wait(1000ms);
  kb.poll_cycle();
  EXPECT_TRUE(starts().empty());
  // The release is still swallowed during recovery, matching its swallowed press.
  EXPECT_EQ(up(K::RAlt), Verdict::Swallow);
  // Recovery ends only when a cycle finds the key up. That counts as one resync.
  kb.poll_cycle();
  EXPECT_FALSE(kb.poll_recovering());
  EXPECT_EQ(kb.counters().resyncs, 1u);
  EXPECT_TRUE(cap.contains("[Keyboard-FastAlt] Event loss recovered after release: dropped_total="));
  // More cycles and a long wait show that events left over from the lost press do not turn into a
  // late start.
  kb.poll_cycle();
  wait(1000ms);
  kb.poll_cycle();
  EXPECT_TRUE(starts().empty());
  // The path works again afterwards.
  down(K::RAlt);
  // Polled while the key is down, so the monitor sees the press before the release. The 100 ms
  // between them make it a tap.
  kb.poll_cycle();
  clock.advance(100ms);
  up(K::RAlt);
  kb.poll_cycle();
  ASSERT_EQ(starts().size(), 1u);
  EXPECT_EQ(starts()[0].trigger_source, "keyboard_toggle");
}

TEST_F(KeyboardFixture, GhostKeysLeaveWithinHundredCycles) {
  configure(unified(combo({K::LCtrl, K::Space})), false);
  down(K::LShift);
  // Clears only the physical state. The hook's set of pressed keys still holds Shift, which would
  // keep an exact combo from matching.
  input.set_key_down(virtual_key(K::LShift), false);  // its release was never seen
  kb.with_state([](HookState& s) { EXPECT_TRUE(s.pressed_keys.contains(K::LShift)); });
  // The cleanup does not have to run in every cycle, so the test allows one more than the hundred
  // in its name before it expects an empty set.
  for (int i = 0; i < 101; ++i) kb.poll_cycle();
  kb.with_state([](HookState& s) { EXPECT_TRUE(s.pressed_keys.empty()); });
}

TEST_F(KeyboardFixture, LoadLogsModes) {
  log::ScopedCapture cap;
  running->store(false);
  // The hotkeys are given to the application instead of through configure, because installing has
  // to load and log them itself.
  app->set_hotkeys(legacy(combo({K::LCtrl, K::Space})));
  // The install path without a hook: the polling monitor still starts.
  input.fail_keyboard_hook("no display");
  // A failed hook is not a failed install: the call still reports ok and the reason appears only
  // in the log.
  ASSERT_TRUE(kb.install_keyboard_hook(running, app).ok());
  EXPECT_TRUE(cap.contains("[Keyboard] Loading legacy dual hotkey mode:"));
  EXPECT_TRUE(cap.contains("  - Freemode (Toggle): not configured"));
  EXPECT_TRUE(cap.contains("[Keyboard-Windows] Continuing without low-level hook fast path: no display"));
  kb.uninstall_keyboard_hook(running);
  // Uninstalling must leave no thread of the keyboard object running.
  EXPECT_EQ(kb.live_threads(), 0);
}

TEST(ContentionDelay, Parsing) {
  // A leading plus is accepted, and the value may go up to UINT64_MAX. One more than that
  // overflows and gives nothing instead of wrapping.
  EXPECT_EQ(parse_contention_delay("+25"), std::optional<uint64_t>(25));
  EXPECT_EQ(parse_contention_delay("25"), std::optional<uint64_t>(25));
  EXPECT_EQ(parse_contention_delay("18446744073709551615"), std::optional<uint64_t>(UINT64_MAX));
  // The whole string has to be a number, so a unit suffix, a leading space, a minus sign or a plus
  // without digits is rejected.
  for (const char* bad : {"25ms", "-25", "+", "", "18446744073709551616", " 25"})
    EXPECT_FALSE(parse_contention_delay(bad).has_value()) << bad;
  EXPECT_FALSE(parse_contention_delay(nullptr).has_value());
}

TEST(KeyCodes, TranslationTable) {
  // 0x10, 0x11 and 0x12 are the side-neutral codes for Shift, Ctrl and Alt. The second argument,
  // the extended-key flag, picks the right-hand key.
  EXPECT_EQ(key_from_event(0x11, false), K::LCtrl);
  EXPECT_EQ(key_from_event(0x11, true), K::RCtrl);
  EXPECT_EQ(key_from_event(0x10, true), K::RShift);
  EXPECT_EQ(key_from_event(0x12, false), K::LAlt);
  EXPECT_EQ(key_from_event(0x12, true), K::RAlt);
  EXPECT_EQ(key_from_event(0x41, false), K::A);
  EXPECT_EQ(key_from_event(0x39, false), K::Num9);
  EXPECT_EQ(key_from_event(0x87, false), K::F24);
  EXPECT_EQ(key_from_event(0xC0, false), K::Backtick);
  for (uint32_t none : {0x00u, 0x07u, 0x60u, 0x6Bu, 0xADu, 0xE8u, 0xDFu, 0xFFu})
    EXPECT_FALSE(key_from_event(none, false).has_value()) << none;
  // Every key that has a code of its own translates back to itself.
  for (std::size_t i = 0; i < kHotkeyKeyCount; ++i) {
    // The cast relies on the enumerators running from 0 to kHotkeyKeyCount - 1 without gaps.
    auto k = static_cast<HotkeyKey>(i);
    uint32_t vk = virtual_key(k);
    // Fn has no virtual-key code. Its 0 does not translate back to a key, so the round trip is
    // skipped.
    if (k == K::Fn) {
      EXPECT_EQ(vk, 0u);
      continue;
    }
    auto back = key_from_event(vk, false);
    ASSERT_TRUE(back.has_value()) << stored_name(k);
    // These names share a code with another key, so the translation may return that other key.
    // Only the code has to survive the round trip.
    if (k == K::LCmd || k == K::RCmd || k == K::LOption || k == K::ROption || k == K::LControl || k == K::RControl)
      EXPECT_EQ(virtual_key(*back), vk);
    else
      EXPECT_EQ(*back, k) << stored_name(k);
  }
  EXPECT_TRUE(is_modifier(K::Fn));
  EXPECT_FALSE(is_modifier(K::CapsLock));
  // Option does not count as Alt here either, in line with its 0 from fast_alt_key_code.
  EXPECT_FALSE(is_alt_or_win(K::LOption));
}

}  // namespace
}  // namespace dovize::input::testing
