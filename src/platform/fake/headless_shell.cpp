/*
 * Keeps windows, events, popups and opened paths in memory under mutex_, so a test can drive an
 * application and read back what it did. A window handle holds a label and a weak link to the
 * shell and finds its record in windows_ on each call. Work for the UI thread goes into queue_,
 * and run() takes it out one item at a time and calls it with mutex_ released, so an item may call
 * back into the shell. Close requests, moves, resizes and page calls travel this way and look up
 * their handler only when they are run. The shell must be owned by a shared_ptr before
 * create_window(), because the handles get their link from weak_from_this().
 */
#include "platform/fake/headless_shell.hpp"

namespace dovize::platform {

// Handle to the record stored under its label. Destroying a window marks the record and keeps it,
// so changes then fail with an error while plain getters such as size() still read the last
// values.
class HeadlessShell::HeadlessWindow final : public Window {
 public:
  HeadlessWindow(std::weak_ptr<HeadlessShell> shell, std::string label)
      : shell_(std::move(shell)), label_(std::move(label)) {}

  const std::string& label() const override { return label_; }

  Status show() override {
    return update([](HeadlessWindowState& w) {
      w.visible = true;
      ++w.show_count;
    });
  }
  Status hide() override {
    return update([](HeadlessWindowState& w) {
      w.visible = false;
      // Focus is dropped with visibility, so a later show() alone does not make the window focused
      // again.
      w.focused = false;
      ++w.hide_count;
    });
  }
  bool is_visible() const override {
    bool v = false;
    read([&](const HeadlessWindowState& w) { v = w.visible; });
    return v;
  }
  Status set_focus() override {
    return update([](HeadlessWindowState& w) { w.focused = true; });
  }
  Status set_position(Point p) override {
    bool changed = false;
    DOVIZE_TRY(update([&](HeadlessWindowState& w) {
      // Compared under the lock, before the old value is overwritten; setting the same position
      // again posts no event.
      changed = w.position != p;
      w.position = p;
    }));
    // Posted after update() has released mutex_, which run_on_ui() locks again.
    if (changed) notify(WindowEventKind::moved);
    return {};
  }
  Status set_size(Size s) override {
    bool changed = false;
    DOVIZE_TRY(update([&](HeadlessWindowState& w) {
      // Dropping a physical size set by a test counts as a change too. At scale 1.5 an inner width
      // of 1001 gives a logical width of 667; set_size() with 667 leaves the logical width alone,
      // but inner_size() goes from 1001 to 1000, so a resize is reported.
      changed = w.size != s || w.inner_physical.has_value();
      w.size = s;
      w.inner_physical.reset();
    }));
    if (changed) notify(WindowEventKind::resized);
    return {};
  }
  Point position() const override {
    Point p;
    read([&](const HeadlessWindowState& w) { p = w.position; });
    return p;
  }
  Size size() const override {
    Size s;
    read([&](const HeadlessWindowState& w) { s = w.size; });
    return s;
  }
  bool is_maximized() const override {
    bool m = false;
    read([&](const HeadlessWindowState& w) { m = w.maximized; });
    return m;
  }
  Status maximize() override {
    return update([](HeadlessWindowState& w) { w.maximized = true; });
  }
  Status unmaximize() override {
    return update([](HeadlessWindowState& w) { w.maximized = false; });
  }
  bool is_focused() const override {
    bool f = false;
    // The flag alone is not enough: set_focus() on a hidden or minimized window stores it, and it
    // takes effect once the window is shown or restored.
    read([&](const HeadlessWindowState& w) { f = w.focused && w.visible && !w.minimized; });
    return f;
  }
  bool is_resizable() const override {
    bool r = false;
    read([&](const HeadlessWindowState& w) { r = w.spec.resizable; });
    return r;
  }
  std::string title() const override {
    std::string t;
    read([&](const HeadlessWindowState& w) { t = w.title; });
    return t;
  }
  Status start_dragging() override {
    return update([](HeadlessWindowState& w) { ++w.drag_count; });
  }
  Status close() override {
    auto shell = shell_.lock();
    if (!shell) return err("The window is gone");
    // The empty update only checks that the window still exists, so that closing a destroyed one
    // is an error instead of a queued request.
    DOVIZE_TRY(update([](HeadlessWindowState&) {}));
    // Just queues the request: the window stays until the UI thread runs it and the handler lets
    // the close go ahead.
    shell->request_close(label_);
    return {};
  }
  Status minimize() override {
    return update([](HeadlessWindowState& w) {
      w.minimized = true;
      w.focused = false;
    });
  }
  Status unminimize() override {
    return update([](HeadlessWindowState& w) { w.minimized = false; });
  }
  bool is_minimized() const override {
    bool m = false;
    read([&](const HeadlessWindowState& w) { m = w.minimized; });
    return m;
  }
  Status set_always_on_top(bool on) override {
    // Both fields are written together so that hints() and the recorded flag agree; set_hints()
    // does the same from its side.
    return update([on](HeadlessWindowState& w) { w.always_on_top = w.hints.keep_above = on; });
  }
  Result<WindowHints> hints() const override {
    auto shell = shell_.lock();
    if (!shell) return err("The window is gone");
    std::lock_guard lock(shell->mutex_);
    auto it = shell->windows_.find(label_);
    if (it == shell->windows_.end() || it->second.destroyed) return err("The window is gone");
    // A missing window is reported ahead of a planned fault. The lookup is written out here
    // because the fault must be read under the same lock as the record.
    if (shell->hint_faults_.read_error) return err(*shell->hint_faults_.read_error);
    return it->second.hints;
  }
  Status set_hints(const WindowHints& hints) override {
    auto shell = shell_.lock();
    if (!shell) return err("The window is gone");
    std::lock_guard lock(shell->mutex_);
    auto it = shell->windows_.find(label_);
    if (it == shell->windows_.end() || it->second.destroyed) return err("The window is gone");
    const auto& faults = shell->hint_faults_;
    if (faults.write_error) return err(*faults.write_error);
    // Counts writes that got past write_error, including those that writes_ignored then discards,
    // so a test can tell an ignored write from one never made.
    ++it->second.hint_writes;
    if (faults.writes_ignored) return {};
    it->second.hints = hints;
    it->second.always_on_top = hints.keep_above;
    return {};
  }
  Status set_ignore_cursor_events(bool ignore) override {
    auto shell = shell_.lock();
    if (!shell) return err("The window is gone");
    std::lock_guard lock(shell->mutex_);
    auto it = shell->windows_.find(label_);
    if (it == shell->windows_.end() || it->second.destroyed) return err("The window is gone");
    if (shell->hint_faults_.passthrough_error) return err(*shell->hint_faults_.passthrough_error);
    it->second.ignore_cursor_events = ignore;
    return {};
  }
  Status set_title(const std::string& title) override {
    return update([&](HeadlessWindowState& w) { w.title = title; });
  }
  Status navigate(const std::string& path) override {
    return update([&](HeadlessWindowState& w) { w.url = path; });
  }
  Result<Size> inner_size() const override {
    std::optional<Size> out;
    read([&](const HeadlessWindowState& w) {
      if (w.destroyed) return;
      // Without a physical size set by a test, the logical size is scaled and cut to whole pixels:
      // 801 x 600 at scale 1.25 gives 1001 x 750.
      out = w.inner_physical.value_or(
          Size{static_cast<int>(w.size.width * w.scale), static_cast<int>(w.size.height * w.scale)});
    });
    if (!out) return err("The window is gone");
    return *out;
  }
  Result<double> scale_factor() const override {
    std::optional<double> out;
    read([&](const HeadlessWindowState& w) {
      if (!w.destroyed) out = w.scale;
    });
    if (!out) return err("The window is gone");
    return *out;
  }
  bool is_fullscreen() const override {
    bool v = false;
    read([&](const HeadlessWindowState& w) { v = w.fullscreen; });
    return v;
  }
  bool is_decorated() const override {
    bool v = false;
    read([&](const HeadlessWindowState& w) { v = w.spec.decorations; });
    return v;
  }
  Status set_theme(std::optional<WindowTheme> theme) override {
    auto shell = shell_.lock();
    if (!shell) return err("The window is gone");
    std::lock_guard lock(shell->mutex_);
    auto it = shell->windows_.find(label_);
    if (it == shell->windows_.end() || it->second.destroyed) return err("The window is gone");
    if (shell->set_theme_error_) return err(*shell->set_theme_error_);
    it->second.theme = theme;
    return {};
  }
  Result<WindowTheme> theme() const override {
    auto shell = shell_.lock();
    if (!shell) return err("The window is gone");
    std::lock_guard lock(shell->mutex_);
    auto it = shell->windows_.find(label_);
    if (it == shell->windows_.end() || it->second.destroyed) return err("The window is gone");
    // A fixed theme wins even when the system scheme is unknown; the error is left for windows
    // that follow the system.
    if (it->second.theme) return *it->second.theme;
    if (!shell->system_theme_) return err("The system colour scheme is unknown");
    return *shell->system_theme_;
  }
  Status set_background_color(Rgba color) override {
    return update([color](HeadlessWindowState& w) { w.background = color; });
  }
  Status suppress_window_menu_keys() override {
    return update([](HeadlessWindowState& w) { w.menu_keys_suppressed = true; });
  }
  Status destroy() override {
    auto shell = shell_.lock();
    if (!shell) return err("The window is gone");
    std::lock_guard lock(shell->mutex_);
    auto it = shell->windows_.find(label_);
    if (it == shell->windows_.end() || it->second.destroyed) return err("The window is gone");
    // The record stays for window_state(), while erasing the handle frees the label for
    // create_window() and takes it out of window_labels().
    it->second.destroyed = true;
    it->second.visible = false;
    shell->handles_.erase(label_);
    return {};
  }

