#include "platform/linux/x11_clipboard.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <future>

#include "core/log.hpp"
#include "platform/output_image.hpp"
#include "platform/detail/utf.hpp"
#include "platform/linux/x11_support.hpp"
#include "platform/linux/xlib.hpp"

namespace dovize::platform {

using SteadyClock = std::chrono::steady_clock;

struct X11Clipboard::Impl {
  X11ClipboardOptions opt;
  Display* d = nullptr;
  Window w = None;
  int wake_fd = -1;
  int fixes_event_base = -1;
  bool knows_processes = false;  // the server tells the process behind a client
  size_t chunk = 0;
  Atom CLIPBOARD, TARGETS, TIMESTAMP, MULTIPLE, UTF8, TEXT, TEXT_PLAIN_UTF8, INCR, READ_PROP, STAMP_PROP;
  Atom NET_ACTIVE_WINDOW;
  std::vector<Atom> meta_targets;

  // Owned by the clipboard thread.
  struct Entry {
    Atom target;
    Atom type;
    int bits;
    std::shared_ptr<const std::vector<uint8_t>> data;
  };
  std::vector<Entry> content;
  bool owning = false;
  Time owned_since = CurrentTime;
  uint64_t owned_id = 0;
  bool own_change_seen = false;
  struct Transfer {
    Window requestor;
    Atom property, type;
    int bits;
    std::shared_ptr<const std::vector<uint8_t>> data;
    size_t offset;
    uint64_t content_id;
    SteadyClock::time_point deadline;
    bool focused;  // asked for by the focused window
  };
  std::vector<Transfer> transfers;
  std::optional<XSelectionEvent> notify;
  uint64_t read_new_values = 0;
  std::optional<Time> stamp;
  // Requests for this content are refused until then.
  uint64_t refused_id = 0;
  SteadyClock::time_point refused_until{};
  long ping_serial = 0;
  bool pong = false;

  // Shared with callers.
  std::mutex mu;
  std::condition_variable cv;
  uint64_t next_id = 0, content_id = 0, content_fetches = 0, content_asks = 0, changes = 0, served = 0;
  std::deque<std::function<void()>> queue;
  bool stop = false;
  std::thread thread;

  ~Impl() {
    if (thread.joinable()) {
      {
        std::lock_guard lock(mu);
        stop = true;
      }
      wake();
      thread.join();
    }
    if (w != None) XDestroyWindow(d, w);
    x11::close_display(d);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void wake() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }

  template <class F>
  auto call(F f) -> decltype(f()) {
    using R = decltype(f());
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto result = task->get_future();
    {
      std::lock_guard lock(mu);
      queue.push_back([task] { (*task)(); });
    }
    wake();
    return result.get();
  }

  // ---- events -------------------------------------------------------------

  void dispatch_pending() {
    while (XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
      dispatch(ev);
    }
  }

  // Processes X events until `done()` or the deadline; commands wait.
  template <class P>
  bool pump_until(P done, SteadyClock::time_point deadline) {
    while (true) {
      dispatch_pending();
      if (done()) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
      if (left <= 0) return false;
      // Flushing may read events into Xlib's queue; poll only on an empty one.
      if (XEventsQueued(d, QueuedAfterFlush) > 0) continue;
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    }
  }

