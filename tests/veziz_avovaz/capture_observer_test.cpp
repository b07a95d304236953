// The capture observer (targets, classification, the process-wide buffers,
// ticks over a scripted host) and the capture step over the in-memory screen.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/blocking_pool.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "platform/fake/fake_screen_capture.hpp"
#include "veziz_avovaz/capture_step.hpp"
#include "veziz_avovaz/event_log.hpp"
#include "veziz_avovaz/observer.hpp"
#include "veziz_avovaz/targets.hpp"

namespace dovize::veziz_avovaz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using T = VezizAvovazTrigger;
using R = CaptureSkipReason;

FocusInfo focus(std::string app, std::optional<std::string> title = "Chat", std::optional<std::string> exe = {},
                std::optional<uint32_t> window = 7) {
  FocusInfo f;
  f.app_name = std::move(app);
  f.app_executable = std::move(exe);
  f.window_title = std::move(title);
  f.window_id = window;
  f.app_pid = 100;
  return f;
}

config::MemoryLearningCustomApp custom(std::string id) {
  config::MemoryLearningCustomApp a;
  a.id = std::move(id);
  a.label = "Label";
  return a;
}

TEST(CaptureTargets, BuiltInAndCustomApplications) {
  auto basename = custom("b");
  basename.executable_basename = "Chat.EXE";
  auto folder = custom("f");
  folder.install_location = "C:\\Apps\\Chat\\";
  struct Case {
    const char* what;
    FocusInfo f;
    std::vector<std::string> apps;
    bool target;
  };
  const std::vector<config::MemoryLearningCustomApp> customs{basename, folder};
  const std::vector<Case> cases{
      {"wechat by name", focus("WeChat"), {"wechat"}, true},
      {"wechat by executable", focus("x", "t", "C:\\Program Files\\Tencent\\WeChat\\WeChat.exe"), {"wechat"}, true},
      {"wecom is never wechat", focus("企业微信"), {"wechat"}, false},
      {"wecom as itself", focus("企业微信"), {"wechat", "wecom"}, true},
      {"feishu by executable", focus("x", "t", "/opt/Lark/lark"), {"feishu"}, true},
      {"dingtalk", focus("DingTalk"), {"dingtalk"}, true},
      {"unknown id", focus("WeChat"), {"telegram"}, false},
      {"custom by base name in another case", focus("x", "t", "D:\\bin\\chat.exe"), {"custom:b"}, true},
      {"custom in the install folder", focus("x", "t", "c:\\apps\\chat\\sub\\run.exe"), {"custom:f"}, true},
      {"custom in a sibling folder", focus("x", "t", "c:\\apps\\chatter\\run.exe"), {"custom:f"}, false},
      {"custom id no entry has", focus("x", "t", "D:\\bin\\chat.exe"), {"custom:zz"}, false},
      {"short custom reference", focus("x", "t", "D:\\bin\\chat.exe"), {"custom:"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_capture_target(c.f, c.apps, customs), c.target) << c.what;
  // Without the section only WeChat windows are watched.
  const CaptureSettings none = capture_settings_from(nullptr);
  EXPECT_EQ(none.enabled_apps, std::vector<std::string>{"wechat"});
  EXPECT_FALSE(none.enabled);
  EXPECT_FALSE(is_capture_target(focus("企业微信"), none.enabled_apps, none.custom_apps));
}

TEST(CaptureClassifier, FocusThenSettledActivityInItsOrder) {
  ClassifierState s;
  const Instant t0{};
  EXPECT_EQ(classify_trigger(s, t0, "a:1"), T::window_focus);  // at once, without spacing
  s.last_capture_at = t0;
  s.click_pending = s.typing_pending = true;
  s.click_at = s.typing_at = t0;
  EXPECT_EQ(classify_trigger(s, t0 + 699ms, "a:1"), std::nullopt);  // spacing
  EXPECT_EQ(classify_trigger(s, t0 + 700ms, "a:1"), T::click);      // equal delay counts as reached
  EXPECT_EQ(classify_trigger(s, t0 + 700ms, "a:1"), T::typing_pause);
  EXPECT_EQ(classify_trigger(s, t0 + 700ms, "a:1"), std::nullopt);
  s.scroll_pending = true;
  s.scroll_at = t0 + 500ms;
  EXPECT_EQ(classify_trigger(s, t0 + 849ms, "a:1"), std::nullopt);
  EXPECT_EQ(classify_trigger(s, t0 + 850ms, "a:1"), T::scroll_stop);
  // Another conversation: focus first, pending activity stays.
  s.click_pending = true;
  EXPECT_EQ(classify_trigger(s, t0 + 900ms, "a:2"), T::window_focus);
  EXPECT_TRUE(s.click_pending);
}

TEST(CaptureBuffers, BoundedNonWaitingAndLegacyTriggersRefused) {
  reset_capture_buffers();
  for (int i = 0; i < 4097; ++i) record_input_activity(static_cast<uint8_t>(i % 251));
  auto codes = drain_input_activity();
  ASSERT_EQ(codes.size(), kMaxActivityCodes);
  EXPECT_EQ(codes.front(), 1);  // the first code went
  EXPECT_TRUE(drain_input_activity().empty());

  DataDirResolver no_dir;
  for (int i = 0; i < 513; ++i) enqueue_capture_request(T::manual, focus("WeChat", std::to_string(i)), no_dir);
  enqueue_capture_request(T::visual_change, std::nullopt, no_dir);
  enqueue_capture_request(T::idle, std::nullopt, no_dir);
  auto requests = drain_capture_requests();
  ASSERT_EQ(requests.size(), kMaxCaptureRequests);
  EXPECT_EQ(requests.front().focus->window_title, "1");
  EXPECT_EQ(requests.back().trigger, T::manual);
}

// A host whose foreground, settings and dictation are fields; captures are
// recorded and answered with a scripted outcome.
class ScriptedHost final : public ObserverHost {
 public:
  std::optional<CaptureSettings> settings;
  std::optional<FocusInfo> foreground;
  std::optional<FocusInfo> dictating;
  std::vector<std::pair<T, std::optional<std::string>>> captures;  // trigger, window title
  std::optional<R> answer;                                         // none: stored
  std::vector<int64_t> left_marks;
  int cleared = 0;
  fs::path dir;

  std::optional<CaptureSettings> read_capture_settings() override { return settings; }
  std::optional<FocusInfo> foreground_focus() override { return foreground; }
  std::optional<FocusInfo> dictating_focus() override { return dictating; }
  void mark_target_left(int64_t ms) override { left_marks.push_back(ms); }
  void clear_target_left() override { ++cleared; }
  DataDirResolver data_dir() override {
    return [d = dir]() -> Result<fs::path> { return d; };
  }
  Task<CaptureOutcome> capture(FocusInfo f, T trigger, std::optional<double>, CaptureStepState&) override {
    {
      std::lock_guard lock(mu);
      captures.emplace_back(trigger, f.window_title);
    }
    co_return CaptureOutcome{trigger, answer, std::nullopt};
  }
  size_t capture_count() {
    std::lock_guard lock(mu);
    return captures.size();
  }
  std::mutex mu;  // the service's observer runs on its own threads
};

class ObserverTicks : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_capture_buffers();
    host->dir = fs::path(::testing::TempDir()) / "observer";
    fs::remove_all(host->dir);
    CaptureSettings on;
    on.enabled_apps = {"wechat"};
    on.enabled = true;
    host->settings = on;
    host->foreground = focus("WeChat", "Alice");
  }
  void tick() {
    clock.advance(500ms);
    auto task = rt.spawn(observer.tick());
    ASSERT_TRUE(task.join(5s).has_value());
  }
  std::vector<T> triggers() const {
    std::vector<T> out;
    for (auto& c : host->captures) out.push_back(c.first);
    return out;
  }

  Runtime rt{1};
  FakeClock clock;
  std::shared_ptr<ScriptedHost> host = std::make_shared<ScriptedHost>();
  CaptureObserver observer{host, clock};
};

