// The notification window of the real start-up with the GTK shell and the
// embedded pages on a private Xvfb, which runs no compositor: the window
// has no alpha channel there, so it is cut to the shape of its card. What
// the screen shows around the card is what was there before; the card itself
// is drawn. A picture of the screen under the window is kept with the test
// artefacts.
#include "app/desktop_windows.hpp"
#include "app/run.hpp"
#include "app/web_pages.hpp"
#include "platform/linux/gtk_card_shape.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "support/temp_dir.hpp"
#include "xvfb.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <condition_variable>
#include <sys/stat.h>
#include <thread>

namespace dovize {
namespace {

namespace fs = std::filesystem;

struct Screen {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;  // row by row
  const std::uint8_t* at(int x, int y) const { return &rgb[(static_cast<std::size_t>(y) * width + x) * 3]; }
};

std::optional<Screen> grab(Display* d, int x, int y, int w, int h) {
  XImage* image =
      XGetImage(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap);
  if (!image) return std::nullopt;
  Screen s{w, h, {}};
  s.rgb.reserve(static_cast<std::size_t>(w) * h * 3);
  for (int row = 0; row < h; ++row)
    for (int col = 0; col < w; ++col) {
      const unsigned long p = XGetPixel(image, col, row);
      s.rgb.push_back(static_cast<std::uint8_t>((p >> 16) & 0xff));
      s.rgb.push_back(static_cast<std::uint8_t>((p >> 8) & 0xff));
      s.rgb.push_back(static_cast<std::uint8_t>(p & 0xff));
    }
  XDestroyImage(image);
  return s;
}

bool same(const std::uint8_t* a, const std::uint8_t* b) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; }

// The window whose WM_NAME is `title`, among the root's children.
Window find_titled(Display* d, const char* title) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  Window found = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return 0;
  for (unsigned i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(d, children[i], &name) && name) {
      if (std::string(name) == title) found = children[i];
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}

// The page's report of its painted boxes and the rows of the shape.
TEST(CardShape, ReportsAndRoundedCorners) {
  using platform::card_shape::parse_report;
  using platform::card_shape::Rect;
  using platform::card_shape::shape_rects;
  auto boxes = parse_report(R"([[10.5,20,100,40.2,0],[0,0,8,8,100],"x",[1,2,3],[0,0,0,5,0],[1,2,3,4,"5"]])");
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].x, 10);
  EXPECT_EQ(boxes[0].width, 101);  // covers 10.5 .. 110.5
  EXPECT_EQ(boxes[0].height, 41);  // 20 .. 60.2
  EXPECT_TRUE(parse_report("not json").empty());
  EXPECT_TRUE(parse_report("{}").empty());
  // A square box is one block.
  EXPECT_EQ(shape_rects(parse_report("[[0,0,10,4,0]]")), (std::vector<Rect>{{0, 0, 10, 4}}));
  // A 40 x 8 pill (radius clamped to 4): the corner rows are inset, the
  // shape is symmetric and no row is wider than the box.
  auto pill = shape_rects(parse_report("[[0,0,40,8,9999]]"));
  ASSERT_EQ(pill.size(), 8u);
  EXPECT_EQ(pill[0], (Rect{2, 0, 36, 1}));
  EXPECT_EQ(pill[1], (Rect{2, 7, 36, 1}));
  EXPECT_EQ(pill[6], (Rect{0, 3, 40, 1}));
  for (const auto& r : pill) EXPECT_LE(r.x + r.width, 40);
  EXPECT_TRUE(shape_rects({}).empty());
}

