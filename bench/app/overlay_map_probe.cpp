// Starts a tap-started recording of the running application and reports
// when its overlay window came on screen, for idle_memory_bench.sh.
//   overlay_map_probe <display> [hold ms]
// Finds the window named "Recording", watches it for moves, taps Right Alt
// through XTest, and prints the wall-clock time (microseconds since the
// epoch, as the log lines' timestamps count it) of the first move that puts
// it on screen:
//   mapped_at_us <n>
// then taps Right Alt again to stop the recording, 600 ms (or the given
// hold) after it came on screen. Exits 1 when there is no
// such window or it did not come on screen within 20 s.
//   overlay_map_probe <display> --notice
// Taps Right Alt once and prints when the window named "Notification" (the
// notice the application answers with) was first seen on screen:
//   notification_at_us <n>
// Exits 1 when it did not come on screen within 20 s.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

Window find_named(Display* d, Window w, const char* name) {
  char* got = nullptr;
  if (XFetchName(d, w, &got) && got) {
    bool same = std::strcmp(got, name) == 0;
    XFree(got);
    if (same) return w;
  }
  Window root, parent, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return None;
  Window found = None;
  for (unsigned i = 0; i < n && found == None; ++i) found = find_named(d, children[i], name);
  if (children) XFree(children);
  return found;
}

long long wall_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void tap(Display* d) {
  KeyCode code = XKeysymToKeycode(d, XK_Alt_R);
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XSync(d, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  XSync(d, False);
}

bool on_screen(Display* d, Window w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return false;
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  return x + a.width > 0 && y + a.height > 0 && x < DisplayWidth(d, DefaultScreen(d)) &&
         y < DisplayHeight(d, DefaultScreen(d));
}

// The notification window may be created late: it is looked up again on
// every round.
int wait_for_notice(Display* d) {
  tap(d);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    Window notice = find_named(d, DefaultRootWindow(d), "Notification");
    if (notice != None && on_screen(d, notice)) {
      std::printf("notification_at_us %lld\n", wall_us());
      XCloseDisplay(d);
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::fprintf(stderr, "overlay_map_probe: no notification came on screen\n");
  XCloseDisplay(d);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Display* d = XOpenDisplay(argc > 1 ? argv[1] : nullptr);
  if (!d) return 1;
  if (argc > 2 && std::strcmp(argv[2], "--notice") == 0) return wait_for_notice(d);
  Window overlay = find_named(d, DefaultRootWindow(d), "Recording");
  if (overlay == None) {
    std::fprintf(stderr, "overlay_map_probe: no overlay window\n");
    return 1;
  }
  // Moves of the window, and of the frame a window manager may have put
  // around it.
  XSelectInput(d, overlay, StructureNotifyMask);
  Window root, parent, *children = nullptr;
  unsigned n = 0;
  if (XQueryTree(d, overlay, &root, &parent, &children, &n) && parent != root)
    XSelectInput(d, parent, StructureNotifyMask);
  if (children) XFree(children);
  XSync(d, False);
  if (on_screen(d, overlay)) {
    std::fprintf(stderr, "overlay_map_probe: the overlay is on screen already\n");
    return 1;
  }
  tap(d);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  long long mapped = 0;
  while (!mapped && std::chrono::steady_clock::now() < deadline) {
    while (!mapped && XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
      if ((ev.type == ConfigureNotify || ev.type == MapNotify) && on_screen(d, overlay)) mapped = wall_us();
    }
    if (mapped) break;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    ::poll(&p, 1, 50);
  }
  if (mapped) std::printf("mapped_at_us %lld\n", mapped);
  const int hold_ms = argc > 2 ? std::atoi(argv[2]) : 600;
  std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms > 0 ? hold_ms : 600));
  tap(d);
  XCloseDisplay(d);
  return mapped ? 0 : 1;
}
