// Decision table of the mouse trigger, with a FakeClock and timers run by hand.
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "input/fake/fake_trigger_app.hpp"
#include "input/mouse_triggers.hpp"
#include "platform/fake/fake_global_input.hpp"

namespace dovize::input {
namespace {

using namespace std::chrono_literals;
using fake::GatewayCall;
using platform::PointerButton;
using platform::PointerEvent;
using platform::Verdict;
using Kind = GatewayCall::Kind;
using MB = MouseButton;

// One move in a table row. The pointer ops carry a button, the time ops carry ms, and Recording
// carries a mode; fields an op does not use keep their defaults and are ignored by the test loop.
struct Step {
  enum class Op { Down, Up, Wheel, Wait, Advance, Recording } op;
  PointerButton button = PointerButton::Left;
  int ms = 0;
  // Left empty by the wheel, time and recording helpers, which makes the loop skip the verdict
  // comparison for that step.
  std::optional<Verdict> expect;
  RecordingMode mode = RecordingMode::None;
};
Step D(PointerButton b, Verdict v) { return {Step::Op::Down, b, 0, v}; }
Step U(PointerButton b, Verdict v) { return {Step::Op::Up, b, 0, v}; }
Step Wheel() { return {Step::Op::Wheel}; }
// Moves the clock and then runs the timers that have come due, so a held button can turn into a
// long press during this step.
Step W(int ms) { return {Step::Op::Wait, PointerButton::Left, ms}; }
// Moves the clock but runs no timers, so a later release is judged by elapsed time alone.
Step A(int ms) { return {Step::Op::Advance, PointerButton::Left, ms}; }
Step Rec(RecordingMode m) { return {Step::Op::Recording, PointerButton::Left, 0, std::nullopt, m}; }

// An expected call on the app. Mode and trigger_source are compared only for Start, so Stop()
// leaves them at their defaults.
struct Call {
  Kind kind;
  RecordingMode mode = RecordingMode::None;
  std::string trigger_source;
};
Call Start(RecordingMode m, std::string s) { return {Kind::Start, m, std::move(s)}; }
Call Stop() { return {Kind::Stop}; }

// One case, filled by position, so the field order must match the initializers in rows(). The
// calls list must match in number and order, which means an empty list asserts that the app was
// neither started nor stopped.
struct Row {
  const char* name;
  MouseTriggerConfig config;
  HotkeySettings hotkeys;
  bool actions = true;
  std::vector<Step> steps;
  std::vector<Call> calls;
  std::vector<uint8_t> activity;  // checked when not empty
};

constexpr auto S = Verdict::Swallow;
constexpr auto P = Verdict::Pass;
constexpr auto PH = RecordingMode::PressHold;
constexpr auto TG = RecordingMode::Toggle;
constexpr auto Mid = PointerButton::Middle;
constexpr auto Left = PointerButton::Left;
constexpr auto Right = PointerButton::Right;
constexpr auto X1 = PointerButton::X1;

// Leaving out the third argument gives ShortPressRecord. A row that wants the mode unset has to
// pass std::nullopt explicitly, as dual_unset_actions_and_mode does.
HotkeySettings actions(std::optional<PressAction> s, std::optional<PressAction> l,
                       std::optional<UnifiedRecordMode> mode = UnifiedRecordMode::ShortPressRecord) {
  HotkeySettings h;
  h.short_press_action = s;
  h.long_press_action = l;
  h.unified_hotkey_mode = mode;
  return h;
}

// The leading std::nullopt fills legacy_enabled, so only the recording and freemode buttons vary
// between rows.
MouseTriggerConfig buttons(std::optional<MB> rec, std::optional<MB> free) { return {std::nullopt, rec, free}; }

std::vector<Row> rows() {
  // Short press is voice input and long press is the assistant. That is why, in rows using it with
  // one button in both roles, a click starts "mouse_toggle" and a hold starts
  // "mouse_presshold_assistant".
  const auto fresh = actions(PressAction::VoiceInput, PressAction::VoiceAssistant);
  // With the same button in both roles, press length decides. A release after 150 ms counts as a
  // click and starts a toggle recording, while a 400 ms hold starts press-hold and its release
  // stops it.
  const auto dual_mid = buttons(MB::Middle, MB::Middle);
  // Times sit close to the limits on purpose. The hold row waits 299 ms, then 1 ms, so timers run
  // on both sides of 300 ms. The freemode rows release at 499 ms, which starts a toggle, and at
  // 500 ms, which does nothing. Left-button rows expect Pass throughout, even when the press
  // starts or stops a recording.
  return {
      {"dual_middle_click_toggles_and_second_click_stops",
       dual_mid,
       fresh,
       true,
       {D(Mid, S), W(150), U(Mid, S), W(700), D(Mid, S), W(100), U(Mid, S)},
       {Start(TG, "mouse_toggle"), Stop()}},
      {"dual_middle_hold_400ms_presshold_assistant",
       dual_mid,
       fresh,
       true,
       {D(Mid, S), W(299), W(1), W(100), U(Mid, S)},
       {Start(PH, "mouse_presshold_assistant"), Stop()}},
      {"dual_unset_actions_and_mode",
       dual_mid,
       actions(std::nullopt, std::nullopt, std::nullopt),
       true,
       {D(Mid, S), W(100), U(Mid, S), W(500), D(Mid, S), U(Mid, S), W(500), D(Mid, S), W(400), U(Mid, S)},
       {Start(TG, "mouse_toggle"), Stop(), Start(PH, "mouse_presshold_assistant"), Stop()}},
      {"dual_left_same_decisions_never_swallowed",
       buttons(MB::Left, MB::Left),
       fresh,
       true,
       {D(Left, P), W(150), U(Left, P), W(700), D(Left, P), U(Left, P), W(500), D(Left, P), W(400), U(Left, P)},
       {Start(TG, "mouse_toggle"), Stop(), Start(PH, "mouse_presshold_assistant"), Stop()}},
      {"dual_long_press_record_defaults",
       dual_mid,
       actions(std::nullopt, std::nullopt, UnifiedRecordMode::LongPressRecord),
       true,
       {D(Mid, S), W(100), U(Mid, S), W(500), D(Mid, S), U(Mid, S), W(500), D(Mid, S), W(400), U(Mid, S)},
       {Start(TG, "mouse_toggle_assistant"), Stop(), Start(PH, "mouse_presshold"), Stop()}},
      {"dual_long_action_none_hold_does_nothing",
       dual_mid,
       actions(std::nullopt, PressAction::None, UnifiedRecordMode::LongPressRecord),
       true,
       {D(Mid, S), W(600), U(Mid, S)},
       {}},
      {"dual_short_action_none_click_does_nothing",
       dual_mid,
       actions(PressAction::None, PressAction::VoiceInput),
       true,
       {D(Mid, S), W(100), U(Mid, S)},
       {}},
      {"dual_release_stops_keyboard_presshold",
       dual_mid,
       fresh,
       true,
       {Rec(PH), D(Mid, S), W(100), U(Mid, S)},
       {Stop()}},
      {"dual_long_press_while_recording_starts_nothing",
       dual_mid,
       fresh,
       true,
       {Rec(TG), D(Mid, S), W(400), U(Mid, S)},
       {}},
      {"presshold_button4_down_passes_up_swallowed",
       buttons(MB::Button4, std::nullopt),
       fresh,
       true,
       {D(X1, P), W(2000), U(X1, S)},
       {Start(PH, "mouse_presshold"), Stop()}},
      {"presshold_down_while_recording_starts_nothing",
       buttons(MB::Button4, std::nullopt),
       fresh,
       true,
       {Rec(TG), D(X1, P), U(X1, P)},
       {}},
      {"freemode_middle_499ms_starts_toggle",
       buttons(MB::Right, MB::Middle),
       fresh,
       true,
       {D(Mid, P), A(499), U(Mid, S), W(1000), D(Mid, S), W(100), U(Mid, P)},
       {Start(TG, "mouse"), Stop()}},
      {"freemode_middle_500ms_does_nothing",
       buttons(MB::Right, MB::Middle),
       fresh,
       true,
       {D(Mid, P), A(500), U(Mid, P)},
       {}},
      {"freemode_up_without_press_does_nothing", buttons(std::nullopt, MB::Middle), fresh, true, {U(Mid, P)}, {}},
      {"other_buttons_pass_untouched",
       dual_mid,
       fresh,
       true,
       {D(Left, P), U(Left, P), D(Right, P), W(400), U(Right, P), Wheel()},
       {},
       {2, 2, 3}},
      {"observe_only_passes_everything_and_reports",
       dual_mid,
       fresh,
       false,
       {D(Mid, P), W(400), U(Mid, P), Wheel(), D(Left, P), U(Left, P)},
       {},
       {2, 3, 2}},
  };
}

// GoogleTest builds a new fixture for each row, so no press, timer or recorded call carries over.
// The clock, timers and input must stay declared above mouse, because members are built in
// declaration order and mouse is constructed from them.
class MouseTable : public ::testing::TestWithParam<Row> {
 protected:
  FakeClock clock;
  fake::ManualTimers timers{clock};
  platform::fake::FakeGlobalInput input;
  MouseTriggers mouse{clock, timers, input};
  std::shared_ptr<fake::FakeTriggerApp> app = std::make_shared<fake::FakeTriggerApp>();
};

TEST_P(MouseTable, Row) {
  const Row& row = GetParam();
  // Set before the first event, so no step is decided under the app's initial hotkeys.
  app->set_hotkeys(row.hotkeys);
  mouse.configure(app, row.config, row.actions);
  int i = 0;
  for (const Step& s : row.steps) {
    SCOPED_TRACE("step " + std::to_string(i++));
    // Stays empty for steps that send no pointer event, which lets the check below tell "no
    // verdict" from Pass.
    std::optional<Verdict> got;
    switch (s.op) {
      case Step::Op::Down:
        got = mouse.on_pointer_event({PointerEvent::Kind::ButtonDown, s.button});
        break;
      case Step::Op::Up:
        got = mouse.on_pointer_event({PointerEvent::Kind::ButtonUp, s.button});
        break;
      case Step::Op::Wheel:
        got = mouse.on_pointer_event({PointerEvent::Kind::Wheel, std::nullopt});
        break;
      case Step::Op::Wait:
        // The clock has to move first, since run_due looks for timers due at the current time.
        clock.advance(std::chrono::milliseconds(s.ms));
        timers.run_due();
        break;
      case Step::Op::Advance:
        clock.advance(std::chrono::milliseconds(s.ms));
        break;
      case Step::Op::Recording:
        // Changes the app's state directly instead of going through mouse, standing in for a
        // recording begun elsewhere. The row's expected calls therefore hold no Start for it.
        app->set_recording(true, s.mode);
        break;
    }
    if (s.expect) {
      // Stops the row before the dereference if a verdict was expected from a step that yields
      // none.
      ASSERT_TRUE(got.has_value());
      // Compared as words so that a failure prints "swallow" or "pass" instead of a raw enum
      // value.
      EXPECT_EQ(std::string(*got == Verdict::Swallow ? "swallow" : "pass"),
                std::string(*s.expect == Verdict::Swallow ? "swallow" : "pass"));
    }
  }
  // Calls are compared once all steps have run, so a row fixes their order but not the step at
  // which each one happened.
  auto calls = app->calls();
  // Fatal on purpose: the loop below indexes both lists with the same counter.
  ASSERT_EQ(calls.size(), row.calls.size());
  for (size_t c = 0; c < calls.size(); ++c) {
    SCOPED_TRACE("call " + std::to_string(c));
    EXPECT_EQ(static_cast<int>(calls[c].kind), static_cast<int>(row.calls[c].kind));
    // Checked for Stop as well as Start.
    EXPECT_EQ(calls[c].source, TriggerSource::Hook);
    if (row.calls[c].kind == Kind::Start) {
      EXPECT_EQ(to_string(calls[c].mode), to_string(row.calls[c].mode));
      EXPECT_EQ(calls[c].trigger_source, row.calls[c].trigger_source);
    }
  }
  if (!row.activity.empty()) {
    // Five pointer events can give three entries: in other_buttons_pass_untouched two down and up
    // pairs plus a wheel event yield {2, 2, 3}.
    EXPECT_EQ(app->activity(), row.activity);
  }
}

// The row name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Decisions, MouseTable, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

TEST(MouseTriggers, LongPressStoresFocusAndResetClearsPress) {
  FakeClock clock;
  fake::ManualTimers timers{clock};
  platform::fake::FakeGlobalInput input;
  MouseTriggers mouse{clock, timers, input};
  auto app = std::make_shared<fake::FakeTriggerApp>();
  FocusInfo focus;
  focus.app_name = "editor";
  app->set_focus(focus);
  std::optional<FocusInfo> stored;
  mouse.set_focus_sink([&](FocusInfo f) { stored = f; });
  // The default config has Middle in both roles, so holding it for 300 ms takes the long-press
  // path that hands the focus to the sink.
  mouse.configure(app, MouseTriggerConfig::default_config(), true);
  mouse.on_pointer_event({PointerEvent::Kind::ButtonDown, Mid});
  clock.advance(300ms);
  timers.run_due();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->app_name, "editor");

