// The GTK shell: its web context, windows and their web views, the page
// calls, events to the pages, monitors, the pointer and snapshots. The own
// scheme's handler is in gtk_shell_scheme.cpp, the window events in
// gtk_window_events.cpp.
#include "platform/linux/gtk_shell_impl.hpp"

#include "core/json/message.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "platform/linux/gtk_card_shape.hpp"
#include "platform/linux/gtk_window_look.hpp"
#include "platform/linux/gtk_window_hints.hpp"
#include "platform/linux/ui_process_gl.hpp"

#include <malloc.h>

#include <sys/random.h>
#include <sys/stat.h>

namespace dovize::platform {

namespace {

// {"ok":true,"value":…} or {"ok":false,"error":"<plain text>"}.
std::string reply_text(bool ok, const Json& v) {
  Json env = Json::object();
  env["ok"] = ok;
  if (ok)
    env["value"] = v;
  else
    env["error"] = v.is_string() ? v : Json(v.dump());
  return env.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Seconds from the start of the event loop to the heap trim after start-up.
constexpr guint kTrimAfterStartSeconds = 15;

// The footprint of one web process that counts as all it may use.
constexpr guint kWebProcessMemoryLimitMb = 160;

// How often the web and network processes measure their memory.
constexpr double kMemoryCheckSeconds = 30;

// 128 random bits as hexadecimal, from the kernel's generator.
std::string bridge_token() {
  unsigned char bytes[16] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // Without randomness no token can be trusted: no call will match.
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

// Creates `folder` 0700 when missing and makes what it already holds
// private: folders 0700, files 0600. Links are not followed.
void make_private_tree(const std::filesystem::path& folder) {
  std::error_code ec;
  create_private_dir(folder, ec);
  if (ec) {
    log::warn("[Shell] Failed to create the web data folder {}: {}", folder.string(), ec.message());
    return;
  }
  namespace fs = std::filesystem;
  fs::permissions(folder, fs::perms::owner_all, ec);
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    const auto status = it->symlink_status(entry_ec);
    if (entry_ec || fs::is_symlink(status)) continue;
    if (fs::is_directory(status))
      fs::permissions(it->path(), fs::perms::owner_all, entry_ec);
    else if (fs::is_regular_file(status))
      fs::permissions(it->path(), fs::perms::owner_read | fs::perms::owner_write, entry_ec);
  }
}

// Compared in constant time; an empty expected token matches nothing.
bool same_token(const std::string& given, const std::string& expected) {
  if (expected.empty() || given.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < given.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
  return diff == 0;
}

class PlaceholderAssets final : public AssetSource {
 public:
  std::optional<Asset> find(std::string_view) const override {
    Asset a;
    a.mime_type = "text/html";
    a.bytes =
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>Dovize</title></head>"
        "<body style=\"font-family:sans-serif;background:#F2F3F5\"><h1>Dovize</h1></body></html>";
    return a;
  }
};

// The application's own web context. Its web process gives memory back
// (caches, collected script heap) early: the pages are small, so a process
// past a few tens of megabytes holds what it no longer needs. A web process
// is never ended for its size.
WebKitWebContext* make_web_context() {
  auto* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kWebProcessMemoryLimitMb);
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.25);
  webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.5);
  webkit_memory_pressure_settings_set_kill_threshold(pressure, 0);
  // Each measurement reads the process's whole memory map, and a web process
  // past the strict threshold then collects its script heap and empties its
  // caches: some tens of milliseconds of CPU, which every 10 s was a third
  // of the program's idle cost and kept no less memory than the engine's
  // default interval of 30 s does. The network process, which takes the
  // settings before it starts, measures at the same interval.
  webkit_memory_pressure_settings_set_poll_interval(pressure, kMemoryCheckSeconds);
  webkit_website_data_manager_set_memory_pressure_settings(pressure);
  auto* context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  return context;
}

}  // namespace

class GtkWindowHandle final : public Window {
 public:
  GtkWindowHandle(std::weak_ptr<GtkShellImpl> shell, std::string label)
      : shell_(std::move(shell)), label_(std::move(label)) {}
  const std::string& label() const override { return label_; }

