#include "platform/linux/x11_support.hpp"

#include <cstring>
#include <mutex>
#include <set>

#include "core/log.hpp"
#include "platform/detail/utf.hpp"

namespace dovize::platform::x11 {
namespace {

std::once_flag g_init;
std::mutex g_handler_mu;
std::mutex g_displays_mu;
std::set<Display*> g_displays;
XErrorHandler g_previous_handler = nullptr;
thread_local ErrorTrap* t_trap = nullptr;

}  // namespace

int on_x_error(Display* display, XErrorEvent* event);

namespace {

// Other code may swap the process-wide handler for a while and put back an
// older one; ours is put back in front whenever it went missing.
void assert_handler() {
  std::lock_guard lock(g_handler_mu);
  XErrorHandler current = XSetErrorHandler(on_x_error);
  if (current != on_x_error) g_previous_handler = current;
}

}  // namespace

int on_x_error(Display* display, XErrorEvent* event) {
  for (ErrorTrap* trap = t_trap; trap; trap = trap->previous_) {
    if (trap->display_ == display) {
      if (trap->code_ == 0) trap->code_ = event->error_code;
      return 0;
    }
  }
  bool ours;
  {
    std::lock_guard lock(g_displays_mu);
    ours = g_displays.count(display) > 0;
  }
  // Handlers that chain to each other must not go round in a circle.
  static thread_local bool chaining = false;
  if (ours || !g_previous_handler || chaining) {
    char text[256] = {};
    XGetErrorText(display, event->error_code, text, sizeof text);
    log::warn("[X11] Protocol error: {} (request {}, resource 0x{:x})", text, static_cast<int>(event->request_code),
              event->resourceid);
    return 0;
  }
  chaining = true;
  int r = g_previous_handler(display, event);
  chaining = false;
  return r;
}

Result<Display*> open_display(const std::optional<std::string>& name) {
  std::call_once(g_init, [] { XInitThreads(); });
  assert_handler();
  Display* display = XOpenDisplay(name ? name->c_str() : nullptr);
  if (!display) {
    std::string shown = name ? *name : (std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "");
    return err("Cannot open X display '" + shown + "'");
  }
  std::lock_guard lock(g_displays_mu);
  g_displays.insert(display);
  return display;
}

void close_display(Display* display) {
  if (!display) return;
  {
    std::lock_guard lock(g_displays_mu);
    g_displays.erase(display);
  }
  XCloseDisplay(display);
}

ErrorTrap::ErrorTrap(Display* display) : display_(display), previous_(t_trap) {
  assert_handler();
  XSync(display_, False);  // errors of earlier calls are not ours
  t_trap = this;
}

ErrorTrap::~ErrorTrap() { finish(), t_trap = previous_; }

int ErrorTrap::finish() {
  XSync(display_, False);
  return code_;
}

std::string error_text(Display* display, int code) {
  char text[256] = {};
  XGetErrorText(display, code, text, sizeof text);
  return text;
}

Atom atom(Display* display, const char* name) { return XInternAtom(display, name, False); }

std::string atom_name(Display* display, Atom a) {
  if (a == None) return {};
  ErrorTrap trap(display);
  char* n = XGetAtomName(display, a);
  if (trap.finish() != 0 || !n) return {};
  std::string out(n);
  XFree(n);
  return out;
}

std::vector<uint32_t> Property::as_u32() const {
  std::vector<uint32_t> out(data.size() / 4);
  if (!out.empty()) std::memcpy(out.data(), data.data(), out.size() * 4);
  return out;
}

std::optional<Property> read_property(Display* display, Window window, Atom property, bool remove, size_t max_bytes) {
  ErrorTrap trap(display);
  Property out;
  long offset = 0;  // in 32-bit units
  while (true) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    int status = XGetWindowProperty(display, window, property, offset, 1 << 20, False, AnyPropertyType, &type, &format,
                                    &count, &after, &data);
    if (status != Success || type == None) {
      if (data) XFree(data);
      if (offset == 0) return std::nullopt;
      break;
    }
    out.type = type;
    out.format = format;
    size_t item = format == 8 ? 1 : format == 16 ? 2 : 4;
    if (format == 32) {
      // Xlib hands 32-bit items out as longs.
      const long* longs = reinterpret_cast<const long*>(data);
      for (unsigned long i = 0; i < count; ++i) {
        uint32_t v = static_cast<uint32_t>(longs[i]);
        for (int b = 0; b < 4; ++b) out.data.push_back(static_cast<uint8_t>(v >> (8 * b)));
      }
    } else {
      out.data.insert(out.data.end(), data, data + count * item);
    }
    XFree(data);
    offset += static_cast<long>(count * item / 4);
    if (after == 0 || out.data.size() >= max_bytes || count == 0) break;
  }
  if (trap.finish() != 0) return std::nullopt;
  if (remove) XDeleteProperty(display, window, property);
  return out;
}

