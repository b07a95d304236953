// The triggers on a real X server (a private Xvfb): presses synthesised with
// XTest, a client window that records what reaches it. Every wait is for a
// condition with a generous limit.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "input/fake/fake_trigger_app.hpp"
#include "input/triggers.hpp"
#include "platform/linux/x11_global_input.hpp"

// Xlib last: its macros (None, Status, Bool) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "global_input_xvfb.hpp"
#undef Status
#undef None

namespace dovize::input {
namespace {

using namespace std::chrono_literals;
using fake::GatewayCall;
using K = HotkeyKey;
using testing::RecordingClient;
using testing::XvfbServer;

class X11Triggers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DOVIZE_TEST_DEBUG")) log::set_level(log::Level::debug);
    server_ = std::make_unique<XvfbServer>();
    client_ = std::make_unique<RecordingClient>(server_->display());
    driver_ = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(driver_, nullptr);
    auto in = platform::x11::X11GlobalInput::open(server_->display());
    ASSERT_TRUE(in.ok()) << in.error();
    input_ = std::move(*in);
    triggers_ = std::make_unique<Triggers>(SystemClock::instance(), *input_);
    triggers_->set_restart_pause(0ms);
    triggers_->mouse().set_pauses(0ms, 0ms);
    // The triggers outlive every thread that may call this (their destructor
    // joins them), so the raw pointer stays valid for it.
    app_->set_reset_hook([t = triggers_.get()] { t->keyboard().reset_hook_state(); });
  }
  void TearDown() override {
    triggers_.reset();
    input_.reset();
    if (driver_) XCloseDisplay(driver_);
    client_.reset();
    server_.reset();
  }

  unsigned keycode(KeySym ks) { return XKeysymToKeycode(driver_, ks); }
  void key(KeySym ks, bool down) {
    XTestFakeKeyEvent(driver_, keycode(ks), down ? True : False, CurrentTime);
    XSync(driver_, False);
  }
  void button(unsigned b, bool down) {
    XTestFakeButtonEvent(driver_, b, down ? True : False, CurrentTime);
    XSync(driver_, False);
  }
  void click(unsigned b, std::chrono::milliseconds hold) {
    button(b, true);
    std::this_thread::sleep_for(hold);
    button(b, false);
  }
  // The mouse monitor with its hook in place, the pointer over the client.
  void start_mouse() {
    ASSERT_TRUE(triggers_->init_mouse_monitor(app_).ok());
    ASSERT_TRUE(
        wait_until([&] { return triggers_->mouse().with_state([](MouseState& st) { return st.hook != nullptr; }); }));
    XTestFakeMotionEvent(driver_, 0, 200, 200, CurrentTime);
    XSync(driver_, False);
  }
  // A key the triggers ignore; once the client has its press, everything sent
  // before it has been delivered or dropped.
  void marker() {
    key(XK_z, true);
    key(XK_z, false);
    ASSERT_TRUE(client_->wait_for([&](auto& evs) {
      for (auto& e : evs)
        if (e.type == KeyPress && e.detail == keycode(XK_z)) return true;
      return false;
    }));
  }
  // Checks `pred` every few milliseconds until it holds or 20 s have passed.
  static bool wait_until(const std::function<bool()>& pred) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  bool wait_calls(size_t n) {
    return app_->wait_for([n](auto& calls) {
      size_t k = 0;
      for (auto& c : calls) k += c.kind != GatewayCall::Kind::EscCancel;
      return k >= n;
    });
  }
  std::vector<GatewayCall> trigger_calls() {
    std::vector<GatewayCall> out;
    for (auto& c : app_->calls())
      if (c.kind != GatewayCall::Kind::EscCancel) out.push_back(c);
    return out;
  }

  std::unique_ptr<XvfbServer> server_;
  std::unique_ptr<RecordingClient> client_;
  Display* driver_ = nullptr;
  std::unique_ptr<platform::x11::X11GlobalInput> input_;
  std::shared_ptr<fake::FakeTriggerApp> app_ = std::make_shared<fake::FakeTriggerApp>();
  std::unique_ptr<Triggers> triggers_;
};