  Status show() override {
    return with([](WindowRec& r) {
      r.shell->ensure_view(r);
      gtk_hints::show(GTK_WINDOW(r.window));
    });
  }
  Status hide() override {
    return with([](WindowRec& r) { gtk_widget_hide(r.window); });
  }
  bool is_visible() const override {
    bool v = false;
    (void)with([&](WindowRec& r) { v = gtk_widget_get_visible(r.window); });
    return v;
  }
  Status set_focus() override {
    return with([](WindowRec& r) {
      r.shell->ensure_view(r);
      gtk_window_present(GTK_WINDOW(r.window));
    });
  }
  Status set_position(Point p) override {
    return with([p](WindowRec& r) { gtk_window_move(GTK_WINDOW(r.window), p.x, p.y); });
  }
  Status set_size(Size s) override {
    return with([s](WindowRec& r) { gtk_hints::resize(GTK_WINDOW(r.window), s); });
  }
  Point position() const override {
    Point p;
    (void)with([&](WindowRec& r) { gtk_window_get_position(GTK_WINDOW(r.window), &p.x, &p.y); });
    return p;
  }
  Size size() const override {
    Size s;
    (void)with([&](WindowRec& r) { gtk_window_get_size(GTK_WINDOW(r.window), &s.width, &s.height); });
    return s;
  }
  bool is_maximized() const override {
    bool m = false;
    (void)with([&](WindowRec& r) { m = gtk_window_is_maximized(GTK_WINDOW(r.window)); });
    return m;
  }
  Status maximize() override {
    return with([](WindowRec& r) { gtk_window_maximize(GTK_WINDOW(r.window)); });
  }
  Status unmaximize() override {
    return with([](WindowRec& r) { gtk_window_unmaximize(GTK_WINDOW(r.window)); });
  }
  bool is_focused() const override {
    bool f = false;
    (void)with([&](WindowRec& r) { f = gtk_window_is_active(GTK_WINDOW(r.window)); });
    return f;
  }
  bool is_resizable() const override {
    bool v = false;
    (void)with([&](WindowRec& r) { v = gtk_window_get_resizable(GTK_WINDOW(r.window)); });
    return v;
  }
  std::string title() const override {
    std::string t;
    (void)with([&](WindowRec& r) {
      const gchar* text = gtk_window_get_title(GTK_WINDOW(r.window));
      t = text ? text : "";
    });
    return t;
  }
  Status start_dragging() override {
    Status result;
    DOVIZE_TRY(with([&](WindowRec& r) {
      if (!gtk_widget_get_visible(r.window)) {
        result = err("the window is not shown");
        return;
      }
      auto* seat = gdk_display_get_default_seat(gtk_widget_get_display(r.window));
      auto* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (!pointer) {
        result = err("no pointer device");
        return;
      }
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      // The window manager takes over the pointer while the primary button
      // stays down (_NET_WM_MOVERESIZE).
      gtk_window_begin_move_drag(GTK_WINDOW(r.window), GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
    }));
    return result;
  }
  Status close() override {
    return with([](WindowRec& r) { gtk_window_close(GTK_WINDOW(r.window)); });
  }
  Status minimize() override {
    return with([](WindowRec& r) { gtk_window_iconify(GTK_WINDOW(r.window)); });
  }
  Status unminimize() override {
    return with([](WindowRec& r) { gtk_window_deiconify(GTK_WINDOW(r.window)); });
  }
  bool is_minimized() const override {
    bool m = false;
    (void)with([&](WindowRec& r) {
      auto* gdk = gtk_widget_get_window(r.window);
      m = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    });
    return m;
  }
  Status set_always_on_top(bool on) override {
    return with([on](WindowRec& r) { gtk_hints::set_keep_above(GTK_WINDOW(r.window), on); });
  }
  Result<WindowHints> hints() const override {
    WindowHints h;
    DOVIZE_TRY(with([&](WindowRec& r) { h = gtk_hints::read(GTK_WINDOW(r.window)); }));
    return h;
  }
  Status set_hints(const WindowHints& hints) override {
    return with([hints](WindowRec& r) { gtk_hints::apply(GTK_WINDOW(r.window), hints); });
  }
  Status set_ignore_cursor_events(bool ignore) override {
    return with([ignore](WindowRec& r) { gtk_hints::set_input_passthrough(r.window, ignore); });
  }
  Status set_title(const std::string& title) override {
    return with([title](WindowRec& r) { gtk_window_set_title(GTK_WINDOW(r.window), title.c_str()); });
  }
  Status navigate(const std::string& path) override {
    return with([path](WindowRec& r) {
      r.url = path;
      if (!r.view) return;
      auto uri = std::string(kPageOrigin) + (path.starts_with("/") ? "" : "/") + path;
      webkit_web_view_load_uri(r.view, uri.c_str());
    });
  }
  Status destroy() override {
    auto shell = shell_.lock();
    if (!shell) return err("The window is gone");
    auto label = label_;
    return shell->on_ui_sync([shell, label]() -> Status {
      if (!shell->rec(label)) return err("The window is gone");
      shell->destroy_window(label);
      return {};
    });
  }
  Result<Size> inner_size() const override {
    Size s;
    int scale = 1;
    DOVIZE_TRY(with([&](WindowRec& r) {
      gtk_window_get_size(GTK_WINDOW(r.window), &s.width, &s.height);
      scale = gtk_widget_get_scale_factor(r.window);
    }));
    return Size{s.width * scale, s.height * scale};
  }
  Result<double> scale_factor() const override {
    int scale = 1;
    DOVIZE_TRY(with([&](WindowRec& r) { scale = gtk_widget_get_scale_factor(r.window); }));
    return static_cast<double>(scale);
  }
  bool is_fullscreen() const override {
    bool v = false;
    (void)with([&](WindowRec& r) {
      auto* gw = gtk_widget_get_window(r.window);
      v = gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN);
    });
    return v;
  }
  bool is_decorated() const override {
    bool v = false;
    (void)with([&](WindowRec& r) { v = gtk_window_get_decorated(GTK_WINDOW(r.window)); });
    return v;
  }
  Status set_theme(std::optional<WindowTheme> theme) override {
    Status result;
    DOVIZE_TRY(with([&](WindowRec& r) {
      result = gtk_look::apply_theme_variant(r.window, theme);
      if (result) r.theme = theme;
    }));
    return result;
  }
  Result<WindowTheme> theme() const override {
    std::optional<WindowTheme> fixed;
    WindowTheme system = WindowTheme::light;
    DOVIZE_TRY(with([&](WindowRec& r) {
      fixed = r.theme;
      if (!fixed) system = gtk_look::system_theme();
    }));
    return fixed.value_or(system);
  }
  Status set_background_color(Rgba c) override {
    return with([c](WindowRec& r) {
      GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
      r.background = rgba;
      if (r.view) webkit_web_view_set_background_color(r.view, &rgba);
    });
  }
  Status suppress_window_menu_keys() override {
    return with([](WindowRec& r) { gtk_look::install_window_menu_key_filter(r.window); });
  }