TEST_F(ObserverTicks, FocusClickAndTypingFollowTheTicks) {
  tick();
  EXPECT_EQ(triggers(), std::vector<T>{T::window_focus});
  record_input_activity(kActivityClick);
  record_input_activity(kActivityTyping);
  tick();  // drained and stamped; 500 ms since the capture
  EXPECT_EQ(host->captures.size(), 1u);
  tick();  // 1000 ms since the capture: the click first
  EXPECT_EQ(triggers(), (std::vector<T>{T::window_focus, T::click}));
  tick();  // too soon after the click's capture
  tick();
  EXPECT_EQ(triggers(), (std::vector<T>{T::window_focus, T::click, T::typing_pause}));
  host->foreground->window_title = "Bob";  // another chat
  tick();
  EXPECT_EQ(host->captures.back(), std::make_pair(T::window_focus, std::optional<std::string>("Bob")));
}

TEST_F(ObserverTicks, KeepsTypingPendingWhileTheKeysGoOn) {
  tick();
  for (int i = 0; i < 4; ++i) {
    record_input_activity(kActivityTyping);
    tick();
  }
  EXPECT_EQ(host->captures.size(), 1u);
  tick();
  EXPECT_EQ(host->captures.size(), 1u);  // 500 ms after the last key
  tick();
  EXPECT_EQ(triggers().back(), T::typing_pause);
}