void write_property(Display* display, Window window, Atom property, Atom type, int format, const uint8_t* data,
                    size_t bytes, int mode) {
  if (format == 32) {
    std::vector<long> longs(bytes / 4);
    for (size_t i = 0; i < longs.size(); ++i) {
      uint32_t v = 0;
      std::memcpy(&v, data + 4 * i, 4);
      longs[i] = static_cast<long>(v);
    }
    XChangeProperty(display, window, property, type, 32, mode, reinterpret_cast<const unsigned char*>(longs.data()),
                    static_cast<int>(longs.size()));
  } else {
    XChangeProperty(display, window, property, type, format, mode, data, static_cast<int>(bytes / (format / 8)));
  }
}

std::string latin1_to_utf8(const std::vector<uint8_t>& bytes) {
  std::string out;
  for (uint8_t b : bytes) utf::append(out, b);
  return out;
}

std::optional<std::string> text_property(Display* d, Window w, Atom prop) {
  auto p = x11::read_property(d, w, prop);
  if (!p || p->format != 8) return std::nullopt;
  if (p->type == x11::atom(d, "UTF8_STRING")) return std::string(p->data.begin(), p->data.end());
  if (p->type == XA_STRING) return latin1_to_utf8(p->data);
  // COMPOUND_TEXT and others: let Xlib convert.
  XTextProperty tp{p->data.data(), p->type, p->format, p->data.size()};
  char** list = nullptr;
  int count = 0;
  std::optional<std::string> out;
  if (Xutf8TextPropertyToTextList(d, &tp, &list, &count) >= Success && list && count > 0) out = list[0];
  if (list) XFreeStringList(list);
  return out;
}

Window ping_target(Display* display) {
  const Atom ping = atom(display, "_NET_WM_PING");
  ErrorTrap trap(display);
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  const Window root = DefaultRootWindow(display);
  Window found = 0;
  for (Window w = focus; w != None && w != PointerRoot && w != root && !found;) {
    Atom* protocols = nullptr;
    int count = 0;
    if (XGetWMProtocols(display, w, &protocols, &count)) {
      for (int i = 0; i < count; ++i)
        if (protocols[i] == ping) found = w;
      XFree(protocols);
    }
    Window up_root = None, parent = None, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(display, w, &up_root, &parent, &children, &n)) break;
    if (children) XFree(children);
    w = parent;
  }
  if (trap.finish() != 0) return 0;
  return found;
}

bool send_ping(Display* display, Window target, long serial) {
  XEvent ping{};
  ping.xclient.type = ClientMessage;
  ping.xclient.window = target;
  ping.xclient.message_type = atom(display, "WM_PROTOCOLS");
  ping.xclient.format = 32;
  ping.xclient.data.l[0] = static_cast<long>(atom(display, "_NET_WM_PING"));
  ping.xclient.data.l[1] = serial;  // the time field, echoed back
  ping.xclient.data.l[2] = static_cast<long>(target);
  ErrorTrap trap(display);
  XSendEvent(display, target, False, NoEventMask, &ping);
  return trap.finish() == 0;
}

bool is_ping_answer(Display* display, const XEvent& ev, long serial) {
  return ev.type == ClientMessage && ev.xclient.message_type == atom(display, "WM_PROTOCOLS") &&
         ev.xclient.format == 32 && static_cast<Atom>(ev.xclient.data.l[0]) == atom(display, "_NET_WM_PING") &&
         ev.xclient.data.l[1] == serial;
}

}  // namespace dovize::platform::x11