 private:
  template <class F>
  Status with(F&& f) const {
    auto shell = shell_.lock();
    if (!shell) return err("The window is gone");
    auto label = label_;
    return shell->on_ui_sync([shell, label, f]() -> Status {
      auto* r = shell->rec(label);
      if (!r) return err("The window is gone");
      f(*r);
      return {};
    });
  }

  std::weak_ptr<GtkShellImpl> shell_;
  std::string label_;
};

GtkShellImpl::GtkShellImpl(Options options) : assets_(std::move(options.assets)) {
  if (!assets_) assets_ = std::make_shared<PlaceholderAssets>();
  ui_thread_ = std::this_thread::get_id();
  context_ = make_web_context();
  // Every page comes from the application itself: no page or resource
  // cache is worth its memory.
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The pages' stored data (local storage with the pending sign-in state,
  // caches, HSTS) is the user's alone.
  auto* manager = webkit_web_context_get_website_data_manager(context_);
  for (const gchar* folder : {webkit_website_data_manager_get_base_data_directory(manager),
                              webkit_website_data_manager_get_base_cache_directory(manager)})
    if (folder) make_private_tree(folder);
  webkit_web_context_register_uri_scheme(context_, kPageScheme, &GtkShellImpl::on_scheme_request, this, nullptr);
  auto* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
}

GtkShellImpl::~GtkShellImpl() {
  for (auto& [_, rec] : windows_)
    if (rec->window) gtk_widget_destroy(rec->window);
  g_object_unref(context_);
}