TEST_F(ObserverTicks, RequestsTakeTheirFocusOrTheForegroundAndCountTheirSkips) {
  DataDirResolver no_dir;
  enqueue_capture_request(T::voice_input_paste, std::nullopt, no_dir);                  // a paste without focus
  enqueue_capture_request(T::enter_send, focus("Terminal"), no_dir);                    // not watched
  enqueue_capture_request(T::enter_send, std::nullopt, no_dir);                         // the foreground's
  enqueue_capture_request(T::voice_assistant_paste, focus("WeChat", "Carol"), no_dir);  // its own window
  tick();
  ASSERT_EQ(host->captures.size(), 3u);
  EXPECT_EQ(host->captures[0], std::make_pair(T::enter_send, std::optional<std::string>("Alice")));
  EXPECT_EQ(host->captures[1], std::make_pair(T::voice_assistant_paste, std::optional<std::string>("Carol")));
  EXPECT_EQ(host->captures[2].first, T::window_focus);
}

TEST_F(ObserverTicks, DisabledRecordsRequestsAndForgetsTheWindow) {
  tick();
  host->settings->enabled = false;
  record_input_activity(kActivityClick);
  enqueue_capture_request(T::enter_send, std::nullopt, DataDirResolver{});
  tick();
  EXPECT_EQ(host->captures.size(), 1u);
  EXPECT_FALSE(observer.classifier().last_focus_key);
  EXPECT_FALSE(observer.classifier().click_pending);
  host->settings->enabled = true;
  tick();
  EXPECT_EQ(triggers(), (std::vector<T>{T::window_focus, T::window_focus}));
  // No settings at all: requests are dropped without a trace.
  host->settings.reset();
  enqueue_capture_request(T::enter_send, std::nullopt, DataDirResolver{});
  tick();
  EXPECT_TRUE(drain_capture_requests().empty());
  EXPECT_EQ(host->captures.size(), 2u);
}

