/*
 * Shows tray icons on Linux by exporting StatusNotifierItem objects over D-Bus and registering
 * them with the session's StatusNotifierWatcher. One thread runs a private GLib main loop; calls
 * from other threads are posted to it and waited for, so item and connection state is touched
 * there without locks. Host clicks arrive on that thread as method calls and go to the icon's
 * handler, through the caller's post function if one is set. Watcher signals and replies update
 * three atomic flags, from which has_host() is worked out on any thread. Stopping cancels calls
 * under way and lets their callbacks finish before the loop's objects are released.
 */
#include "platform/linux/sni_tray.hpp"

#include "core/log.hpp"
#include "platform/tray_icon_look.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace dovize::platform {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";

// GDBus works from this description when it exports the object. A property added here also needs a
// branch in on_get_property that returns the same type, or reading it gives an error.
const char* kItemXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <method name="ProvideXdgActivationToken"><arg name="token" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
  </interface>
</node>)XML";

GDBusInterfaceInfo* item_interface_info() {
  // Parsed once and kept for the life of the process, because the returned interface belongs to
  // the node. A failed parse is remembered as null too, which start() tests before any icon is
  // added.
  static GDBusNodeInfo* node = [] {
    GError* e = nullptr;
    auto* n = g_dbus_node_info_new_for_xml(kItemXml, &e);
    if (!n) {
      log::error("[Tray] Bad item interface description: {}", e ? e->message : "?");
      if (e) g_error_free(e);
    }
    return n;
  }();
  return node ? node->interfaces[0] : nullptr;
}

// Owns the error a GLib call may set. GLib expects the pointer to be null on entry, so take a
// fresh GErr for a further call, as add_icon() does with its second one.
struct GErr {
  GError* e = nullptr;
  ~GErr() {
    if (e) g_error_free(e);
  }
  std::string text() const { return e && e->message ? e->message : "unknown error"; }
};

// ARGB32 in network byte order, one pixmap of the image's size.
GVariant* pixmap_variant(const RgbaImage& image) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  // An image whose buffer does not match width * height * 4 gives an empty list rather than null,
  // so the property keeps its declared type.
  if (image.width > 0 && image.height > 0 &&
      image.pixels.size() == static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4) {
    std::vector<std::uint8_t> argb(image.pixels.size());
    for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
      // Alpha moves to the front: RGBA bytes 10 20 30 FF become FF 10 20 30. Writing bytes one by
      // one gives the same order on any processor.
      argb[i] = image.pixels[i + 3];
      argb[i + 1] = image.pixels[i];
      argb[i + 2] = image.pixels[i + 1];
      argb[i + 3] = image.pixels[i + 2];
    }
    // The data is copied into the variant, so `argb` may go out of scope. The variant is floating,
    // and the "@ay" below takes it over.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&list, "(ii@ay)", static_cast<int>(image.width), static_cast<int>(image.height), bytes);
  }
  // Turns the floating reference into a full one that the caller owns; ~Item() and set_image()
  // give it back.
  return g_variant_ref_sink(g_variant_builder_end(&list));
}

// Returns a floating variant, meant to be handed straight to a call that takes it over.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

}  // namespace

// Prefers the environment's address, then the "bus" socket in the runtime folder: /run/user/1000
// gives unix:path=/run/user/1000/bus. The path is escaped because characters such as a comma have
// a meaning in D-Bus addresses. An empty result means no bus was found, which start() reports.
std::string session_bus_address() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return a;
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt == '/') {
    std::error_code ec;
    auto path = std::filesystem::path(rt) / "bus";
    if (std::filesystem::is_socket(path, ec)) {
      gchar* escaped = g_dbus_address_escape_value(path.c_str());
      std::string out = std::string("unix:path=") + escaped;
      g_free(escaped);
      return out;
    }
  }
  return {};
}