int GtkShellImpl::run(std::function<void()> on_ready) {
  if (on_ready) run_on_ui(std::move(on_ready));
  // Start-up reads and parses much that it then lets go (settings, history,
  // pages, page replies); once it is over, the heap gives the free pages
  // back to the system.
  g_timeout_add_seconds(
      kTrimAfterStartSeconds,
      +[](gpointer) -> gboolean {
        malloc_trim(0);
        return G_SOURCE_REMOVE;
      },
      nullptr);
  if (!exit_requested_) gtk_main();
  return exit_code_;
}

Result<std::shared_ptr<Window>> GtkShellImpl::create_window(const WindowSpec& spec) {
  auto self = shared_from_this();
  return on_ui_sync([self, spec]() -> Result<std::shared_ptr<Window>> {
    if (self->rec(spec.label)) return err("a window with label `" + spec.label + "` already exists");
    auto r = std::make_unique<WindowRec>();
    r->label = spec.label;
    r->shell = self.get();

    auto* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(win), spec.size.width, spec.size.height);
    gtk_window_set_decorated(GTK_WINDOW(win), spec.decorations);
    gtk_window_set_resizable(GTK_WINDOW(win), spec.resizable);
    gtk_hints::apply_spec(GTK_WINDOW(win), spec);
    if (spec.min_size) {
      // Declared to the window manager (WM_NORMAL_HINTS), so neither the user
      // nor the window manager can make the window smaller.
      GdkGeometry geometry{};
      geometry.min_width = spec.min_size->width;
      geometry.min_height = spec.min_size->height;
      gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    if (spec.icon_size > 0 && spec.icon_rgba.size() == static_cast<std::size_t>(spec.icon_size) * spec.icon_size * 4) {
      auto* bytes = g_bytes_new(spec.icon_rgba.data(), spec.icon_rgba.size());
      auto* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, spec.icon_size, spec.icon_size,
                                             spec.icon_size * 4);
      g_bytes_unref(bytes);
      gtk_window_set_icon(GTK_WINDOW(win), icon);
      g_object_unref(icon);
    }
    if (spec.position) gtk_window_move(GTK_WINDOW(win), spec.position->x, spec.position->y);
    if (spec.transparent) {
      auto* screen = gtk_widget_get_screen(win);
      if (card_shape::has_alpha_compositing(screen)) {
        gtk_widget_set_visual(win, gdk_screen_get_rgba_visual(screen));
        gtk_widget_set_app_paintable(win, TRUE);
      } else {
        // Nothing would blend an alpha channel: an ordinary window, shown
        // only where its page paints, and nothing before the first report.
        r->shaped = true;
        g_signal_connect(win, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer data) {
                           auto* rec = static_cast<WindowRec*>(data);
                           if (!rec->shape_reported) card_shape::apply(w, {});
                         }),
                         r.get());
      }
    } else if (spec.background) {
      const auto& c = *spec.background;
      r->background = GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
    }
    g_signal_connect(win, "delete-event", G_CALLBACK(&GtkShellImpl::on_delete), r.get());
    g_signal_connect(win, "configure-event", G_CALLBACK(&GtkShellImpl::on_configure), r.get());
    g_signal_connect(win, "window-state-event", G_CALLBACK(&GtkShellImpl::on_window_state), r.get());
    g_signal_connect(win, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer data) {
                       auto* rec = static_cast<WindowRec*>(data);
                       if (rec->theme) (void)gtk_look::apply_theme_variant(w, rec->theme);
                     }),
                     r.get());
    r->decorated = spec.decorations;
    r->window = win;
    r->url = spec.url;
    r->transparent = spec.transparent;

    // The first window's page starts at once; a hidden window's page waits
    // for its first show, so windows that are never shown cost nothing.
    if (self->process_owner_.empty() || spec.visible) self->ensure_view(*r);
    if (self->process_owner_.empty()) self->process_owner_ = spec.label;
    if (spec.visible) gtk_widget_show(win);

    auto handle = std::make_shared<GtkWindowHandle>(self, spec.label);
    {
      std::lock_guard lock(self->mutex_);
      self->handles_[spec.label] = handle;
    }
    self->windows_[spec.label] = std::move(r);
    return std::shared_ptr<Window>(handle);
  });
}