TEST_F(ObserverTicks, LeavingForThreeSecondsForgetsButDictatingIntoTheTargetKeepsAll) {
  tick();
  record_input_activity(kActivityClick);
  tick();
  host->foreground = focus("Dovize overlay");
  host->dictating = focus("WeChat", "Alice");
  for (int i = 0; i < 8; ++i) tick();
  EXPECT_TRUE(host->left_marks.empty());
  EXPECT_TRUE(observer.classifier().click_pending);
  host->dictating.reset();
  tick();  // the first tick outside: the mark
  ASSERT_EQ(host->left_marks.size(), 1u);
  EXPECT_EQ(host->left_marks[0], clock.unix_millis());
  for (int i = 0; i < 5; ++i) tick();
  EXPECT_TRUE(observer.classifier().click_pending);  // 2.5 s away
  tick();
  EXPECT_FALSE(observer.classifier().click_pending);  // 3 s away
  EXPECT_FALSE(observer.classifier().last_focus_key);
  host->foreground = focus("WeChat", "Alice");
  tick();
  EXPECT_EQ(triggers(), (std::vector<T>{T::window_focus, T::window_focus}));
}

TEST(CaptureServiceRun, TicksOnItsOwnThreadsAndQueuesDelayedRequests) {
  reset_capture_buffers();
  auto host = std::make_shared<ScriptedHost>();
  CaptureSettings on;
  on.enabled_apps = {"wechat"};
  on.enabled = true;
  host->settings = on;
  host->foreground = focus("Terminal");
  CaptureService service(host);
  service.start();
  service.start();  // once only
  service.request_paste_capture(focus("WeChat", "Alice"), "voice_input_paste");
  service.request_paste_capture(focus("WeChat", "Bob"), "paste");  // not a paste trigger: ignored
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (host->capture_count() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  service.stop();
  ASSERT_EQ(host->captures.size(), 1u);
  EXPECT_EQ(host->captures[0], std::make_pair(T::voice_input_paste, std::optional<std::string>("Alice")));
}

// ---------------------------------------------------------------- capture step

platform::RgbaImage pattern(uint32_t w, uint32_t h, uint8_t seed) {
  platform::RgbaImage img{w, h, std::vector<uint8_t>(size_t(w) * h * 4)};
  for (size_t i = 0; i < img.pixels.size(); i += 4) {
    size_t p = i / 4;
    img.pixels[i] = uint8_t((p % w) * 7 + seed);
    img.pixels[i + 1] = uint8_t((p / w) * 3 + seed * 5);
    img.pixels[i + 2] = uint8_t(128 + seed);
    img.pixels[i + 3] = 255;
  }
  return img;
}

class CaptureStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::path(::testing::TempDir()) / "capture_step";
    fs::remove_all(dir);
    fs::create_directories(dir);
    screen->window_list = {platform::WindowInfo{7, "Alice", 100, 400, 300, false, true, "WeChat"}};
    screen->window_pictures[7] = pattern(400, 300, 1);
    services.screen = screen;
    services.pool = std::make_shared<BlockingPool>();
    services.data_dir = [d = dir]() -> Result<fs::path> { return d; };
    services.clock = &clock;
    services.emit = [this](std::string_view event, std::string payload) {
      events.emplace_back(std::string(event), std::move(payload));
    };
  }
  CaptureOutcome step(T trigger, FocusInfo f = focus("WeChat", "Alice")) {
    auto task = rt.spawn(capture_step(services, std::move(f), trigger, min_frame_difference(trigger), state));
    auto r = task.join(10s);
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : CaptureOutcome{};
  }
  size_t files_under(const fs::path& sub) {
    if (!fs::exists(dir / sub)) return 0;
    size_t n = 0;
    for (auto& e : fs::recursive_directory_iterator(dir / sub))
      if (e.is_regular_file()) ++n;
    return n;
  }

  Runtime rt{1};
  FakeClock clock;
  fs::path dir;
  std::shared_ptr<platform::FakeScreenCapture> screen = std::make_shared<platform::FakeScreenCapture>();
  CaptureStepServices services;
  CaptureStepState state;
  std::vector<std::pair<std::string, std::string>> events;
};

