// The X11 screen under openbox on a private Xvfb: windows listed front to
// back without our own, a covered window's exact pixels, a minimised
// window seen as such (and refused by strict matching), the monitor under
// the pointer. The test paints its own windows on a second connection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "platform/linux/x11_screen_capture.hpp"
#include "platform/x11/x11_harness.hpp"
#include "platform/screenshot.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace dovize::platform {
namespace {

using namespace std::chrono_literals;
using testing::x11::Child;
using testing::x11::Xvfb;

// Polls `f` every 20 ms until it holds or `limit` has passed. The check after the loop counts a
// condition that came true during the last sleep, and runs `f` at least once even with a zero
// limit. `f` may run many times, so it has to bear repetition.
bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

// Each test gets its own X server and window manager. Windows are made through `client_` and
// looked at through `screen_`, two separate connections, so a change made on the first must be
// synced, and often waited for, before the second can see it.
class X11Screen : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb_.emplace("1920x1080x24");
    wm_.emplace(std::vector<std::string>{"openbox", "--sm-disable"}, std::vector<std::string>{xvfb_->env()}, false);
    // A live process other than the test, whose pid the painted windows can carry; windows with
    // the test's own pid are expected to be left out of the list. It has to outlive the test,
    // because the app name is read from its /proc entry.
    owner_.emplace(std::vector<std::string>{"sleep", "600"}, std::vector<std::string>{}, false);
    client_ = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(client_, nullptr);
    const Atom check = XInternAtom(client_, "_NET_SUPPORTING_WM_CHECK", False);
    // A window manager sets this property on the root window once it runs. One item read means it
    // is there; until then the count is 0 and the poll goes on.
    ASSERT_TRUE(eventually([&] {
      Atom type = None;
      int format = 0;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      XGetWindowProperty(client_, DefaultRootWindow(client_), check, 0, 1, False, XA_WINDOW, &type, &format, &n, &after,
                         &data);
      if (data) XFree(data);
      return n == 1;
    }));
    auto screen = X11ScreenCapture::open(xvfb_->display());
    ASSERT_TRUE(screen.ok()) << screen.error();
    screen_ = std::move(*screen);
    // openbox names itself before it manages windows: a window mapped in
    // between stays unmanaged. Map probes until one is managed.
    const uint32_t owner = static_cast<uint32_t>(owner_->pid());
    // Each round gives one probe 500 ms to be listed and destroys it if it is not, so failed
    // probes don't pile up. The probe that succeeds stays mapped, so the list holds it besides the
    // windows a test makes.
    ASSERT_TRUE(eventually([&] {
      const Window probe = make_window("probe", owner, 0, 0, 0, 100, 100);
      const bool managed = eventually([&] { return listed(probe).has_value(); }, 500ms);
      if (!managed) XDestroyWindow(client_, probe);
      return managed;
    }));
  }
  // Runs even when an assertion in SetUp failed, so `client_` may still be null here. Both
  // connections close before the members, and with them the server, are destroyed.
  void TearDown() override {
    screen_.reset();
    if (client_) XCloseDisplay(client_);
  }

  // A top-level window of `pid` filled with `rgb`, mapped at (x, y).
  Window make_window(const char* title, uint32_t pid, unsigned long rgb, int x, int y, unsigned w, unsigned h) {
    XSetWindowAttributes attrs{};
    // The server paints this background by itself, so the test needs no event loop to keep its
    // windows filled.
    attrs.background_pixel = rgb;
    Window win = XCreateWindow(client_, DefaultRootWindow(client_), x, y, w, h, 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWBackPixel, &attrs);
    XStoreName(client_, win, title);
    // Xlib takes format 32 data as an array of long, even where long has 64 bits; passing the
    // address of the uint32_t would make it read past the value.
    const long p = pid;
    XChangeProperty(client_, win, XInternAtom(client_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&p), 1);
    XSizeHints hints{};
    // Asks the window manager to keep the given position. If it placed the windows itself, the
    // overlap the covered-window test relies on could be lost.
    hints.flags = USPosition | PPosition;
    hints.x = x;
    hints.y = y;
    XSetWMNormalHints(client_, win, &hints);
    XMapWindow(client_, win);
    // Only makes sure the server has handled the requests. The window manager takes the window on
    // in its own time, so callers poll `listed` afterwards.
    XSync(client_, False);
    return win;
  }

  // Takes a fresh list on each call. A failed listing and an absent window both give nothing, so a
  // poll just tries again.
  std::optional<WindowInfo> listed(Window w) {
    auto list = screen_->windows();
    if (!list) return std::nullopt;
    for (const auto& info : *list)
      if (info.handle == w) return info;
    return std::nullopt;
  }

  // Returns 0xRRGGBB, the layout `make_window` takes, and drops alpha. Rows are packed at four
  // bytes a pixel: (320, 220) in a 400 wide image starts at byte (220 * 400 + 320) * 4 = 353280.
  // Bounds are not checked, so x and y must lie inside the image.
  static uint32_t pixel(const RgbaImage& img, uint32_t x, uint32_t y) {
    const uint8_t* p = &img.pixels[(static_cast<size_t>(y) * img.width + x) * 4];
    return (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
  }

  // Declared first so that it is destroyed last, after the processes and the connection that use
  // the server.
  std::optional<Xvfb> xvfb_;
  std::optional<Child> wm_;
  // The process the test's windows claim to belong to.
  std::optional<Child> owner_;
  Display* client_ = nullptr;
  std::unique_ptr<X11ScreenCapture> screen_;
};