 private:
  // Runs f on the live record under the shell's mutex_. f must not call the shell or another
  // window method, as those lock the same mutex. The local shell pointer is declared before the
  // lock, so the mutex is released before the last reference to the shell can go.
  template <class F>
  Status update(F&& f) {
    auto shell = shell_.lock();
    if (!shell) return err("The window is gone");
    std::lock_guard lock(shell->mutex_);
    auto it = shell->windows_.find(label_);
    if (it == shell->windows_.end() || it->second.destroyed) return err("The window is gone");
    f(it->second);
    return {};
  }
  // Leaves the caller's default untouched when the shell or the record is missing, but does pass
  // on destroyed records; a getter that must fail for those checks destroyed itself, as
  // inner_size() does.
  template <class F>
  void read(F&& f) const {
    auto shell = shell_.lock();
    if (!shell) return;
    std::lock_guard lock(shell->mutex_);
    auto it = shell->windows_.find(label_);
    if (it != shell->windows_.end()) f(it->second);
  }

  void notify(WindowEventKind kind) {
    if (auto shell = shell_.lock()) shell->post_window_event(label_, kind);
  }

  // Weak because the shell owns the handles through handles_; a strong pointer back would keep
  // both alive for good.
  std::weak_ptr<HeadlessShell> shell_;
  std::string label_;
};

namespace {

// The shell's popup menus as a managed facility; the shell owns it.
class HeadlessPopupHost final : public PopupMenuHost {
 public:
  explicit HeadlessPopupHost(HeadlessShell* shell) : shell_(shell) {}
  Status popup_menu(const std::string& label, std::vector<MenuEntry> entries, std::optional<MenuPoint> at,
                    std::function<void(const std::string& id)> on_choose) override {
    return shell_->popup_menu(label, std::move(entries), at, std::move(on_choose));
  }