namespace {

class SniTrayImpl;

// State of one exported icon, shared by items_, the SniIcon handle and registration calls under
// way. It can therefore outlive its connection, and a null `conn` marks it as released.
struct Item {
  SniTrayImpl* tray = nullptr;
  std::string id;
  // Bus thread only.
  std::string tooltip;
  std::optional<std::string> title;  // none: the tooltip
  bool visible = true;
  // Holds one full reference, and after add_icon() has filled it, a valid list even for a bad
  // image.
  GVariant* pixmaps = nullptr;
  TrayEventHandler handler;
  // A connection of its own lets several icons export the same object path side by side.
  GDBusConnection* conn = nullptr;
  guint registration = 0;
  std::string bus_name;
  std::string registered_with;  // the watcher's unique name it last registered with
  ~Item() {
    if (pixmaps) g_variant_unref(pixmaps);
  }
};

class SniIcon;

// Owns the bus thread, its loop and the items. It must be held by a shared_ptr, since add_icon()
// hands out weak references to it.
class SniTrayImpl final : public SniTray, public std::enable_shared_from_this<SniTrayImpl> {
 public:
  explicit SniTrayImpl(SniTrayOptions options) : options_(std::move(options)) {}
  ~SniTrayImpl() override { stop(); }

  Status start() {
    if (options_.bus_address.empty()) options_.bus_address = session_bus_address();
    if (options_.bus_address.empty()) return err("no D-Bus session bus");
    if (!item_interface_info()) return err("the item interface description is broken");
    cancel_ = g_cancellable_new();
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    // The thread holds its own references: it may outlive the tray (stop()).
    GMainContext* context = g_main_context_ref(context_);
    GMainLoop* loop = g_main_loop_ref(loop_);
    thread_ = std::thread([context, loop] {
      // GDBus delivers signals and asynchronous replies to the thread-default context of the
      // thread that asked for them. Without this push they would go to the global default context
      // and miss this loop.
      g_main_context_push_thread_default(context);
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(context);
      g_main_loop_unref(loop);
      g_main_context_unref(context);
    });
    // Subscriptions have to be made on the bus thread so that their callbacks arrive there. If
    // connecting fails, create() drops the tray and its destructor stops the thread.
    return on_bus_sync([this]() -> Status {
      DOVIZE_TRY_ASSIGN(control_, connect());
      // The watcher and host as they stand now, so that has_host() answers at once.
      if (auto owner = name_owner(control_, kWatcherName); !owner.empty()) {
        watcher_owner_ = owner;
        watcher_.store(true);
        host_.store(read_host_registered_sync());
      }
      // The watch also reports an owner that exists already, so on_watcher_appeared follows even
      // when the block above found one.
      watch_id_ = g_bus_watch_name_on_connection(control_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                 &SniTrayImpl::on_watcher_appeared, &SniTrayImpl::on_watcher_vanished,
                                                 this, nullptr);
      signal_id_ =
          g_dbus_connection_signal_subscribe(control_, kWatcherName, kWatcherName, nullptr, kWatcherPath, nullptr,
                                             G_DBUS_SIGNAL_FLAGS_NONE, &SniTrayImpl::on_watcher_signal, this, nullptr);
      return {};
    });
  }

  Result<std::shared_ptr<TrayIcon>> add_icon(TrayIconSpec spec) override;

  // A watcher that refused the icon (or did not answer) shows nothing of it.
  bool has_host() const override { return watcher_.load() && host_.load() && !refused_.load(); }
  // Tests the same flags as has_host(), so the text is empty when a host shows the icon. A refusal
  // is named before a missing host.
  std::string host_problem() const override {
    if (!watcher_.load()) return "no tray host: no StatusNotifierWatcher on the session bus";
    if (refused_.load()) return "no tray host: the StatusNotifierWatcher did not take the tray icon";
    if (!host_.load()) return "no tray host: the StatusNotifierWatcher has no StatusNotifierHost";
    return {};
  }
  bool watcher_present() const override { return watcher_.load(); }
  void set_host_listener(std::function<void(bool)> listener) override {
    // Only later changes are reported; the present state is not sent to a new listener. The lock
    // is needed because notify_if_changed() copies the listener on the bus thread.
    std::lock_guard lock(listener_mutex_);
    listener_ = std::move(listener);
  }

