// The real program: `dovize` (the GTK application with its embedded pages)
// under openbox on a private Xvfb, started as the autostart entry starts it
// with silent start on, so that the field client keeps the focus. A long
// press of Right Alt and then a tap, three seconds, another tap: each time
// "hello world" lands in the field client. While the key is held the
// overlay stands above the field, where the overlay geometry puts it, lets
// the pointer through and shows the recording capsule (its picture is kept
// with the build's test artefacts); a tap-started recording makes it take
// the pointer; afterwards it is parked off-screen again.
#include "recording/real_road.hpp"

#include "platform/output_image.hpp"

#include <csignal>
#include <cstdlib>

namespace dovize {
namespace {

using namespace testing::road;
using testing::BackgroundChild;
using testing::x11::ClientWindow;
using testing::x11::eventually;
using testing::x11::FieldClient;

// The box of the pixels drawn (alpha above one half).
struct Box {
  int left = 0, top = 0, right = -1, bottom = -1;  // inclusive
  int width() const { return right - left + 1; }
  int height() const { return bottom - top + 1; }
};
Box opaque_box(const testing::x11::WindowPixels& px) {
  Box b{px.width, px.height, -1, -1};
  for (int y = 0; y < px.height; ++y)
    for (int x = 0; x < px.width; ++x)
      if (px.rgba[(static_cast<std::size_t>(y) * px.width + x) * 4 + 3] > 128) {
        b.left = std::min(b.left, x);
        b.top = std::min(b.top, y);
        b.right = std::max(b.right, x);
        b.bottom = std::max(b.bottom, y);
      }
  return b;
}

void keep_artefact(const testing::x11::WindowPixels& px, const std::string& name) {
  platform::output_image::Rgba image{static_cast<std::uint32_t>(px.width), static_cast<std::uint32_t>(px.height),
                                     px.rgba};
  auto png = platform::output_image::encode_png(image);
  ASSERT_TRUE(png) << png.error();
  const fs::path artefacts(DOVIZE_TEST_ARTEFACTS);
  std::error_code ec;
  fs::create_directories(artefacts, ec);
  std::ofstream(artefacts / (name + ".part"), std::ios::binary) << *png;
  fs::rename(artefacts / (name + ".part"), artefacts / name, ec);
}

class GtkDictation : public RealRoad {
 protected:
  testing::x11::Env app_env() const {
    auto e = env();
    e["DOVIZE_LOG"] = "debug";  // the page's monitor call shows at debug level
    e["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (dir.path() / "no-session-bus").string();
    e["NO_AT_BRIDGE"] = "1";
    e["GTK_A11Y"] = "none";
    // Xvfb has no GPU: pages are drawn into the window as the X server
    // holds it, so that the overlay can be read back from outside.
    e["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
    return e;
  }
  std::optional<ClientWindow> overlay() const {
    return testing::x11::find_window(xvfb.display(), "Recording", app_env());
  }
  bool overlay_at(int x, int y) const {
    auto w = overlay();
    return w && w->viewable && w->frame_x() == x && w->frame_y() == y;
  }
  std::string where() const {
    auto w = overlay();
    return w ? w->id + " at " + std::to_string(w->frame_x()) + "," + std::to_string(w->frame_y())
             : std::string("no overlay");
  }
  bool wait_count(BackgroundChild& app, const std::string& needle, std::size_t n) {
    return app.wait_for(
        [&](const std::string& out, const std::string&) {
          std::size_t seen = 0;
          for (auto at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++seen;
          return seen >= n;
        },
        60s);
  }
};

TEST_F(GtkDictation, TheApplicationDeliversIntoTheFocusedFieldWithTheOverlayOverIt) {
  testing::x11::Subreaper reaper;  // the web processes of the application end with it
  configure([](json& c) { c["silent_start"] = true; });
  auto wm = testing::x11::start_openbox(xvfb.display(), app_env());
  ASSERT_TRUE(wm) << "openbox did not start on " << xvfb.display();
  FieldClient field(xvfb);
  put_clipboard("earlier text");
  Feeder feeder(pulse, "mic");
  BackgroundChild app(DOVIZE_APP_PATH, {"--autostart"}, app_env());
  ASSERT_TRUE(app.started());

  // Started: the overlay shown and parked, the main window hidden, the
  // field still focused.
  ASSERT_TRUE(eventually([&] { return overlay_at(-10000, -10000); }, 60s)) << where() << "\n" << app.out();
  ASSERT_TRUE(app.wait_for_out("Autostart with silent_start enabled: window hidden", 60s)) << app.out();
  ASSERT_TRUE(app.wait_for_out("[Shell] Page of window overlay loaded", 90s)) << app.out();
  EXPECT_EQ(testing::x11::active_window(xvfb.display(), app_env()), field.window);
  const auto overlay_id = std::stoul(overlay()->id, nullptr, 16);

  // A long press: dictation while it is held.
  feeder.restart();
  key(true);
  ASSERT_TRUE(app.wait_for_out("[RecordingGateway] Recording started", 20s)) << app.out();
  EXPECT_NE(app.out().find("mode: PressHold"), std::string::npos) << app.out();
  EXPECT_TRUE(eventually([&] { return overlay_at(880, 1010); }, 20s)) << where();
  auto state = testing::x11::property(xvfb.display(), overlay()->id, "_NET_WM_STATE", app_env());
  EXPECT_TRUE(testing::x11::has_states(state, {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR"})) << state;
  EXPECT_TRUE(eventually([&] { return testing::x11::input_rectangles(xvfb.display(), overlay_id) == 0; }, 20s))
      << "the overlay of a held key lets the pointer through";
  EXPECT_TRUE(app.wait_for_out("[VolumeMonitoring] Starting for device: default", 20s)) << app.out() << app.err();
  // The recording capsule (144 x 40 in the middle of the window) as the X
  // server holds it: drawn in the middle, with the white label in its left
  // half. Under Xvfb the page's entry animation is not always seen to its
  // end, so the box may read back a few pixels smaller; and on a loaded
  // machine the web process may take long over its first paint (the window
  // reads back empty until then), so the wait is a long one.
  std::optional<testing::x11::WindowPixels> picture;
  Box box;
  std::size_t white = 0;
  EXPECT_TRUE(eventually(
      [&] {
        picture = testing::x11::window_pixels(xvfb.display(), overlay_id);
        if (!picture) return false;
        box = opaque_box(*picture);
        white = 0;
        for (int y = box.top; y <= box.bottom; ++y)
          for (int x = box.left; x < box.left + box.width() / 2; ++x) {
            const auto* p = &picture->rgba[(static_cast<std::size_t>(y) * picture->width + x) * 4];
            if (p[0] > 200 && p[1] > 200 && p[2] > 200) ++white;
          }
        return box.width() >= 130 && box.width() <= 144 && box.height() >= 36 && box.height() <= 40 &&
               std::abs(box.left + box.right - 159) <= 2 && std::abs(box.top + box.bottom - 69) <= 2 && white > 20;
      },
      60s))
      << "drawn box " << box.width() << "x" << box.height() << " at " << box.left << "," << box.top << ", " << white
      << " label pixels";
  if (picture) {
    keep_artefact(*picture, "gtk_dictation_overlay_recording.png");
    // No compositor runs here: the overlay has no alpha channel and is cut
    // to its capsule instead, so the box above is the window's shape.
    EXPECT_NE(picture->depth, 32) << "an alpha channel with nothing to blend it draws a black box";
  }
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(testing::x11::active_window(xvfb.display(), app_env()), field.window) << "the field keeps the focus";
  key(false);
  std::this_thread::sleep_for(200ms);
  feeder.pause();
  auto paste = field.child->wait_prefix("paste ", testing::x11::SteadyClock::now() + 60s);
  ASSERT_TRUE(paste) << app.out();
  EXPECT_EQ(testing::x11::unhex(paste->substr(6)), "hello world");
  ASSERT_TRUE(app.wait_for_out("[Inject] Success", 60s)) << app.out();
  EXPECT_TRUE(eventually([&] { return overlay_at(-10000, -10000); }, 20s)) << where();
  EXPECT_EQ(clipboard_once("earlier text"), std::optional<std::string>("earlier text"));

  // The default gesture: a tap starts, a second tap stops; the overlay of
  // such a recording takes the pointer.
  std::this_thread::sleep_for(500ms);
  feeder.restart();
  key(true);
  key(false);
  ASSERT_TRUE(wait_count(app, "[RecordingGateway] Recording started", 2)) << app.out();
  EXPECT_NE(app.out().rfind("mode: Toggle"), std::string::npos) << app.out();
  EXPECT_TRUE(eventually([&] { return overlay_at(880, 1010); }, 20s)) << where();
  EXPECT_TRUE(eventually([&] { return testing::x11::input_rectangles(xvfb.display(), overlay_id) > 0; }, 20s))
      << "the overlay of a tap-started recording takes the pointer";
  std::this_thread::sleep_for(3s);
  key(true);
  key(false);
  std::this_thread::sleep_for(200ms);
  feeder.pause();
  paste = field.child->wait_prefix("paste ", testing::x11::SteadyClock::now() + 60s);
  ASSERT_TRUE(paste) << app.out();
  EXPECT_EQ(testing::x11::unhex(paste->substr(6)), "hello world");
  ASSERT_TRUE(wait_count(app, "[Inject] Success", 2)) << app.out();
  EXPECT_TRUE(eventually([&] { return overlay_at(-10000, -10000); }, 20s)) << where();
  EXPECT_EQ(testing::x11::active_window(xvfb.display(), app_env()), field.window);

  ::kill(app.pid(), SIGTERM);
  auto code = app.wait_exit(60s);
  ASSERT_TRUE(code) << app.out();
  EXPECT_EQ(*code, 0) << app.out();
  auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  for (const auto& r : recs) {
    EXPECT_EQ(r["status"], "success");
    EXPECT_EQ(r["text"], "hello world");
    EXPECT_EQ(r["record_type"], "voice_input");
  }
  EXPECT_EQ(app.out().find("hello world"), std::string::npos);
  EXPECT_EQ(app.err().find("hello world"), std::string::npos);
}

}  // namespace
}  // namespace dovize
