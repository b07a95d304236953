#include "platform/linux/x11_screen_capture.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <bit>

#include "platform/linux/x11_focused_window.hpp"
#include "platform/linux/x11_support.hpp"

// The extensions' headers use Xlib's `Status` macro, which xlib.hpp removes.
#define Status int
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xrandr.h>
#undef Status

namespace dovize::platform {
namespace {

struct Geometry {
  int x = 0, y = 0;
  unsigned width = 0, height = 0;
};

// One channel of a TrueColor pixel, scaled to 8 bits.
struct Channel {
  unsigned long mask = 0;
  int shift = 0;
  int bits = 0;
  explicit Channel(unsigned long m) : mask(m) {
    if (m == 0) return;
    shift = std::countr_zero(m);
    bits = std::popcount(m);
  }
  uint8_t of(unsigned long pixel) const {
    if (bits == 0) return 0;
    unsigned long v = (pixel & mask) >> shift;
    if (bits >= 8) return static_cast<uint8_t>(v >> (bits - 8));
    return static_cast<uint8_t>((v * 255) / ((1ul << bits) - 1));
  }
};

RgbaImage to_rgba(XImage* image) {
  RgbaImage out{static_cast<uint32_t>(image->width), static_cast<uint32_t>(image->height), {}};
  out.pixels.resize(static_cast<size_t>(out.width) * out.height * 4);
  const Channel r(image->red_mask), g(image->green_mask), b(image->blue_mask);
  const bool fast = image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xff0000 &&
                    image->green_mask == 0xff00 && image->blue_mask == 0xff;
  uint8_t* dst = out.pixels.data();
  for (int y = 0; y < image->height; ++y) {
    if (fast) {
      const auto* row = reinterpret_cast<const uint8_t*>(image->data + static_cast<size_t>(y) * image->bytes_per_line);
      for (int x = 0; x < image->width; ++x, dst += 4, row += 4) {
        dst[0] = row[2];
        dst[1] = row[1];
        dst[2] = row[0];
        dst[3] = 255;
      }
      continue;
    }
    for (int x = 0; x < image->width; ++x, dst += 4) {
      unsigned long p = XGetPixel(image, x, y);
      dst[0] = r.of(p);
      dst[1] = g.of(p);
      dst[2] = b.of(p);
      dst[3] = 255;
    }
  }
  return out;
}

// Reads an area of a drawable: MIT-SHM when offered, else a plain GetImage.
Result<RgbaImage> read_area(Display* d, Drawable drawable, Visual* visual, int depth, Geometry area, bool use_shm) {
  if (area.width == 0 || area.height == 0) return err("the area is empty");
  x11::ErrorTrap trap(d);
  if (use_shm) {
    XShmSegmentInfo info{};
    XImage* image =
        XShmCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &info, area.width, area.height);
    if (image) {
      info.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
      if (info.shmid >= 0) {
        info.shmaddr = image->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
        info.readOnly = False;
        shmctl(info.shmid, IPC_RMID, nullptr);  // gone once both sides detach
        if (info.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(d, &info)) {
          const bool got = XShmGetImage(d, drawable, image, area.x, area.y, AllPlanes);
          const int code = trap.finish();
          std::optional<RgbaImage> out;
          if (got && code == 0) out = to_rgba(image);
          XShmDetach(d, &info);
          XSync(d, False);
          shmdt(info.shmaddr);
          image->data = nullptr;
          XDestroyImage(image);
          if (out) return std::move(*out);
          if (code != 0) return err(x11::error_text(d, code));
          return err("the server returned no picture");
        }
        if (info.shmaddr != reinterpret_cast<char*>(-1)) shmdt(info.shmaddr);
      }
      image->data = nullptr;
      XDestroyImage(image);
    }
  }
  XImage* image = XGetImage(d, drawable, area.x, area.y, area.width, area.height, AllPlanes, ZPixmap);
  const int code = trap.finish();
  if (!image) return err(code ? x11::error_text(d, code) : "the server returned no picture");
  RgbaImage out = to_rgba(image);
  XDestroyImage(image);
  return out;
}

std::optional<uint32_t> card32(Display* d, Window w, const char* name) {
  auto p = x11::read_property(d, w, x11::atom(d, name));
  if (!p || p->format != 32 || p->items() < 1) return std::nullopt;
  return p->as_u32()[0];
}

}  // namespace