  // ---- the bus thread ----
  void post(std::function<void()> fn) {
    auto* source = g_idle_source_new();
    // Idle sources start at a lower priority, where steady bus traffic could hold them back.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    // The function lives on the heap until GLib calls the last callback, which frees it when the
    // source is destroyed, whether or not it ran.
    g_source_set_callback(
        source,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    g_source_attach(source, context_);
    // The context holds its own reference after the attach.
    g_source_unref(source);
  }
  bool on_bus() const { return std::this_thread::get_id() == thread_.get_id(); }
  template <class F>
  auto on_bus_sync(F&& fn) -> decltype(fn()) {
    using R = decltype(fn());
    // Posting from the bus thread and then waiting would block the one thread that could run the
    // work, so it runs in place. That lets a handler called on this thread change its icon.
    if (on_bus()) return fn();
    std::mutex m;
    std::condition_variable cv;
    std::optional<R> out;
    // Capturing by reference works because this frame stays in the wait until `out` is filled.
    post([&] {
      R r = fn();
      std::lock_guard lock(m);
      out.emplace(std::move(r));
      // Notified under the lock: the waiter cannot return and destroy `cv` before this call is
      // done.
      cv.notify_all();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return out.has_value(); });
    return std::move(*out);
  }

  int timeout_ms() const { return static_cast<int>(options_.call_timeout.count()); }

  Result<GDBusConnection*> connect() {
    GErr e;
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    auto* c = g_dbus_connection_new_for_address_sync(options_.bus_address.c_str(), flags, nullptr, cancel_, &e.e);
    if (!c) return err("cannot connect to the D-Bus session bus: " + e.text());
    // Losing the bus must not end the process.
    g_dbus_connection_set_exit_on_close(c, FALSE);
    return c;
  }

  std::string name_owner(GDBusConnection* c, const char* name) {
    GErr e;
    GVariant* r = g_dbus_connection_call_sync(
        c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms(), cancel_, &e.e);
    // A name without an owner and a failed call both give an empty string.
    if (!r) return {};
    const gchar* owner = nullptr;
    // "&s" borrows the text from `r`, so it is copied before `r` is released.
    g_variant_get(r, "(&s)", &owner);
    std::string out = owner ? owner : "";
    g_variant_unref(r);
    return out;
  }

  // Shared by the blocking and the asynchronous query. A failed call arrives as null and, like a
  // value that is not a boolean, counts as a host being there.
  static bool host_from_reply(GVariant* r) {
    if (!r) return true;  // a watcher without the property is taken as its own host
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    bool on = true;
    if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)) on = g_variant_get_boolean(v);
    if (v) g_variant_unref(v);
    return on;
  }

  bool read_host_registered_sync() {
    GErr e;
    GVariant* r =
        g_dbus_connection_call_sync(control_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                                    g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
                                    G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms(), cancel_, &e.e);
    bool on = host_from_reply(r);
    if (r) g_variant_unref(r);
    return on;
  }

