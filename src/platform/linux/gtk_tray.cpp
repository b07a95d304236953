#include "core/log.hpp"
#include "platform/linux/linux_tray.hpp"
#include "platform/linux/sni_tray.hpp"
#include "platform/tray_icon_look.hpp"

#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#undef Status  // Xlib's macro; Status here is the result type

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

namespace dovize::platform {

// An XEmbed tray announces itself by owning a selection named after its screen: for screen 0 that
// is "_NET_SYSTEM_TRAY_S0". A display that is not X11, such as Wayland, has no such selection and
// gives false.
bool xembed_tray_manager_present() {
  auto* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  int screen = gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display));
  auto name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  Atom atom = gdk_x11_get_xatom_by_name_for_display(display, name.c_str());
  return XGetSelectionOwner(gdk_x11_display_get_xdisplay(display), atom) != None;
}

namespace {

// Runs `fn` on the thread of GTK's main loop. Nothing is locked on the
// calling thread, so no tray is ever released on the D-Bus thread.
void post_to_ui(std::function<void()> fn) {
  // The call is queued even when made on the UI thread, so `fn` runs after the caller has gone on.
  // It runs once, and the destroy callback then frees it.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// GtkStatusIcon is deprecated in GTK 3, so the warnings are silenced down to the matching END
// macro.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

GdkPixbuf* pixbuf_of(const RgbaImage& image) {
  // The copy below relies on exactly four bytes a pixel: 22 by 22 needs 1936. The product is taken
  // in size_t so that large dimensions do not wrap at 32 bits.
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4)
    return nullptr;
  auto* pixbuf =
      gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width), static_cast<int>(image.height));
  if (!pixbuf) return nullptr;
  int stride = gdk_pixbuf_get_rowstride(pixbuf);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  // Rows are copied one by one because GdkPixbuf may pad its rows, while the source rows are
  // packed at width * 4 bytes.
  for (uint32_t y = 0; y < image.height; ++y)
    std::memcpy(pixels + static_cast<std::ptrdiff_t>(y) * stride,
                image.pixels.data() + static_cast<std::size_t>(y) * image.width * 4,
                static_cast<std::size_t>(image.width) * 4);
  return pixbuf;
}

// One icon's XEmbed stand-in (UI thread only).
struct StatusIcon {
  std::string id;
  GtkStatusIcon* icon = nullptr;
  TrayEventHandler handler;
  std::string tooltip;
  std::optional<std::string> title;  // none: the tooltip
  bool visible = true;               // as the application asked

  // Button handlers carry `this` as their data and go first, so none can run on a destroyed record
  // if something else still holds the icon.
  ~StatusIcon() {
    if (icon) {
      g_signal_handlers_disconnect_by_data(icon, this);
      gtk_status_icon_set_visible(icon, FALSE);
      g_object_unref(icon);
    }
  }

  // Serves both press and release signals. GDK sends a double press in addition to the two single
  // ones, so a handler sees ordinary clicks as well as the double_click; a triple press is not
  // reported.
  static gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<StatusIcon*>(data);
    if (!self->handler || !event) return FALSE;
    TrayEvent e;
    e.id = self->id;
    switch (event->button) {
      case 1:
        e.button = TrayButton::left;
        break;
      case 2:
        e.button = TrayButton::middle;
        break;
      case 3:
        e.button = TrayButton::right;
        break;
      default:
        return FALSE;
    }
    if (event->type == GDK_BUTTON_PRESS) {
      e.kind = TrayEventKind::click;
      e.state = TrayButtonState::pressed;
    } else if (event->type == GDK_BUTTON_RELEASE) {
      e.kind = TrayEventKind::click;
      e.state = TrayButtonState::released;
    } else if (event->type == GDK_2BUTTON_PRESS) {
      e.kind = TrayEventKind::double_click;
      e.state = TrayButtonState::pressed;
    } else {
      return FALSE;
    }
    // GDK gives logical root coordinates; events carry physical pixels.
    int scale = 1;
    // On a monitor of scale 2 the logical position 100 becomes 200. Without a display or monitor
    // the scale stays 1.
    if (auto* display = gdk_display_get_default())
      if (auto* m = gdk_display_get_monitor_at_point(display, static_cast<int>(event->x_root),
                                                     static_cast<int>(event->y_root)))
        scale = gdk_monitor_get_scale_factor(m);
    e.x = event->x_root * scale;
    e.y = event->y_root * scale;
    self->handler(e);
    return FALSE;
  }
};

class LinuxTray;

