// Shared Xlib plumbing for the X11 implementations: opening connections,
// trapping protocol errors per call, and reading window properties.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "platform/linux/xlib.hpp"

namespace dovize::platform::x11 {

// Opens a connection (nothing = $DISPLAY). Protocol errors on connections
// opened here never end the process; they are logged unless a trap is active.
Result<Display*> open_display(const std::optional<std::string>& name);
void close_display(Display* display);

// Catches the protocol errors of the calls made on this thread while it
// lives; `finish()` syncs and returns the first error code (0 = none).
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  int finish();

 private:
  Display* display_;
  ErrorTrap* previous_;
  int code_ = 0;
  friend int on_x_error(Display*, XErrorEvent*);
};

std::string error_text(Display* display, int code);

// The bits of a resource id (a window, say) that name the client connection
// which created it: two ids with the same part belong to the same connection.
// The server gives every client the same mask; ids of the server's own
// resources (the root window) have the part 0.
XID client_part(Display* display, XID id);

// Whether the server tells which process a client connection belongs to
// (the X resource extension, 1.2 or later).
bool knows_client_processes(Display* display);
// The process id of the client connection that created `id` (a window, say),
// as the server knows it: nothing for a client of another machine, an id no
// client holds, or a server that does not tell (knows_client_processes).
std::optional<uint32_t> client_process(Display* display, XID id);
// The process id a window states for its program (_NET_WM_PID); 0 when it
// states none. A window shown from another machine names a process there.
uint32_t stated_process(Display* display, Window window);

Atom atom(Display* display, const char* name);
std::string atom_name(Display* display, Atom a);

struct Property {
  Atom type = None;
  int format = 0;             // 8, 16 or 32
  std::vector<uint8_t> data;  // 32-bit items as 4 little-endian bytes each
  size_t items() const { return format ? data.size() / (format / 8) : 0; }
  std::vector<uint32_t> as_u32() const;
};

// Reads a whole property (up to `max_bytes`); nothing when absent or on error.
std::optional<Property> read_property(Display* display, Window window, Atom property, bool remove = false,
                                      size_t max_bytes = 64u << 20);
// Writes `data` in the element size `format`.
void write_property(Display* display, Window window, Atom property, Atom type, int format, const uint8_t* data,
                    size_t bytes, int mode = PropModeReplace);

// The window manager's ping (_NET_WM_PING): a window that takes it answers
// once it has handled every event sent to it before the ping.
//
// The focused window, or its first ancestor below the root, that lists the
// ping among its protocols; 0 when none does.
Window ping_target(Display* display);
// Sends `target` the ping numbered `serial`; false when the window is gone.
// The answer goes to the root window: a connection that selects
// SubstructureNotify there receives it.
bool send_ping(Display* display, Window target, long serial);
// Whether `ev` is the answer to the ping numbered `serial`.
bool is_ping_answer(Display* display, const XEvent& ev, long serial);

// A text property as UTF-8 (UTF8_STRING, Latin-1 STRING, or what Xlib
// converts); nothing when absent or not text.
std::optional<std::string> text_property(Display* display, Window window, Atom property);
std::string latin1_to_utf8(const std::vector<uint8_t>& bytes);

}  // namespace dovize::platform::x11
