#include "platform/linux/x11_global_input.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "core/log.hpp"
#include "platform/linux/x11_keymap.hpp"
#include "platform/linux/x11_support.hpp"

// Xlib defines Status as a macro.
#undef Status

namespace dovize::platform::x11 {

namespace {

// Keycodes of the hook's grabs: what applications see of them.
enum : uint8_t { kNotGrabbed = 0, kGrabbedUp = 1, kGrabbedPassedDown = 2 };

struct Keymap {
  std::atomic<int> min_kc{8};
  std::atomic<int> max_kc{255};
  // keycode -> virtual key; rewritten when the keyboard mapping changes
  std::array<std::atomic<uint32_t>, 256> vk_of{};
  std::atomic<int> unassigned{0};  // a keycode with no symbol, 0 for none

  void load(Display* dpy) {
    int lo = 8, hi = 255;
    XDisplayKeycodes(dpy, &lo, &hi);
    hi = std::min(hi, 255);
    int per = 0;
    int free_kc = 0;
    KeySym* syms = XGetKeyboardMapping(dpy, static_cast<KeyCode>(lo), hi - lo + 1, &per);
    for (int kc = lo; kc <= hi; ++kc) {
      KeySym* row = syms + (kc - lo) * per;
      bool any = false;
      for (int i = 0; i < per; ++i) any = any || row[i] != NoSymbol;
      vk_of[kc] = per > 0 ? vk_from_keysym(row[0]) : 0;
      if (!any && free_kc == 0 && kc > lo) free_kc = kc;
    }
    unassigned = free_kc;
    min_kc = lo;
    max_kc = hi;
    if (syms) XFree(syms);
  }
  std::vector<int> keycodes(uint32_t vk) const {
    std::vector<int> out;
    if (vk == 0) return out;
    for (int kc = min_kc.load(), hi = max_kc.load(); kc <= hi && kc < 256; ++kc)
      if (vk_of[kc].load() == vk) out.push_back(kc);
    return out;
  }
};

int xtest_keyboard_id(Display* dpy) {
  int n = 0;
  XIDeviceInfo* info = XIQueryDevice(dpy, XIAllDevices, &n);
  int id = -1;
  for (int i = 0; i < n; ++i)
    if (info[i].use == XISlaveKeyboard && std::strstr(info[i].name, "XTEST")) id = info[i].deviceid;
  if (info) XIFreeDeviceInfo(info);
  return id;
}

Result<int> xi_opcode(Display* dpy) {
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(dpy, "XInputExtension", &opcode, &event, &error))
    return err("The X server has no XInput extension");
  int major = 2, minor = 2;
  if (XIQueryVersion(dpy, &major, &minor) != Success) return err("The X server lacks XInput 2.2");
  return opcode;
}

void select_raw(Display* dpy, bool keyboard) {
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  if (keyboard) {
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
  } else {
    XISetMask(bits, XI_RawButtonPress);
    XISetMask(bits, XI_RawButtonRelease);
  }
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  XISelectEvents(dpy, DefaultRootWindow(dpy), &mask, 1);
}

// A pipe whose write end wakes the session's poll loop.
struct WakePipe {
  int fds[2] = {-1, -1};
  bool open() {
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    return true;
  }
  void wake() {
    char c = 1;
    ssize_t r = ::write(fds[1], &c, 1);
    (void)r;
  }
  void drain() {
    char buf[64];
    while (::read(fds[0], buf, sizeof buf) > 0) {
    }
  }
  ~WakePipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
};

// Waits for X events or a wake; false when the connection failed.
bool wait_for_input(Display* dpy, WakePipe& pipe) {
  pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {pipe.fds[0], POLLIN, 0}};
  int r = ::poll(fds, 2, -1);
  if (r < 0) return errno == EINTR;
  if (fds[1].revents) pipe.drain();
  if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
  return true;
}

// A session's event loop: hands every X event to handle until running is
// cleared (true) or the connection fails (false).
template <class Handle>
bool run_events(Display* dpy, WakePipe& pipe, const std::atomic<bool>& running, Handle handle) {
  for (;;) {
    if (!running.load()) return true;
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      handle(ev);
      if (!running.load()) break;
    }
    if (!running.load()) return true;
    if (!wait_for_input(dpy, pipe)) return false;
  }
}

// A hook's own connection with XInput 2.2.
struct HookDisplay {
  Display* dpy;
  int opcode;
};

