// A stand-in for a text field of another program, for the X11 tests. It maps
// a window, takes the focus and prints one line per thing it sees:
//   ready 0x<window>
//   press|release <keycode> 0x<keysym> 0x<state>
//   char 0x<code point>          (a press that types a character)
//   paste <hex of UTF-8>|paste-none   (after Ctrl+V read the clipboard)
//   copied|copy-nothing|select-all    (Ctrl+C, Ctrl+A)
//   buffer <hex of UTF-8>        (--buffer: the text after a change)
//   cursor <byte offset>         (--ctrl-v-moves: after Ctrl+V moved it)
// It answers the window manager's ping (_NET_WM_PING) in turn with its other
// events, as GTK and Qt programs do, unless started with --no-ping.
// Options: --title T --class C --selected TEXT --delay-ms N --set-active --no-ping
//   --size WxH (200x100 by default)
//   --no-paste: Ctrl+V does nothing (it never reads the clipboard)
//   --buffer TEXT: an editor holding TEXT with the cursor at its end (or at
//            --cursor N, a byte offset): a typed character goes in at the
//            cursor, and a paste too
//   --ctrl-v-moves N: Ctrl+V is no paste but moves the cursor N bytes on
//            (as an editor's "page down"); never past the end
//   --paint: the window shows coloured stripes; a button press shifts them
//            (and prints "click"), so every click changes the picture
//   --paste-connection: Ctrl+V reads the clipboard through a second
//            connection of the client's own, into a hidden window there (as
//            some programs do); with --paste-connection-pid that window
//            states the client's process (_NET_WM_PID)
//   --paste-after-ms N: Ctrl+V reads the clipboard only N ms after the key
// With --buffer, Return puts a line break at the cursor.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/detail/utf.hpp"