TEST_F(X11Screen, CoveredWindowComesOutWholeAndTheListIsFrontToBack) {
  const uint32_t other = static_cast<uint32_t>(owner_->pid());
  const Window back = make_window("Alpha", other, 0xff0000, 100, 100, 400, 300);
  // The back window must be managed before the front one is mapped, or the stacking order of the
  // two would be left to chance.
  ASSERT_TRUE(eventually([&] { return listed(back).has_value(); }));
  const Window front = make_window("Beta", other, 0x0000ff, 150, 150, 400, 300);
  const Window own = make_window("Own", static_cast<uint32_t>(getpid()), 0x00ff00, 0, 0, 200, 200);
  ASSERT_TRUE(eventually([&] { return listed(front).has_value(); }));

  // Paint a square into the covered part of the back window.
  GC gc = XCreateGC(client_, back, 0, nullptr);
  XSetForeground(client_, gc, 0x00ff00);
  // Covers 300 to 349 across and 200 to 249 down in the window's own coordinates, inside the part
  // that the front window overlaps.
  XFillRectangle(client_, back, gc, 300, 200, 50, 50);
  XFreeGC(client_, gc);
  XSync(client_, False);

  auto list = screen_->windows();
  ASSERT_TRUE(list.ok()) << list.error();
  std::vector<uint64_t> order;
  for (const auto& w : *list) order.push_back(w.handle);
  EXPECT_EQ(std::find(order.begin(), order.end(), own), order.end());
  auto pos_front = std::find(order.begin(), order.end(), front);
  auto pos_back = std::find(order.begin(), order.end(), back);
  ASSERT_NE(pos_front, order.end());
  ASSERT_NE(pos_back, order.end());
  EXPECT_LT(pos_front, pos_back);

  auto info = listed(back);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->title, "Alpha");
  EXPECT_EQ(info->pid, other);
  EXPECT_EQ(info->client_width, 400u);
  EXPECT_EQ(info->client_height, 300u);
  EXPECT_EQ(info->minimized, std::optional<bool>(false));
  EXPECT_EQ(info->app_name, "sleep");  // from /proc/PID/exe of the pid the window names

  std::optional<RgbaImage> picture;
  std::string last;
  // The capture may lag behind the painting, so it is retried until the square shows. `last` keeps
  // the latest error or pixel values for the failure message.
  ASSERT_TRUE(eventually([&] {
    auto img = screen_->capture_window(*info);
    if (!img) last = img.error();
    if (!img) return false;
    // The clamping keeps this diagnostic read inside a picture smaller than expected, since the
    // size is checked only afterwards.
    last = std::to_string(img->width) + "x" + std::to_string(img->height) + " at (320, 220): " +
           std::to_string(pixel(*img, std::min(320u, img->width - 1), std::min(220u, img->height - 1))) +
           ", at (0, 0): " + std::to_string(pixel(*img, 0, 0));
    if (img->width != 400 || img->height != 300) return false;
    if (pixel(*img, 320, 220) != 0x00ff00) return false;
    picture = std::move(*img);
    return true;
  })) << "the painted square never showed in the covered window's picture: "
      << last;
  EXPECT_EQ(pixel(*picture, 0, 0), 0xff0000u);
  EXPECT_EQ(pixel(*picture, 399, 299), 0xff0000u);  // under the front window
  EXPECT_EQ(pixel(*picture, 200, 100), 0xff0000u);
  // The square's last pixel, as 300 + 50 - 1 = 349 and 200 + 50 - 1 = 249; the next one diagonally
  // is background again.
  EXPECT_EQ(pixel(*picture, 349, 249), 0x00ff00u);
  EXPECT_EQ(pixel(*picture, 350, 250), 0xff0000u);
}

