// The GTK shell's own parts, shared by its source files: the window records,
// the shell class with its signal handlers, and small helpers. Included only
// by the shell's sources (gtk_shell.cpp, gtk_shell_scheme.cpp,
// gtk_window_events.cpp).
#pragma once

#include "platform/linux/gtk_popup_menu.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/file_manager.hpp"
#include "core/log.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace dovize::platform {

struct GErrorText {
  GError* error = nullptr;
  ~GErrorText() {
    if (error) g_error_free(error);
  }
  std::string text() const { return error && error->message ? error->message : "unknown error"; }
};

// True for a page address of the application's own scheme.
bool is_own_uri(const char* uri);

class GtkShellImpl;

struct WindowRec {
  std::string label;
  GtkWidget* window = nullptr;
  // Created with the window for the first window and for one shown at once,
  // else when the window is first shown.
  WebKitWebView* view = nullptr;
  std::string url;           // the page the view loads when it is created
  std::string bridge_token;  // known only to the bridge of the view's main frame
  bool transparent = false;
  // Transparent without a compositor: cut to the shape its page reports.
  bool shaped = false;
  bool shape_reported = false;
  std::optional<GdkRGBA> background;  // asked for before the view existed
  bool loaded = false;
  std::vector<std::pair<std::string, std::string>> queued_events;  // event, JSON text
  GtkShellImpl* shell = nullptr;
  bool decorated = true;
  std::optional<WindowTheme> theme;  // the fixed theme, re-applied when the window is realised
  // Last geometry seen in a configure notification, to report changes only.
  std::optional<Point> seen_position;
  std::optional<Size> seen_size;
  GdkWindowState seen_state = GdkWindowState(0);
};

class GtkShellImpl final : public GtkShell, public std::enable_shared_from_this<GtkShellImpl> {
 public:
  explicit GtkShellImpl(Options options);
  ~GtkShellImpl() override;

  bool on_ui() const { return std::this_thread::get_id() == ui_thread_; }

  // Runs `fn` on the UI thread and waits for it (at most 10 s).
  template <class F>
  auto on_ui_sync(F&& fn) -> decltype(fn()) {
    using R = decltype(fn());
    if (on_ui()) return fn();
    struct Slot {
      std::mutex m;
      std::condition_variable cv;
      bool done = false;
      std::optional<R> value;
    };
    auto slot = std::make_shared<Slot>();
    run_on_ui([slot, fn]() mutable {
      auto v = fn();
      std::lock_guard lock(slot->m);
      slot->value.emplace(std::move(v));
      slot->done = true;
      slot->cv.notify_all();
    });
    std::unique_lock lock(slot->m);
    if (!slot->cv.wait_for(lock, std::chrono::seconds(10), [&] { return slot->done; })) {
      if constexpr (std::is_constructible_v<R, Error>)
        return R(err("The UI thread did not answer"));
      else
        return R{};
    }
    return std::move(*slot->value);
  }

  WindowRec* rec(const std::string& label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }

  // ---- Shell ----
  Result<std::shared_ptr<Window>> create_window(const WindowSpec& spec) override;
  std::shared_ptr<Window> window(const std::string& label) const override {
    std::lock_guard lock(mutex_);
    auto it = handles_.find(label);
    return it == handles_.end() ? nullptr : it->second;
  }
  std::vector<std::string> window_labels() const override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [l, _] : handles_) out.push_back(l);
    return out;
  }
  void emit(const std::string& event, const Json& payload) override { emit_impl(std::nullopt, event, payload); }
  void emit_to(const std::string& label, const std::string& event, const Json& payload) override {
    emit_impl(label, event, payload);
  }
  std::vector<MonitorInfo> monitors() const override;
  std::optional<MonitorInfo> primary_monitor() const override {
    auto all = monitors();
    for (const auto& m : all)
      if (m.primary) return m;
    if (!all.empty()) return all.front();
    return std::nullopt;
  }
  Point cursor_position() const override;
  Status open_external(const std::string& url) override {
    auto self = const_cast<GtkShellImpl*>(this);
    return self->on_ui_sync([url]() -> Status {
      GErrorText e;
      if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &e.error)) return err(e.text());
      return {};
    });
  }
  void show_notice(const std::string& title, const std::string& message) override {
    auto show = [title, message] {
      GtkWidget* dialog =
          gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s", message.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
      gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
      gtk_dialog_run(GTK_DIALOG(dialog));
      gtk_widget_destroy(dialog);
      // Let the dialog leave the screen before whatever follows (often the
      // end of the process).
      while (gtk_events_pending()) gtk_main_iteration();
    };
    if (on_ui())
      show();
    else
      run_on_ui(show);
  }
  // A folder that does not open (no file manager, no program for folders)
  // is an error that names it, so that the user can go there by hand.
  Status open_path(const std::string& path) override {
    GErrorText e;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &e.error);
    if (!uri) return err(path + " could not be opened: " + e.text());
    std::string u(uri);
    g_free(uri);
    if (auto opened = open_external(u); !opened) return err(path + " could not be opened: " + opened.error());
    return {};
  }
  // The desktop's file-manager service shows the file selected; without one,
  // the folder is opened.
  Status reveal_path(const std::string& path) override {
    GErrorText e;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e.error);
    if (bus) {
      auto shown = show_items_in_file_manager(bus, path);
      g_object_unref(bus);
      if (shown) return {};
      log::debug("[Shell] File manager did not show the file, opening its folder: {}", shown.error());
    }
    return open_path(std::filesystem::path(path).parent_path().string());
  }
  Status popup_menu(const std::string& label, std::vector<MenuEntry> entries, std::optional<MenuPoint> at,
                    std::function<void(const std::string& id)> on_choose) {
    return on_ui_sync([this, label, entries = std::move(entries), at, on_choose = std::move(on_choose)]() -> Status {
      auto* r = rec(label);
      if (!r) return err("The window is gone");
      return gtk_menu::popup(r->window, entries, at, on_choose);
    });
  }

  void run_on_ui(std::function<void()> fn) override {
    auto* heap = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }
  void set_command_handler(std::function<bool(PageCall&)> handler) override {
    std::lock_guard lock(mutex_);
    command_handler_ = std::move(handler);
  }
  void set_window_event_handler(std::function<void(WindowEvent&)> handler) override {
    std::lock_guard lock(mutex_);
    window_event_handler_ = std::move(handler);
  }
  int run(std::function<void()> on_ready) override;
  void exit(int code) override {
    run_on_ui([this, code] {
      if (exit_requested_) return;
      exit_requested_ = true;
      exit_code_ = code;
      gtk_main_quit();
    });
  }

  // ---- GtkShell ----
  void save_snapshot(const std::string& label, const std::string& path, std::function<void(Status)> done) override;
  bool page_loaded(const std::string& label) const override {
    auto self = const_cast<GtkShellImpl*>(this);
    return self->on_ui_sync([self, label] {
      auto* r = self->rec(label);
      return r != nullptr && r->loaded;
    });
  }

  // ---- signal handlers ----
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data);
  void report_window_event(const std::string& label, WindowEventKind kind);

  void deliver_event(WindowRec& r, const std::string& event, const std::string& json_text);
  void emit_impl(std::optional<std::string> label, const std::string& event, const Json& payload) {
    auto text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
    run_on_ui([this, label, event, text] {
      for (auto& [l, r] : windows_) {
        if (label && *label != l) continue;
        // A page not created yet reads the state it needs when it loads.
        if (!r->view) continue;
        if (!r->loaded)
          r->queued_events.emplace_back(event, text);
        else
          deliver_event(*r, event, text);
      }
    });
  }
  void destroy_window(const std::string& label) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    auto r = std::move(it->second);
    windows_.erase(it);
    {
      std::lock_guard lock(mutex_);
      handles_.erase(label);
    }
    if (r->window) gtk_widget_destroy(r->window);
  }

  // Creates the window's web view and starts loading its page, once.
  void ensure_view(WindowRec& target);

  std::shared_ptr<AssetSource> assets_;
  WebKitWebContext* context_ = nullptr;
  // The window whose web process every later view shares.
  std::string process_owner_;
  std::thread::id ui_thread_;
  mutable std::mutex mutex_;
  std::function<bool(PageCall&)> command_handler_;
  std::function<void(WindowEvent&)> window_event_handler_;
  std::map<std::string, std::unique_ptr<WindowRec>> windows_;  // UI thread only
  std::map<std::string, std::shared_ptr<Window>> handles_;
  bool exit_requested_ = false;
  int exit_code_ = 0;
};

}  // namespace dovize::platform