 private:
  // A plain pointer, since the host is made in the shell's constructor, where no shared_ptr to the
  // shell exists yet.
  HeadlessShell* shell_;
};

}  // namespace

// Starts with one primary monitor whose work area is 40 units shorter than its bounds, so code
// that mixes up the two gives different results.
HeadlessShell::HeadlessShell() {
  managed().manage<PopupMenuHost>(std::make_shared<HeadlessPopupHost>(this));
  MonitorInfo m;
  m.name = "headless-0";
  m.bounds = {0, 0, 1920, 1080};
  m.work_area = {0, 0, 1920, 1040};
  m.scale = 1.0;
  m.primary = true;
  monitors_.push_back(m);
}

HeadlessShell::~HeadlessShell() = default;

Result<std::shared_ptr<Window>> HeadlessShell::create_window(const WindowSpec& spec) {
  std::lock_guard lock(mutex_);
  // Looks in handles_, not windows_, so the label of a destroyed window can be used again; its old
  // record, counters included, is then replaced.
  if (handles_.count(spec.label)) return err("a window with label `" + spec.label + "` already exists");
  HeadlessWindowState state;
  state.spec = spec;
  state.visible = spec.visible;
  state.position = spec.position.value_or(Point{0, 0});
  state.size = spec.size;
  state.always_on_top = spec.always_on_top;
  state.hints = spec.hints();
  state.ignore_cursor_events = spec.ignore_cursor_events;
  state.title = spec.title;
  state.background = spec.background;
  state.url = spec.url;
  windows_[spec.label] = state;
  auto handle = std::make_shared<HeadlessWindow>(weak_from_this(), spec.label);
  handles_[spec.label] = handle;
  return std::shared_ptr<Window>(handle);
}

std::shared_ptr<Window> HeadlessShell::window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = handles_.find(label);
  return it == handles_.end() ? nullptr : it->second;
}