  // Asks the watcher again (after it appeared or a host left).
  void refresh_host() {
    // Counted before the call starts, since its callback uses `this`. stop() keeps the loop
    // running for such callbacks, and op_done() takes the count back.
    ++pending_;
    g_dbus_connection_call(
        control_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, timeout_ms(), cancel_,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          auto* self = static_cast<SniTrayImpl*>(data);
          GErr e;
          GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &e.e);
          // Cancellation comes from stop(), so the null reply says nothing about a host and must
          // not reach host_from_reply(), which would read it as true. op_done() still has to run.
          bool cancelled = !r && g_error_matches(e.e, G_IO_ERROR, G_IO_ERROR_CANCELLED);
          // The watcher may have vanished while the call was under way; a late reply must not set
          // host_ again.
          if (!cancelled && self->watcher_.load()) self->set_host(host_from_reply(r));
          if (r) g_variant_unref(r);
          self->op_done();
        },
        this);
  }

  void set_refused(bool on) {
    // Taken before the store, as notify_if_changed() compares the combined state before and after.
    bool before = has_host();
    refused_.store(on);
    notify_if_changed(before);
  }
  void set_host(bool on) {
    bool before = has_host();
    host_.store(on);
    notify_if_changed(before);
  }
  void notify_if_changed(bool before) {
    // The three flags count together. With refused_ set, host_ going from false to true leaves
    // has_host() false, and the listener hears nothing.
    bool now = has_host();
    if (now == before) return;
    log::info("[Tray] {}", now ? "A tray host shows the icon" : "The tray host is gone");
    // Called on a copy after the lock is released, so the listener may itself call
    // set_host_listener() without a deadlock.
    std::function<void(bool)> listener;
    {
      std::lock_guard lock(listener_mutex_);
      listener = listener_;
    }
    if (listener) listener(now);
  }

  Status register_item_sync(Item& item) {
    GErr e;
    GVariant* r = g_dbus_connection_call_sync(item.conn, kWatcherName, kWatcherPath, kWatcherName,
                                              "RegisterStatusNotifierItem", g_variant_new("(s)", item.bus_name.c_str()),
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, timeout_ms(), cancel_, &e.e);
    if (!r) return err("the StatusNotifierWatcher refused the tray icon: " + e.text());
    g_variant_unref(r);
    // Remembers which watcher took the item, so that on_watcher_appeared does not register it
    // there a second time.
    item.registered_with = watcher_owner_;
    return {};
  }

  void register_item_async(const std::shared_ptr<Item>& item) {
    // Keeps the item alive until the reply and notes the watcher's owner at the time of the call,
    // because watcher_owner_ may have changed by then.
    struct Call {
      SniTrayImpl* self;
      std::shared_ptr<Item> item;
      std::string owner;
    };
    ++pending_;
    g_dbus_connection_call(
        item->conn, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", item->bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, timeout_ms(), cancel_,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          // Takes over the heap object, so it is freed on success, refusal and cancellation alike.
          std::unique_ptr<Call> call(static_cast<Call*>(data));
          GErr e;
          GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &e.e);
          if (r) {
            g_variant_unref(r);
            call->item->registered_with = call->owner;
            call->self->set_refused(false);
          } else if (!g_error_matches(e.e, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            log::warn("[Tray] The StatusNotifierWatcher refused the tray icon: {}", e.text());
            call->self->set_refused(true);
          }
          call->self->op_done();
        },
        new Call{this, item, watcher_owner_});
  }

  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
    auto* self = static_cast<SniTrayImpl*>(data);
    if (self->stopping_) return;
    bool before = self->has_host();
    std::string now = owner ? owner : "";
    self->watcher_owner_ = now;
    self->watcher_.store(true);
    // Skips items this owner already has. That happens for the first report after start(), when
    // add_icon() registered with the owner found there.
    for (auto& item : self->items_)
      if (item->registered_with != now) self->register_item_async(item);
    self->notify_if_changed(before);
    // Asked last, with watcher_ already true, because the reply is ignored while that flag is
    // false.
    self->refresh_host();
  }

  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<SniTrayImpl*>(data);
    if (self->stopping_) return;
    bool before = self->has_host();
    self->watcher_owner_.clear();
    self->watcher_.store(false);
    self->host_.store(false);
    // A refusal belongs to the watcher that gave it, so it goes with the watcher, as do the
    // registrations below. The next one is asked afresh.
    self->refused_.store(false);
    for (auto& item : self->items_) item->registered_with.clear();
    self->notify_if_changed(before);
  }

  static void on_watcher_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
                                GVariant*, gpointer data) {
    auto* self = static_cast<SniTrayImpl*>(data);
    // Signals already queued may still arrive after the watcher has gone or during stop().
    if (self->stopping_ || !self->watcher_.load()) return;
    std::string_view m = member ? member : "";
    // A new host settles the question at once. After one leaves, another may remain, so the
    // watcher is asked. Other members of the interface also arrive here, as the subscription names
    // none, and are ignored.
    if (m == "StatusNotifierHostRegistered")
      self->set_host(true);
    else if (m == "StatusNotifierHostUnregistered")
      self->refresh_host();
  }

  // ---- the item object ----
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    // The raw pointer given at registration; release_item() unregisters the object before the item
    // goes.
    auto* item = static_cast<Item*>(data);
    std::string_view m = method ? method : "";
    std::optional<TrayButton> button;
    // Scroll and ProvideXdgActivationToken match nothing here and so get just the empty reply
    // below, without an event.
    if (m == "Activate")
      button = TrayButton::left;
    else if (m == "ContextMenu")
      button = TrayButton::right;
    else if (m == "SecondaryActivate")
      button = TrayButton::middle;
    if (button) {
      gint32 x = 0, y = 0;
      g_variant_get(params, "(ii)", &x, &y);
      // The host reports a finished click, so a single `released` event is sent, with no `pressed`
      // before it.
      item->tray->dispatch(*item, TrayEvent{item->id, TrayEventKind::click, *button, TrayButtonState::released,
                                            static_cast<double>(x), static_cast<double>(y)});
    }
    // A caller waits for its answer even when the method does nothing here. This call also uses up
    // `invocation`, which must not be touched afterwards.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                   GError** error, gpointer data) {
    auto* item = static_cast<Item*>(data);
    std::string_view p = name ? name : "";
    const auto& o = item->tray->options_;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(o.item_id.c_str());
    // Without a title the tooltip serves as one, which is why set_tooltip() also announces
    // NewTitle in that case. A title set to an empty string is used as it is.
    if (p == "Title") return g_variant_new_string(item->title.value_or(item->tooltip).c_str());
    if (p == "Status") return g_variant_new_string(status_text(*item));
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconThemePath" || p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName" ||
        p == "AttentionMovieName")
      return g_variant_new_string("");
    // GDBus takes over the returned variant, so it gets a reference of its own and the item keeps
    // its list. The other branches build new variants and hand them over.
    if (p == "IconPixmap") return g_variant_ref(item->pixmaps);
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return empty_pixmaps();
    // The tooltip goes into the title field of the structure; the icon name, pixmaps and longer
    // text stay empty.
    if (p == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), item->tooltip.c_str(), "");
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    // An object path cannot be empty, and this code exports no menu at this one. Right clicks
    // reach the handler through ContextMenu instead.
    if (p == "Menu") return g_variant_new_object_path("/NO_DBUSMENU");
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No such property: %s", name);
    return nullptr;
  }

  void dispatch(const Item& item, TrayEvent event) {
    // Copied, and captured by value below, so a queued call does not depend on the item still
    // being there.
    auto handler = item.handler;
    if (!handler) return;
    // Without a post function the handler runs on the bus thread, and bus traffic waits until it
    // returns.
    if (options_.post)
      options_.post([handler, event] { handler(event); });
    else
      handler(event);
  }

  static const char* status_text(const Item& item) { return item.visible ? "Active" : "Passive"; }

  static void emit_item_signal(const Item& item, const char* signal, GVariant* args = nullptr) {
    // A null destination broadcasts the signal. A floating `args` is taken over by the call.
    g_dbus_connection_emit_signal(item.conn, nullptr, kItemPath, kItemInterface, signal, args, nullptr);
  }

  // Changes the item on the bus thread and tells the host what changed.
  Status change_item(const std::shared_ptr<Item>& item, const std::function<void(Item&)>& change) {
    return on_bus_sync([&]() -> Status {
      // Tested on the bus thread, where release_item() clears it, so the connection cannot go
      // between this test and the change.
      if (!item->conn) return err("The tray icon is gone");
      change(*item);
      return {};
    });
  }

  Status set_tooltip(const std::shared_ptr<Item>& item, const std::string& tooltip) {
    return change_item(item, [&](Item& i) {
      i.tooltip = tooltip;
      if (!i.title) emit_item_signal(i, "NewTitle");
      emit_item_signal(i, "NewToolTip");
    });
  }
  Status set_title(const std::shared_ptr<Item>& item, const std::optional<std::string>& title) {
    return change_item(item, [&](Item& i) {
      i.title = title;
      emit_item_signal(i, "NewTitle");
    });
  }
  Status set_image(const std::shared_ptr<Item>& item, const RgbaImage& image) {
    // Built on the calling thread, so converting a large image does not hold up the bus.
    GVariant* pixmaps = pixmap_variant(image);
    auto st = change_item(item, [&](Item& i) {
      std::swap(i.pixmaps, pixmaps);
      emit_item_signal(i, "NewIcon");
    });
    // After the swap this holds the old list; if the item was gone, it still holds the new one.
    // Either way one reference is left to give back.
    g_variant_unref(pixmaps);
    return st;
  }
  Status set_visible(const std::shared_ptr<Item>& item, bool visible) {
    return change_item(item, [&](Item& i) {
      // Setting the same state again succeeds without a signal.
      if (i.visible == visible) return;
      i.visible = visible;
      emit_item_signal(i, "NewStatus", g_variant_new("(s)", status_text(i)));
    });
  }

  // Unregistering comes first so that no further calls reach the item, then closing the connection
  // makes the bus drop its name. The null `conn` turns a second call into a no-op and makes later
  // changes fail.
  void release_item(Item& item) {
    if (!item.conn) return;
    if (item.registration) g_dbus_connection_unregister_object(item.conn, item.registration);
    item.registration = 0;
    g_dbus_connection_close_sync(item.conn, nullptr, nullptr);
    g_object_unref(item.conn);
    item.conn = nullptr;
  }

  void op_done() {
    // While stopping, the last outstanding callback ends the loop, which lets stop() finish its
    // join.
    if (--pending_ == 0 && stopping_) g_main_loop_quit(loop_);
  }

  void stop() {
    // Null when start() failed before it made the loop, or when stop() has already run.
    if (!loop_) return;
    if (on_bus()) {
      // Released from one of its own callbacks: shut the bus down here and
      // let the thread end on its own; its loop and context stay alive.
      stopping_ = true;
      g_cancellable_cancel(cancel_);
      for (auto& item : items_) release_item(*item);
      if (control_) g_dbus_connection_close_sync(control_, nullptr, nullptr);
      g_main_loop_quit(loop_);
      // A thread cannot join itself, and destroying a std::thread that is still joinable would end
      // the process.
      thread_.detach();
      g_main_loop_unref(loop_);
      loop_ = nullptr;
      g_main_context_unref(context_);
      context_ = nullptr;
      return;
    }
    // The teardown runs on the bus thread because it uses state that belongs there. stopping_ is
    // set first, so watcher callbacks that still arrive do nothing; the cancel then makes calls
    // under way finish early.
    post([this] {
      stopping_ = true;
      g_cancellable_cancel(cancel_);
      // The watch and the subscription go before the connection they were made on is closed.
      if (watch_id_) g_bus_unwatch_name(watch_id_);
      watch_id_ = 0;
      if (signal_id_ && control_) g_dbus_connection_signal_unsubscribe(control_, signal_id_);
      signal_id_ = 0;
      for (auto& item : items_) release_item(*item);
      if (control_) {
        g_dbus_connection_close_sync(control_, nullptr, nullptr);
        g_object_unref(control_);
        control_ = nullptr;
      }
      // With calls outstanding, op_done() quits the loop after the last of them, and the timer
      // below does so if that takes too long.
      if (pending_ == 0) {
        g_main_loop_quit(loop_);
      } else {
        // Cancelled calls finish on this loop; never wait on them for long.
        auto* t = g_timeout_source_new(2000);
        g_source_set_callback(
            t,
            [](gpointer p) -> gboolean {
              g_main_loop_quit(static_cast<GMainLoop*>(p));
              return G_SOURCE_REMOVE;
            },
            loop_, nullptr);
        g_source_attach(t, context_);
        g_source_unref(t);
      }
    });
    // After the join no other thread uses the bus-only members, so they can be released here.
    if (thread_.joinable()) thread_.join();
    items_.clear();
    g_main_loop_unref(loop_);
    loop_ = nullptr;
    g_main_context_unref(context_);
    context_ = nullptr;
    g_object_unref(cancel_);
    cancel_ = nullptr;
  }

  SniTrayOptions options_;
  GCancellable* cancel_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  // Bus thread only.
  GDBusConnection* control_ = nullptr;
  guint watch_id_ = 0;
  guint signal_id_ = 0;
  std::string watcher_owner_;
  std::vector<std::shared_ptr<Item>> items_;
  // Asynchronous calls whose callbacks have yet to run and still point at this object.
  int pending_ = 0;
  bool stopping_ = false;
  // Any thread.
  std::atomic<bool> watcher_{false};
  std::atomic<bool> host_{false};
  std::atomic<bool> refused_{false};
  std::mutex listener_mutex_;
  std::function<void(bool)> listener_;
};