// The application's handle for one icon. It does not keep the tray alive: once the tray is
// destroyed, its setters return an error.
class LinuxTrayIcon final : public TrayIcon, public TrayIconLook {
 public:
  LinuxTrayIcon(std::weak_ptr<LinuxTray> tray, std::string id, std::shared_ptr<TrayIcon> sni)
      : tray_(std::move(tray)),
        id_(std::move(id)),
        sni_(std::move(sni)),
        sni_look_(dynamic_cast<TrayIconLook*>(sni_.get())) {}
  const std::string& id() const override { return id_; }
  Status set_tooltip(const std::string& tooltip) override;
  Status set_image(const RgbaImage& image) override;
  Status set_title(const std::optional<std::string>& title) override;
  Status set_visible(bool visible) override;

 private:
  // Changes the XEmbed stand-in on the UI thread.
  void on_status_icon(std::function<void(StatusIcon&)> change);

  std::weak_ptr<LinuxTray> tray_;
  std::string id_;
  std::shared_ptr<TrayIcon> sni_;
  // Null when there is no SNI icon or it does not offer this interface. It points into the object
  // `sni_` owns and is initialised from it, so it must stay declared after `sni_`.
  TrayIconLook* sni_look_;  // the same icon's image, title and visibility
};

class LinuxTray final : public Tray, public std::enable_shared_from_this<LinuxTray> {
 public:
  LinuxTray(std::weak_ptr<Shell> shell, LinuxTrayOptions options)
      : shell_(std::move(shell)), options_(std::move(options)) {}

  // The "notify::embedded" handlers carry the tray, not the StatusIcon, as their data, so
  // ~StatusIcon does not remove them. They go before the clear, because hiding the icons there
  // could call back into a tray being destroyed.
  ~LinuxTray() override {
    for (auto& [_, s] : status_icons_)
      if (s->icon) g_signal_handlers_disconnect_by_data(s->icon, this);
    status_icons_.clear();
  }

  Result<std::shared_ptr<TrayIcon>> add_icon(TrayIconSpec spec) override {
    // Checked before anything is created, so a duplicate id leaves the existing icon untouched.
    if (status_icons_.count(spec.id)) return err("a tray icon with id `" + spec.id + "` already exists");
    ensure_sni();
    std::shared_ptr<TrayIcon> sni_icon;
    if (sni_) {
      auto added = sni_->add_icon(spec);
      if (!added) return std::move(added).take_error();
      sni_icon = *added;
    }
    auto status = std::make_unique<StatusIcon>();
    status->id = spec.id;
    status->handler = spec.on_event;
    status->tooltip = spec.tooltip;
    // Without an image the stand-in is built empty, ready for one.
    if (auto* pixbuf = pixbuf_of(spec.image)) {
      status->icon = gtk_status_icon_new_from_pixbuf(pixbuf);
      g_object_unref(pixbuf);
    } else {
      status->icon = gtk_status_icon_new();
    }
    if (status->icon) {
      gtk_status_icon_set_title(status->icon, spec.tooltip.c_str());
      gtk_status_icon_set_tooltip_text(status->icon, spec.tooltip.c_str());
      gtk_status_icon_set_name(status->icon, "dovize");
      // The raw pointer stays valid when `status` moves into the map below, as only the unique_ptr
      // moves and not the record.
      g_signal_connect(status->icon, "button-press-event", G_CALLBACK(&StatusIcon::on_button), status.get());
      g_signal_connect(status->icon, "button-release-event", G_CALLBACK(&StatusIcon::on_button), status.get());
      g_signal_connect(status->icon, "notify::embedded", G_CALLBACK(&LinuxTray::on_embedded), this);
      gtk_status_icon_set_visible(status->icon, stand_in_shown(*status));
    }
    status_icons_[spec.id] = std::move(status);
    update_embedded();
    return std::shared_ptr<TrayIcon>(std::make_shared<LinuxTrayIcon>(weak_from_this(), spec.id, sni_icon));
  }

  bool has_host() const override { return (sni_ && sni_->has_host()) || embedded_.load(); }

  std::string host_problem() const override {
    if (has_host()) return {};
    std::string sni = sni_ ? sni_->host_problem() : "no tray host: no D-Bus session bus";
    return sni + (manager_.load() ? "; the X system tray has not embedded the icon yet" : "; no X system tray");
  }

  // `change` need only set fields or the image; title, tooltip and visibility are derived again
  // from the record afterwards. An id that is unknown or has no GTK icon is ignored, and without a
  // title the tooltip serves as one.
  void change_status_icon(const std::string& id, const std::function<void(StatusIcon&)>& change) {
    auto it = status_icons_.find(id);
    if (it == status_icons_.end() || !it->second->icon) return;
    change(*it->second);
    auto& s = *it->second;
    gtk_status_icon_set_title(s.icon, s.title.value_or(s.tooltip).c_str());
    gtk_status_icon_set_tooltip_text(s.icon, s.tooltip.c_str());
    gtk_status_icon_set_visible(s.icon, stand_in_shown(s));
    update_embedded();
  }

  std::shared_ptr<Shell> shell() const { return shell_.lock(); }