  void run() {
    while (true) {
      std::deque<std::function<void()>> jobs;
      {
        std::lock_guard lock(mu);
        if (stop) return;
        jobs.swap(queue);
      }
      for (auto& job : jobs) job();
      dispatch_pending();
      expire_transfers();
      if (XEventsQueued(d, QueuedAfterFlush) > 0) continue;
      int timeout = -1;
      if (!transfers.empty()) timeout = 200;
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_fd, POLLIN, 0}};
      ::poll(fds, 2, timeout);
      if (fds[1].revents & POLLIN) {
        uint64_t n;
        [[maybe_unused]] auto r = ::read(wake_fd, &n, sizeof n);
      }
    }
  }

  void dispatch(XEvent& ev) {
    if (fixes_event_base >= 0 && ev.type == fixes_event_base + XFixesSelectionNotify) {
      auto& fe = reinterpret_cast<XFixesSelectionNotifyEvent&>(ev);
      if (fe.selection != CLIPBOARD) return;
      if (fe.owner == w && owning && fe.selection_timestamp == owned_since) own_change_seen = true;
      std::lock_guard lock(mu);
      ++changes;
      cv.notify_all();
      return;
    }
    switch (ev.type) {
      case SelectionRequest:
        serve(ev.xselectionrequest);
        break;
      case ClientMessage:
        if (x11::is_ping_answer(d, ev, ping_serial)) pong = true;
        break;
      case SelectionClear:
        if (ev.xselectionclear.selection == CLIPBOARD && ev.xselectionclear.window == w && owning &&
            (ev.xselectionclear.time == CurrentTime || ev.xselectionclear.time >= owned_since))
          lose_ownership();
        break;
      case SelectionNotify:
        if (ev.xselection.requestor == w) notify = ev.xselection;
        break;
      case PropertyNotify: {
        const auto& pe = ev.xproperty;
        if (pe.window == w && pe.atom == READ_PROP && pe.state == PropertyNewValue)
          ++read_new_values;
        else if (pe.window == w && pe.atom == STAMP_PROP)
          stamp = pe.time;
        else if (pe.window != w && pe.state == PropertyDelete)
          continue_transfer(pe.window, pe.atom);
        break;
      }
      default:
        break;
    }
  }

  void lose_ownership() {
    owning = false;
    content.clear();
    std::lock_guard lock(mu);
    content_id = 0;
    cv.notify_all();
  }

  // ---- owning and serving -------------------------------------------------

  Time server_time() {
    stamp.reset();
    XChangeProperty(d, w, STAMP_PROP, XA_STRING, 8, PropModeAppend, nullptr, 0);
    pump_until([&] { return stamp.has_value(); }, SteadyClock::now() + opt.answer_timeout);
    return stamp.value_or(CurrentTime);
  }

  bool take_ownership(std::vector<Entry> entries) {
    Time t = server_time();
    XSetSelectionOwner(d, CLIPBOARD, w, t);
    if (XGetSelectionOwner(d, CLIPBOARD) != w) return false;
    content = std::move(entries);
    owning = true;
    owned_since = t;
    own_change_seen = false;
    {
      std::lock_guard lock(mu);
      owned_id = content_id = ++next_id;
      content_fetches = 0;
      content_asks = 0;
      cv.notify_all();
    }
    // Let the change count include this change before the caller goes on.
    if (fixes_event_base >= 0) pump_until([&] { return own_change_seen; }, SteadyClock::now() + opt.answer_timeout);
    return true;
  }

  void mark_served(uint64_t id, bool focused) {
    std::lock_guard lock(mu);
    ++served;
    if (id == content_id && focused) ++content_fetches;
    cv.notify_all();
  }

  void mark_asked(uint64_t id) {
    std::lock_guard lock(mu);
    if (id == content_id) ++content_asks;
    cv.notify_all();
  }

  // ---- the focused window -------------------------------------------------

  // The windows that stand for the keyboard focus: the input focus, the
  // active window the window manager names, and under a focus that follows
  // the pointer the window below it.
  std::vector<Window> focus_windows() {
    std::vector<Window> out;
    const Window root = DefaultRootWindow(d);
    Window focus = None;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    if (focus == PointerRoot) {
      Window w = root;
      for (int depth = 0; depth < 64; ++depth) {
        Window r = None, child = None;
        int rx, ry, wx, wy;
        unsigned mask;
        if (!XQueryPointer(d, w, &r, &child, &rx, &ry, &wx, &wy, &mask) || child == None) break;
        w = child;
      }
      if (w != root) out.push_back(w);
    } else if (focus != None && focus != root) {
      out.push_back(focus);
    }
    if (auto p = x11::read_property(d, root, NET_ACTIVE_WINDOW); p && p->format == 32 && p->items() >= 1)
      if (Window active = p->as_u32()[0]; active != None) out.push_back(active);
    return out;
  }

  // The process behind a window: as the server knows its client, and as the
  // window states it.
  struct Program {
    std::optional<uint32_t> known;
    uint32_t stated = 0;
    bool same_as(const Program& other) const {
      return (known && known == other.known) || (stated != 0 && stated == other.stated);
    }
  };
  Program program_of(Window window) {
    Program p;
    if (knows_processes) p.known = x11::client_process(d, window);
    p.stated = x11::stated_process(d, window);
    return p;
  }

  // Whether `requestor` belongs to the program of the focused window: to the
  // same connection as the focused window or the active one, or to another
  // connection of the same process (a program may read the clipboard through
  // a connection of its own). A clipboard manager or any other program
  // reading the clipboard is another process.
  bool from_focused_window(Window requestor) {
    const XID who = x11::client_part(d, requestor);
    if (who == 0) return false;
    x11::ErrorTrap trap(d);
    const std::vector<Window> focused = focus_windows();
    bool found = std::any_of(focused.begin(), focused.end(), [&](Window w) { return x11::client_part(d, w) == who; });
    if (!found && !focused.empty()) {
      const Program asking = program_of(requestor);
      found = std::any_of(focused.begin(), focused.end(), [&](Window w) { return program_of(w).same_as(asking); });
    }
    (void)trap.finish();
    return found;
  }

  // Pings the focused window and waits for its answer, serving requests
  // meanwhile: the window answers once it has handled the events before the
  // ping, and the requests it made while handling them come to this
  // connection before the answer does.
  bool caught_up(SteadyClock::time_point deadline) {
    const Window target = x11::ping_target(d);
    if (!target) return false;
    const Window root = DefaultRootWindow(d);
    pong = false;
    ++ping_serial;
    XSelectInput(d, root, SubstructureNotifyMask);  // where the answer goes
    const bool answered = x11::send_ping(d, target, ping_serial) && pump_until([&] { return pong; }, deadline);
    XSelectInput(d, root, NoEventMask);
    return answered;
  }

  // Waits until `count` (of the current content, under `mu`) exceeds `seen`
  // while the content stays ours.
  bool wait_for_count(const uint64_t& count, uint64_t seen, SteadyClock::time_point deadline) {
    std::unique_lock lock(mu);
    const uint64_t id = content_id;
    if (id == 0) return false;
    cv.wait_until(lock, deadline, [&] { return content_id != id || count > seen; });
    return content_id == id && count > seen;
  }

  bool refusing(uint64_t id) const { return id == refused_id && SteadyClock::now() < refused_until; }

  void serve(const XSelectionRequestEvent& rq) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = d;
    reply.requestor = rq.requestor;
    reply.selection = rq.selection;
    reply.target = rq.target;
    reply.time = rq.time;
    reply.property = None;
    const Atom prop = rq.property != None ? rq.property : rq.target;
    const bool valid = owning && rq.owner == w && rq.selection == CLIPBOARD &&
                       (rq.time == CurrentTime || owned_since == CurrentTime || rq.time >= owned_since);
    const bool focused = valid && from_focused_window(rq.requestor);
    if (focused) mark_asked(owned_id);
    x11::ErrorTrap trap(d);  // the requestor may be gone already
    if (valid && rq.target == TARGETS) {
      std::vector<long> atoms = {static_cast<long>(TARGETS), static_cast<long>(TIMESTAMP)};
      for (const auto& e : content) atoms.push_back(static_cast<long>(e.target));
      XChangeProperty(d, rq.requestor, prop, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
      reply.property = prop;
    } else if (valid && rq.target == TIMESTAMP) {
      long t = static_cast<long>(owned_since);
      XChangeProperty(d, rq.requestor, prop, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&t), 1);
      reply.property = prop;
    } else if (valid && !refusing(owned_id)) {
      auto it = std::find_if(content.begin(), content.end(), [&](const Entry& e) { return e.target == rq.target; });
      if (it != content.end()) {
        const auto& data = *it->data;
        if (data.size() > chunk) {
          XSelectInput(d, rq.requestor, PropertyChangeMask);
          long size = static_cast<long>(data.size());
          XChangeProperty(d, rq.requestor, prop, INCR, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(&size), 1);
          transfers.push_back({rq.requestor, prop, it->type, it->bits, it->data, 0, owned_id,
                               SteadyClock::now() + opt.answer_timeout, focused});
        } else {
          x11::write_property(d, rq.requestor, prop, it->type, it->bits, data.data(), data.size());
        }
        reply.property = prop;
        if (data.size() <= chunk) mark_served(owned_id, focused);
      }
    }
    XSendEvent(d, rq.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    if (trap.finish() != 0) {
      transfers.erase(std::remove_if(transfers.begin(), transfers.end(),
                                     [&](const Transfer& t) { return t.requestor == rq.requestor; }),
                      transfers.end());
    }
  }

  void continue_transfer(Window requestor, Atom property) {
    auto it = std::find_if(transfers.begin(), transfers.end(),
                           [&](const Transfer& t) { return t.requestor == requestor && t.property == property; });
    if (it == transfers.end()) return;
    const auto& data = *it->data;
    const size_t unit = static_cast<size_t>(it->bits / 8);
    size_t n = std::min(chunk / unit * unit, data.size() - it->offset);
    x11::ErrorTrap trap(d);
    x11::write_property(d, requestor, property, it->type, it->bits, data.data() + it->offset, n);
    const bool failed = trap.finish() != 0;
    it->offset += n;
    it->deadline = SteadyClock::now() + opt.answer_timeout;
    if (failed || n == 0) {
      // The empty chunk ends the transfer.
      if (!failed) mark_served(it->content_id, it->focused);
      transfers.erase(it);
    }
  }

  void expire_transfers() {
    auto now = SteadyClock::now();
    transfers.erase(
        std::remove_if(transfers.begin(), transfers.end(), [&](const Transfer& t) { return now > t.deadline; }),
        transfers.end());
  }

  // ---- reading from another owner -----------------------------------------

  enum class Answer { data, refused, timeout };
  Answer convert(Atom target, x11::Property& out, size_t max_bytes) {
    XDeleteProperty(d, w, READ_PROP);
    notify.reset();
    XConvertSelection(d, CLIPBOARD, target, READ_PROP, w, CurrentTime);
    if (!pump_until([&] { return notify.has_value(); }, SteadyClock::now() + opt.answer_timeout))
      return Answer::timeout;
    if (notify->property == None) return Answer::refused;
    auto p = x11::read_property(d, w, READ_PROP, false, max_bytes + 1);
    if (!p) return Answer::refused;
    if (p->type != INCR) {
      XDeleteProperty(d, w, READ_PROP);
      out = std::move(*p);
      return Answer::data;
    }
    out = {};
    while (true) {
      uint64_t seen = read_new_values;
      XDeleteProperty(d, w, READ_PROP);
      if (!pump_until([&] { return read_new_values > seen; }, SteadyClock::now() + opt.answer_timeout))
        return Answer::timeout;
      auto part = x11::read_property(d, w, READ_PROP, false, max_bytes + 1);
      if (!part) return Answer::refused;
      if (part->data.empty()) {
        XDeleteProperty(d, w, READ_PROP);
        if (out.type == None) out.type = part->type, out.format = part->format;
        return Answer::data;
      }
      out.type = part->type;
      out.format = part->format;
      out.data.insert(out.data.end(), part->data.begin(), part->data.end());
      if (out.data.size() > max_bytes) {
        XDeleteProperty(d, w, READ_PROP);
        return Answer::refused;
      }
    }
  }

  // Whether we still own the selection: asks the server, since its
  // SelectionClear may not have been processed yet.
  bool still_owning() {
    if (owning && XGetSelectionOwner(d, CLIPBOARD) != w) lose_ownership();
    return owning;
  }

  Result<std::optional<std::string>> read_text() {
    if (still_owning()) {
      for (Atom t : {UTF8, TEXT_PLAIN_UTF8})
        for (const auto& e : content)
          if (e.target == t) return std::optional<std::string>(std::string(e.data->begin(), e.data->end()));
      for (const auto& e : content)
        if (e.target == XA_STRING) return std::optional<std::string>(latin1(*e.data));
      return std::optional<std::string>{};
    }
    if (XGetSelectionOwner(d, CLIPBOARD) == None) return std::optional<std::string>{};
    // An owner may answer any target with its one content (xclip does):
    // only an answer of a text type is text.
    x11::Property p;
    switch (convert(UTF8, p, opt.max_snapshot_entry)) {
      case Answer::data:
        if (p.type != UTF8 && p.type != TEXT_PLAIN_UTF8) break;
        return std::optional<std::string>(std::string(p.data.begin(), p.data.end()));
      case Answer::timeout:
        return err("Failed to open clipboard");
      case Answer::refused:
        break;
    }
    switch (convert(XA_STRING, p, opt.max_snapshot_entry)) {
      case Answer::data:
        if (p.type != XA_STRING) break;
        return std::optional<std::string>(latin1(p.data));
      case Answer::timeout:
        return err("Failed to open clipboard");
      case Answer::refused:
        break;
    }
    return std::optional<std::string>{};
  }

  static std::string latin1(const std::vector<uint8_t>& bytes) {
    std::string out;
    for (uint8_t b : bytes) utf::append(out, b);
    return out;
  }

  // The bytes of the clipboard's picture: "image/png" when offered, else the
  // first other image target (in the owner's order) in a format we decode.
  Result<std::optional<std::string>> image_bytes() {
    using Bytes = std::optional<std::string>;
    auto decodable = [](std::string_view b) { return platform::output_image::recognise(b).has_value(); };
    auto is_image = [&](Atom a) { return x11::atom_name(d, a).rfind("image/", 0) == 0; };
    const Atom PNG = x11::atom(d, "image/png");
    if (still_owning()) {
      for (bool png_pass : {true, false})
        for (const auto& e : content) {
          if (png_pass ? e.target != PNG : !is_image(e.target)) continue;
          std::string b(e.data->begin(), e.data->end());
          if (decodable(b)) return Bytes(std::move(b));
        }
      return Bytes();
    }
    if (XGetSelectionOwner(d, CLIPBOARD) == None) return Bytes();
    x11::Property list;
    switch (convert(TARGETS, list, 1 << 20)) {
      case Answer::timeout:
        return err("Failed to open clipboard");
      case Answer::refused:
        return Bytes();
      case Answer::data:
        break;
    }
    if (list.format != 32) return Bytes();
    std::vector<Atom> candidates;
    const auto offered = list.as_u32();
    if (std::find(offered.begin(), offered.end(), static_cast<uint32_t>(PNG)) != offered.end())
      candidates.push_back(PNG);
    for (uint32_t a : offered)
      if (a != PNG && a != None && is_image(a)) candidates.push_back(a);
    for (Atom t : candidates) {
      x11::Property p;
      switch (convert(t, p, opt.max_snapshot_entry)) {
        case Answer::timeout:
          return err("Failed to open clipboard");
        case Answer::refused:
          continue;
        case Answer::data:
          break;
      }
      std::string b(p.data.begin(), p.data.end());
      if (decodable(b)) return Bytes(std::move(b));
    }
    return Bytes();
  }

  ClipboardSnapshot snapshot() {
    ClipboardSnapshot out;
    if (still_owning()) {
      for (const auto& e : content)
        out.push_back({x11::atom_name(d, e.target), *e.data, x11::atom_name(d, e.type), e.bits});
      return out;
    }
    if (XGetSelectionOwner(d, CLIPBOARD) == None) return out;
    std::vector<Atom> targets;
    x11::Property list;
    if (convert(TARGETS, list, 1 << 20) == Answer::data && list.format == 32) {
      for (uint32_t a : list.as_u32())
        if (a != None && std::find(meta_targets.begin(), meta_targets.end(), a) == meta_targets.end() &&
            std::find(targets.begin(), targets.end(), a) == targets.end())
          targets.push_back(a);
    } else {
      targets.push_back(UTF8);
    }
    for (Atom t : targets) {
      x11::Property p;
      if (convert(t, p, opt.max_snapshot_entry) != Answer::data) continue;
      if (p.data.empty() || p.data.size() > opt.max_snapshot_entry || p.type == INCR) continue;
      out.push_back({x11::atom_name(d, t), std::move(p.data), x11::atom_name(d, p.type), p.format});
    }
    return out;
  }
};