// The caller's handle. It refers to the tray weakly, so holding an icon does not keep the bus
// thread running, and changes fail once the tray is gone. Dropping the handle leaves the icon
// exported, because items_ holds it until stop().
class SniIcon final : public TrayIcon, public TrayIconLook {
 public:
  SniIcon(std::weak_ptr<SniTrayImpl> tray, std::shared_ptr<Item> item)
      : tray_(std::move(tray)), item_(std::move(item)), id_(item_->id) {}
  const std::string& id() const override { return id_; }
  Status set_tooltip(const std::string& tooltip) override {
    // The locked pointer keeps the tray alive until the change has been carried out on the bus
    // thread.
    auto tray = tray_.lock();
    if (!tray) return err("The tray icon is gone");
    return tray->set_tooltip(item_, tooltip);
  }
  Status set_image(const RgbaImage& image) override {
    auto tray = tray_.lock();
    if (!tray) return err("The tray icon is gone");
    return tray->set_image(item_, image);
  }
  Status set_title(const std::optional<std::string>& title) override {
    auto tray = tray_.lock();
    if (!tray) return err("The tray icon is gone");
    return tray->set_title(item_, title);
  }
  Status set_visible(bool visible) override {
    auto tray = tray_.lock();
    if (!tray) return err("The tray icon is gone");
    return tray->set_visible(item_, visible);
  }