TEST_F(CaptureStepTest, StoresBothPicturesPrivatelyWithOneEventAndTheAnnouncements) {
  screen->window_list[0].client_width = 2400;
  screen->window_list[0].client_height = 1000;
  screen->window_pictures[7] = pattern(2400, 1000, 2);
  auto out = step(T::window_focus);
  ASSERT_FALSE(out.skipped);
  ASSERT_TRUE(out.event);
  const auto& e = *out.event;
  EXPECT_EQ(e.width, 2400u);  // the captured size, not the scaled one
  EXPECT_EQ(e.height, 1000u);
  EXPECT_EQ(e.capture_role, "anchor");
  EXPECT_FALSE(e.draft_related);
  EXPECT_EQ(e.conversation_key, "WeChat:Alice");
  EXPECT_TRUE(e.id.starts_with("tr_" + std::to_string(clock.unix_millis()) + "_"));
  EXPECT_EQ(e.id.size(), 3 + std::to_string(clock.unix_millis()).size() + 1 + 8);
  for (const auto& rel : {e.screenshot_path, e.thumb_path}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / rel).c_str(), &st), 0) << rel;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir / rel).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  EXPECT_EQ(fs::file_size(dir / e.screenshot_path), e.file_size);
  auto logged = list_recent_events(dir, 0, kUnlimitedRead);
  ASSERT_TRUE(logged);
  ASSERT_EQ(logged->size(), 1u);
  EXPECT_EQ(logged->front(), e);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "veziz-avovaz-event-added");
  EXPECT_EQ(events[0].second, veziz_avovaz_event_to_json(e));
  EXPECT_EQ(events[1].first, "veziz-avovaz-updated");
  EXPECT_NE(events[1].second.find("\"total_events\":1"), std::string::npos) << events[1].second;
}

TEST_F(CaptureStepTest, RefusesFramesThatShowNothingInTheTestsOrder) {
  struct Case {
    const char* what;
    platform::RgbaImage picture;
    FocusInfo f;
    std::optional<R> reason;
  };
  // 159 px sampled every 4 px: 40 x 40 samples; 80 bright ones leave exactly 95 % black.
  auto ninety_five = platform::FakeScreenCapture::solid(159, 159, 0, 0, 0);
  for (size_t n = 0; n < 80; ++n) ninety_five.pixels[((n / 40) * 4 * 159 + (n % 40) * 4) * 4] = 255;
  auto overlay = focus("WeChat", "WeChat");
  overlay.window_class.reset();
  const std::vector<Case> cases{
      {"black and tiny: black first", platform::FakeScreenCapture::solid(50, 50, 1, 2, 3), focus("WeChat"),
       R::mostly_black},
      {"exactly 95 % black is not mostly black", ninety_five, focus("WeChat", "x1"), std::nullopt},
      {"119 wide", pattern(119, 300, 3), focus("WeChat", "x2"), R::tiny_frame},
      {"120 x 120 passes", pattern(120, 120, 4), focus("WeChat", "x3"), std::nullopt},
      {"an untitled-class window named as the program, full size", pattern(1920, 1080, 5), overlay,
       R::transient_overlay},
      {"the same at 1280 x 720", pattern(1280, 720, 6), focus("WeChat", "wechat"), std::nullopt},
  };
  for (const auto& c : cases) {
    screen->window_pictures[7] = c.picture;  // the window's size takes no part
    EXPECT_EQ(step(T::window_focus, c.f).skipped, c.reason) << c.what;
  }
  auto classed = focus("Feishu", "Feishu");
  classed.window_class = "CaptureWnd";
  EXPECT_FALSE(is_screenshot_tool_window(classed, pattern(1920, 1080, 0)));  // only WeChat has overlays
}

TEST_F(CaptureStepTest, RepeatsAreSkippedByTriggerTableAndAge) {
  ASSERT_FALSE(step(T::click).skipped);
  EXPECT_EQ(step(T::click).skipped, R::duplicate_frame);  // score 0
  // Back to the same window within 15 s: a repeated anchor; later it is stored.
  EXPECT_EQ(step(T::window_focus).skipped, std::nullopt);
  clock.advance(10s);
  EXPECT_EQ(step(T::window_focus).skipped, R::low_diff);
  clock.advance(16s);
  auto later = step(T::window_focus);
  EXPECT_EQ(later.skipped, std::nullopt);
  ASSERT_TRUE(later.event);
  EXPECT_EQ(later.event->diff_score, 0.0);
}