X11ScreenCapture::X11ScreenCapture(Display* display, std::filesystem::path proc_root)
    : display_(display), proc_root_(std::move(proc_root)) {
  int event = 0, error = 0;
  if (XCompositeQueryExtension(display_, &event, &error)) {
    int major = 0, minor = 4;
    if (XCompositeQueryVersion(display_, &major, &minor) && (major > 0 || minor >= 2)) {
      x11::ErrorTrap trap(display_);
      XCompositeRedirectSubwindows(display_, DefaultRootWindow(display_), CompositeRedirectAutomatic);
      composite_ = trap.finish() == 0;
    }
  }
  shm_ = XShmQueryExtension(display_);
}

Result<std::unique_ptr<X11ScreenCapture>> X11ScreenCapture::open(const std::optional<std::string>& display,
                                                                 std::filesystem::path proc_root) {
  DOVIZE_TRY_ASSIGN(Display * d, x11::open_display(display));
  return std::unique_ptr<X11ScreenCapture>(new X11ScreenCapture(d, std::move(proc_root)));
}

X11ScreenCapture::~X11ScreenCapture() { x11::close_display(display_); }

Result<ScreenPoint> X11ScreenCapture::cursor_position() {
  std::lock_guard lock(mu_);
  Window root = None, child = None;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  if (!XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rx, &ry, &wx, &wy, &mask))
    return err("the pointer is on another screen");
  return ScreenPoint{rx, ry};
}

Result<std::vector<ScreenMonitor>> X11ScreenCapture::monitors_locked() {
  std::vector<ScreenMonitor> out;
  int event = 0, error = 0;
  if (XRRQueryExtension(display_, &event, &error)) {
    int n = 0;
    XRRMonitorInfo* list = XRRGetMonitors(display_, DefaultRootWindow(display_), True, &n);
    for (int i = 0; i < n; ++i) {
      ScreenMonitor m;
      if (list[i].name != None) m.name = x11::atom_name(display_, list[i].name);
      m.x = list[i].x;
      m.y = list[i].y;
      m.width = static_cast<uint32_t>(std::max(0, list[i].width));
      m.height = static_cast<uint32_t>(std::max(0, list[i].height));
      m.primary = list[i].primary;
      out.push_back(std::move(m));
    }
    if (list) XRRFreeMonitors(list);
    std::stable_partition(out.begin(), out.end(), [](const ScreenMonitor& m) { return m.primary; });
  }
  if (out.empty()) {
    // No RandR: the whole screen is one monitor.
    Screen* s = DefaultScreenOfDisplay(display_);
    out.push_back(ScreenMonitor{"screen", 0, 0, static_cast<uint32_t>(WidthOfScreen(s)),
                                static_cast<uint32_t>(HeightOfScreen(s)), true});
  }
  return out;
}

Result<std::vector<ScreenMonitor>> X11ScreenCapture::monitors() {
  std::lock_guard lock(mu_);
  return monitors_locked();
}

Result<ScreenMonitor> X11ScreenCapture::monitor_at(ScreenPoint p) {
  std::lock_guard lock(mu_);
  DOVIZE_TRY_ASSIGN(auto list, monitors_locked());
  for (const auto& m : list)
    if (p.x >= m.x && p.y >= m.y && p.x < m.x + static_cast<int64_t>(m.width) &&
        p.y < m.y + static_cast<int64_t>(m.height))
      return m;
  return err("no monitor contains the point (" + std::to_string(p.x) + ", " + std::to_string(p.y) + ")");
}

Result<RgbaImage> X11ScreenCapture::capture_monitor(const ScreenMonitor& monitor) {
  std::lock_guard lock(mu_);
  Window root = DefaultRootWindow(display_);
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(display_, root, &attrs)) return err("the root window cannot be read");
  // Clip to the screen: a monitor set by hand may reach past it.
  int x0 = std::max(0, monitor.x), y0 = std::max(0, monitor.y);
  int x1 = std::min<int64_t>(attrs.width, monitor.x + static_cast<int64_t>(monitor.width));
  int y1 = std::min<int64_t>(attrs.height, monitor.y + static_cast<int64_t>(monitor.height));
  if (x1 <= x0 || y1 <= y0) return err("the monitor lies outside the screen");
  return read_area(display_, root, attrs.visual, attrs.depth,
                   Geometry{x0, y0, static_cast<unsigned>(x1 - x0), static_cast<unsigned>(y1 - y0)}, shm_);
}