// One web process for every window: each view after the first is created
// related to the first window's view, so it shares that view's process.
void GtkShellImpl::ensure_view(WindowRec& target) {
  if (target.view) return;
  WindowRec* r = &target;
  auto* ucm = webkit_user_content_manager_new();
  const gchar* allow[] = {"dovize://*/*", nullptr};
  r->bridge_token = bridge_token();
  auto* script =
      webkit_user_script_new(page_bridge_script(r->bridge_token).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "dovize", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::dovize", G_CALLBACK(&GtkShellImpl::on_script_message), r);
  if (r->shaped) {
    auto* reporter = webkit_user_script_new(card_shape::reporter_script(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, allow, nullptr);
    webkit_user_content_manager_add_script(ucm, reporter);
    webkit_user_script_unref(reporter);
    // Answered like the command bridge's messages (the page ignores the
    // answer).
    g_signal_connect(ucm, "script-message-with-reply-received::dovizeShape",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) -> gboolean {
                       auto* rec = static_cast<WindowRec*>(data);
                       if (rec->view && is_own_uri(webkit_web_view_get_uri(rec->view)) && jsc_value_is_string(value)) {
                         gchar* text = jsc_value_to_string(value);
                         const auto boxes = card_shape::parse_report(text ? text : "");
                         g_free(text);
                         rec->shape_reported = true;
                         card_shape::apply(rec->window, card_shape::shape_rects(boxes));
                       }
                       JSCValue* none = jsc_value_new_null(jsc_value_get_context(value));
                       webkit_script_message_reply_return_value(reply, none);
                       g_object_unref(none);
                       return TRUE;
                     }),
                     r);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "dovizeShape", nullptr);
  }

  // The web and network processes start with the first view and its load:
  // what they write (local storage, caches) is created private.
  const mode_t previous_mask = ::umask(077);
  // A related view takes its web context from the view it is related to.
  WindowRec* owner = rec(process_owner_);
  // The pages are small and mostly still: painted without the GPU
  // compositor, the web process keeps no GL context, surfaces or layer
  // tiles. Set before the view exists: the web process takes the policy
  // when it starts.
  auto* look = webkit_settings_new_with_settings("hardware-acceleration-policy",
                                                 WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);
  WebKitWebView* view = nullptr;
  if (owner && owner != r && owner->view)
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", owner->view, "user-content-manager", ucm,
                                        "settings", look, nullptr));
  else
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", ucm,
                                        "settings", look, nullptr));
  g_object_unref(ucm);  // the view holds it
  g_object_unref(look);
  auto* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkShellImpl::on_decide_policy), r);
  g_signal_connect(view, "load-changed", G_CALLBACK(&GtkShellImpl::on_load_changed), r);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason why, gpointer data) {
                     auto* rec = static_cast<WindowRec*>(data);
                     log::warn("[Shell] The web process of window {} ended ({})", rec->label,
                               why == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory or stopped");
                   }),
                   r);
  g_signal_connect(view, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  if (r->transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  if (r->background) webkit_web_view_set_background_color(view, &*r->background);
  gtk_container_add(GTK_CONTAINER(r->window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  r->view = view;
  r->loaded = false;
  auto uri = std::string(kPageOrigin) + (r->url.starts_with("/") ? "" : "/") + r->url;
  webkit_web_view_load_uri(view, uri.c_str());
  ::umask(previous_mask);
}

gboolean GtkShellImpl::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                         gpointer data) {
  auto* r = static_cast<WindowRec*>(data);
  auto* self = r->shell;
  JSCContext* js = jsc_value_get_context(value);

  auto answer_now = [&](bool ok, const Json& v) {
    auto text = reply_text(ok, v);
    JSCValue* result = jsc_value_new_string(js, text.c_str());
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
  };

  if (!is_own_uri(webkit_web_view_get_uri(r->view))) {
    log::warn("[Shell] Refused a command call from a page outside the application");
    answer_now(false, Json("Calls are accepted only from the application's own pages"));
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    answer_now(false, Json("invalid call: expected a JSON text"));
    return TRUE;
  }
  gchar* raw = jsc_value_to_string(value);
  auto parsed = json::parse_message(raw ? raw : "");
  g_free(raw);
  if (!parsed) {
    answer_now(false, Json("invalid call: " + parsed.error()));
    return TRUE;
  }
  Json msg = std::move(parsed).value();
  // Only the bridge of the main frame knows the token: a message from any
  // other frame, or one posted past the bridge, is not a call.
  const auto token = msg.is_object() ? msg.find("token") : msg.end();
  if (!msg.is_object() || token == msg.end() || !token->is_string() ||
      !same_token(token->get_ref<const std::string&>(), r->bridge_token)) {
    log::warn("[Shell] Refused a command call from outside the main frame's bridge");
    answer_now(false, Json("Calls are accepted only from the application's own pages"));
    return TRUE;
  }
  if (!msg.contains("cmd") || !msg["cmd"].is_string()) {
    answer_now(false, Json("invalid call: expected {\"cmd\":…,\"args\":…}"));
    return TRUE;
  }

  PageCall call;
  call.window_label = r->label;
  call.cmd = msg["cmd"].get<std::string>();
  call.payload = msg.contains("args") ? msg["args"] : Json::object();

  webkit_script_message_reply_ref(reply);
  g_object_ref(js);
  auto weak = self->weak_from_this();
  struct Pending {
    WebKitScriptMessageReply* reply;
    JSCContext* js;
    std::atomic<bool> answered{false};
    ~Pending() {
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    }
  };
  auto pending = std::make_shared<Pending>();
  pending->reply = reply;
  pending->js = js;
  auto send = [weak, pending](std::string text) {
    if (pending->answered.exchange(true)) return;
    auto shell = weak.lock();
    if (!shell) return;
    auto shared = std::make_shared<const std::string>(std::move(text));
    shell->run_on_ui([pending, shared] {
      JSCValue* result = jsc_value_new_string(pending->js, shared->c_str());
      webkit_script_message_reply_return_value(pending->reply, result);
      g_object_unref(result);
    });
  };
  call.reply = [send](bool ok, Json v) { send(reply_text(ok, v)); };
  // The envelope reply_text writes, around a value that is already text.
  call.reply_json_text = [send](const std::string& value) {
    // Sized once: a long answer is not copied again as the envelope grows.
    constexpr std::string_view head = "{\"ok\":true,\"value\":";
    std::string text;
    text.reserve(head.size() + value.size() + 1);
    text.append(head).append(value).push_back('}');
    send(std::move(text));
  };

  std::function<bool(PageCall&)> handler;
  {
    std::lock_guard lock(self->mutex_);
    handler = self->command_handler_;
  }
  auto name = call.cmd;
  auto reply_fn = call.reply;
  if (!handler || !handler(call)) reply_fn(false, Json(command_not_found_text(name)));
  return TRUE;
}

void GtkShellImpl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* r = static_cast<WindowRec*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    r->loaded = false;
  } else if (event == WEBKIT_LOAD_FINISHED) {
    log::debug("[Shell] Page of window {} loaded", r->label);
    r->loaded = true;
    auto queued = std::move(r->queued_events);
    r->queued_events.clear();
    for (const auto& [e, text] : queued) r->shell->deliver_event(*r, e, text);
  }
}