TEST_F(X11Triggers, CtrlSpacePressHoldSwallowsSpaceOnly) {
  HotkeySettings h;
  h.recording_hotkey = HotkeyCombo{{K::LCtrl, K::Space}, true};
  app_->set_hotkeys(h);
  ASSERT_TRUE(triggers_->init_keyboard_monitor(app_).ok());

  key(XK_Control_L, true);
  key(XK_space, true);
  ASSERT_TRUE(wait_calls(1));
  auto calls = trigger_calls();
  EXPECT_EQ(calls[0].kind, GatewayCall::Kind::Start);
  EXPECT_EQ(calls[0].mode, RecordingMode::PressHold);
  EXPECT_EQ(calls[0].source, TriggerSource::Hook);
  EXPECT_EQ(calls[0].trigger_source, "keyboard_presshold");
  marker();
  EXPECT_TRUE(client_->received(KeyPress, keycode(XK_Control_L)));
  EXPECT_FALSE(client_->received(KeyPress, keycode(XK_space)));

  key(XK_space, false);
  ASSERT_TRUE(wait_calls(2));
  calls = trigger_calls();
  EXPECT_EQ(calls[1].kind, GatewayCall::Kind::Stop);
  EXPECT_EQ(calls[1].source, TriggerSource::Hook);
  key(XK_Control_L, false);
}

TEST_F(X11Triggers, RightAltHeldStartsTheAssistant) {
  HotkeySettings h;
  h.unified_hotkey_mode = UnifiedRecordMode::ShortPressRecord;
  h.unified_hotkey = HotkeyCombo{{K::RAlt}, true};
  h.short_press_action = PressAction::VoiceInput;
  h.long_press_action = PressAction::VoiceAssistant;
  app_->set_hotkeys(h);
  ASSERT_TRUE(triggers_->init_keyboard_monitor(app_).ok());
  ASSERT_TRUE(triggers_->keyboard().fast_alt_enabled());

  key(XK_Alt_R, true);
  // Held until the long press has been recognised, however long that takes.
  ASSERT_TRUE(wait_calls(1));
  auto calls = trigger_calls();
  EXPECT_EQ(calls[0].kind, GatewayCall::Kind::Start);
  EXPECT_EQ(calls[0].mode, RecordingMode::PressHold);
  EXPECT_EQ(calls[0].trigger_source, "keyboard_presshold_assistant");
  key(XK_Alt_R, false);
  ASSERT_TRUE(wait_calls(2));
  EXPECT_EQ(trigger_calls()[1].kind, GatewayCall::Kind::Stop);
  marker();
  EXPECT_FALSE(client_->received(KeyPress, keycode(XK_Alt_R)));
}

TEST_F(X11Triggers, KeysFollowAChangedKeyboardMapping) {
  HotkeySettings h;
  h.unified_hotkey_mode = UnifiedRecordMode::ShortPressRecord;
  h.unified_hotkey = HotkeyCombo{{K::F8}, false};
  h.short_press_action = PressAction::VoiceInput;
  h.long_press_action = PressAction::None;
  app_->set_hotkeys(h);
  ASSERT_TRUE(triggers_->init_keyboard_monitor(app_).ok());
  // The key that types "q" now gives F8.
  unsigned q = keycode(XK_q);
  KeySym f8[1] = {XK_F8};
  XChangeKeyboardMapping(driver_, static_cast<int>(q), 1, f8, 1);
  XSync(driver_, False);
  XTestFakeKeyEvent(driver_, q, True, CurrentTime);
  XTestFakeKeyEvent(driver_, q, False, CurrentTime);
  XSync(driver_, False);
  ASSERT_TRUE(wait_calls(1));
  auto calls = trigger_calls();
  EXPECT_EQ(calls[0].kind, GatewayCall::Kind::Start);
  EXPECT_EQ(calls[0].mode, RecordingMode::Toggle);
  EXPECT_EQ(calls[0].trigger_source, "keyboard_toggle");
}

TEST_F(X11Triggers, MiddleClickIsSwallowedLeftClickIsNot) {
  TriggerSettings s;
  s.enable_mouse_trigger = true;  // default buttons: dual mode on the middle button
  app_->set_settings(s);
  ASSERT_TRUE(triggers_->init_mouse_monitor(app_).ok());
  ASSERT_TRUE(
      wait_until([&] { return triggers_->mouse().with_state([](MouseState& st) { return st.hook != nullptr; }); }));
  XTestFakeMotionEvent(driver_, 0, 200, 200, CurrentTime);
  XSync(driver_, False);

  button(2, true);
  button(2, false);
  button(1, true);
  button(1, false);
  ASSERT_TRUE(client_->wait_for([](auto& evs) {
    for (auto& e : evs)
      if (e.type == ButtonRelease && e.detail == 1) return true;
    return false;
  }));
  EXPECT_TRUE(client_->received(ButtonPress, 1));
  EXPECT_FALSE(client_->received(ButtonPress, 2));
  EXPECT_FALSE(client_->received(ButtonRelease, 2));
}