 private:
  void ensure_sni() {
    if (sni_tried_) return;
    sni_tried_ = true;
    SniTrayOptions o;
    o.bus_address = options_.bus_address;
    o.post = [](std::function<void()> fn) { post_to_ui(std::move(fn)); };
    auto created = SniTray::create(std::move(o));
    if (!created) {
      log::info("[Tray] StatusNotifierItem unavailable: {}", created.error());
      return;
    }
    sni_ = *created;
    // The XEmbed icon stands in while no StatusNotifierHost shows the item.
    std::weak_ptr<LinuxTray> weak = weak_from_this();
    sni_->set_host_listener([weak](bool on) {
      post_to_ui([weak, on] {
        if (auto s = weak.lock()) s->show_status_icons(!on);
      });
    });
  }

  // The stand-in shows while no StatusNotifierHost does, for an icon the
  // application has not hidden that has an image.
  bool stand_in_shown(const StatusIcon& s) const {
    // Reads the GTK icon's storage type, so callers make sure `s.icon` is not null first.
    return !(sni_ && sni_->has_host()) && s.visible && gtk_status_icon_get_storage_type(s.icon) != GTK_IMAGE_EMPTY;
  }

  // Asks has_host() again for each icon, so the state at the time of this posted call counts.
  void show_status_icons(bool) {
    for (auto& [_, s] : status_icons_)
      if (s->icon) gtk_status_icon_set_visible(s->icon, stand_in_shown(*s));
    update_embedded();
  }

  // Keeps the X and GTK answers in atomics, so has_host() and host_problem() need no GTK calls of
  // their own. It has to follow every change of visibility, because a hidden icon does not count
  // as embedded.
  void update_embedded() {
    manager_.store(xembed_tray_manager_present());
    bool any = false;
    for (auto& [_, s] : status_icons_)
      if (s->icon && gtk_status_icon_get_visible(s->icon) && gtk_status_icon_is_embedded(s->icon)) any = true;
    embedded_.store(any);
  }

  static void on_embedded(GObject*, GParamSpec*, gpointer data) { static_cast<LinuxTray*>(data)->update_embedded(); }

  std::weak_ptr<Shell> shell_;
  LinuxTrayOptions options_;
  bool sni_tried_ = false;
  std::shared_ptr<SniTray> sni_;
  std::map<std::string, std::unique_ptr<StatusIcon>> status_icons_;  // UI thread
  std::atomic<bool> embedded_{false};
  std::atomic<bool> manager_{false};
};

// Captures the id and a weak tray instead of `this`, as the handle may be gone before the posted
// call runs. A tray gone by then turns the change into nothing.
void LinuxTrayIcon::on_status_icon(std::function<void(StatusIcon&)> change) {
  std::weak_ptr<LinuxTray> weak = tray_;
  post_to_ui([weak, id = id_, change = std::move(change)] {
    if (auto t = weak.lock()) t->change_status_icon(id, change);
  });
}

Status LinuxTrayIcon::set_tooltip(const std::string& tooltip) {
  if (!tray_.lock()) return err("The tray icon is gone");
  if (sni_) DOVIZE_TRY(sni_->set_tooltip(tooltip));
  on_status_icon([tooltip](StatusIcon& s) { s.tooltip = tooltip; });
  return {};
}

Status LinuxTrayIcon::set_title(const std::optional<std::string>& title) {
  if (!tray_.lock()) return err("The tray icon is gone");
  if (sni_look_) DOVIZE_TRY(sni_look_->set_title(title));
  on_status_icon([title](StatusIcon& s) { s.title = title; });
  return {};
}

Status LinuxTrayIcon::set_visible(bool visible) {
  if (!tray_.lock()) return err("The tray icon is gone");
  if (sni_look_) DOVIZE_TRY(sni_look_->set_visible(visible));
  on_status_icon([visible](StatusIcon& s) { s.visible = visible; });
  return {};
}

Status LinuxTrayIcon::set_image(const RgbaImage& image) {
  if (!tray_.lock()) return err("The tray icon is gone");
  if (sni_look_) DOVIZE_TRY(sni_look_->set_image(image));
  // The image is captured by value, since the caller's may be gone when this runs.
  on_status_icon([image](StatusIcon& s) {
    if (auto* pixbuf = pixbuf_of(image)) {
      gtk_status_icon_set_from_pixbuf(s.icon, pixbuf);
      g_object_unref(pixbuf);
    } else {
      gtk_status_icon_set_from_pixbuf(s.icon, nullptr);
    }
  });
  return {};
}

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace

// The tray must be owned by a shared_ptr, because weak_from_this() gives its icons and its host
// listener their references.
std::shared_ptr<Tray> make_linux_tray(std::shared_ptr<Shell> shell, LinuxTrayOptions options) {
  return std::make_shared<LinuxTray>(std::move(shell), std::move(options));
}

}  // namespace dovize::platform