namespace {

Display* d;
Window win;
Atom CLIPBOARD, UTF8, TARGETS, INCR, PROP;
// Where Ctrl+V reads the clipboard: the window's own connection, or a second one.
Display* paste_d;
Window paste_win;
std::string selected;
bool has_selection = false;
bool painted = false;
bool no_paste = false;
int paste_after_ms = 0;
int ctrl_v_moves = -1;  // -1: Ctrl+V pastes
bool editor = false;
std::string buffer;
size_t cursor = 0;
unsigned width = 200, height = 100;
int shift = 0;
GC gc;

// The stripes are the window's background picture, so the server itself
// fills every exposed part (also after another client redirects the window).
void paint() {
  const int stripe = 16;
  Pixmap picture = XCreatePixmap(d, win, width, height, static_cast<unsigned>(DefaultDepth(d, DefaultScreen(d))));
  for (unsigned y = 0; y < height; y += stripe) {
    const unsigned long k = static_cast<unsigned long>(y / stripe + shift);
    XSetForeground(d, gc, ((k * 53) % 256) << 16 | ((k * 97 + 40) % 256) << 8 | ((k * 151 + 90) % 256));
    XFillRectangle(d, picture, gc, 0, static_cast<int>(y), width, stripe);
  }
  XSetWindowBackgroundPixmap(d, win, picture);
  XFreePixmap(d, picture);
  XClearWindow(d, win);
  XFlush(d);
}

long keysym_to_ucs(KeySym k) {
  if ((k >= 0x20 && k <= 0x7E) || (k >= 0xA0 && k <= 0xFF)) return static_cast<long>(k);
  if ((k & 0xFF000000) == 0x01000000) return static_cast<long>(k & 0x00FFFFFF);
  return -1;
}

std::string hex(const std::string& s) {
  std::string out;
  char b[3];
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void insert_at_cursor(const std::string& text) {
  buffer.insert(cursor, text);
  cursor += text.size();
  say("buffer " + hex(buffer));
}

void serve(const XSelectionRequestEvent& rq) {
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.requestor = rq.requestor;
  reply.selection = rq.selection;
  reply.target = rq.target;
  reply.time = rq.time;
  reply.property = None;
  Atom prop = rq.property == None ? rq.target : rq.property;
  if (has_selection && rq.target == TARGETS) {
    Atom targets[] = {TARGETS, UTF8};
    XChangeProperty(d, rq.requestor, prop, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(targets), 2);
    reply.property = prop;
  } else if (has_selection && rq.target == UTF8) {
    XChangeProperty(d, rq.requestor, prop, UTF8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(selected.data()), static_cast<int>(selected.size()));
    reply.property = prop;
  }
  XSendEvent(d, rq.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
  XFlush(d);
}

std::string take_property(bool* ok, Atom* type_out) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string out;
  *ok = XGetWindowProperty(paste_d, paste_win, PROP, 0, 1L << 26, True, AnyPropertyType, &type, &format, &count, &after,
                           &data) == Success &&
        type != None;
  if (*ok && data) out.assign(reinterpret_cast<char*>(data), count * (format / 8));
  if (data) XFree(data);
  if (type_out) *type_out = *ok ? type : None;
  return out;
}

// Waits for the paste's own events and leaves key events queued.
Bool paste_event(Display*, XEvent* ev, XPointer) {
  return ev->type == SelectionNotify || ev->type == SelectionRequest ||
         (ev->type == PropertyNotify && ev->xproperty.atom == PROP);
}

void paste(Time when) {
  if (paste_after_ms) usleep(static_cast<useconds_t>(paste_after_ms) * 1000);
  XConvertSelection(paste_d, CLIPBOARD, UTF8, PROP, paste_win, when);
  XFlush(paste_d);
  XEvent ev;
  while (true) {
    XIfEvent(paste_d, &ev, paste_event, nullptr);
    if (ev.type == SelectionRequest) serve(ev.xselectionrequest);
    if (ev.type == SelectionNotify) break;
  }
  if (ev.xselection.property == None) {
    say("paste-none");
    return;
  }
  bool ok;
  Atom type;
  std::string data = take_property(&ok, &type);
  if (ok && type == INCR) {
    data.clear();
    while (true) {
      XEvent pe;
      XIfEvent(paste_d, &pe, paste_event, nullptr);
      if (pe.type == SelectionRequest) serve(pe.xselectionrequest);
      if (pe.type != PropertyNotify || pe.xproperty.atom != PROP || pe.xproperty.state != PropertyNewValue) continue;
      std::string chunk = take_property(&ok, nullptr);
      if (!ok || chunk.empty()) break;
      data += chunk;
    }
  }
  say(ok ? "paste " + hex(data) : "paste-none");
  if (ok && editor) insert_at_cursor(data);
}

}  // namespace

int main(int argc, char** argv) {
  std::string title = "field", klass = "FieldClient";
  int delay_ms = 0;
  int cursor_at = -1;
  bool set_active = false;
  bool answers_pings = true;
  bool paste_connection = false, paste_connection_pid = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--title" && i + 1 < argc)
      title = argv[++i];
    else if (a == "--class" && i + 1 < argc)
      klass = argv[++i];
    else if (a == "--selected" && i + 1 < argc)
      selected = argv[++i], has_selection = true;
    else if (a == "--delay-ms" && i + 1 < argc)
      delay_ms = std::atoi(argv[++i]);
    else if (a == "--set-active")
      set_active = true;
    else if (a == "--no-ping")
      answers_pings = false;
    else if (a == "--paint")
      painted = true;
    else if (a == "--no-paste")
      no_paste = true;
    else if (a == "--buffer" && i + 1 < argc)
      buffer = argv[++i], editor = true;
    else if (a == "--cursor" && i + 1 < argc)
      cursor_at = std::atoi(argv[++i]);
    else if (a == "--ctrl-v-moves" && i + 1 < argc)
      ctrl_v_moves = std::atoi(argv[++i]);
    else if (a == "--size" && i + 1 < argc)
      std::sscanf(argv[++i], "%ux%u", &width, &height);
    else if (a == "--paste-after-ms" && i + 1 < argc)
      paste_after_ms = std::atoi(argv[++i]);
    else if (a == "--paste-connection")
      paste_connection = true;
    else if (a == "--paste-connection-pid")
      paste_connection = paste_connection_pid = true;
  }
  cursor = cursor_at >= 0 ? std::min(buffer.size(), static_cast<size_t>(cursor_at)) : buffer.size();
  d = XOpenDisplay(nullptr);
  if (!d) return 2;
  CLIPBOARD = XInternAtom(d, "CLIPBOARD", False);
  UTF8 = XInternAtom(d, "UTF8_STRING", False);
  TARGETS = XInternAtom(d, "TARGETS", False);
  INCR = XInternAtom(d, "INCR", False);
  PROP = XInternAtom(d, "FIELD_CLIENT_PASTE", False);
  win = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, width, height, 0, 0, 0);
  XSelectInput(d, win,
               KeyPressMask | KeyReleaseMask | FocusChangeMask | StructureNotifyMask | PropertyChangeMask |
                   (painted ? ButtonPressMask : 0));
  gc = XCreateGC(d, win, 0, nullptr);
  if (painted) paint();
  XStoreName(d, win, "field");
  XChangeProperty(d, win, XInternAtom(d, "_NET_WM_NAME", False), UTF8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  std::string cls = "field_client";
  cls.push_back('\0');
  cls += klass;
  cls.push_back('\0');
  XChangeProperty(d, win, XA_WM_CLASS, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(cls.data()), static_cast<int>(cls.size()));
  long pid = getpid();
  XChangeProperty(d, win, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  paste_d = d;
  paste_win = win;
  if (paste_connection) {
    paste_d = XOpenDisplay(nullptr);
    if (!paste_d) return 2;
    paste_win = XCreateSimpleWindow(paste_d, DefaultRootWindow(paste_d), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(paste_d, paste_win, PropertyChangeMask);
    if (paste_connection_pid)
      XChangeProperty(paste_d, paste_win, XInternAtom(paste_d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&pid), 1);
    XSync(paste_d, False);
  }
  const Atom WM_PROTOCOLS = XInternAtom(d, "WM_PROTOCOLS", False);
  const Atom NET_WM_PING = XInternAtom(d, "_NET_WM_PING", False);
  if (answers_pings) {
    Atom protocols[] = {NET_WM_PING};
    XSetWMProtocols(d, win, protocols, 1);
  }
  XMapWindow(d, win);
  XEvent ev;
  // Under a window manager the client is mapped before its frame, and the
  // manager may move the focus itself: the focus is asked for once the
  // window is viewable (BadMatch before), and again until the server says
  // the window has it.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  // Bounded by time, not by rounds: on a loaded machine a round can take far
  // longer than its 5 ms sleep.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int i = 0; std::chrono::steady_clock::now() < give_up; ++i) {
    while (XPending(d)) XNextEvent(d, &ev);
    XWindowAttributes attrs;
    if (XGetWindowAttributes(d, win, &attrs) && attrs.map_state == IsViewable) {
      Window focus = None;
      int revert = 0;
      XGetInputFocus(d, &focus, &revert);
      if (focus == win) break;
      if (i % 20 == 0) XSetInputFocus(d, win, RevertToParent, CurrentTime);
      XSync(d, False);
    }
    usleep(5000);
  }
  if (set_active) {
    long w = static_cast<long>(win);
    XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&w), 1);
  }
  char line[64];
  std::snprintf(line, sizeof line, "ready 0x%lx", win);
  say(line);

  while (true) {
    XNextEvent(d, &ev);
    if (ev.type == MappingNotify) {
      // As every client should (Xt and toolkits do it for their programs).
      XRefreshKeyboardMapping(&ev.xmapping);
    } else if (ev.type == SelectionRequest) {
      serve(ev.xselectionrequest);
    } else if (ev.type == ClientMessage && answers_pings && ev.xclient.message_type == WM_PROTOCOLS &&
               static_cast<Atom>(ev.xclient.data.l[0]) == NET_WM_PING) {
      XClientMessageEvent pong = ev.xclient;
      pong.window = DefaultRootWindow(d);
      XSendEvent(d, pong.window, False, SubstructureNotifyMask | SubstructureRedirectMask,
                 reinterpret_cast<XEvent*>(&pong));
      XFlush(d);
    } else if (ev.type == ButtonPress && painted) {
      ++shift;
      paint();
      say("click");
    } else if (ev.type == SelectionClear) {
      // Another program owns the clipboard now.
    } else if (ev.type == KeyPress || ev.type == KeyRelease) {
      if (delay_ms) usleep(static_cast<useconds_t>(delay_ms) * 1000);  // a slow field
      char buf[32];
      KeySym sym = NoSymbol;
      XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
      std::snprintf(line, sizeof line, "%s %u 0x%lx 0x%x", ev.type == KeyPress ? "press" : "release", ev.xkey.keycode,
                    sym, ev.xkey.state);
      say(line);
      if (ev.type != KeyPress) continue;
      bool ctrl = ev.xkey.state & ControlMask;
      if (ctrl && (sym == XK_v || sym == XK_V)) {
        if (ctrl_v_moves >= 0) {
          cursor = std::min(buffer.size(), cursor + static_cast<size_t>(ctrl_v_moves));
          say("cursor " + std::to_string(cursor));
        } else if (!no_paste) {
          paste(ev.xkey.time);
        }
      } else if (ctrl && (sym == XK_c || sym == XK_C)) {
        if (has_selection) {
          XSetSelectionOwner(d, CLIPBOARD, win, ev.xkey.time);
          say(XGetSelectionOwner(d, CLIPBOARD) == win ? "copied" : "copy-failed");
        } else {
          say("copy-nothing");
        }
      } else if (ctrl && (sym == XK_a || sym == XK_A)) {
        say("select-all");
      } else if (!ctrl && (sym == XK_Return || sym == XK_KP_Enter)) {
        say("return");
        if (editor) insert_at_cursor("\n");
      } else if (!ctrl) {
        long ucs = keysym_to_ucs(sym);
        if (ucs >= 0) {
          std::snprintf(line, sizeof line, "char 0x%lx", ucs);
          say(line);
          if (editor) {
            std::string typed;
            dovize::utf::append(typed, static_cast<char32_t>(ucs));
            insert_at_cursor(typed);
          }
        }
      }
    }
  }
}