  // A press reset before its timer gets no long press.
  app->set_recording(false, RecordingMode::None);
  // Ends the first press, so that the next ButtonDown begins a new one.
  mouse.on_pointer_event({PointerEvent::Kind::ButtonUp, Mid});
  // Drops the calls made by the first press; otherwise its start would fail the final check.
  app->clear_calls();
  mouse.on_pointer_event({PointerEvent::Kind::ButtonDown, Mid});
  mouse.reset_mouse_state();
  // Goes past the 300 ms that triggered the long press above, so an empty list shows that the
  // reset cancelled it and not that time was short.
  clock.advance(400ms);
  timers.run_due();
  EXPECT_TRUE(app->starts().empty());
}

TEST(MouseTriggers, PlanAndLabels) {
  TriggerSettings s;
  EXPECT_FALSE(mouse_monitor_plan(s).has_value());
  s.enable_mouse_trigger = true;
  auto plan = mouse_monitor_plan(s);
  ASSERT_TRUE(plan.has_value());
  EXPECT_TRUE(plan->trigger_actions_enabled);
  EXPECT_EQ(plan->config.recording_button, MB::Middle);
  EXPECT_EQ(plan->config.freemode_button, MB::Middle);
  // With the trigger off but capture active there is still a plan, but with actions disabled, the
  // same observe-only setting as rows whose actions flag is false.
  s.enable_mouse_trigger = false;
  s.capture_active = true;
  s.mouse_trigger = buttons(std::nullopt, MB::Button5);
  plan = mouse_monitor_plan(s);
  ASSERT_TRUE(plan.has_value());
  EXPECT_FALSE(plan->trigger_actions_enabled);
  // The unset recording button stays unset; the default Middle is not filled in.
  EXPECT_FALSE(plan->config.recording_button.has_value());

  // The recording button is labelled as long press (长按) and the freemode button as short press
  // (短按). An unset role is left out along with its comma, and with neither set the text says no
  // mouse button is configured.
  EXPECT_EQ(mouse_button_label(MouseTriggerConfig::default_config()), "长按: Middle, 短按: Middle");
  EXPECT_EQ(mouse_button_label(buttons(MB::Right, std::nullopt)), "长按: Right");
  EXPECT_EQ(mouse_button_label(buttons(std::nullopt, MB::Button4)), "短按: Side1");
  EXPECT_EQ(mouse_button_label(buttons(std::nullopt, std::nullopt)), "未配置鼠标按键");
  EXPECT_EQ(
      debug_form(MouseTriggerConfig::default_config()),
      "MouseTriggerConfig { legacy_enabled: None, recording_button: Some(Middle), freemode_button: Some(Middle) }");
}

}  // namespace
}  // namespace dovize::input