Result<std::unique_ptr<X11Clipboard>> X11Clipboard::open(const std::optional<std::string>& display,
                                                         X11ClipboardOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->opt = options;
  DOVIZE_TRY_ASSIGN(impl->d, x11::open_display(display));
  Display* d = impl->d;
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) return err("Cannot create the clipboard thread's wake-up descriptor");
  impl->CLIPBOARD = x11::atom(d, "CLIPBOARD");
  impl->TARGETS = x11::atom(d, "TARGETS");
  impl->TIMESTAMP = x11::atom(d, "TIMESTAMP");
  impl->MULTIPLE = x11::atom(d, "MULTIPLE");
  impl->UTF8 = x11::atom(d, "UTF8_STRING");
  impl->TEXT = x11::atom(d, "TEXT");
  impl->TEXT_PLAIN_UTF8 = x11::atom(d, "text/plain;charset=utf-8");
  impl->INCR = x11::atom(d, "INCR");
  impl->READ_PROP = x11::atom(d, "DOVIZE_CLIPBOARD_READ");
  impl->STAMP_PROP = x11::atom(d, "DOVIZE_CLIPBOARD_TIME");
  impl->NET_ACTIVE_WINDOW = x11::atom(d, "_NET_ACTIVE_WINDOW");
  impl->meta_targets = {impl->TARGETS,
                        impl->TIMESTAMP,
                        impl->MULTIPLE,
                        x11::atom(d, "DELETE"),
                        x11::atom(d, "INSERT_SELECTION"),
                        x11::atom(d, "INSERT_PROPERTY"),
                        x11::atom(d, "SAVE_TARGETS")};
  long max_request = XExtendedMaxRequestSize(d);
  if (max_request == 0) max_request = XMaxRequestSize(d);
  size_t request_bytes = static_cast<size_t>(max_request) * 4 - 1024;
  impl->chunk = std::max<size_t>(4096, std::min(options.incr_chunk, request_bytes)) / 4 * 4;
  impl->knows_processes = x11::knows_client_processes(d);

  XSetWindowAttributes attrs{};
  attrs.event_mask = PropertyChangeMask;
  impl->w = XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                          CWEventMask, &attrs);
  int fixes_error = 0;
  if (XFixesQueryExtension(d, &impl->fixes_event_base, &fixes_error)) {
    XFixesSelectSelectionInput(d, impl->w, impl->CLIPBOARD,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
  } else {
    impl->fixes_event_base = -1;
    log::warn("[Clipboard] The X server has no XFIXES extension: clipboard changes are not noticed");
  }
  XSync(d, False);
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<X11Clipboard>(new X11Clipboard(std::move(impl)));
}