TEST_F(X11Screen, MinimisedWindowIsRefusedByStrictMatching) {
  const uint32_t other = static_cast<uint32_t>(owner_->pid());
  const Window w = make_window("Chat", other, 0x808080, 50, 50, 300, 300);
  ASSERT_TRUE(eventually([&] { return listed(w).has_value(); }));
  // This only sends a request to the window manager, so the state is polled below. An unknown
  // state is an empty optional and does not count as minimised.
  XIconifyWindow(client_, w, DefaultScreen(client_));
  XSync(client_, False);
  ASSERT_TRUE(eventually([&] {
    auto info = listed(w);
    return info && info->minimized == std::optional<bool>(true);
  }));
  FocusInfo target;
  target.app_name = "wechat";
  target.window_title = "Chat";
  target.app_pid = other;
  target.window_id = static_cast<uint32_t>(w);
  make_window("Notes", other, 0x101010, 400, 400, 300, 300);  // one usable window besides
  ASSERT_TRUE(eventually([&] { return screen_->windows().ok() && screen_->windows()->size() >= 2; }));
  // With a usable window of the same process on offer, strict matching must still fail and name
  // the wanted window, not settle for the other one.
  auto chosen = platform::select_capture_window(*screen_->windows(), target, true);
  ASSERT_FALSE(chosen.ok());
  EXPECT_EQ(chosen.error(), "Strict matching window is not usable for app 'wechat' (window: 'Chat', window_id: " +
                                std::to_string(static_cast<uint32_t>(w)) + ")");
}

TEST_F(X11Screen, MonitorUnderThePointer) {
  // With no source window and the root as destination, the coordinates are absolute. The sync
  // matters because the position is then read over the other connection.
  XWarpPointer(client_, None, DefaultRootWindow(client_), 0, 0, 0, 0, 1500, 700);
  XSync(client_, False);
  auto cursor = screen_->cursor_position();
  ASSERT_TRUE(cursor.ok());
  EXPECT_EQ(cursor->x, 1500);
  EXPECT_EQ(cursor->y, 700);
  auto monitors = screen_->monitors();
  ASSERT_TRUE(monitors.ok());
  ASSERT_FALSE(monitors->empty());
  auto image = platform::capture_cursor_monitor(*screen_);
  ASSERT_TRUE(image.ok()) << image.error();
  // The size given to Xvfb in SetUp: the picture is the whole monitor, not a part around the
  // pointer.
  EXPECT_EQ(image->width, 1920u);
  EXPECT_EQ(image->height, 1080u);
}

}  // namespace
}  // namespace dovize::platform