void GtkShellImpl::deliver_event(WindowRec& r, const std::string& event, const std::string& json_text) {
  if (!is_own_uri(webkit_web_view_get_uri(r.view))) return;
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, "event", "s", event.c_str());
  g_variant_dict_insert(&dict, "payload", "s", json_text.c_str());
  GVariant* args = g_variant_dict_end(&dict);
  webkit_web_view_call_async_javascript_function(
      r.view,
      "if (window.__DOVIZE__ && window.__DOVIZE__.dispatch) window.__DOVIZE__.dispatch(event, JSON.parse(payload));",
      -1, args, nullptr, nullptr, nullptr, nullptr, nullptr);
}

std::vector<MonitorInfo> GtkShellImpl::monitors() const {
  auto self = const_cast<GtkShellImpl*>(this);
  return self->on_ui_sync([]() {
    std::vector<MonitorInfo> out;
    auto* display = gdk_display_get_default();
    if (!display) return out;
    int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
      auto* m = gdk_display_get_monitor(display, i);
      GdkRectangle g, w;
      gdk_monitor_get_geometry(m, &g);
      gdk_monitor_get_workarea(m, &w);
      int s = gdk_monitor_get_scale_factor(m);
      MonitorInfo info;
      const char* model = gdk_monitor_get_model(m);
      info.name = model ? model : ("monitor-" + std::to_string(i));
      info.bounds = {g.x * s, g.y * s, g.width * s, g.height * s};
      info.work_area = {w.x * s, w.y * s, w.width * s, w.height * s};
      info.scale = s;
      info.primary = gdk_monitor_is_primary(m);
      out.push_back(info);
    }
    return out;
  });
}