// The release of a swallowed button comes through the grab, not as a raw
// event: the decisions must still see it. Dual mode on the middle button: a
// short click toggles, a long press records while held.
TEST_F(X11Triggers, MiddleButtonDecisionsSeeTheSwallowedRelease) {
  TriggerSettings s;
  s.enable_mouse_trigger = true;  // both buttons Middle
  app_->set_settings(s);
  start_mouse();

  click(2, 150ms);
  ASSERT_TRUE(wait_calls(1));
  auto calls = trigger_calls();
  EXPECT_EQ(calls[0].kind, GatewayCall::Kind::Start);
  EXPECT_EQ(calls[0].mode, RecordingMode::Toggle);
  EXPECT_EQ(calls[0].trigger_source, "mouse_toggle");
  click(2, 150ms);
  ASSERT_TRUE(wait_calls(2));
  EXPECT_EQ(trigger_calls()[1].kind, GatewayCall::Kind::Stop);

  button(2, true);
  std::this_thread::sleep_for(600ms);
  button(2, false);
  ASSERT_TRUE(wait_calls(4));
  calls = trigger_calls();
  EXPECT_EQ(calls[2].kind, GatewayCall::Kind::Start);
  EXPECT_EQ(calls[2].mode, RecordingMode::PressHold);
  EXPECT_EQ(calls[2].trigger_source, "mouse_presshold_assistant");
  EXPECT_EQ(calls[3].kind, GatewayCall::Kind::Stop);
  EXPECT_FALSE(app_->is_recording());

  // The grab ended with the release: the left button reaches the window.
  click(1, 0ms);
  ASSERT_TRUE(client_->wait_for([](auto& evs) {
    for (auto& e : evs)
      if (e.type == ButtonRelease && e.detail == 1) return true;
    return false;
  }));
  EXPECT_FALSE(client_->received(ButtonPress, 2));
  EXPECT_FALSE(client_->received(ButtonRelease, 2));
  EXPECT_EQ(trigger_calls().size(), 4u);
}

// Free mode: the stopping click's press is swallowed (a recording runs), so
// its release comes through the grab and must still stop the recording.
TEST_F(X11Triggers, FreeModeStopClickIsSeen) {
  TriggerSettings s;
  s.enable_mouse_trigger = true;
  s.mouse_trigger = MouseTriggerConfig{std::nullopt, MouseButton::Right, MouseButton::Middle};
  app_->set_settings(s);
  start_mouse();

  click(2, 150ms);
  ASSERT_TRUE(wait_calls(1));
  EXPECT_EQ(trigger_calls()[0].trigger_source, "mouse");
  EXPECT_EQ(trigger_calls()[0].mode, RecordingMode::Toggle);
  click(2, 150ms);
  ASSERT_TRUE(wait_calls(2));
  EXPECT_EQ(trigger_calls()[1].kind, GatewayCall::Kind::Stop);
  EXPECT_FALSE(app_->is_recording());
}