X11Clipboard::X11Clipboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Clipboard::~X11Clipboard() = default;

Status X11Clipboard::write_text(const std::string& text) {
  return impl_->call([this, &text]() -> Status {
    Impl& m = *impl_;
    auto data = std::make_shared<const std::vector<uint8_t>>(text.begin(), text.end());
    std::vector<Impl::Entry> entries = {
        {m.UTF8, m.UTF8, 8, data}, {m.TEXT_PLAIN_UTF8, m.TEXT_PLAIN_UTF8, 8, data}, {m.TEXT, m.UTF8, 8, data}};
    std::u32string cps = utf::decode(text);
    if (std::all_of(cps.begin(), cps.end(), [](char32_t c) { return c < 0x100; })) {
      auto latin = std::make_shared<std::vector<uint8_t>>();
      for (char32_t c : cps) latin->push_back(static_cast<uint8_t>(c));
      entries.push_back({XA_STRING, XA_STRING, 8, latin});
    }
    if (!m.take_ownership(std::move(entries))) return err("Failed to set clipboard data");
    return {};
  });
}

namespace {

std::string file_uri(const std::string& path) {
  std::error_code ec;
  std::string abs = std::filesystem::absolute(path, ec).string();
  if (ec) abs = path;
  std::string out = "file://";
  static const char* kHex = "0123456789ABCDEF";
  for (unsigned char c : abs) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::shared_ptr<const std::vector<uint8_t>> bytes(const std::string& s) {
  return std::make_shared<const std::vector<uint8_t>>(s.begin(), s.end());
}

}  // namespace

Status X11Clipboard::write_files(const std::vector<std::string>& paths) {
  std::string uri_list, gnome = "copy", text;
  for (const auto& p : paths) {
    std::string uri = file_uri(p);
    uri_list += uri + "\r\n";
    gnome += "\n" + uri;
    text += (text.empty() ? "" : "\n") + p;
  }
  return impl_->call([&]() -> Status {
    Impl& m = *impl_;
    std::vector<Impl::Entry> entries = {
        {x11::atom(m.d, "text/uri-list"), x11::atom(m.d, "text/uri-list"), 8, bytes(uri_list)},
        {x11::atom(m.d, "x-special/gnome-copied-files"), x11::atom(m.d, "x-special/gnome-copied-files"), 8,
         bytes(gnome)},
        {m.UTF8, m.UTF8, 8, bytes(text)}};
    if (!m.take_ownership(std::move(entries))) return err("Failed to set clipboard data");
    return {};
  });
}

Status X11Clipboard::write_image(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != static_cast<size_t>(image.width) * image.height * 4)
    return err("The image has no pixels or the wrong number of them");
  platform::output_image::Rgba rgba{image.width, image.height, image.pixels};
  DOVIZE_TRY_ASSIGN(std::string png, platform::output_image::encode_png(rgba));
  return impl_->call([&]() -> Status {
    Impl& m = *impl_;
    const Atom PNG = x11::atom(m.d, "image/png");
    if (!m.take_ownership({{PNG, PNG, 8, bytes(png)}})) return err("Failed to set clipboard data");
    return {};
  });
}