Point GtkShellImpl::cursor_position() const {
  auto self = const_cast<GtkShellImpl*>(this);
  return self->on_ui_sync([]() {
    Point p;
    auto* display = gdk_display_get_default();
    if (!display) return p;
    auto* seat = gdk_display_get_default_seat(display);
    auto* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return p;
    gdk_device_get_position(pointer, nullptr, &p.x, &p.y);
    auto* m = gdk_display_get_monitor_at_point(display, p.x, p.y);
    int s = m ? gdk_monitor_get_scale_factor(m) : 1;
    p.x *= s;
    p.y *= s;
    return p;
  });
}

void GtkShellImpl::save_snapshot(const std::string& label, const std::string& path, std::function<void(Status)> done) {
  run_on_ui([this, label, path, done] {
    auto* r = rec(label);
    if (!r) {
      done(err("The window is gone"));
      return;
    }
    if (!r->view) {
      done(err("The window has not been shown yet"));
      return;
    }
    struct Job {
      std::string path;
      std::function<void(Status)> done;
    };
    auto* job = new Job{path, done};
    webkit_web_view_get_snapshot(
        r->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          std::unique_ptr<Job> j(static_cast<Job*>(data));
          GErrorText e;
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &e.error);
          if (!surface) {
            j->done(err(e.text()));
            return;
          }
          auto st = cairo_surface_write_to_png(surface, j->path.c_str());
          cairo_surface_destroy(surface);
          if (st != CAIRO_STATUS_SUCCESS)
            j->done(err(cairo_status_to_string(st)));
          else
            j->done({});
        },
        job);
  });
}

namespace {
// Messages of GLib, GTK and WebKit go into the process log.
GLogWriterOutput write_glib_log(GLogLevelFlags level, const GLogField* fields, gsize n_fields, gpointer) {
  std::string_view domain = "GLib", message;
  for (gsize i = 0; i < n_fields; ++i) {
    std::string_view key(fields[i].key);
    if (fields[i].length >= 0 || !fields[i].value) continue;  // binary or empty field
    if (key == "MESSAGE")
      message = static_cast<const char*>(fields[i].value);
    else if (key == "GLIB_DOMAIN")
      domain = static_cast<const char*>(fields[i].value);
  }
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING))
    log::warn("[{}] {}", domain, message);
  else if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO))
    log::info("[{}] {}", domain, message);
  else
    log::debug("[{}] {}", domain, message);
  return G_LOG_WRITER_HANDLED;
}
}  // namespace

namespace {

// Popup menus over the shell's windows, as a managed facility.
class GtkPopupHost final : public PopupMenuHost {
 public:
  explicit GtkPopupHost(const std::shared_ptr<GtkShellImpl>& shell) : shell_(shell) {}
  Status popup_menu(const std::string& label, std::vector<MenuEntry> entries, std::optional<MenuPoint> at,
                    std::function<void(const std::string& id)> on_choose) override {
    auto shell = shell_.lock();
    if (!shell) return err("The window is gone");
    return shell->popup_menu(label, std::move(entries), at, std::move(on_choose));
  }

 private:
  std::weak_ptr<GtkShellImpl> shell_;
};

}  // namespace

Result<std::shared_ptr<GtkShell>> GtkShell::create(int* argc, char*** argv, Options options) {
  static std::once_flag writer_once;
  std::call_once(writer_once, [] { g_log_set_writer_func(&write_glib_log, nullptr, nullptr); });
  std::shared_ptr<GtkShellImpl> shell;
  {
    // Every view paints without the GPU compositor, so this process only
    // shows what the web process painted in shared memory and needs no GL:
    // yet GTK probes the GLX visuals as it opens the display (unless another
    // GTK program on it did so first) and the web context asks for an EGL
    // display as it is made, and Mesa's software driver would then map LLVM
    // (some 20 MB). Set before GTK starts any thread.
    ui_gl::NoGlScope no_gl;
    if (!gtk_init_check(argc, argv)) return err("Failed to open the display");
    shell = std::make_shared<GtkShellImpl>(std::move(options));
  }
  shell->managed().manage<PopupMenuHost>(std::make_shared<GtkPopupHost>(shell));
  return std::shared_ptr<GtkShell>(shell);
}

}  // namespace dovize::platform