 private:
  std::weak_ptr<SniTrayImpl> tray_;
  std::shared_ptr<Item> item_;
  // A copy, so id() can return a reference without going to the bus thread.
  std::string id_;
};

Result<std::shared_ptr<TrayIcon>> SniTrayImpl::add_icon(TrayIconSpec spec) {
  auto item = std::make_shared<Item>();
  item->tray = this;
  item->id = spec.id;
  item->tooltip = spec.tooltip;
  item->pixmaps = pixmap_variant(spec.image);
  item->handler = std::move(spec.on_event);
  auto added = on_bus_sync([this, item]() -> Status {
    // Checked on the bus thread together with the insertion below, so two threads adding the same
    // id cannot both succeed.
    for (const auto& other : items_)
      if (other->id == item->id) return err("a tray icon with id `" + item->id + "` already exists");
    DOVIZE_TRY_ASSIGN(item->conn, connect());
    static const GDBusInterfaceVTable vtable{&SniTrayImpl::on_method, &SniTrayImpl::on_get_property, nullptr, {}};
    GErr e;
    // Exported before the name is requested and the watcher is told, so a host that reads the
    // properties at once finds the object.
    item->registration = g_dbus_connection_register_object(item->conn, kItemPath, item_interface_info(), &vtable,
                                                           item.get(), nullptr, &e.e);
    if (!item->registration) {
      auto text = "cannot export the tray icon: " + e.text();
      release_item(*item);
      return err(text);
    }
    static std::atomic<int> serial{0};
    // The counter keeps names apart within the process and the pid between processes: the second
    // icon of process 4321 gets org.kde.StatusNotifierItem-4321-2.
    item->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
    GErr name_error;
    GVariant* r = g_dbus_connection_call_sync(
        item->conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", item->bus_name.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, timeout_ms(), cancel_, &name_error.e);
    guint32 answer = 0;
    if (r) {
      g_variant_get(r, "(u)", &answer);
      g_variant_unref(r);
    }
    // Only 1 means that this connection now owns the name. A failed call leaves `answer` at 0 and
    // ends up here as well.
    if (answer != 1) {
      // `r` is already released here and is only tested for null, to tell a taken name from a
      // failed call.
      auto text = "cannot own the name " + item->bus_name + ": " + (r ? "taken" : name_error.text());
      release_item(*item);
      return err(text);
    }
    // Without a watcher the icon is just exported; on_watcher_appeared registers it when one turns
    // up.
    if (!watcher_owner_.empty()) {
      // A refusal, or no answer in time (a panel still starting), leaves the
      // icon exported: the shell falls back to the X system tray, and a
      // watcher that appears later is asked again.
      if (auto st = register_item_sync(*item); !st) {
        log::warn("[Tray] {}", st.error());
        refused_.store(true);
      } else {
        refused_.store(false);
      }
    }
    // Added last, so an icon that failed above leaves its id free for another try.
    items_.push_back(item);
    return {};
  });
  if (!added) return std::move(added).take_error();
  return std::shared_ptr<TrayIcon>(std::make_shared<SniIcon>(weak_from_this(), item));
}

}  // namespace

Result<std::shared_ptr<SniTray>> SniTray::create(SniTrayOptions options) {
  auto tray = std::make_shared<SniTrayImpl>(std::move(options));
  // On failure the only reference is dropped on return, and the destructor stops whatever start()
  // had set going.
  DOVIZE_TRY(tray->start());
  return std::shared_ptr<SniTray>(tray);
}

}  // namespace dovize::platform