Result<std::optional<RgbaImage>> X11Clipboard::read_image() {
  DOVIZE_TRY_ASSIGN(auto data, impl_->call([this] { return impl_->image_bytes(); }));
  if (!data) return std::optional<RgbaImage>();
  auto format = platform::output_image::recognise(*data);
  auto decoded = platform::output_image::decode(*format, *data);
  if (!decoded) return err("Failed to decode the clipboard image: " + decoded.error());
  return std::optional<RgbaImage>(RgbaImage{decoded->width, decoded->height, std::move(decoded->pixels)});
}

Result<std::optional<std::string>> X11Clipboard::read_text() {
  return impl_->call([this] { return impl_->read_text(); });
}

ClipboardSnapshot X11Clipboard::capture_snapshot() {
  return impl_->call([this] { return impl_->snapshot(); });
}

Status X11Clipboard::restore_snapshot(const ClipboardSnapshot& snapshot) {
  if (snapshot.empty()) return {};
  return impl_->call([this, &snapshot]() -> Status {
    Impl& m = *impl_;
    std::vector<Impl::Entry> entries;
    for (const auto& e : snapshot) {
      if (e.format.empty()) continue;
      Atom target = x11::atom(m.d, e.format.c_str());
      if (std::find(m.meta_targets.begin(), m.meta_targets.end(), target) != m.meta_targets.end()) continue;
      Atom type = e.type.empty() ? target : x11::atom(m.d, e.type.c_str());
      int bits = (e.bits == 16 || e.bits == 32) ? e.bits : 8;
      if (e.data.size() % static_cast<size_t>(bits / 8) != 0) continue;
      entries.push_back({target, type, bits, std::make_shared<const std::vector<uint8_t>>(e.data)});
    }
    if (!m.take_ownership(std::move(entries))) return err("Failed to open clipboard for restore");
    return {};
  });
}