TEST_F(CaptureStepTest, AnEnterSendLikeTheLastPasteIsADuplicateForThreeSeconds) {
  screen->window_pictures[7] = pattern(400, 300, 10);
  ASSERT_FALSE(step(T::voice_input_paste).skipped);
  screen->window_pictures[7] = pattern(400, 300, 90);
  clock.advance(1s);
  ASSERT_FALSE(step(T::click).skipped);  // another picture in between
  screen->window_pictures[7] = pattern(400, 300, 10);
  clock.advance(1s);
  EXPECT_EQ(step(T::enter_send).skipped, R::duplicate_frame);
  // More than 3 s after the paste only the frame difference decides.
  screen->window_pictures[7] = pattern(400, 300, 90);
  ASSERT_FALSE(step(T::click).skipped);
  screen->window_pictures[7] = pattern(400, 300, 10);
  clock.advance(1500ms);
  EXPECT_EQ(step(T::enter_send).skipped, std::nullopt);
}

TEST_F(CaptureStepTest, FailuresLeaveNoFilesAndNoEvent) {
  screen->window_capture_errors[7] = "window gone";
  EXPECT_EQ(step(T::window_focus).skipped, R::screenshot_failed);
  screen->window_capture_errors.clear();
  // A minimised window is not captured strictly, and nothing else is.
  screen->window_list[0].minimized = true;
  EXPECT_EQ(step(T::window_focus).skipped, R::screenshot_failed);
  EXPECT_EQ(screen->monitor_captures(), 0);
  screen->window_list[0].minimized = false;

  // The thumbnail folder cannot be made: the screenshot written first goes again.
  fs::create_directories(dir / "memory/.veziz-avovaz");
  std::ofstream(dir / "memory/.veziz-avovaz/thumbs") << "a file in the way";
  EXPECT_EQ(step(T::window_focus).skipped, R::write_failed);
  EXPECT_EQ(files_under("memory/.veziz-avovaz/assets"), 0u);
  fs::remove(dir / "memory/.veziz-avovaz/thumbs");

  // The day's log cannot be appended: both pictures go.
  fs::create_directories(dir / "memory/.veziz-avovaz/events" / (day_key_for_timestamp(clock.unix_millis()) + ".jsonl"));
  screen->window_pictures[7] = pattern(400, 300, 33);
  EXPECT_EQ(step(T::window_focus, focus("WeChat", "Other")).skipped, R::timeline_failed);
  EXPECT_EQ(files_under("memory/.veziz-avovaz/assets"), 0u);
  EXPECT_EQ(files_under("memory/.veziz-avovaz/thumbs"), 0u);
  EXPECT_TRUE(events.empty());

  services.data_dir = []() -> Result<fs::path> { return err("no home"); };
  EXPECT_EQ(step(T::window_focus).skipped, R::config_dir_failed);
}

TEST(CaptureStepParts, RolesDraftsAndNumbers) {
  EXPECT_EQ(capture_role(T::enter_send), "post_send");
  EXPECT_EQ(capture_role(T::voice_assistant_paste), "voice_output");
  EXPECT_EQ(capture_role(T::scroll_stop), "interaction");
  EXPECT_EQ(capture_role(T::idle), "idle_context");
  EXPECT_TRUE(is_draft_related(T::typing_pause));
  EXPECT_FALSE(is_draft_related(T::click));
  EXPECT_EQ(shortest_decimal(0.015), "0.015");
  EXPECT_EQ(shortest_decimal(0), "0");
  EXPECT_EQ(shortest_decimal(1e-20), "0.00000000000000000001");
}

}  // namespace
}  // namespace dovize::veziz_avovaz