// The key state as applications see it: with a keyboard hook session running
// it is kept from the session's raw events (a key held before the session
// opened included) and reading it sends the server nothing; without one, the
// reads of one polling cycle share one request.
TEST(X11KeyState, KeptFromTheHookSessionsEventsWithoutAskingTheServer) {
  XvfbServer server;
  Display* driver = XOpenDisplay(server.display().c_str());
  ASSERT_NE(driver, nullptr);
  auto in = platform::x11::X11GlobalInput::open(server.display());
  ASSERT_TRUE(in.ok()) << in.error();
  auto& input = **in;
  const uint32_t vk_f8 = 0x77, vk_a = 0x41;
  auto press = [&](KeySym ks, bool down) {
    XTestFakeKeyEvent(driver, XKeysymToKeycode(driver, ks), down ? True : False, CurrentTime);
    XSync(driver, False);
  };
  auto wait_until = [](const std::function<bool()>& pred) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  };

  // No session: two reads in a row are one request.
  press(XK_a, true);
  const uint64_t before = input.key_state_requests();
  EXPECT_TRUE(input.key_down(vk_a));
  EXPECT_FALSE(input.key_down(vk_f8));
  EXPECT_LE(input.key_state_requests() - before, 1u);

  // A session opened while A is held knows it is down.
  std::atomic<bool> running{true};
  std::atomic<int> events{0};
  std::unique_ptr<platform::KeyboardHookSession> session;
  std::promise<void> opened;
  std::thread hook([&] {
    auto s = input.open_keyboard_hook({});
    EXPECT_TRUE(s.ok());
    if (!s.ok()) {
      opened.set_value();
      return;
    }
    session = std::move(*s);
    opened.set_value();
    session->run(
        [&](const platform::KeyEvent&) {
          ++events;
          return platform::Verdict::Pass;
        },
        running);
  });
  opened.get_future().wait();
  ASSERT_NE(session, nullptr);
  const uint64_t with_session = input.key_state_requests();
  EXPECT_TRUE(input.key_down(vk_a));
  press(XK_a, false);
  EXPECT_TRUE(wait_until([&] { return !input.key_down(vk_a); }));
  press(XK_F8, true);
  EXPECT_TRUE(wait_until([&] { return input.key_down(vk_f8); }));
  press(XK_F8, false);
  EXPECT_TRUE(wait_until([&] { return !input.key_down(vk_f8); }));
  EXPECT_EQ(events.load(), 3);
  for (int i = 0; i < 100; ++i) (void)input.key_down(vk_f8);
  EXPECT_EQ(input.key_state_requests(), with_session);

  running = false;
  session->wake();
  hook.join();
  session.reset();
  // The session is gone: the state comes from the server again.
  press(XK_F8, true);
  EXPECT_TRUE(wait_until([&] { return input.key_down(vk_f8); }));
  EXPECT_GT(input.key_state_requests(), with_session);
  press(XK_F8, false);
  XCloseDisplay(driver);
}

// Another client holds the hotkey's key and the middle button: both hooks
// open at the same time on their own threads and connections, each grab is
// refused by the server, and that is a logged refusal, not the end of the
// process. The keys are still seen.
TEST(X11GrabRefusal, BothHooksOpeningWhileAnotherClientHoldsTheGrabs) {
  log::ScopedCapture cap;
  XvfbServer server;
  RecordingClient client(server.display());
  Display* blocker = XOpenDisplay(server.display().c_str());
  ASSERT_NE(blocker, nullptr);
  const unsigned f8 = XKeysymToKeycode(blocker, XK_F8);
  XGrabKey(blocker, static_cast<int>(f8), AnyModifier, DefaultRootWindow(blocker), False, GrabModeAsync, GrabModeAsync);
  XGrabButton(blocker, 2, AnyModifier, DefaultRootWindow(blocker), False, ButtonPressMask | ButtonReleaseMask,
              GrabModeAsync, GrabModeAsync, 0, 0);
  XSync(blocker, False);
  {
    auto in = platform::x11::X11GlobalInput::open(server.display());
    ASSERT_TRUE(in.ok()) << in.error();
    Triggers triggers(SystemClock::instance(), **in);
    triggers.set_restart_pause(0ms);
    triggers.mouse().set_pauses(0ms, 0ms);
    auto app = std::make_shared<fake::FakeTriggerApp>();
    TriggerSettings s;
    s.enable_mouse_trigger = true;
    s.hotkeys.unified_hotkey_mode = UnifiedRecordMode::ShortPressRecord;
    s.hotkeys.unified_hotkey = HotkeyCombo{{K::F8}, true};
    s.hotkeys.short_press_action = PressAction::VoiceInput;
    s.hotkeys.long_press_action = PressAction::None;
    app->set_settings(s);
    ASSERT_TRUE(triggers.init_keyboard_monitor(app).ok());
    for (int round = 0; round < 5; ++round) {
      std::thread mouse([&] { EXPECT_TRUE(triggers.init_mouse_monitor(app).ok()); });
      EXPECT_TRUE(triggers.restart_keyboard_monitor(app).ok());
      mouse.join();
    }
    EXPECT_TRUE(cap.contains("[Keyboard] Grab of key code " + std::to_string(f8) + " refused"));
    EXPECT_TRUE(cap.contains("[Mouse] Grab of button 2 refused"));

    Display* driver = XOpenDisplay(server.display().c_str());
    ASSERT_NE(driver, nullptr);
    XTestFakeKeyEvent(driver, f8, True, CurrentTime);
    XTestFakeKeyEvent(driver, f8, False, CurrentTime);
    XSync(driver, False);
    ASSERT_TRUE(app->wait_for([](auto& calls) { return !calls.empty(); }));
    EXPECT_EQ(app->calls()[0].trigger_source, "keyboard_toggle");
    XCloseDisplay(driver);
  }
  XCloseDisplay(blocker);
}

}  // namespace
}  // namespace dovize::input