// Protocol errors on these connections are logged (or caught by a trap of
// the thread that made the request); they never end the process.
Result<Display*> open_connection(const std::string& name) {
  auto dpy = open_display(name.empty() ? std::nullopt : std::optional<std::string>(name));
  if (!dpy) return err("Cannot open the X display");
  return *dpy;
}

Result<HookDisplay> open_hook_display(const std::string& name) {
  DOVIZE_TRY_ASSIGN(Display * dpy, open_connection(name));
  auto op = xi_opcode(dpy);
  if (!op) {
    close_display(dpy);
    return err(op.error());
  }
  return HookDisplay{dpy, *op};
}

// A passive grab on the root window; the X server refuses it (BadAccess) when
// another client holds the same grab. The error is caught here, on the
// calling thread and for this connection only.
std::optional<std::string> grab_error(Display* dpy, const std::function<void()>& request) {
  ErrorTrap trap(dpy);
  request();
  if (int code = trap.finish(); code != 0) return error_text(dpy, code);
  return std::nullopt;
}

}  // namespace

struct X11GlobalInput::Shared {
  std::string display_name;
  std::mutex query_mu;
  Display* query = nullptr;  // key-state queries and the mask key
  Keymap keymap;
  std::array<std::atomic<uint8_t>, 256> key_view{};
  // The keys that are down, kept from the raw key events while a keyboard
  // hook session receives them (`tracking` counts such sessions): the state is
  // then read here, without asking the server.
  std::array<std::atomic<bool>, 256> pressed{};
  std::atomic<int> tracking{0};
  // Without such a session the state comes from the server; a snapshot
  // serves every read of the next few milliseconds (the reads of one polling
  // cycle), under query_mu.
  std::array<char, 32> snapshot{};
  std::chrono::steady_clock::time_point snapshot_at{};
  std::atomic<uint64_t> snapshots_taken{0};

  ~Shared() { close_display(query); }
};