TEST(GtkNotification, WithoutACompositorOnlyTheCardIsDrawn) {
  testing::Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  testing::TempDir home;
  for (const char* sub : {"config", "home", "runtime"}) fs::create_directories(home / sub);
  ::chmod((home / "runtime").c_str(), 0700);
  testing::ScopedEnv display("DISPLAY", x.display());
  testing::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  testing::ScopedEnv config("XDG_CONFIG_HOME", (home / "config").string());
  testing::ScopedEnv data("XDG_DATA_HOME", (home / "data").string());
  testing::ScopedEnv cache("XDG_CACHE_HOME", (home / "cache").string());
  testing::ScopedEnv runtime("XDG_RUNTIME_DIR", (home / "runtime").string());
  testing::ScopedEnv h("HOME", (home / "home").string());
  // Pages are drawn into the windows as the X server holds them.
  testing::ScopedEnv compositing("WEBKIT_DISABLE_COMPOSITING_MODE", "1");

  int argc = 1;
  char name[] = "gtk_notification_test";
  char* argv_storage[] = {name, nullptr};
  char** argv = argv_storage;
  platform::GtkShell::Options options;
  options.assets = app::embedded_pages();
  auto created = platform::GtkShell::create(&argc, &argv, options);
  ASSERT_TRUE(created) << created.error();
  auto shell = *created;

  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  std::string failure = "the notification was not seen";
  std::optional<Screen> picture;
  int shape_rects = -1, window_depth = 0;

  std::thread watcher([&] {
    auto done = [&](std::string why) {
      {
        std::lock_guard lock(m);
        failure = std::move(why);
      }
      shell->exit(0);
    };
    auto wait = [&](auto&& ready, std::chrono::seconds limit) {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      while (std::chrono::steady_clock::now() < deadline) {
        {
          std::unique_lock lock(m);
          if (finished) return false;
        }
        if (ready()) return true;
        std::unique_lock lock(m);
        cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return finished; });
      }
      return false;
    };
    if (!wait([&] { return shell->window("overlay") && shell->page_loaded("overlay") && shell->window("main"); },
              std::chrono::seconds(120)))
      return done("the overlay page did not load");
    (void)shell->window("main")->hide();
    Display* d = XOpenDisplay(x.display().c_str());
    if (!d) return done("no display");
    // A blue desktop: a black box in the window's place cannot pass for it.
    XSetWindowBackground(d, DefaultRootWindow(d), 0x3a6ea5);
    XClearWindow(d, DefaultRootWindow(d));
    XSync(d, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the main window's area repainted
    const auto before = grab(d, 0, 0, DisplayWidth(d, 0), DisplayHeight(d, 0));
    platform::AppHandle app(shell);
    if (auto st = app::show_notification(app, "device-error", std::nullopt); !st) {
      XCloseDisplay(d);
      return done("show_notification: " + st.error());
    }
    auto window = shell->window("notification");
    const auto at = window->position();
    const auto size = window->inner_size();
    if (!size) {
      XCloseDisplay(d);
      return done("no notification size");
    }
    const int wx = at.x, wy = at.y, ww = size->width, wh = size->height;
    // Shown when the page has reported its card: the shape is set, the
    // corners show what was there before, and the card is drawn.
    std::optional<Screen> now;
    const bool seen = wait(
        [&] {
          const Window win = find_titled(d, "Notification");
          if (!win) return false;
          XWindowAttributes attrs{};
          if (!XGetWindowAttributes(d, win, &attrs) || attrs.map_state != IsViewable) return false;
          window_depth = attrs.depth;
          int count = 0, ordering = 0;
          XRectangle* rects = XShapeGetRectangles(d, win, ShapeBounding, &count, &ordering);
          if (rects) XFree(rects);
          shape_rects = count;
          if (count < 2) return false;
          now = grab(d, wx, wy, ww, wh);
          if (!now || !before) return false;
          const int corners[4][2] = {{1, 1}, {ww - 2, 1}, {1, wh - 2}, {ww - 2, wh - 2}};
          for (const auto& c : corners)
            if (!same(now->at(c[0], c[1]), before->at(wx + c[0], wy + c[1]))) return false;
          // The card: a good part of the window differs from what was there.
          std::size_t drawn = 0;
          for (int yy = 0; yy < wh; ++yy)
            for (int xx = 0; xx < ww; ++xx) drawn += !same(now->at(xx, yy), before->at(wx + xx, wy + yy));
          return drawn > static_cast<std::size_t>(ww * wh / 20);
        },
        std::chrono::seconds(60));
    picture = now ? now : grab(d, wx, wy, ww, wh);
    XCloseDisplay(d);
    done(seen ? "" : "the window is not cut to its card (" + std::to_string(shape_rects) + " shape rectangles)");
  });

  app::RunOptions run;
  run.shell = shell;
  run.console = stderr;
  run.call_gate = app::check_page_call;
  const int code = app::run(std::move(run));
  {
    std::lock_guard lock(m);
    finished = true;
  }
  cv.notify_all();
  watcher.join();

  EXPECT_EQ(code, 0);
  EXPECT_EQ(failure, "");
  EXPECT_NE(window_depth, 32) << "no alpha channel without a compositor";
  ASSERT_TRUE(picture);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(picture->rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, picture->width,
                                               picture->height, picture->width * 3, nullptr, nullptr);
  const fs::path artefacts(DOVIZE_TEST_ARTEFACTS);
  std::error_code ec;
  fs::create_directories(artefacts, ec);
  const fs::path part = artefacts / "gtk_notification_no_compositor.png.part";
  ASSERT_TRUE(gdk_pixbuf_save(pixbuf, part.c_str(), "png", nullptr, nullptr));
  g_object_unref(pixbuf);
  fs::rename(part, artefacts / "gtk_notification_no_compositor.png", ec);
  EXPECT_FALSE(ec) << ec.message();
}

}  // namespace
}  // namespace dovize