// The labels come in the map's sorted order, not in the order of creation.
std::vector<std::string> HeadlessShell::window_labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [label, _] : handles_) out.push_back(label);
  return out;
}

void HeadlessShell::emit(const std::string& event, const Json& payload) { emit_to("*", event, payload); }

void HeadlessShell::emit_to(const std::string& label, const std::string& event, const Json& payload) {
  RecordedEvent rec{event, label, payload};
  // Held across both recording and the listener call, so that two emitting threads cannot swap the
  // order between them. A listener must therefore not emit or set a listener itself, though it may
  // use methods that lock only mutex_.
  std::lock_guard order(emit_mutex_);
  std::function<void(const RecordedEvent&)> listener;
  {
    std::lock_guard lock(mutex_);
    // A limit of zero must skip the whole block, as the size test would otherwise pop from an
    // empty deque. With a limit of 3 and 3 events stored, the oldest goes first and 3 remain.
    if (event_record_limit_ > 0) {
      if (events_.size() >= event_record_limit_) events_.pop_front();
      events_.push_back(rec);
    }
    listener = listener_;
  }
  if (listener) listener(rec);
}

std::vector<MonitorInfo> HeadlessShell::monitors() const {
  std::lock_guard lock(mutex_);
  return monitors_;
}

std::optional<MonitorInfo> HeadlessShell::primary_monitor() const {
  std::lock_guard lock(mutex_);
  for (const auto& m : monitors_)
    if (m.primary) return m;
  // With no monitor marked primary the first one stands in; an empty list gives no monitor.
  if (!monitors_.empty()) return monitors_.front();
  return std::nullopt;
}

Point HeadlessShell::cursor_position() const {
  std::lock_guard lock(mutex_);
  return cursor_;
}

Status HeadlessShell::open_external(const std::string& url) {
  std::lock_guard lock(mutex_);
  opened_urls_.push_back(url);
  return {};
}

void HeadlessShell::show_notice(const std::string& title, const std::string& message) {
  std::lock_guard lock(mutex_);
  notices_.push_back({title, message});
}

std::vector<HeadlessNotice> HeadlessShell::notices() const {
  std::lock_guard lock(mutex_);
  return notices_;
}

Status HeadlessShell::open_path(const std::string& path) {
  std::lock_guard lock(mutex_);
  // A failed open is not recorded, so opened_paths() lists successes only.
  if (open_error_) return err(path + " could not be opened: " + *open_error_);
  opened_paths_.push_back(path);
  return {};
}

void HeadlessShell::fail_open(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  open_error_ = std::move(error);
}