namespace {

class KeyboardSession final : public KeyboardHookSession {
 public:
  KeyboardSession(std::shared_ptr<X11GlobalInput::Shared> sh, Display* dpy, int opcode, std::vector<int> grabbed)
      : sh_(std::move(sh)), dpy_(dpy), opcode_(opcode), grabbed_(std::move(grabbed)) {
    xtest_id_ = xtest_keyboard_id(dpy_);
    int xkb_op = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (XkbQueryExtension(dpy_, &xkb_op, &event, &error, &major, &minor)) {
      xkb_event_ = event;
      XkbSelectEvents(dpy_, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
      XSync(dpy_, False);  // in force before the session is handed over
    }
    // The raw key events are selected already, so every change after this
    // snapshot reaches the session as an event, and the state it keeps from
    // them starts from the keys held now.
    char keys[32];
    XQueryKeymap(dpy_, keys);
    for (int kc = 0; kc < 256; ++kc) sh_->pressed[kc] = (keys[kc / 8] & (1 << (kc % 8))) != 0;
    sh_->tracking.fetch_add(1);
  }
  ~KeyboardSession() override {
    stop_tracking();
    for (int kc : grabbed_) {
      XUngrabKey(dpy_, kc, AnyModifier, DefaultRootWindow(dpy_));
      sh_->key_view[kc] = kNotGrabbed;
    }
    close_display(dpy_);
  }
  bool open_pipe() { return pipe_.open(); }
  void wake() override { pipe_.wake(); }

  bool run(const KeyHandler& handler, const std::atomic<bool>& running) override {
    const bool ok = run_events(dpy_, pipe_, running, [&](XEvent& ev) { handle(ev, handler); });
    if (!ok) stop_tracking();  // a lost connection brings no more events
    return ok;
  }

 private:
  bool grabbed(int kc) const { return std::find(grabbed_.begin(), grabbed_.end(), kc) != grabbed_.end(); }

  void stop_tracking() {
    if (tracking_) sh_->tracking.fetch_sub(1);
    tracking_ = false;
  }

  KeyEvent make(int kc, bool down, bool injected) const {
    return KeyEvent{kc >= 0 && kc < 256 ? sh_->keymap.vk_of[kc].load() : 0u, false, down, injected};
  }

  // A raw press of a grabbed key whose grab did not fire (another client held
  // the keyboard): handed over as a press that passed.
  void flush_pending(const KeyHandler& handler) {
    if (pending_kc_ < 0) return;
    int kc = pending_kc_;
    pending_kc_ = -1;
    sh_->key_view[kc] = kGrabbedPassedDown;
    (void)handler(make(kc, true, pending_injected_));
  }

  void handle(XEvent& ev, const KeyHandler& handler) {
    // A new keyboard mapping: keys are translated with it from now on (the
    // grabs stay on their keycodes until the monitor restarts).
    if (xkb_event_ >= 0 && ev.type == xkb_event_ && reinterpret_cast<XkbAnyEvent&>(ev).xkb_type == XkbMapNotify) {
      sh_->keymap.load(dpy_);
      return;
    }
    if (ev.type == MappingNotify) {
      XRefreshKeyboardMapping(&ev.xmapping);
      if (ev.xmapping.request == MappingKeyboard) sh_->keymap.load(dpy_);
      return;
    }
    if (ev.type == KeyPress) {
      // The passive grab fired: the keyboard is frozen until we answer.
      int kc = static_cast<int>(ev.xkey.keycode);
      bool injected = pending_kc_ == kc && pending_injected_;
      if (pending_kc_ == kc) pending_kc_ = -1;
      flush_pending(handler);
      Verdict v = handler(make(kc, true, injected));
      if (v == Verdict::Swallow && grabbed(kc)) {
        // Ending the grab drops the press, thaws the keyboard and lets the
        // keys that follow reach the focused window, in one request.
        sh_->key_view[kc] = kGrabbedUp;
        XUngrabKeyboard(dpy_, CurrentTime);
      } else {
        sh_->key_view[kc] = kGrabbedPassedDown;
        XAllowEvents(dpy_, ReplayKeyboard, ev.xkey.time);
      }
      XFlush(dpy_);
      return;
    }
    if (ev.type != GenericEvent || ev.xcookie.extension != opcode_) return;
    if (!XGetEventData(dpy_, &ev.xcookie)) return;
    auto* raw = static_cast<XIRawEvent*>(ev.xcookie.data);
    int kc = raw->detail;
    bool injected = raw->sourceid == xtest_id_;
    if (kc >= 0 && kc < 256 && (ev.xcookie.evtype == XI_RawKeyPress || ev.xcookie.evtype == XI_RawKeyRelease))
      sh_->pressed[kc] = ev.xcookie.evtype == XI_RawKeyPress;
    if (ev.xcookie.evtype == XI_RawKeyPress) {
      flush_pending(handler);
      if (grabbed(kc)) {
        // The grab's own press follows and carries the decision.
        pending_kc_ = kc;
        pending_injected_ = injected;
      } else {
        (void)handler(make(kc, true, injected));
      }
    } else if (ev.xcookie.evtype == XI_RawKeyRelease) {
      flush_pending(handler);
      if (grabbed(kc)) sh_->key_view[kc] = kGrabbedUp;
      (void)handler(make(kc, false, injected));
    }
    XFreeEventData(dpy_, &ev.xcookie);
  }

  std::shared_ptr<X11GlobalInput::Shared> sh_;
  Display* dpy_;
  int opcode_;
  std::vector<int> grabbed_;
  int xtest_id_ = -1;
  int xkb_event_ = -1;
  WakePipe pipe_;
  int pending_kc_ = -1;
  bool pending_injected_ = false;
  bool tracking_ = true;
};

std::optional<PointerButton> button_of(int detail) {
  switch (detail) {
    case 1:
      return PointerButton::Left;
    case 2:
      return PointerButton::Middle;
    case 3:
      return PointerButton::Right;
    case 8:
      return PointerButton::X1;
    case 9:
      return PointerButton::X2;
    default:
      return std::nullopt;
  }
}

int detail_of(PointerButton b) {
  switch (b) {
    case PointerButton::Left:
      return 1;
    case PointerButton::Middle:
      return 2;
    case PointerButton::Right:
      return 3;
    case PointerButton::X1:
      return 8;
    case PointerButton::X2:
      return 9;
  }
  return 0;
}

class PointerSession final : public PointerHookSession {
 public:
  PointerSession(Display* dpy, int opcode, std::vector<int> grabbed)
      : dpy_(dpy), opcode_(opcode), grabbed_(std::move(grabbed)) {}
  ~PointerSession() override {
    for (int b : grabbed_) XUngrabButton(dpy_, static_cast<unsigned>(b), AnyModifier, DefaultRootWindow(dpy_));
    close_display(dpy_);
  }
  bool open_pipe() { return pipe_.open(); }
  void wake() override { pipe_.wake(); }

  bool run(const PointerHandler& handler, const std::atomic<bool>& running) override {
    return run_events(dpy_, pipe_, running, [&](XEvent& ev) { handle(ev, handler); });
  }

 private:
  bool grabbed(int b) const { return std::find(grabbed_.begin(), grabbed_.end(), b) != grabbed_.end(); }