uint64_t X11Clipboard::fetch_count() {
  std::lock_guard lock(impl_->mu);
  return impl_->content_id ? impl_->content_fetches : 0;
}

bool X11Clipboard::wait_until_fetched(uint64_t seen, Deadline deadline) {
  return impl_->wait_for_count(impl_->content_fetches, seen, deadline);
}

uint64_t X11Clipboard::ask_count() {
  std::lock_guard lock(impl_->mu);
  return impl_->content_id ? impl_->content_asks : 0;
}

bool X11Clipboard::wait_until_asked(uint64_t seen, Deadline deadline) {
  return impl_->wait_for_count(impl_->content_asks, seen, deadline);
}

bool X11Clipboard::focused_window_caught_up(Deadline deadline) {
  return impl_->call([this, deadline] { return impl_->caught_up(deadline); });
}

void X11Clipboard::refuse_reads(Deadline until) {
  impl_->call([this, until] {
    impl_->refused_id = impl_->owned_id;
    impl_->refused_until = until;
  });
}

uint64_t X11Clipboard::change_count() {
  std::lock_guard lock(impl_->mu);
  return impl_->changes;
}

bool X11Clipboard::wait_for_change(uint64_t seen, Deadline deadline) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_until(lock, deadline, [&] { return impl_->changes > seen; });
}

uint64_t X11Clipboard::served_count() {
  std::lock_guard lock(impl_->mu);
  return impl_->served;
}

}  // namespace dovize::platform