std::vector<std::string> HeadlessShell::opened_paths() const {
  std::lock_guard lock(mutex_);
  return opened_paths_;
}

Status HeadlessShell::reveal_path(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (reveal_error_) return err(*reveal_error_);
  revealed_paths_.push_back(path);
  return {};
}

std::vector<std::string> HeadlessShell::revealed_paths() const {
  std::lock_guard lock(mutex_);
  return revealed_paths_;
}

void HeadlessShell::fail_reveal(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  reveal_error_ = std::move(error);
}

Status HeadlessShell::popup_menu(const std::string& label, std::vector<MenuEntry> entries, std::optional<MenuPoint> at,
                                 std::function<void(const std::string& id)> on_choose) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end() || it->second.destroyed) return err("The window is gone");
  if (!it->second.visible) return err("A menu pops up only over a window that is shown");
  popup_ = HeadlessPopup{label, std::move(entries), at};
  // Replaces the callback of a menu still up, which is then never called.
  popup_choose_ = std::move(on_choose);
  return {};
}

std::optional<HeadlessPopup> HeadlessShell::open_popup() const {
  std::lock_guard lock(mutex_);
  return popup_;
}

bool HeadlessShell::choose_from_popup(const std::string& id) {
  std::function<void(const std::string&)> choose;
  bool running = false;
  {
    std::lock_guard lock(mutex_);
    if (!popup_) return false;
    // The popup is cleared before the callback runs, so the callback may put up a new menu, and a
    // second choice without one returns false. The id is passed on without a check against the
    // entries.
    choose = std::move(popup_choose_);
    popup_.reset();
    popup_choose_ = nullptr;
    running = running_;
  }
  if (!choose) return true;
  // With a loop running the choice is only queued, so true means accepted, not yet carried out.
  if (running)
    run_on_ui([choose, id] { choose(id); });
  else
    choose(id);  // no loop runs: the calling thread stands for the UI thread
  return true;
}

void HeadlessShell::run_on_ui(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
  }
  cv_.notify_all();
}

void HeadlessShell::set_command_handler(std::function<bool(PageCall&)> handler) {
  std::lock_guard lock(mutex_);
  command_handler_ = std::move(handler);
}

void HeadlessShell::set_window_event_handler(std::function<void(WindowEvent&)> handler) {
  std::lock_guard lock(mutex_);
  window_event_handler_ = std::move(handler);
}

int HeadlessShell::run(std::function<void()> on_ready) {
  {
    std::lock_guard lock(mutex_);
    // Set before on_ready, so a popup choice made inside it is queued for the loop.
    running_ = true;
  }
  if (on_ready) on_ready();
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lock(mutex_);
      // The predicate is tested before sleeping, so work or an exit that came before this point is
      // not missed.
      cv_.wait(lock, [&] { return exit_requested_ || !queue_.empty(); });
      // Exit is tested ahead of the queue, so items queued before exit() but not yet started are
      // dropped as well.
      if (exit_requested_) {
        // Work queued after exit() is dropped; a later run() starts afresh.
        running_ = false;
        exit_requested_ = false;
        queue_.clear();
        return exit_code_;
      }
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
  }
}

void HeadlessShell::exit(int code) {
  {
    std::lock_guard lock(mutex_);
    // The first code wins: exit(3) followed by exit(0) makes run() return 3. A call made before
    // run() is kept and ends that run right after on_ready.
    if (exit_requested_) return;
    exit_requested_ = true;
    exit_code_ = code;
  }
  cv_.notify_all();
}

bool HeadlessShell::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void HeadlessShell::deliver(PageCall call) {
  // A std::function must be copyable, so the call is held by a shared_ptr and the handler gets one
  // changeable object.
  auto shared = std::make_shared<PageCall>(std::move(call));
  run_on_ui([this, shared] {
    std::function<bool(PageCall&)> handler;
    {
      std::lock_guard lock(mutex_);
      handler = command_handler_;
    }
    // Name and reply are copied first because the handler may change or move out of the call, and
    // both are needed if it returns false. A handler that returns true has taken over the reply.
    auto name = shared->cmd;
    auto reply = shared->reply;
    if (!handler || !handler(*shared)) {
      if (reply) reply(false, Json(command_not_found_text(name)));
    }
  });
}