  void flush_pending(const PointerHandler& handler) {
    if (pending_ < 0) return;
    int b = pending_;
    pending_ = -1;
    (void)handler(PointerEvent{PointerEvent::Kind::ButtonDown, button_of(b)});
  }

  // A press or release of `b`, wheel turns included; wheel releases are not
  // reported.
  void report(int b, bool down, const PointerHandler& handler) {
    if (b >= 4 && b <= 7) {
      if (down) (void)handler(PointerEvent{PointerEvent::Kind::Wheel, std::nullopt});
    } else if (button_of(b)) {
      (void)handler(PointerEvent{down ? PointerEvent::Kind::ButtonDown : PointerEvent::Kind::ButtonUp, button_of(b)});
    }
  }

  void handle(XEvent& ev, const PointerHandler& handler) {
    if (ev.type == ButtonPress && !holding()) {
      // The passive grab fired: the pointer is frozen until we answer.
      int b = static_cast<int>(ev.xbutton.button);
      if (pending_ == b) pending_ = -1;
      flush_pending(handler);
      Verdict v = handler(PointerEvent{PointerEvent::Kind::ButtonDown, button_of(b)});
      if (v == Verdict::Swallow) {
        // The grab keeps the pointer until every button is up again, and the
        // server then sends the releases to us as core events (the raw ones
        // are not sent to the client that holds the grab).
        held_ = {b};
        for (int i = 1; i <= 5; ++i)
          if (ev.xbutton.state & (Button1Mask << (i - 1))) held_.insert(i);
      }
      XAllowEvents(dpy_, v == Verdict::Swallow ? AsyncPointer : ReplayPointer, ev.xbutton.time);
      XFlush(dpy_);
      return;
    }
    if (ev.type == ButtonPress || ev.type == ButtonRelease) {
      // Core button events come only through our grab.
      flush_pending(handler);
      int b = static_cast<int>(ev.xbutton.button);
      bool down = ev.type == ButtonPress;
      if (holding()) {
        if (down)
          held_.insert(b);
        else
          held_.erase(b);
      }
      report(b, down, handler);
      return;
    }
    if (ev.type != GenericEvent || ev.xcookie.extension != opcode_) return;
    if (!XGetEventData(dpy_, &ev.xcookie)) return;
    auto* raw = static_cast<XIRawEvent*>(ev.xcookie.data);
    int b = raw->detail;
    bool emulated = (raw->flags & XIPointerEmulated) != 0;
    // While our grab holds the pointer its core events tell everything.
    if (!holding()) {
      if (ev.xcookie.evtype == XI_RawButtonPress) {
        flush_pending(handler);
        if (b >= 4 && b <= 7) {
          if (!emulated || !smooth_seen_) (void)handler(PointerEvent{PointerEvent::Kind::Wheel, std::nullopt});
        } else if (grabbed(b)) {
          pending_ = b;
        } else if (button_of(b)) {
          (void)handler(PointerEvent{PointerEvent::Kind::ButtonDown, button_of(b)});
        }
      } else if (ev.xcookie.evtype == XI_RawButtonRelease) {
        flush_pending(handler);
        if (button_of(b)) (void)handler(PointerEvent{PointerEvent::Kind::ButtonUp, button_of(b)});
      }
    }
    XFreeEventData(dpy_, &ev.xcookie);
  }

  bool holding() const { return !held_.empty(); }