Result<std::vector<WindowInfo>> X11ScreenCapture::windows() {
  std::lock_guard lock(mu_);
  Window root = DefaultRootWindow(display_);
  std::vector<Window> stacking;  // bottom to top
  if (auto p = x11::read_property(display_, root, x11::atom(display_, "_NET_CLIENT_LIST_STACKING"));
      p && p->format == 32) {
    for (uint32_t w : p->as_u32()) stacking.push_back(w);
  } else {
    Window r = None, parent = None;
    Window* children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(display_, root, &r, &parent, &children, &n)) return err("the window tree cannot be read");
    stacking.assign(children, children + n);
    if (children) XFree(children);
  }
  const std::optional<uint32_t> active = card32(display_, root, "_NET_ACTIVE_WINDOW");
  const Atom net_state = x11::atom(display_, "_NET_WM_STATE");
  const Atom hidden = x11::atom(display_, "_NET_WM_STATE_HIDDEN");
  const Atom wm_state = x11::atom(display_, "WM_STATE");
  const uint32_t own_pid = static_cast<uint32_t>(getpid());

  std::vector<WindowInfo> out;
  for (auto it = stacking.rbegin(); it != stacking.rend(); ++it) {
    const Window w = *it;
    x11::ErrorTrap trap(display_);
    XWindowAttributes attrs{};
    const bool have_attrs = XGetWindowAttributes(display_, w, &attrs);
    if (trap.finish() != 0 || !have_attrs) continue;  // gone meanwhile
    if (attrs.override_redirect || attrs.c_class == InputOnly) continue;

    WindowInfo info;
    info.handle = w;
    info.pid = card32(display_, w, "_NET_WM_PID").value_or(0);
    if (info.pid == own_pid) continue;

    // Minimised: _NET_WM_STATE_HIDDEN or WM_STATE Iconic; unknown when the
    // window has neither property.
    std::optional<bool> minimized;
    if (auto s = x11::read_property(display_, w, net_state); s && s->format == 32) {
      auto atoms = s->as_u32();
      minimized = std::find(atoms.begin(), atoms.end(), static_cast<uint32_t>(hidden)) != atoms.end();
    }
    if (auto s = x11::read_property(display_, w, wm_state); s && s->format == 32 && s->items() >= 1)
      minimized = minimized.value_or(false) || s->as_u32()[0] == IconicState;
    if (attrs.map_state != IsViewable && !minimized.value_or(false)) continue;  // neither shown nor minimised
    info.minimized = minimized;

    info.client_width = static_cast<uint32_t>(attrs.width);
    info.client_height = static_cast<uint32_t>(attrs.height);
    info.foreground = active && *active == static_cast<uint32_t>(w);
    info.title = x11::text_property(display_, w, x11::atom(display_, "_NET_WM_NAME"));
    if (!info.title) info.title = x11::text_property(display_, w, XA_WM_NAME);

    if (info.pid != 0) {
      std::error_code ec;
      auto exe = std::filesystem::read_symlink(proc_root_ / std::to_string(info.pid) / "exe", ec);
      if (!ec) info.app_name = app_name_from_executable(exe.string());
    }
    if (info.app_name.empty()) {
      if (auto cls = x11::read_property(display_, w, XA_WM_CLASS); cls && cls->format == 8) {
        std::string raw(cls->data.begin(), cls->data.end());
        size_t nul = raw.find('\0');
        std::string klass = nul == std::string::npos ? raw : raw.substr(nul + 1);
        if (size_t end = klass.find('\0'); end != std::string::npos) klass.resize(end);
        info.app_name = x11::latin1_to_utf8({klass.begin(), klass.end()});
      }
    }
    out.push_back(std::move(info));
  }
  return out;
}

Result<RgbaImage> X11ScreenCapture::capture_window(const WindowInfo& window) {
  std::lock_guard lock(mu_);
  const Window w = static_cast<Window>(window.handle);
  x11::ErrorTrap trap(display_);
  XWindowAttributes attrs{};
  const bool have = XGetWindowAttributes(display_, w, &attrs);
  if (int code = trap.finish(); code != 0 || !have)
    return err(code ? x11::error_text(display_, code) : "the window cannot be read");
  if (attrs.map_state != IsViewable) return err("the window is not shown");

  // With the root's children redirected, the server reads a window from its
  // own offscreen picture: the parts other windows cover come out whole.
  return read_area(display_, w, attrs.visual, attrs.depth,
                   Geometry{0, 0, static_cast<unsigned>(attrs.width), static_cast<unsigned>(attrs.height)}, shm_);
}

}  // namespace dovize::platform