void HeadlessShell::request_close(const std::string& label) {
  run_on_ui([this, label] {
    std::function<void(WindowEvent&)> handler;
    {
      std::lock_guard lock(mutex_);
      handler = window_event_handler_;
    }
    WindowEvent ev{label, WindowEventKind::close_requested, false};
    if (handler) handler(ev);
    // The handler can keep the window by setting prevent_close; with no handler the window is
    // destroyed.
    if (!ev.prevent_close) {
      // The lookup gives null when the window is already gone, for instance after a second close
      // request. The local pointer keeps the handle alive while destroy() erases it from the map.
      if (auto w = window(label)) (void)w->destroy();
    }
  });
}

// The event carries no position or size. After two moves made before the loop gets to run, the
// handler hears two events and reads the second position both times.
void HeadlessShell::post_window_event(const std::string& label, WindowEventKind kind) {
  run_on_ui([this, label, kind] {
    std::function<void(WindowEvent&)> handler;
    {
      std::lock_guard lock(mutex_);
      handler = window_event_handler_;
    }
    WindowEvent ev{label, kind, false};
    if (handler) handler(ev);
  });
}

void HeadlessShell::set_window_scale(const std::string& label, double scale) {
  std::lock_guard lock(mutex_);
  // Only the factor changes: the logical size and any physical size set by a test stay, and no
  // event is posted.
  if (auto it = windows_.find(label); it != windows_.end()) it->second.scale = scale;
}

void HeadlessShell::set_inner_size(const std::string& label, Size physical) {
  std::lock_guard lock(mutex_);
  if (auto it = windows_.find(label); it != windows_.end()) {
    it->second.inner_physical = physical;
    // Divides by the current scale and cuts the fraction, so set the scale first and keep it above
    // zero. At scale 2 a width of 1001 reads as 500 in size(), while inner_size() still gives
    // 1001.
    it->second.size = {static_cast<int>(physical.width / it->second.scale),
                       static_cast<int>(physical.height / it->second.scale)};
  }
}

void HeadlessShell::set_system_theme(std::optional<WindowTheme> theme) {
  std::lock_guard lock(mutex_);
  system_theme_ = theme;
}

void HeadlessShell::fail_set_theme(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  set_theme_error_ = std::move(error);
}

void HeadlessShell::set_event_listener(std::function<void(const RecordedEvent&)> listener) {
  // Waits for a listener call in progress, so the old listener is not called after this returns.
  // The two locks are taken in the same order as in emit_to(), which rules out a deadlock between
  // them.
  std::lock_guard order(emit_mutex_);
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

std::vector<RecordedEvent> HeadlessShell::events() const {
  std::lock_guard lock(mutex_);
  return {events_.begin(), events_.end()};
}

// Also trims what is already stored: lowering the limit to 2 with 5 events kept leaves the last
// two.
void HeadlessShell::set_event_record_limit(std::size_t limit) {
  std::lock_guard lock(mutex_);
  event_record_limit_ = limit;
  while (events_.size() > limit) events_.pop_front();
}

std::optional<HeadlessWindowState> HeadlessShell::window_state(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  // Empty only for a label never created; a destroyed window still yields its record, with
  // destroyed set.
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> HeadlessShell::opened_urls() const {
  std::lock_guard lock(mutex_);
  return opened_urls_;
}

void HeadlessShell::set_monitors(std::vector<MonitorInfo> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}

// Replaces the whole set of faults, so a default-constructed value clears them all.
void HeadlessShell::set_hint_faults(HeadlessHintFaults faults) {
  std::lock_guard lock(mutex_);
  hint_faults_ = std::move(faults);
}

void HeadlessShell::set_cursor_position(Point p) {
  std::lock_guard lock(mutex_);
  cursor_ = p;
}

}  // namespace dovize::platform