  Display* dpy_;
  int opcode_;
  std::vector<int> grabbed_;
  WakePipe pipe_;
  int pending_ = -1;
  std::set<int> held_;  // buttons down while our grab holds the pointer
  bool smooth_seen_ = false;
};

}  // namespace

X11GlobalInput::X11GlobalInput(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
X11GlobalInput::~X11GlobalInput() = default;

Result<std::unique_ptr<X11GlobalInput>> X11GlobalInput::open(const std::string& display) {
  XInitThreads();
  auto sh = std::make_shared<Shared>();
  sh->display_name = display;
  DOVIZE_TRY_ASSIGN(sh->query, open_connection(display));
  auto op = xi_opcode(sh->query);
  if (!op) return err(op.error());
  int ev = 0, er = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(sh->query, &ev, &er, &major, &minor)) return err("The X server has no XTest extension");
  sh->keymap.load(sh->query);
  return std::unique_ptr<X11GlobalInput>(new X11GlobalInput(std::move(sh)));
}

Result<std::unique_ptr<KeyboardHookSession>> X11GlobalInput::open_keyboard_hook(std::vector<uint32_t> swallowable) {
  DOVIZE_TRY_ASSIGN(auto hd, open_hook_display(shared_->display_name));
  Display* dpy = hd.dpy;
  std::vector<int> grabbed;
  for (uint32_t vk : swallowable) {
    for (int kc : shared_->keymap.keycodes(vk)) {
      auto refused = grab_error(
          dpy, [&] { XGrabKey(dpy, kc, AnyModifier, DefaultRootWindow(dpy), False, GrabModeAsync, GrabModeSync); });
      if (refused) {
        // Another client holds it: the key is still seen, never swallowed.
        log::warn("[Keyboard] Grab of key code {} refused ({}): the key is seen but not held back", kc, *refused);
        continue;
      }
      grabbed.push_back(kc);
      shared_->key_view[kc] = kGrabbedUp;
    }
  }
  select_raw(dpy, true);
  XSync(dpy, False);
  auto session = std::make_unique<KeyboardSession>(shared_, dpy, hd.opcode, std::move(grabbed));
  if (!session->open_pipe()) return err("Cannot create the hook's wake pipe");
  return std::unique_ptr<KeyboardHookSession>(std::move(session));
}

Result<std::unique_ptr<PointerHookSession>> X11GlobalInput::open_pointer_hook(std::vector<PointerButton> swallowable) {
  DOVIZE_TRY_ASSIGN(auto hd, open_hook_display(shared_->display_name));
  Display* dpy = hd.dpy;
  std::vector<int> grabbed;
  for (PointerButton b : swallowable) {
    int d = detail_of(b);
    auto refused = grab_error(dpy, [&] {
      XGrabButton(dpy, static_cast<unsigned>(d), AnyModifier, DefaultRootWindow(dpy), False,
                  ButtonPressMask | ButtonReleaseMask, GrabModeSync, GrabModeAsync, None, None);
    });
    if (refused) {
      log::warn("[Mouse] Grab of button {} refused ({}): the button is seen but not held back", d, *refused);
      continue;
    }
    grabbed.push_back(d);
  }
  select_raw(dpy, false);
  XSync(dpy, False);
  auto session = std::make_unique<PointerSession>(dpy, hd.opcode, std::move(grabbed));
  if (!session->open_pipe()) return err("Cannot create the hook's wake pipe");
  return std::unique_ptr<PointerHookSession>(std::move(session));
}

// Called on every polling cycle: reads the key codes of `vk` in place, with
// no allocation.
bool X11GlobalInput::key_down(uint32_t vk) {
  if (vk == 0) return false;
  const auto& km = shared_->keymap;
  const int lo = km.min_kc.load(), hi = std::min(km.max_kc.load(), 255);
  int first = lo;
  while (first <= hi && km.vk_of[first].load() != vk) ++first;
  if (first > hi) return false;
  std::array<char, 32> keys{};
  const bool kept = shared_->tracking.load() > 0;
  if (!kept) {
    // Reads within a few milliseconds of a snapshot share it: a polling cycle
    // that reads several keys asks the server once.
    constexpr auto kSnapshotLife = std::chrono::milliseconds(4);
    std::lock_guard lk(shared_->query_mu);
    const auto now = std::chrono::steady_clock::now();
    if (shared_->snapshots_taken.load() == 0 || now - shared_->snapshot_at >= kSnapshotLife) {
      XQueryKeymap(shared_->query, shared_->snapshot.data());
      shared_->snapshot_at = now;
      shared_->snapshots_taken.fetch_add(1);
    }
    keys = shared_->snapshot;
  }
  for (int kc = first; kc <= hi; ++kc) {
    if (km.vk_of[kc].load() != vk) continue;
    uint8_t view = shared_->key_view[kc].load();
    if (view == kGrabbedPassedDown) return true;
    if (view == kGrabbedUp) continue;
    if (kept ? shared_->pressed[kc].load() : (keys[kc / 8] & (1 << (kc % 8))) != 0) return true;
  }
  return false;
}

uint64_t X11GlobalInput::key_state_requests() const { return shared_->snapshots_taken.load(); }

Status X11GlobalInput::tap_unassigned_key() {
  int kc = shared_->keymap.unassigned;
  if (kc == 0) return err("No unassigned key code on this keyboard");
  std::lock_guard lk(shared_->query_mu);
  XTestFakeKeyEvent(shared_->query, static_cast<unsigned>(kc), True, CurrentTime);
  XTestFakeKeyEvent(shared_->query, static_cast<unsigned>(kc), False, CurrentTime);
  XFlush(shared_->query);
  return ok_status();
}

}  // namespace dovize::platform::x11
